// Preview field marks: recording in the request, the template helpers, and
// the pass over the assembled document.
#include "render/marks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "htmltok/htmltok.h"
#include "render/internal/render.h"
#include "render/renderer.h"
#include "util/format.h"
#include "util/hex.h"

namespace kr::render {

namespace {

void appendCodePoint(std::string& out, char32_t c) {
  // Plane 15 code points are always four bytes.
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

std::string fieldAttr(std::string_view field) {
  std::string out = " data-kr-field=\"";
  AppendHTMLEscaped(out, field);
  out += '"';
  return out;
}

// ---- the code points in UTF-8 ----
// Every mark code point is F3 B0 80 xx with xx from 0x80 (U+F0000) to 0x9F
// (U+F001F).

constexpr unsigned char kLead0 = 0xF3, kLead1 = 0xB0, kLead2 = 0x80;

// The low byte of the mark code point at s[i], or 0 when there is none.
unsigned char markByte(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return 0;
  auto b = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (b[0] != kLead0 || b[1] != kLead1 || b[2] != kLead2 || b[3] < 0x80 || b[3] > 0x9F) return 0;
  return b[3];
}
constexpr unsigned char lowByte(char32_t c) { return static_cast<unsigned char>(0x80 | (c & 0x3F)); }

// The first mark code point at or after `from` whose low byte is at most
// `maxLow`; npos when none.
size_t findMark(std::string_view s, size_t from, unsigned char maxLow) {
  while (from < s.size()) {
    const void* p = std::memchr(s.data() + from, kLead0, s.size() - from);
    if (!p) return std::string_view::npos;
    size_t i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    unsigned char b = markByte(s, i);
    if (b != 0 && b <= maxLow) return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

bool eqFold(std::string_view s, size_t at, std::string_view lit) {
  return at + lit.size() <= s.size() && EqualFoldASCII(s.substr(at, lit.size()), lit);
}

// Lengths of the encoded forms of one mark code point at s[i] ('%', '\\' or
// '&'); 0 when none starts there.
size_t percentForm(std::string_view s, size_t i) {
  // %F3%B0%80%(8[0-3]|9[0-9A-F])
  if (!eqFold(s, i, "%F3%B0%80%")) return 0;
  if (i + 12 > s.size()) return 0;
  char a = s[i + 10], b = s[i + 11];
  if (a == '8' && b >= '0' && b <= '3') return 12;
  if (a == '9' && IsHexDigit(b)) return 12;
  return 0;
}
size_t utf16Form(std::string_view s, size_t i) {
  // \uDB80\uDC[01][0-9A-F]
  if (!eqFold(s, i, "\\uDB80\\uDC") || i + 12 > s.size()) return 0;
  return (s[i + 10] == '0' || s[i + 10] == '1') && IsHexDigit(s[i + 11]) ? 12 : 0;
}
size_t referenceForm(std::string_view s, size_t i) {
  // &#(x0*F00[01][0-9A-F]|98304[0-9]|9830[56][0-9]|98307[01]);
  if (!eqFold(s, i, "&#")) return 0;
  size_t j = i + 2;
  if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
    ++j;
    while (j < s.size() && s[j] == '0') ++j;
    if (!eqFold(s, j, "F00") || j + 6 > s.size()) return 0;
    if ((s[j + 3] != '0' && s[j + 3] != '1') || !IsHexDigit(s[j + 4]) || s[j + 5] != ';') return 0;
    return j + 6 - i;
  }
  if (j + 7 > s.size() || s[j + 6] != ';') return 0;
  std::string_view d = s.substr(j, 6);
  for (char c : d) {
    if (c < '0' || c > '9') return 0;
  }
  return d >= "983040" && d <= "983071" ? 9 : 0;
}

// s with every match of one encoded form removed, scanning left to right.
std::string removeForm(std::string_view s, char first, size_t (*form)(std::string_view, size_t)) {
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  for (size_t i = s.find(first); i != std::string_view::npos; i = s.find(first, i)) {
    size_t n = form(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(done, i - done));
    i += n;
    done = i;
  }
  out.append(s.substr(done));
  return out;
}

// Whether s holds a mark code point (digits too: a filter that cut a code
// apart leaves them alone), '%', '\\' or '&'.
bool mayHoldMark(std::string_view s, bool codesToo) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    t['%'] = t['\\'] = t['&'] = true;
    return t;
  }();
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (table[c]) return true;
    if (codesToo && c == kLead0) {
      if (markByte(s, i) != 0) return true;
    }
  }
  return false;
}

// " data-kr-field=" (white space, any letter case) somewhere in a tag.
bool hasFieldAttr(std::string_view tag) {
  constexpr std::string_view name = "data-kr-field";
  for (size_t i = 0; i + 1 + name.size() < tag.size(); ++i) {
    char c = tag[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') continue;
    if (!eqFold(tag, i + 1, name)) continue;
    size_t j = i + 1 + name.size();
    while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\f' || tag[j] == '\r')) ++j;
    if (j < tag.size() && tag[j] == '=') return true;
  }
  return false;
}

std::string stripMarksSlow(std::string_view text);

}  // namespace

std::string fmCode(char32_t role, size_t number) {
  std::string out;
  out.reserve(4 * (kMaxMarkDigits + 2));
  appendCodePoint(out, role);
  char32_t digits[16];
  size_t n = 0;
  do {
    digits[n++] = kMarkDigit0 + static_cast<char32_t>(number & 0xF);
    number >>= 4;
  } while (number != 0);
  while (n > 0) appendCodePoint(out, digits[--n]);
  appendCodePoint(out, kMarkTerm);
  return out;
}

std::string markText(Request& req, std::string_view field, FieldMarkKind kind, std::string_view text) {
  if (!req.Preview) return std::string(text);
  auto& marks = RequestPrivate::of(req).fieldMarks;
  size_t n = marks.size();
  marks.push_back(FieldMark{std::string(field), kind, std::string(text)});
  std::string out = fmCode(kMarkStart, n);
  out += text;
  out += fmCode(kMarkEnd, n);
  return out;
}

std::string markImage(Request& req, std::string_view field) {
  if (!req.Preview) return "";
  auto& marks = RequestPrivate::of(req).fieldMarks;
  size_t n = marks.size();
  marks.push_back(FieldMark{std::string(field), FieldMarkKind::Image, ""});
  return fmCode(kMarkImage, n);
}

const std::vector<FieldMark>& fieldMarks(const Request& req) { return RequestPrivate::of(req).fieldMarks; }

void pushFieldBlock(Request& req, FieldBlock b) { RequestPrivate::of(req).fieldStack.push_back(std::move(b)); }

void popFieldBlock(Request& req) {
  auto& stack = RequestPrivate::of(req).fieldStack;
  if (!stack.empty()) stack.pop_back();
}

std::string blockFieldAttr(const Request& req, std::string_view name) {
  const auto& stack = RequestPrivate::of(req).fieldStack;
  if (!req.Preview || stack.empty()) return "";
  const FieldBlock& b = stack.back();
  if (!b.params.contains(name)) return "";
  return fieldAttr(b.path + "/" + std::string(name));
}

std::string imageFieldAttr(const Request& req, const tmpl::Value& value) {
  auto id = BlockFileID::Of(value);
  const auto& stack = RequestPrivate::of(req).fieldStack;
  if (!id || stack.empty()) return "";
  const FieldBlock& b = stack.back();
  auto it = b.images.find(*id);
  if (it == b.images.end() || it->second.size() != 1) return "";
  return fieldAttr(b.path + "/" + it->second.front());
}

// ---- the pass ----

std::optional<ParsedMark> parseMark(std::string_view text) {
  unsigned char role = markByte(text, 0);
  if (role == 0 || role > lowByte(kMarkImage)) return std::nullopt;
  ParsedMark m;
  m.role = kMarkStart + (role - lowByte(kMarkStart));
  size_t digits = 0;
  for (size_t i = 4;; i += 4) {
    unsigned char b = markByte(text, i);
    if (b == lowByte(kMarkTerm)) {
      if (digits == 0) return std::nullopt;
      m.length = i + 4;
      return m;
    }
    if (b < lowByte(kMarkDigit0) || ++digits > kMaxMarkDigits) return std::nullopt;
    m.number = m.number * 16 + (b - lowByte(kMarkDigit0));
  }
}

std::string stripMarks(std::string_view text) {
  if (!mayHoldMark(text, true)) return std::string(text);
  return stripMarksSlow(text);
}

namespace {

std::string stripMarksSlow(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = findMark(text, 0, 0x9F); i != std::string_view::npos; i = findMark(text, i, 0x9F)) {
    out.append(text.substr(done, i - done));
    i += 4;
    done = i;
  }
  out.append(text.substr(done));
  if (!mayHoldMark(out, false)) return out;
  if (out.find('%') != std::string::npos) out = removeForm(out, '%', percentForm);
  if (out.find('\\') != std::string::npos) out = removeForm(out, '\\', utf16Form);
  if (out.find('&') != std::string::npos) out = removeForm(out, '&', referenceForm);
  return out;
}

// out += stripMarks(text), without a copy for the common text without marks.
void appendStripped(std::string& out, std::string_view text) {
  if (mayHoldMark(text, true)) {
    out += stripMarksSlow(text);
  } else {
    out.append(text);
  }
}

// The tag without marks, and the field of the image codes it carries: ""
// when there are none or when they name different fields.
std::pair<std::string, std::string> cleanTag(std::string_view tag, std::span<const FieldMark> marks) {
  std::string field;
  bool conflict = false;
  for (size_t i = findMark(tag, 0, lowByte(kMarkImage)); i != std::string_view::npos;
       i = findMark(tag, i, lowByte(kMarkImage))) {
    auto m = parseMark(tag.substr(i));
    if (!m || m->role != kMarkImage) {
      i += 4;
      continue;
    }
    i += m->length;
    if (m->number >= marks.size() || marks[m->number].kind != FieldMarkKind::Image) continue;
    const std::string& f = marks[m->number].field;
    if (!field.empty() && f != field) conflict = true;
    if (field.empty()) field = f;
  }
  return {stripMarks(tag), conflict ? "" : field};
}

// Where withAttr puts the attribute: before the last ">" or a "/" right
// before it; npos without a ">".
size_t attrPoint(std::string_view tag) {
  size_t gt = tag.rfind('>');
  if (gt == std::string_view::npos) return gt;
  return gt > 0 && tag[gt - 1] == '/' ? gt - 1 : gt;
}

std::string withAttr(std::string_view tag, std::string_view field) {
  size_t at = attrPoint(tag);
  if (at == std::string_view::npos) return std::string(tag);
  std::string out(tag.substr(0, at));
  out += fieldAttr(field);
  out.append(tag.substr(at));
  return out;
}

// "<br>", "<br/>", "<br />" in any letter case, with the line feed after it,
// become one line feed.
std::string brToNewline(std::string_view s) {
  std::string out;
  size_t done = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (!eqFold(s, i + 1, "br")) continue;
    size_t j = i + 3;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r')) ++j;
    if (j < s.size() && s[j] == '/') ++j;
    if (j >= s.size() || s[j] != '>') continue;
    ++j;
    if (j < s.size() && s[j] == '\n') ++j;
    out.append(s.substr(done, i - done));
    out += '\n';
    done = j;
    i = j - 1;
  }
  out.append(s.substr(done));
  return out;
}

