/*
 * Reads JSON text by recursive descent into a tree that keeps number literals as written and the
 * source bytes of each stored value. The parser's value() chooses by the first byte and is called
 * back by array() and object(); all of them share one cursor, one budget of values and one error.
 * A failure sets the error and returns false through every level to ParseJSONLit, which takes it
 * out. Values too deep to be kept are still checked in full.
 */
#include "util/json_literal.h"

#include <optional>
#include <string>

#include "apierr/text.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr {

namespace {

// Attached as the cause of the budget error, so that IsTooManyJSONValues can tell it from a syntax
// error without reading the message.
const Error ErrTooManyValues = Error::Plain("more values than allowed");

// Good for one parse. It holds a view of the text and a reference to the options, so both must
// outlive it.
class Parser {
 public:
  Parser(std::string_view s, const JSONLitOptions& o) : s_(s), o_(o), values_(o.MaxValues) {}

  bool value(JSONLit& v, int depth) {
    space();
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    if (depth > o_.MaxDepth) return fail("exceeded max depth");
    // Containers count as well as their elements, object keys do not: [1,2] costs three. With
    // MaxValues 2 the third value finds 0 left and fails.
    if (values_-- == 0) {
      err_ = Error::WithCause(where() + "more values than allowed", ErrTooManyValues);
      return false;
    }
    const size_t start = i_;
    // With KeepDepth 1 and a start at depth 0, [12,[3]] stores two items, but they have only their
    // kind and Raw: the number has no Text and the inner array no items.
    const bool keep = depth < o_.KeepDepth;
    bool ok = false;
    switch (s_[i_]) {
      case '{':
      case '[':
        // This limit binds containers only; a scalar may lie deeper, down to MaxDepth.
        if (depth > o_.MaxNestDepth) return fail("exceeded max depth");
        ok = s_[i_] == '{' ? object(v, depth + 1, keep) : array(v, depth + 1, keep);
        break;
      case '"': v.K = JSONLit::Kind::String; ok = string(keep ? &v.Text : nullptr); break;
      default:
        // No word boundary is checked: "truex" reads as true and the caller then stumbles over the
        // x. False leaves B and null leaves K untouched, so a value that is kept must come in
        // freshly constructed.
        if (word("true")) v.K = JSONLit::Kind::Bool, v.B = true, ok = true;
        else if (word("false")) v.K = JSONLit::Kind::Bool, ok = true;
        else if (word("null")) ok = true;
        else ok = number(v, keep);
    }
    if (ok) v.Raw = s_.substr(start, i_ - start);
    return ok;
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  size_t pos() const { return i_; }
  // Call only after value() returned false; otherwise there is no error to move out.
  Error takeError() { return std::move(*err_); }

 private:
  // Offset shifts the position, for text that is a piece of a larger one.
  std::string where() const { return "invalid JSON at offset " + std::to_string(o_.Offset + i_) + ": "; }
  bool fail(std::string_view what) {
    err_ = Error::Plain(where() + std::string(what));
    return false;
  }
  // Consumes the byte when it matches.
  bool peek(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number(JSONLit& v, bool keep) {
    const size_t start = i_;
    const char c = s_[i_];
    if (c != '-' && (c < '0' || c > '9')) return fail("looking for beginning of value");
    if (c == '-') ++i_;
    // Nothing more is read after a leading zero, so 012 ends at the 0 and the caller rejects the
    // 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("in numeric literal");
    }
    if (peek('.') && !digits()) return fail("after decimal point in numeric literal");
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("in exponent of numeric literal");
    }
    v.K = JSONLit::Kind::Number;
    if (keep) v.Text.assign(s_.data() + start, i_ - start);
    return true;
  }

