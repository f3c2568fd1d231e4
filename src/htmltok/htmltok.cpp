// The tokenizer's states, walked over byte offsets. Only the states that move
// token boundaries are modelled; character references, NUL replacement and
// parse errors change no boundary and are left out.
#include "htmltok/htmltok.h"

#include <algorithm>
#include <cstring>

#include "util/strings.h"

namespace kr::htmltok {

namespace {

// Cuts HTML into tokens that lie end to end in the input. Next looks at the byte after a '<' and
// hands over to tag or markup, or returns the text before it; lexTag finds where a tag ends, for
// tag without attributes and for Attributes with them. A start tag of a raw-text element leaves
// its name in rawTag_, and the following Next call uses it to take the content as one token. The
// position moves only in make, which is what keeps tokens free of gaps and overlaps.
constexpr size_t npos = std::string_view::npos;

// The standard's white space after CR has been normalised to LF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t findByte(std::string_view s, size_t from, char c) {
  // A start at or past the end is allowed, so callers may search from just behind the last byte.
  if (from >= s.size()) return npos;
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : npos;
}

// What lexing a tag from its name onwards found.
struct TagLex {
  size_t end = npos;  // one past the closing '>'; npos when the input ended first
  bool selfClosing = false;
  size_t nameEnd = 0;
};

// Runs the tag name and attribute states from `i`, the first byte of the tag
// name, collecting attributes when asked.
TagLex lexTag(std::string_view s, size_t i, std::vector<Attribute>* attrs) {
  // A state that changes st without moving i has the next state look at the same byte again;
  // several transitions below depend on this.
  enum class State {
    Name,
    BeforeName,
    AttrName,
    AfterName,
    BeforeValue,
    ValueDQ,
    ValueSQ,
    Unquoted,
    AfterQuoted,
    SelfClosing
  };
  using enum State;
  TagLex out;
  State st = Name;
  const size_t n = s.size();
  size_t nameStart = 0, valueStart = 0;
  auto beginAttr = [&](size_t at) {
    nameStart = at;
    if (!attrs) return;
    attrs->emplace_back();
    // npos stands until endValue runs, which tells an attribute without a value from one with an
    // empty value.
    attrs->back().valueOffset = npos;
  };
  auto endName = [&](size_t at) {
    if (!attrs) return;
    Attribute& a = attrs->back();
    a.rawName = s.substr(nameStart, at - nameStart);
    a.name.reserve(a.rawName.size());
    for (char c : a.rawName) a.name += LowerASCII(c);
  };
  auto endValue = [&](size_t at) {
    if (!attrs) return;
    Attribute& a = attrs->back();
    a.valueOffset = valueStart;
    a.value = s.substr(valueStart, at - valueStart);
  };
  while (i < n) {
    char c = s[i];
    switch (st) {
      case Name:
        if (isSpace(c)) {
          out.nameEnd = i;
          st = BeforeName;
        } else if (c == '/') {
          out.nameEnd = i;
          st = SelfClosing;
        } else if (c == '>') {
          out.nameEnd = i;
          out.end = i + 1;
          return out;
        }
        ++i;
        continue;
      case BeforeName:
        if (isSpace(c)) {
          ++i;
        } else if (c == '/' || c == '>') {
          // The byte is not consumed: AfterName decides whether it closes the tag or starts a
          // "/>".
          st = AfterName;
        } else {
          beginAttr(i);
          st = AttrName;
          ++i;  // a leading '=' belongs to the name
        }
        continue;
      case AttrName:
        if (isSpace(c) || c == '/' || c == '>') {
          endName(i);
          st = AfterName;
        } else if (c == '=') {
          endName(i);
          st = BeforeValue;
          ++i;
        } else {
          ++i;
        }
        continue;
      case AfterName:
        if (isSpace(c)) {
          ++i;
        } else if (c == '/') {
          st = SelfClosing;
          // An '=' can only arrive here after an attribute name, so in "a =1" the value goes to a,
          // and attrs->back() exists.
          ++i;
        } else if (c == '=') {
          st = BeforeValue;
          ++i;
        } else if (c == '>') {
          out.end = i + 1;
          return out;
        } else {
          beginAttr(i);
          st = AttrName;
          ++i;
        }
        continue;
      case BeforeValue:
        if (isSpace(c)) {
          ++i;
        } else if (c == '"' || c == '\'') {
          st = c == '"' ? ValueDQ : ValueSQ;
          if (attrs) attrs->back().quote = c;
          valueStart = ++i;
        } else if (c == '>') {
          // In "<a b=>" the tag ends and b is left without a value.
          out.end = i + 1;
          return out;
        } else {
          // The first value byte stays unconsumed, and Unquoted reads it as part of the value.
          valueStart = i;
          st = Unquoted;
        }
        continue;
      case ValueDQ:
      case ValueSQ: {
        // A '>' inside quotes does not end the tag, so the search goes straight to the matching
        // quote. Without one the tag has no end and out.end stays npos.
        size_t q = findByte(s, i, st == ValueDQ ? '"' : '\'');
        if (q == npos) return out;
        endValue(q);
        i = q + 1;
        st = AfterQuoted;
        continue;
      }
      case Unquoted:
        // A '/' belongs to an unquoted value: "<a href=/x/>" has the value "/x/" and is not
        // self-closing.
        if (isSpace(c) || c == '>') {
          endValue(i);
          if (c == '>') {
            out.end = i + 1;
            return out;
          }
          st = BeforeName;
        }
        ++i;
        continue;
      case AfterQuoted:
        if (isSpace(c)) {
          st = BeforeName;
          ++i;
        } else if (c == '/') {
          st = SelfClosing;
          ++i;
        } else if (c == '>') {
          out.end = i + 1;
          return out;
        } else {
          // No space is needed after a closing quote: in a="1"b="2" the b is read again as the
          // start of a new attribute.
          st = BeforeName;
        }
        continue;
      case SelfClosing:
        if (c == '>') {
          out.selfClosing = true;
          out.end = i + 1;
          return out;
        }
        // A slash counts only directly before '>'. In "<br / >" it is dropped, and in "<a/b>" b
        // becomes an attribute.
        st = BeforeName;
        continue;
    }
  }
  // The input ended inside the tag: close what was open so that a caller
  // reading attributes still sees them.
  if (st == Name) out.nameEnd = n;
  if (st == AttrName) endName(n);
  if (st == Unquoted) endValue(n);
  return out;
}

constexpr std::string_view kRawText[] = {"script",   "style",    "textarea", "title",     "xmp",
                                         "iframe",   "noembed",  "noframes", "noscript",  "plaintext"};

}  // namespace