bool fmContentMatches(const FieldMark& m, std::string_view content) {
  if (m.kind == FieldMarkKind::Markdown) return TrimSpace(content) == TrimSpace(m.value);
  if (m.kind != FieldMarkKind::Text) return false;
  std::string c = brToNewline(content);
  if (c.find('<') != std::string::npos) return false;
  std::string v;
  v.reserve(m.value.size());
  for (size_t i = 0; i < m.value.size(); ++i) {
    if (m.value[i] == '\r' && i + 1 < m.value.size() && m.value[i + 1] == '\n') continue;
    v += m.value[i];
  }
  return unescapeHTML(c) == v;
}

struct Candidate {
  size_t idx = 0;
  size_t start = 0, end = 0;  // output offsets at the start and the end code
  bool ended = false;
  bool invalid = false;
};

struct OpenElement {
  std::string name;
  size_t tagPos = 0, tagLen = 0;  // the start tag in the output
  bool hasAttr = false;
  bool content = false;  // something other than white space or a comment appeared directly inside
  std::optional<Candidate> cand;
};

// The bookkeeping of one pass. Attributes found at end tags go into
// `inserts` (output offset, text) and are written when the pass is done, so
// offsets recorded earlier stay valid.
class MarkPass {
 public:
  explicit MarkPass(std::span<const FieldMark> marks) : marks_(marks) {}

