// Markdown conversion: the three converter configurations, the typographic
// entities, heading ids and the manual's heading attributes, dedent and the
// markdown filter.
#include "render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "render/internal/render.h"
#include "tmpl/ext.h"
#include "util/format.h"
#include "util/utf8.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KR_MD_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KR_MD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KR_MD_POISON(p, n) ((void)(p), (void)(n))
#define KR_MD_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kr::render {

namespace {

// ---- allocation ----
//
// A conversion's tree, strings and HTML come from one arena that is dropped
// whole at the end: freeing the tree node by node cost a tenth of a
// conversion, and the converter's other frees are mostly of blocks it has
// just made. Blocks of up to kSmallMax bytes are cut from chunks, each with
// its size in front; a freed one is taken back if it was the last cut, else
// waits in a list by size for the next of that size, so the arena holds no
// more than the most the converter ever held at once, size by size. Larger
// blocks are the heap's, freed when the converter frees them and listed so
// that the end frees the ones it still holds.
//
// The converter's allocator hooks take no context: they reach the arena of
// the conversion running on their thread.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (chunks_) {
      Chunk* next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
    while (large_) {
      Large* next = large_->next;
      std::free(large_);
      large_ = next;
    }
  }

  // The converter's allocator, bound to this arena on this thread while
  // the Use lives.
  class Use {
   public:
    explicit Use(Arena& a) : prev_(current) { current = &a; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { current = prev_; }

   private:
    Arena* prev_;
  };
  static cmark_mem* Mem() {
    static cmark_mem mem{hookCalloc, hookRealloc, hookFree};
    return &mem;
  }

 private:
  static constexpr size_t kAlign = 16;
  static constexpr size_t kSmallMax = 512;
  static constexpr size_t kFirstChunk = 16 * 1024;
  static constexpr size_t kMaxChunk = 2 * 1024 * 1024;

  struct alignas(kAlign) Head {
    size_t size;  // as asked for
    Head* link;   // kLargeTag for a heap block; the next free block of the size while listed
  };
  struct Chunk {
    Chunk* next;
  };
  struct alignas(kAlign) Large {
    Large* prev;
    Large* next;
  };
  static_assert(sizeof(Head) == kAlign && sizeof(Large) == kAlign);
  static inline Head* const kLargeTag = reinterpret_cast<Head*>(uintptr_t{1});
  static constexpr size_t kChunkHead = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;

  static thread_local Arena* current;

  static size_t rounded(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
  static Head* head(void* p) { return static_cast<Head*>(p) - 1; }
  [[noreturn]] static void outOfMemory() { std::abort(); }  // as the converter's own allocator does

  static void* hookCalloc(size_t n, size_t size) {
    if (size && n > SIZE_MAX / size) outOfMemory();
    void* p = current->alloc(n * size);
    std::memset(p, 0, n * size);
    return p;
  }
  static void* hookRealloc(void* p, size_t size) { return current->realloc(p, size); }
  static void hookFree(void* p) { current->release(p); }

  void* alloc(size_t size) {
    if (size > kSmallMax) return allocLarge(size);
    const size_t r = rounded(size ? size : 1);
    Head* h = free_[r / kAlign];
    if (h) {
      KR_MD_UNPOISON(h, sizeof(Head));
      free_[r / kAlign] = h->link;
    } else {
      if (static_cast<size_t>(end_ - cur_) < sizeof(Head) + r) newChunk();
      h = reinterpret_cast<Head*>(cur_);
      KR_MD_UNPOISON(h, sizeof(Head));
      cur_ += sizeof(Head) + r;
    }
    h->size = size;
    h->link = nullptr;
    KR_MD_POISON(h, sizeof(Head));
    KR_MD_UNPOISON(h + 1, size);
    return h + 1;
  }

  void* allocLarge(size_t size) {
    if (size > SIZE_MAX - sizeof(Large) - sizeof(Head)) outOfMemory();
    auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + sizeof(Head) + size));
    if (!l) outOfMemory();
    link(l);
    auto* h = reinterpret_cast<Head*>(l + 1);
    h->size = size;
    h->link = kLargeTag;
    return h + 1;
  }

  void* realloc(void* p, size_t size) {
    if (!p) return alloc(size);
    Head* h = head(p);
    KR_MD_UNPOISON(h, sizeof(Head));
    const size_t old = h->size;
    if (h->link == kLargeTag) {
      auto* l = reinterpret_cast<Large*>(h) - 1;
      unlink(l);
      if (size > SIZE_MAX - sizeof(Large) - sizeof(Head)) outOfMemory();
      auto* m = static_cast<Large*>(std::realloc(l, sizeof(Large) + sizeof(Head) + size));
      if (!m) outOfMemory();
      link(m);
      h = reinterpret_cast<Head*>(m + 1);
      h->size = size;
      return h + 1;
    }
    char* end = static_cast<char*>(p) + rounded(old ? old : 1);
    if (size <= kSmallMax && (size <= old || (end == cur_ && static_cast<size_t>(end_ - static_cast<char*>(p)) >=
                                                                  rounded(size)))) {
      // In place: shrinking, or growing the last block cut.
      if (end == cur_ && size > old) cur_ = static_cast<char*>(p) + rounded(size);
      const size_t now = size > old ? size : old;
      h->size = now;
      KR_MD_POISON(h, sizeof(Head));
      KR_MD_UNPOISON(p, now);
      return p;
    }
    KR_MD_POISON(h, sizeof(Head));
    void* q = alloc(size);
    std::memcpy(q, p, old < size ? old : size);
    release(p);
    return q;
  }

  void release(void* p) {
    if (!p) return;
    Head* h = head(p);
    KR_MD_UNPOISON(h, sizeof(Head));
    if (h->link == kLargeTag) {
      auto* l = reinterpret_cast<Large*>(h) - 1;
      unlink(l);
      std::free(l);
      return;
    }
    const size_t r = rounded(h->size ? h->size : 1);
    if (static_cast<char*>(p) + r == cur_) {
      cur_ = reinterpret_cast<char*>(h);
    } else {
      h->link = free_[r / kAlign];
      free_[r / kAlign] = h;
    }
    KR_MD_POISON(h, sizeof(Head) + r);
  }

  void newChunk() {
    const size_t size = next_;
    if (next_ < kMaxChunk) next_ *= 2;
    auto* c = static_cast<Chunk*>(std::malloc(size));
    if (!c) outOfMemory();
    c->next = chunks_;
    chunks_ = c;
    cur_ = reinterpret_cast<char*>(c) + kChunkHead;
    end_ = reinterpret_cast<char*>(c) + size;
    KR_MD_POISON(cur_, static_cast<size_t>(end_ - cur_));
  }

  void link(Large* l) {
    l->prev = nullptr;
    l->next = large_;
    if (large_) large_->prev = l;
    large_ = l;
  }
  void unlink(Large* l) {
    (l->prev ? l->prev->next : large_) = l->next;
    if (l->next) l->next->prev = l->prev;
  }

  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_ = kFirstChunk;
  Head* free_[kSmallMax / kAlign + 1] = {};
  Large* large_ = nullptr;
};