bool IsRawTextElement(std::string_view name) {
  return std::find(std::begin(kRawText), std::end(kRawText), name) != std::end(kRawText);
}

Token Tokenizer::make(Kind k, size_t start, size_t end, std::string name) {
  // Callers pass the current position as start, so each token begins where the one before it
  // ended.
  pos_ = end;
  Token t;
  t.kind = k;
  t.raw = in_.substr(start, end - start);
  t.offset = start;
  t.name = std::move(name);
  return t;
}

Token Tokenizer::Next() {
  const size_t n = in_.size();
  if (!rawTag_.empty() && !done_) {
    size_t end = rawTag_ == "plaintext" ? n : rawTag_ == "script" ? scriptEnd(pos_) : rawEnd(pos_);
    // Cleared only after the end is known, because rawEnd compares against rawTag_.
    rawTag_.clear();
    // Empty content gives no token: for "<style></style>" control falls through and this same call
    // returns the end tag.
    if (end > pos_) {
      Token t = make(Kind::Text, pos_, end);
      t.rawText = true;
      return t;
    }
  }
  if (done_ || pos_ >= n) {
    done_ = true;
    return make(Kind::EndOfInput, n, n);
  }
  // Data state: text runs up to a '<' that opens a tag, a comment or a doctype.
  size_t i = pos_;
  while (true) {
    size_t lt = findByte(in_, i, '<');
    // A '<' as the very last byte opens nothing and stays text.
    if (lt == npos || lt + 1 >= n) return make(Kind::Text, pos_, n);
    char c = in_[lt + 1];
    if (isAlpha(c) || c == '/' || c == '!' || c == '?') {
      // Text in front of the markup goes out first; the next call then finds the '<' at pos_ and
      // leaves the loop.
      if (lt > pos_) return make(Kind::Text, pos_, lt);
      break;
    }
    // A '<' before any other byte is plain text, so "a < b" remains one token.
    i = lt + 1;
  }
  // The loop ends only with a '<' at pos_ and a byte after it, so this read is in range, and tag
  // and markup rely on the same.
  char c = in_[pos_ + 1];
  if (c == '!') return markup(pos_);
  if (c == '?') {
    size_t gt = findByte(in_, pos_ + 1, '>');
    return make(Kind::Comment, pos_, gt == npos ? n : gt + 1);
  }
  return tag(pos_);
}