  // Four hex digits, consumed only when all four are there.
  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int cp = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(s_[i_ + k]);
      if (h < 0) return -1;
      cp = cp << 4 | h;
    }
    i_ += 4;
    return cp;
  }

  // After the backslash. A lone surrogate becomes U+FFFD, as the request
  // decoder reads it; a high one followed by another escape leaves that
  // escape to be read on its own.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    const char e = s_[i_++];
    if (const char plain = JSONShortEscape(e)) {
      out += plain;
      return true;
    }
    if (e != 'u') return fail("in string escape code");
    const int cp = hex4();
    if (cp < 0) return fail("in \\u hexadecimal character escape");
    char32_t r = char32_t(cp);
    if (cp >= 0xD800 && cp < 0xDC00) {
      const size_t back = i_;
      int lo = -1;
      if (s_.substr(i_, 2) == "\\u") {
        i_ += 2;
        lo = hex4();
      }
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((char32_t(cp) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
      } else {
        i_ = back;
        r = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      r = 0xFFFD;
    }
    AppendUTF8(out, r);
    return true;
  }

  // The decoded bytes go to `out`; with none they are only checked.
  bool string(std::string* out) {
    ++i_;  // the opening quote
    std::string& dst = out ? *out : scratch_;
    for (;;) {
      size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        // Without ReplaceInvalidUTF8, bytes from 0x80 up stay in the run and are copied unchecked.
        if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && o_.ReplaceInvalidUTF8)) break;
        ++run;
      }
      if (out) out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (!escape(dst)) return false;
        // Emptied after each escape, so a long string that is not kept takes no growing memory.
        if (!out) scratch_.clear();
        continue;
      }
      // Only a byte from 0x80 up gets here, and only with ReplaceInvalidUTF8. Each byte that
      // starts no valid sequence becomes one U+FFFD.
      const UTF8Char u = DecodeUTF8(s_, i_);
      if (u.Len == 0) {
        if (out) *out += "\xEF\xBF\xBD";
        ++i_;
      } else {
        if (out) out->append(s_.data() + i_, u.Len);
        i_ += u.Len;
      }
    }
  }

  // Without `keep` the elements (members) are read into one scratch value
  // that keeps nothing of them.
  bool array(JSONLit& v, int depth, bool keep) {
    v.K = JSONLit::Kind::Array;
    ++i_;
    space();
    if (peek(']')) return true;
    JSONLit unkept;
    for (;;) {
      // After a comma a value must follow, so [1,] fails here on the bracket. The new item's
      // reference stays valid, as the nested call grows only that item's own lists.
      if (!value(keep ? v.Items.emplace_back() : unkept, depth)) return false;
      space();
      if (peek(',')) continue;
      if (peek(']')) return true;
      return fail("after array element");
    }
  }

  bool object(JSONLit& v, int depth, bool keep) {
    v.K = JSONLit::Kind::Object;
    ++i_;
    space();
    if (peek('}')) return true;
    std::pair<std::string, JSONLit> unkept;
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("looking for beginning of object key string");
      // Repeated keys are all stored, in the order written; the lookups decide which one counts.
      auto& m = keep ? v.Members.emplace_back() : unkept;
      if (!string(keep ? &m.first : nullptr)) return false;
      space();
      if (!peek(':')) return fail("after object key");
      if (!value(m.second, depth)) return false;
      space();
      if (peek(',')) continue;
      if (peek('}')) return true;
      return fail("after object key:value pair");
    }
  }

  std::string_view s_;
  const JSONLitOptions& o_;
  size_t values_;
  size_t i_ = 0;
  std::optional<Error> err_;
  std::string scratch_;  // the escapes of strings not kept
};

}  // namespace

const JSONLit* JSONLit::Find(std::string_view key) const {
  // From the end, so the last of a repeated key wins, as in the canonical writer.
  for (auto it = Members.rbegin(); it != Members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const JSONLit* JSONLit::FindFold(std::string_view key) const {
  // The last match in any case wins, even over an exact one: in {"ID":1,"id":2}, "ID" finds 2.
  for (auto it = Members.rbegin(); it != Members.rend(); ++it)
    if (EqualFoldASCII(it->first, key)) return &it->second;
  return nullptr;
}

// With `end`, parsing stops right behind the value and reports that position, leaving the rest to
// the caller; on failure `end` is not written. Without it, only white space may follow.
Result<JSONLit> ParseJSONLit(std::string_view text, const JSONLitOptions& opt, size_t* end) {
  Parser p(text, opt);
  JSONLit v;
  if (!p.value(v, opt.Depth)) return Fail(p.takeError());
  if (end) {
    *end = p.pos();
    return v;
  }
  p.space();
  if (p.pos() != text.size())
    return Fail(Error::Plain("invalid JSON at offset " + std::to_string(opt.Offset + p.pos()) +
                             ": invalid character after top-level value"));
  return v;
}

bool IsTooManyJSONValues(const Error& e) { return e.Is(ErrTooManyValues); }

}  // namespace kr