thread_local Arena* Arena::current = nullptr;

// ---- typography ----
//
// The converter's smart punctuation writes Unicode characters, which cannot
// be told apart from ones the author typed. Typed ones are therefore swapped
// for noncharacters before parsing and swapped back afterwards, so that only
// the produced ones become entities.

struct Punct {
  const char* typed;     // UTF-8 as the author or the converter writes it
  const char* entity;    // what the converter's character becomes
  const char* stand_in;  // noncharacter holding a typed one meanwhile
  const char* typedPct;  // the typed character percent-escaped (link targets)
  const char* standPct;
};
constexpr Punct kPuncts[] = {
    {"\u201C", "&ldquo;", "\uFDD0", "%E2%80%9C", "%EF%B7%90"},
    {"\u201D", "&rdquo;", "\uFDD1", "%E2%80%9D", "%EF%B7%91"},
    {"\u2018", "&lsquo;", "\uFDD2", "%E2%80%98", "%EF%B7%92"},
    {"\u2019", "&rsquo;", "\uFDD3", "%E2%80%99", "%EF%B7%93"},
    {"\u2013", "&ndash;", "\uFDD4", "%E2%80%93", "%EF%B7%94"},
    {"\u2014", "&mdash;", "\uFDD5", "%E2%80%94", "%EF%B7%95"},
    {"\u2026", "&hellip;", "\uFDD6", "%E2%80%A6", "%EF%B7%96"},
};
// Guillemets the typographer produced from << and >>.
constexpr const char* kLaquoMark = "\uFDD7";
constexpr const char* kRaquoMark = "\uFDD8";
// Around a heading's own tags: the converter puts line breaks inside them.
constexpr const char* kOpenMark = "\uFDD9";
constexpr const char* kCloseMark = "\uFDDA";