Token Tokenizer::tag(size_t start) {
  const size_t n = in_.size();
  bool end = in_[start + 1] == '/';
  size_t nameAt = start + (end ? 2 : 1);
  if (end) {
    if (nameAt >= n) return make(Kind::Text, start, n);  // "</" at the end is text
    if (in_[nameAt] == '>') return make(Kind::Comment, start, nameAt + 1);
    if (!isAlpha(in_[nameAt])) {
      size_t gt = findByte(in_, nameAt, '>');
      return make(Kind::Comment, start, gt == npos ? n : gt + 1);
    }
  }
  TagLex lex = lexTag(in_, nameAt, nullptr);
  if (lex.end == npos) {
    // This token takes the rest of the input; with done_ set, later calls return an empty
    // EndOfInput.
    done_ = true;
    return make(Kind::EndOfInput, start, n);
  }
  std::string name;
  name.reserve(lex.nameEnd - nameAt);
  for (size_t i = nameAt; i < lex.nameEnd; ++i) name += LowerASCII(in_[i]);
  if (end) return make(Kind::EndTag, start, lex.end, std::move(name));
  // A self-closing "<script/>" opens raw text too, since the slash is not considered here.
  if (IsRawTextElement(name) && !(opts_.NoscriptIsMarkup && name == "noscript")) rawTag_ = name;
  return make(lex.selfClosing ? Kind::SelfClosingTag : Kind::StartTag, start, lex.end, std::move(name));
}

Token Tokenizer::markup(size_t start) {
  const size_t n = in_.size();
  std::string_view rest = in_.substr(start + 2);
  if (rest.starts_with("--")) {
    size_t p = start + 4;
    // "<!-->" and "<!--->" are complete comments. The search below starts behind the opening
    // dashes and would miss both.
    if (p < n && in_[p] == '>') return make(Kind::Comment, start, p + 1);
    if (in_.substr(p, 2) == "->") return make(Kind::Comment, start, p + 2);
    // Advancing by one byte lets "--->" match at its second dash.
    for (size_t q = in_.find("--", p); q != npos; q = in_.find("--", q + 1)) {
      if (q + 2 < n && in_[q + 2] == '>') return make(Kind::Comment, start, q + 3);
      // "--!>" closes a comment as well.
      if (in_.substr(q + 2, 2) == "!>") return make(Kind::Comment, start, q + 4);
    }
    return make(Kind::Comment, start, n);
  }
  // The first '>' ends a doctype or bogus comment, even when it stands within quotes.
  size_t gt = findByte(in_, start + 2, '>');
  size_t end = gt == npos ? n : gt + 1;
  if (StartsWithFoldASCII(rest, "doctype")) return make(Kind::Doctype, start, end);
  return make(Kind::Comment, start, end);
}