  std::string run(std::string_view page) {
    out_.reserve(page.size());
    htmltok::Tokenizer tok(page);
    while (true) {
      htmltok::Token t = tok.Next();
      switch (t.kind) {
        case htmltok::Kind::StartTag:
        case htmltok::Kind::SelfClosingTag: startTag(t); break;
        case htmltok::Kind::Text: text(t); break;
        case htmltok::Kind::EndTag: endTag(t); break;
        case htmltok::Kind::Comment:
        case htmltok::Kind::Doctype:
        case htmltok::Kind::EndOfInput: appendStripped(out_, t.raw); break;
      }
      if (t.kind == htmltok::Kind::EndOfInput) break;
    }
    return finish();
  }

 private:
  void touch() {
    if (open_.empty()) return;
    OpenElement& e = open_.back();
    e.content = true;
    if (e.cand && e.cand->ended) e.cand->invalid = true;
  }

  void startTag(const htmltok::Token& t) {
    touch();
    auto [tag, field] = cleanTag(t.raw, marks_);
    bool hasAttr = hasFieldAttr(tag);
    if (!field.empty() && !hasAttr) {
      tag = withAttr(tag, field);
      hasAttr = true;
    }
    size_t pos = out_.size();
    out_ += tag;
    // A raw-text element's content comes as one text token; the tokenizer
    // enters it after "<script/>" too, as browsers do.
    if (htmltok::IsRawTextElement(t.name)) {
      rawOpen_ = t.name;
      return;
    }
    if (t.kind == htmltok::Kind::SelfClosingTag || isVoid(t.name)) return;
    open_.push_back(OpenElement{t.name, pos, tag.size(), hasAttr, false, std::nullopt});
  }