// Typed punctuation to stand-ins into out; false (out untouched) when the
// text has none, as most texts, which are then parsed as they are.
bool protectTyped(std::string_view s, std::string& out) {
  const void* first = std::memchr(s.data(), 0xE2, s.size());
  if (!first) return false;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, 0xE2, s.size() - i);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s.substr(i, at - i));
    bool done = false;
    for (const auto& p : kPuncts) {
      if (s.substr(at).starts_with(p.typed)) {
        out += p.stand_in;
        i = at + 3;
        done = true;
        break;
      }
    }
    if (!done) {
      out += s[at];
      i = at + 1;
    }
  }
  out.append(s.substr(i));
  return true;
}

// The converter's output with produced punctuation as entities and typed
// punctuation back as typed. html is NUL-terminated (the converter's own
// buffer): the scan for the three lead bytes is strcspn's, which is several
// times faster than a byte loop over text that is mostly plain.
std::string finishTypography(const char* html, size_t size) {
  std::string out;
  out.reserve(size + size / 16);
  const char* p = html;
  const char* end = html + size;
  while (p < end) {
    const char* at = p + std::strcspn(p, "\xE2\xEF%");
    if (at >= end) break;
    out.append(p, at);
    const auto b1 = static_cast<unsigned char>(at[1]);  // at[1], at[2]: at worst the final NUL
    const auto b2 = b1 ? static_cast<unsigned char>(at[2]) : 0;
    size_t used = 1;
    if (*at == '\xE2') {
      // U+201C U+201D U+2018 U+2019 U+2013 U+2014 U+2026
      if (b1 == 0x80) {
        for (const auto& pc : kPuncts) {
          if (static_cast<unsigned char>(pc.typed[2]) == b2) {
            out += pc.entity;
            used = 3;
            break;
          }
        }
      }
    } else if (*at == '\xEF') {
      // U+FDD0..U+FDDA: the stand-ins and marks
      if (b1 == 0xB7 && b2 >= 0x90 && b2 <= 0x9A) {
        used = 3;
        if (b2 <= 0x96) {
          out += kPuncts[b2 - 0x90].typed;
        } else if (b2 == 0x97) {
          out += "&laquo;";
        } else if (b2 == 0x98) {
          out += "&raquo;";
        } else if (b2 == 0x99) {  // kOpenMark
          if (at + 3 < end && at[3] == '\n') used = 4;
        } else if (out.ends_with('\n')) {  // kCloseMark
          out.pop_back();
        }
      }
    } else if (std::string_view(at, static_cast<size_t>(end - at)).starts_with("%EF%B7%9") && at + 8 < end &&
               at[8] >= '0' && at[8] <= '6') {
      out += kPuncts[at[8] - '0'].typedPct;
      used = 9;
    }
    if (used == 1) out += *at;
    p = at + used;
  }
  if (p < end) out.append(p, end);
  return out;
}

// << and >> in text as guillemet marks.
void guillemets(cmark_node* text) {
  const char* lit = cmark_node_get_literal(text);
  if (!lit) return;
  const char* p = lit;
  while (*(p += std::strcspn(p, "<>")) && p[1] != p[0]) ++p;
  if (!*p) return;
  std::string_view s(lit);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && s[i] == '<' && s[i + 1] == '<') {
      out += kLaquoMark;
      ++i;
    } else if (i + 1 < s.size() && s[i] == '>' && s[i + 1] == '>') {
      out += kRaquoMark;
      ++i;
    } else {
      out += s[i];
    }
  }
  cmark_node_set_literal(text, out.c_str());
}