// Whether an end tag of the open raw-text element begins at i.
static bool endTagAt(std::string_view s, size_t i, std::string_view name) {
  size_t after = i + 2 + name.size();
  // The bound is tested first, so the reads after it are in range. A delimiter must follow the
  // name: neither "</titles>" nor a "</title" cut off by the end of input closes a title.
  return after < s.size() && s[i] == '<' && s[i + 1] == '/' && EqualFoldASCII(s.substr(i + 2, name.size()), name) &&
         (isSpace(s[after]) || s[after] == '/' || s[after] == '>');
}

size_t Tokenizer::rawEnd(size_t from) const {
  for (size_t i = findByte(in_, from, '<'); i != npos; i = findByte(in_, i + 1, '<')) {
    // Returns the position of the '<', leaving the end tag itself for the next token.
    if (endTagAt(in_, i, rawTag_)) return i;
  }
  return in_.size();
}

size_t Tokenizer::scriptEnd(size_t from) const {
  // Script data (level 0) and its escaped (1) and double-escaped (2) states:
  // inside "<!--", a "<script" makes the next "</script>" part of the
  // script. `dashes` counts the "-" just read, up to two; "-->" leaves both.
  const size_t n = in_.size();
  int level = 0, dashes = 0;
  size_t i = from;
  auto alphaRun = [&](size_t at) {
    while (at < n && isAlpha(in_[at])) ++at;
    return at;
  };
  auto isScript = [&](size_t a, size_t b) {
    return b < n && EqualFoldASCII(in_.substr(a, b - a), "script") &&
           (isSpace(in_[b]) || in_[b] == '/' || in_[b] == '>');
  };
  while (i < n) {
    char c = in_[i];
    if (c == '<') {
      dashes = 0;
      // Only the double-escaped state hides an end tag. In "<!-- <script> </script> --> </script>"
      // the level goes 1, 2, 1, 0, and the last tag ends the content.
      if (level < 2 && endTagAt(in_, i, "script")) return i;
      if (level == 0 && in_.substr(i, 4) == "<!--") {
        level = 1;
        // The opening dashes count towards a closing "-->", so "<!-->" returns to level 0 at once.
        dashes = 2;
        i += 4;
        continue;
      }
      // "<script" raises an escaped script to double-escaped, "</script" lowers it again.
      size_t name = level == 1 ? i + 1 : i + 2;
      if (level == 1 ? i + 1 < n && isAlpha(in_[i + 1]) : level == 2 && i + 1 < n && in_[i + 1] == '/') {
        size_t j = alphaRun(name);
        if (isScript(name, j)) {
          // Swaps levels 1 and 2.
          level = 3 - level;
          i = j + 1;
        } else {
          // Resumes at the byte that stopped the run, which may itself be a '<'.
          i = j;
        }
        continue;
      }
      ++i;
      continue;
    }
    if (level > 0 && c == '-') {
      // Capped at two, so that a longer run such as "--->" still closes.
      dashes = std::min(dashes + 1, 2);
    } else {
      if (c == '>' && dashes == 2) level = 0;
      dashes = 0;
    }
    ++i;
  }
  return n;
}

std::vector<Token> Tokenize(std::string_view input) {
  std::vector<Token> out;
  Tokenizer t(input);
  while (true) {
    out.push_back(t.Next());
    if (out.back().kind == Kind::EndOfInput) return out;
  }
}

std::vector<Attribute> Attributes(std::string_view tagRaw) {
  std::vector<Attribute> out;
  if (tagRaw.size() < 2 || tagRaw[0] != '<') return out;
  size_t nameAt = tagRaw[1] == '/' ? 2 : 1;
  if (nameAt >= tagRaw.size() || !isAlpha(tagRaw[nameAt])) return out;
  // The result is ignored, so a tag cut off by the end of the text still yields the attributes
  // read so far.
  lexTag(tagRaw, nameAt, &out);
  for (size_t i = 0; i < out.size(); ++i) {
    // Names are already lower case, so in "<a x=1 X=2>" the second is marked and the first is not.
    for (size_t j = 0; j < i && !out[i].duplicate; ++j) out[i].duplicate = out[j].name == out[i].name;
  }
  return out;
}

}  // namespace kr::htmltok
