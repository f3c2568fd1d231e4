// Markdown conversion: the three converter configurations, the typographic
// entities, heading ids and the manual's heading attributes, dedent and the
// markdown filter.
#include "render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "render/internal/render.h"
#include "tmpl/ext.h"
#include "util/format.h"
#include "util/utf8.h"

namespace kr::render {

namespace {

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

// Typed punctuation to stand-ins; nothing to do for most texts.
std::string protectTyped(std::string_view s) {
  std::string out;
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
  return out;
}

// The converter's output with produced punctuation as entities and typed
// punctuation back as typed.
std::string finishTypography(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  size_t i = 0;
  while (i < html.size()) {
    size_t at = html.find_first_of("\xE2\xEF%", i);
    if (at == std::string_view::npos) break;
    out.append(html.substr(i, at - i));
    std::string_view rest = html.substr(at);
    size_t used = 0;
    for (const auto& p : kPuncts) {
      if (rest.starts_with(p.typed)) {
        out += p.entity;
        used = 3;
      } else if (rest.starts_with(p.stand_in)) {
        out += p.typed;
        used = 3;
      } else if (rest.starts_with(p.standPct)) {
        out += p.typedPct;
        used = 9;
      }
      if (used) break;
    }
    if (!used && rest.starts_with(kOpenMark)) {
      used = rest.substr(3).starts_with('\n') ? 4 : 3;
    } else if (!used && rest.starts_with(kCloseMark)) {
      if (out.ends_with('\n')) out.pop_back();
      used = 3;
    } else if (!used && rest.starts_with(kLaquoMark)) {
      out += "&laquo;";
      used = 3;
    } else if (!used && rest.starts_with(kRaquoMark)) {
      out += "&raquo;";
      used = 3;
    }
    if (!used) {
      out += html[at];
      used = 1;
    }
    i = at + used;
  }
  out.append(html.substr(i));
  return out;
}

// << and >> in text as guillemet marks.
void guillemets(cmark_node* text) {
  const char* lit = cmark_node_get_literal(text);
  if (!lit || (!std::strstr(lit, "<<") && !std::strstr(lit, ">>"))) return;
  std::string s(lit), out;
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
// pairs costs its length. True when the tree changed.
bool joinText(cmark_node* text) {
  cmark_node* next = cmark_node_next(text);
  if (!next) return false;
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
  return changed;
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

// Line starts of the source, for the raw text of heading lines.
class Lines {
 public:
  explicit Lines(std::string_view s) : s_(s) {
    starts_.push_back(0);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Line n (1-based) from byte column col (1-based), without its line end.
  std::string_view at(int n, int col) const {
    if (n < 1 || static_cast<size_t>(n) > starts_.size()) return {};
    size_t b = starts_[static_cast<size_t>(n) - 1];
    size_t e = static_cast<size_t>(n) < starts_.size() ? starts_[static_cast<size_t>(n)] : s_.size();
    std::string_view line = s_.substr(b, e - b);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t skip = col > 1 ? static_cast<size_t>(col - 1) : 0;
    return skip < line.size() ? line.substr(skip) : std::string_view{};
  }

 private:
  std::string_view s_;
  std::vector<size_t> starts_;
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
std::string_view headingLine(cmark_node* h, const Lines& lines) {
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
// heading, unlinked, is the caller's to free once the document is rendered:
// its inline HTML and other literals may still point into its content.
void writeHeading(cmark_node* h, const std::string& id, const HeadingAttrs* attrs) {
  int level = cmark_node_get_heading_level(h);
  std::string open = Format("<h{} id=\"{}\"", level, HTMLEscaped(id));
  if (attrs) {
    if (!attrs->classes.empty()) open += " class=\"" + HTMLEscaped(attrs->classes) + "\"";
    for (const auto& [k, v] : attrs->other) open += " " + k + "=\"" + HTMLEscaped(v) + "\"";
  }
  open += ">";
  open += kOpenMark;
  cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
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
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

Result<std::string> convert(const Converter& conv, std::string_view text) {
  std::string src = protectTyped(text);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kParseOptions));
  if (!parser) return Fail(Error::Plain("markdown: out of memory"));
  for (auto* e : extensions()) cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), src.data(), src.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Fail(Error::Plain("markdown: out of memory"));

  // One walk over the tree: adjacent text is joined as it is met (a pass of
  // its own cost a third of a conversion), then the marks are set. The walk
  // frees the siblings it joins, so the iterator, which already holds the
  // next node, is set back onto the text node after each change.
  std::vector<cmark_node*> headings;
  std::vector<std::unique_ptr<cmark_node, NodeFree>> replaced;  // freed after rendering
  {
    cmark_iter* it = cmark_iter_new(doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      cmark_node_type t = cmark_node_get_type(n);
      if (t == CMARK_NODE_TEXT) {
        const bool changed = joinText(n);
        guillemets(n);
        if (changed) cmark_iter_reset(it, n, CMARK_EVENT_ENTER);
      } else if (t == CMARK_NODE_HEADING) {
        headings.push_back(n);
      }
    }
    cmark_iter_free(it);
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
      replaced.emplace_back(h);
    }
  }

  char* html = cmark_render_html(doc.get(), conv.renderOptions, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return Fail(Error::Plain("markdown: out of memory"));
  std::string out = finishTypography(html);
  free(html);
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

std::string Dedent(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  auto indentOf = [](std::string_view l) { return l.substr(0, l.find_first_not_of(" \t")); };
  std::optional<std::string_view> shared;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (blankLine(l)) continue;
    if (i == 0 && l[0] != ' ' && l[0] != '\t') continue;
    std::string_view ind = indentOf(l);
    if (!shared) {
      shared = ind;
    } else {
      size_t n = 0;
      while (n < shared->size() && n < ind.size() && (*shared)[n] == ind[n]) ++n;
      shared = shared->substr(0, n);
    }
    if (shared->empty()) return std::string(text);
  }
  if (!shared || shared->empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    std::string_view l = lines[i];
    if (l.starts_with(*shared)) {
      out.append(l.substr(shared->size()));
    } else if (blankLine(l)) {
      size_t b = l.find_first_not_of(" \t");
      if (b != std::string_view::npos) out.append(l.substr(b));
    } else {
      out.append(l);
    }
  }
  return out;
}

Result<std::string> Markdown(std::string_view text) { return convert(kSafe, Dedent(text)); }
Result<std::string> MarkdownHTML(std::string_view text) { return convert(kHTML, Dedent(text)); }
Result<std::string> MarkdownDoc(std::string_view text) { return convert(kDoc, text); }

void registerMarkdownFilter() {
  extensions();  // built before the first request
  if (!tmpl::HasFilter("markdown")) tmpl::RegisterFilter("markdown", markdownFilter);
}

}  // namespace kr::render