// The nodes after a text node that belong to its text, joined into it:
// text (the converter splits text at every character that could have
// started markup), and a tag right after a "<": "<<x>>" reads to the
// converter as "<", the tag "<x>" and ">", and is taken back as text so the
// pair still becomes guillemets. Built in one string, so a line of many
// pairs costs its length.
void joinText(cmark_node* text) {
  cmark_node* next = cmark_node_next(text);
  if (!next) return;
  std::string merged;
  bool changed = false;
  for (; next; next = cmark_node_next(text)) {
    const cmark_node_type t = cmark_node_get_type(next);
    if (t == CMARK_NODE_HTML_INLINE) {
      std::string_view have = changed ? std::string_view(merged) : std::string_view(cmark_node_get_literal(text));
      if (have.empty() || have.back() != '<') break;
    } else if (t != CMARK_NODE_TEXT) {
      break;
    }
    if (!changed) merged = cmark_node_get_literal(text);
    merged += cmark_node_get_literal(next);
    cmark_node_free(next);
    changed = true;
  }
  if (changed) cmark_node_set_literal(text, merged.c_str());
}

// ---- heading ids ----

class HeadingIDs {
 public:
  std::string Generate(std::string_view text) {
    std::string base = HeadingSlug(text);
    if (base.empty()) base = "abschnitt";
    int n = 0;
    if (auto it = seen_.find(base); it != seen_.end()) n = it->second;
    std::string cand = n == 0 ? base : Format("{}-{}", base, n);
    while (seen_.count(cand)) cand = Format("{}-{}", base, ++n);
    seen_[base] = n + 1;
    seen_[cand] = 1;
    return cand;
  }
  void Put(std::string_view id) { seen_[std::string(id)] = 1; }

 private:
  std::map<std::string, int, std::less<>> seen_;
};

// Attributes of a heading from "{#id .class key=value}".
struct HeadingAttrs {
  std::string id;
  std::string classes;
  std::vector<std::pair<std::string, std::string>> other;
};

bool attrNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// The attribute block at the end of a text, and where it starts.
std::optional<std::pair<HeadingAttrs, size_t>> trailingAttrs(std::string_view s) {
  size_t end = s.find_last_not_of(" \t");
  if (end == std::string_view::npos || s[end] != '}') return std::nullopt;
  size_t open = s.rfind('{', end);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view body = s.substr(open + 1, end - open - 1);
  HeadingAttrs a;
  size_t i = 0;
  auto skip = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  };
  skip();
  if (i == body.size()) return std::nullopt;
  while (i < body.size()) {
    char c = body[i];
    if (c == '#' || c == '.') {
      size_t j = ++i;
      while (i < body.size() && attrNameChar(body[i])) ++i;
      if (i == j) return std::nullopt;
      std::string_view v = body.substr(j, i - j);
      if (c == '#') {
        a.id = v;
      } else {
        a.classes += (a.classes.empty() ? "" : " ") + std::string(v);
      }
    } else if (attrNameChar(c)) {
      size_t j = i;
      while (i < body.size() && attrNameChar(body[i])) ++i;
      std::string key(body.substr(j, i - j));
      if (i >= body.size() || body[i] != '=') return std::nullopt;
      ++i;
      std::string val;
      if (i < body.size() && (body[i] == '"' || body[i] == '\'')) {
        char q = body[i++];
        size_t close = body.find(q, i);
        if (close == std::string_view::npos) return std::nullopt;
        val = body.substr(i, close - i);
        i = close + 1;
      } else {
        size_t k = i;
        while (i < body.size() && body[i] != ' ' && body[i] != '\t') ++i;
        val = body.substr(k, i - k);
      }
      if (!ValidUTF8(val)) return std::nullopt;
      if (key == "id") {
        a.id = val;
      } else if (key == "class") {
        a.classes += (a.classes.empty() ? "" : " ") + val;
      } else {
        a.other.emplace_back(std::move(key), std::move(val));
      }
    } else {
      return std::nullopt;
    }
    if (i < body.size() && body[i] != ' ' && body[i] != '\t') return std::nullopt;
    skip();
  }
  return std::make_pair(std::move(a), open);
}