  void text(const htmltok::Token& t) {
    if (t.rawText || !rawOpen_.empty()) {
      appendStripped(out_, t.raw);
      return;
    }
    std::string_view s = t.raw;
    OpenElement* e = open_.empty() ? nullptr : &open_.back();
    size_t i = 0;
    while (true) {
      size_t at = findMark(s, i, lowByte(kMarkImage));
      std::string_view seg = s.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i);
      if (!seg.empty()) {
        if (!TrimSpace(seg).empty()) touch();
        appendStripped(out_, seg);
      }
      if (at == std::string_view::npos) return;
      auto m = parseMark(s.substr(at));
      if (!m) {
        i = at + 4;
        continue;
      }
      i = at + m->length;
      if (!e) continue;
      if (m->role == kMarkStart) {
        if (e->content || e->cand) {
          touch();
        } else {
          e->cand = Candidate{m->number, out_.size()};
        }
      } else if (m->role == kMarkEnd) {
        if (e->cand && e->cand->idx == m->number && !e->cand->ended) {
          e->cand->ended = true;
          e->cand->end = out_.size();
        }
      } else {
        touch();
      }
    }
  }

  void endTag(const htmltok::Token& t) {
    if (!rawOpen_.empty()) {
      if (t.name == rawOpen_) rawOpen_.clear();
      appendStripped(out_, t.raw);
      return;
    }
    size_t k = open_.size();
    while (k > 0 && open_[k - 1].name != t.name) --k;
    if (k > 0) {
      for (size_t j = open_.size(); j >= k; --j) examine(open_[j - 1]);
      open_.resize(k - 1);
    }
    appendStripped(out_, t.raw);
  }

  // Gives the element its attribute when its candidate is its whole content.
  void examine(OpenElement& e) {
    if (!e.cand || !e.cand->ended || e.cand->invalid || e.hasAttr || e.cand->idx >= marks_.size()) return;
    const FieldMark& m = marks_[e.cand->idx];
    if (!fmContentMatches(m, output(e.cand->start, e.cand->end))) return;
    size_t at = attrPoint(std::string_view(out_).substr(e.tagPos, e.tagLen));
    if (at == std::string_view::npos) return;
    inserts_.emplace(e.tagPos + at, fieldAttr(m.field));
    e.hasAttr = true;
  }

  // The output between two offsets as it will be written, with the
  // attributes given to elements inside it.
  std::string output(size_t from, size_t to) const {
    std::string s;
    size_t done = from;
    for (auto it = inserts_.lower_bound(from); it != inserts_.end() && it->first < to; ++it) {
      s.append(out_, done, it->first - done);
      s += it->second;
      done = it->first;
    }
    s.append(out_, done, to - done);
    return s;
  }

  std::string finish() {
    if (inserts_.empty()) return std::move(out_);
    return output(0, out_.size());
  }

  static bool isVoid(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                                 "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
  }

  std::span<const FieldMark> marks_;
  std::string out_;
  std::vector<OpenElement> open_;
  std::string rawOpen_;
  std::map<size_t, std::string> inserts_;
};

}  // namespace

std::string applyFieldMarks(std::string_view page, std::span<const FieldMark> marks) {
  return MarkPass(marks).run(page);
}

}  // namespace kr::render