// Lines of the source, for the raw text of heading lines. Headings come in
// source order, so the lines are found walking forward from the last one
// asked for (a table of every line start cost a tenth of a conversion).
class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {}
  // Line n (1-based) from byte column col (1-based), without its line end.
  std::string_view at(int n, int col) {
    if (n < 1) return {};
    if (n < line_) {
      line_ = 1;
      start_ = 0;
    }
    while (line_ < n) {
      size_t nl = s_.find('\n', start_);
      if (nl == std::string_view::npos) return {};
      start_ = nl + 1;
      ++line_;
    }
    size_t nl = s_.find('\n', start_);
    std::string_view line = s_.substr(start_, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - start_);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t skip = col > 1 ? static_cast<size_t>(col - 1) : 0;
    return skip < line.size() ? line.substr(skip) : std::string_view{};
  }

 private:
  std::string_view s_;
  int line_ = 1;      // the line that starts at start_
  size_t start_ = 0;
};

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool underline(std::string_view t) {
  return !t.empty() && (t.find_first_not_of('=') == std::string_view::npos ||
                        t.find_first_not_of('-') == std::string_view::npos);
}

// The heading's text as written on its last line: an ATX line without its
// opening and closing "#" runs, a setext heading's last text line. The
// converter's end line of a setext heading is not reliable: the underline
// is looked for instead.
std::string_view headingLine(cmark_node* h, Lines& lines) {
  int start = cmark_node_get_start_line(h), end = cmark_node_get_end_line(h);
  int col = cmark_node_get_start_column(h);
  std::string_view line = trimBlank(lines.at(start, col));
  if (!line.starts_with('#')) {
    int last = start;
    for (int l = start + 1; l <= end; ++l) {
      if (underline(trimBlank(lines.at(l, col)))) break;
      last = l;
    }
    return trimBlank(lines.at(last, col));
  }
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  line = trimBlank(line);
  size_t hashes = line.size();
  while (hashes > 0 && line[hashes - 1] == '#') --hashes;
  if (hashes < line.size() && (hashes == 0 || line[hashes - 1] == ' ' || line[hashes - 1] == '\t')) {
    line = trimBlank(line.substr(0, hashes));
  }
  return line;
}

// Removes the attribute block, read from the source line, from the end of
// the heading's inline content: everything after the last "{" goes.
void dropAttrs(cmark_node* h) {
  while (cmark_node* last = cmark_node_last_child(h)) {
    const char* lit = cmark_node_get_type(last) == CMARK_NODE_TEXT ? cmark_node_get_literal(last) : nullptr;
    if (lit && std::strchr(lit, '{')) {
      std::string_view keep = trimBlank(std::string_view(lit).substr(0, std::string_view(lit).rfind('{')));
      if (keep.empty()) {
        cmark_node_free(last);
      } else {
        cmark_node_set_literal(last, std::string(keep).c_str());
      }
      return;
    }
    cmark_node_free(last);
  }
}

// The heading as a custom block that writes its own tags with the id. The
// heading, unlinked, stays in the arena until the document is rendered: its
// inline HTML and other literals may still point into its content.
void writeHeading(cmark_node* h, const std::string& id, const HeadingAttrs* attrs) {
  int level = cmark_node_get_heading_level(h);
  std::string open = Format("<h{} id=\"{}\"", level, HTMLEscaped(id));
  if (attrs) {
    if (!attrs->classes.empty()) open += " class=\"" + HTMLEscaped(attrs->classes) + "\"";
    for (const auto& [k, v] : attrs->other) open += " " + k + "=\"" + HTMLEscaped(v) + "\"";
  }
  open += ">";
  open += kOpenMark;
  cmark_node* block = cmark_node_new_with_mem(CMARK_NODE_CUSTOM_BLOCK, Arena::Mem());
  cmark_node_set_on_enter(block, open.c_str());
  cmark_node_set_on_exit(block, Format("{}</h{}>", kCloseMark, level).c_str());
  while (cmark_node* c = cmark_node_first_child(h)) {
    cmark_node_unlink(c);
    cmark_node_append_child(block, c);
  }
  cmark_node_replace(h, block);
}

// ---- converters ----

struct Converter {
  int renderOptions = CMARK_OPT_DEFAULT;
  bool headingAttrs = false;
};

const Converter kSafe{CMARK_OPT_DEFAULT, false};
const Converter kHTML{CMARK_OPT_UNSAFE, false};
const Converter kDoc{CMARK_OPT_DEFAULT, true};

constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;

const std::vector<cmark_syntax_extension*>& extensions() {
  static const std::vector<cmark_syntax_extension*> exts = [] {
    cmark_gfm_core_extensions_ensure_registered();
    std::vector<cmark_syntax_extension*> v;
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      if (cmark_syntax_extension* e = cmark_find_syntax_extension(name)) v.push_back(e);
    }
    return v;
  }();
  return exts;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

// Whether the walk over the inlines can change anything: it sets "<<" and
// ">>" in text and takes a tag after a "<" back as text. Text literals hold
// entities and escapes decoded, so a text with "&" or "\\" may hide a pair;
// without any of these only the headings need finding, and they are blocks.
bool inlinesMatter(std::string_view src) {
  return src.find("<<") != std::string_view::npos || src.find(">>") != std::string_view::npos ||
         src.find('&') != std::string_view::npos || src.find('\\') != std::string_view::npos;
}

// The blocks that can hold headings.
bool holdsBlocks(cmark_node_type t) {
  return t == CMARK_NODE_DOCUMENT || t == CMARK_NODE_BLOCK_QUOTE || t == CMARK_NODE_LIST || t == CMARK_NODE_ITEM;
}

Result<std::string> convert(const Converter& conv, std::string_view text) {
  std::string protectedText;
  std::string_view src = protectTyped(text, protectedText) ? std::string_view(protectedText) : text;
  Arena arena;  // holds the tree and the HTML: declared first, dropped last
  Arena::Use use(arena);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new_with_mem(kParseOptions, Arena::Mem()));
  if (!parser) return Fail(Error::Plain("markdown: out of memory"));
  for (auto* e : extensions()) cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), src.data(), src.size());
  cmark_node* doc = cmark_parser_finish(parser.get());
  if (!doc) return Fail(Error::Plain("markdown: out of memory"));

  // One walk over the tree, by hand (the converter's iterator costs twice as
  // much): adjacent text is joined as it is met, then the marks are set;
  // joining frees only following siblings, so the next step is taken after.
  // Where the inlines cannot matter, only blocks that hold blocks are entered.
  std::vector<cmark_node*> headings;
  {
    const bool inlines = conv.headingAttrs || inlinesMatter(src);
    cmark_node* root = doc;
    cmark_node* n = cmark_node_first_child(root);
    while (n) {
      const cmark_node_type t = cmark_node_get_type(n);
      cmark_node* down = nullptr;
      if (t == CMARK_NODE_TEXT) {
        joinText(n);
        guillemets(n);
      } else {
        if (t == CMARK_NODE_HEADING) headings.push_back(n);
        if (inlines || holdsBlocks(t)) down = cmark_node_first_child(n);
      }
      if (down) {
        n = down;
        continue;
      }
      for (;;) {
        if (n == root) {
          n = nullptr;
          break;
        }
        if (cmark_node* next = cmark_node_next(n)) {
          n = next;
          break;
        }
        n = cmark_node_parent(n);
      }
    }
  }
  if (!headings.empty()) {
    Lines lines(src);
    HeadingIDs ids;
    for (cmark_node* h : headings) {
      std::string_view raw = headingLine(h, lines);
      std::optional<HeadingAttrs> attrs;
      if (conv.headingAttrs) {
        if (auto a = trailingAttrs(raw)) {
          attrs = std::move(a->first);
          raw = trimBlank(raw.substr(0, a->second));
          dropAttrs(h);
        }
      }
      std::string id;
      if (attrs && !attrs->id.empty()) {
        id = attrs->id;
        ids.Put(id);
      } else {
        id = ids.Generate(raw);
      }
      writeHeading(h, id, attrs ? &*attrs : nullptr);
    }
  }

  char* html = cmark_render_html(doc, conv.renderOptions, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return Fail(Error::Plain("markdown: out of memory"));
  std::string out = finishTypography(html, std::strlen(html));
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

bool blankLine(std::string_view line) { return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

Result<tmpl::Value> markdownFilter(const tmpl::Value& in, const tmpl::Value* arg) {
  std::string text = in.String();
  auto html = arg && arg->String() == "html" ? MarkdownHTML(text) : Markdown(text);
  if (!html) return Fail(html.error().Wrap("filter:markdown"));
  return tmpl::Value::Safe(std::move(*html));
}

}  // namespace

std::string HeadingSlug(std::string_view text) {
  static const std::map<char32_t, std::string_view> translit{
      {U'ä', "ae"}, {U'ö', "oe"}, {U'ü', "ue"}, {U'ß', "ss"}, {U'à', "a"}, {U'á', "a"}, {U'â', "a"},
      {U'ã', "a"},  {U'å', "a"},  {U'æ', "ae"}, {U'ç', "c"},  {U'è', "e"}, {U'é', "e"}, {U'ê', "e"},
      {U'ë', "e"},  {U'ì', "i"},  {U'í', "i"},  {U'î', "i"},  {U'ï', "i"}, {U'ñ', "n"}, {U'ò', "o"},
      {U'ó', "o"},  {U'ô', "o"},  {U'õ', "o"},  {U'ø', "o"},  {U'œ', "oe"}, {U'ù', "u"}, {U'ú', "u"},
      {U'û', "u"},  {U'ý', "y"},  {U'ÿ', "y"},
  };
  std::string out;
  bool sep = false;
  size_t i = 0;
  while (i < text.size()) {
    // ASCII, most of any heading, without the tables: letters and digits
    // kept (lower case), blanks, "-" and "_" a separator, the rest dropped.
    if (const char a = text[i]; static_cast<unsigned char>(a) < 0x80) {
      ++i;
      if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) {
        out += a;
        sep = false;
      } else if (a >= 'A' && a <= 'Z') {
        out += static_cast<char>(a - 'A' + 'a');
        sep = false;
      } else if (a == ' ' || (a >= '\t' && a <= '\r') || a == '-' || a == '_') {
        if (!out.empty() && !sep) {
          out += '-';
          sep = true;
        }
      }
      continue;
    }
    char32_t c = NextCodePoint(text, i);
    c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    if (auto t = translit.find(c); t != translit.end()) {
      out += t->second;
      sep = false;
      continue;
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                  cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
    if (letter || cat == UTF8PROC_CATEGORY_ND) {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      sep = false;
      continue;
    }
    bool space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
                 c == 0xA0 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                 cat == UTF8PROC_CATEGORY_ZP;
    if (space || c == '-' || c == '_') {
      if (!out.empty() && !sep) {
        out += '-';
        sep = true;
      }
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

namespace {

// Calls f(line, index) for each line of text (split at "\n") until f
// returns false.
template <class F>
void eachLine(std::string_view text, F&& f) {
  for (size_t at = 0, i = 0;; ++i) {
    size_t nl = text.find('\n', at);
    if (!f(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at), i)) return;
    if (nl == std::string_view::npos) return;
    at = nl + 1;
  }
}

// Dedent into out; false (out untouched) when no indentation is shared, as
// in most texts, which then go on without a copy.
bool dedent(std::string_view text, std::string& out) {
  std::optional<std::string_view> shared;
  eachLine(text, [&](std::string_view l, size_t i) {
    if (blankLine(l)) return true;
    if (i == 0 && l[0] != ' ' && l[0] != '\t') return true;
    std::string_view ind = l.substr(0, l.find_first_not_of(" \t"));
    if (!shared) {
      shared = ind;
    } else {
      size_t n = 0;
      while (n < shared->size() && n < ind.size() && (*shared)[n] == ind[n]) ++n;
      shared = shared->substr(0, n);
    }
    return !shared->empty();
  });
  if (!shared || shared->empty()) return false;
  out.reserve(text.size());
  eachLine(text, [&](std::string_view l, size_t i) {
    if (i) out += '\n';
    if (l.starts_with(*shared)) {
      out.append(l.substr(shared->size()));
    } else if (blankLine(l)) {
      size_t b = l.find_first_not_of(" \t");
      if (b != std::string_view::npos) out.append(l.substr(b));
    } else {
      out.append(l);
    }
    return true;
  });
  return true;
}

Result<std::string> convertDedented(const Converter& conv, std::string_view text) {
  std::string d;
  return dedent(text, d) ? convert(conv, d) : convert(conv, text);
}

}  // namespace

std::string Dedent(std::string_view text) {
  std::string out;
  if (!dedent(text, out)) return std::string(text);
  return out;
}

Result<std::string> Markdown(std::string_view text) { return convertDedented(kSafe, text); }
Result<std::string> MarkdownHTML(std::string_view text) { return convertDedented(kHTML, text); }
Result<std::string> MarkdownDoc(std::string_view text) { return convert(kDoc, text); }

void registerMarkdownFilter() {
  extensions();  // built before the first request
  if (!tmpl::HasFilter("markdown")) tmpl::RegisterFilter("markdown", markdownFilter);
}

}  // namespace kr::render
