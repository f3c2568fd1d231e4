// Differential target: the literal reader and canonical writer of util
// against the two readers they replaced (the batch hash's and the bundle
// rows'), kept here verbatim as they were. What the callers derive must be
// the same: for the batch, whether the body reads, its canonical text and
// hash, and the top-level read; for bundles, the tree, where reading
// stopped, and the error text, offset included.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "apierr/text.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/json_canonical.h"
#include "util/json_literal.h"
#include "util/json_reader.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr {
namespace oldbatch {

// One node of the tree. Text holds a number exactly as it was written or a string after decoding,
// and Members keeps repeated keys in writing order, so dropping repeats is left to the canonical
// writer.
struct LitValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind K = Kind::Null;
  bool B = false;
  std::string Text;
  std::vector<LitValue> Items;
  std::vector<std::pair<std::string, LitValue>> Members;
  // The value as it stands in the source, without the white space around it. It is a view, so the
  // parsed text must outlive the tree.
  std::string_view Raw;
};
void appendCanonical(std::string& out, const LitValue& v);


namespace {

// A container opens only while its depth is below this, and the outermost has depth 0: 256 nested
// arrays read, 257 are refused. A scalar may still sit at depth 256.
constexpr int kMaxDepth = 256;

// Recursive descent over one text with a single cursor, i_. A failed step returns false without
// restoring the cursor, since one failure ends the whole read; the surrogate lookahead in escape()
// is the one place that steps back.
class Reader {
 public:
  // Values nested `bare` or more deep are checked and located (K, B, Raw)
  // but their contents are not kept.
  explicit Reader(std::string_view s, int bare = kMaxDepth + 1) : s_(s), bare_(bare) {}

  // Reads exactly one value and requires the rest to be white space, so "1 2" is refused although
  // its first value is well formed.
  std::optional<LitValue> document() {
    LitValue v;
    if (!value(v, 0)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // substr stops at the end of the text, so a cut-off "tru" compares unequal. What follows the
  // word is not looked at: in "truex" the x is left for the caller to refuse.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  // Dispatches on the first byte. `depth` is the depth of this value itself; the container readers
  // get depth + 1, which they hand on to their elements.
  bool value(LitValue& v, int depth) {
    space();
    if (i_ >= s_.size()) return false;
    const size_t start = i_;
    // With bare_ at 2, {"a":{"b":[1]}} keeps the keys a and b, while [1], at depth 2, gets its
    // kind and Raw but no items.
    const bool keep = depth < bare_;
    bool ok = false;
    switch (s_[i_]) {
      case '{': ok = depth < kMaxDepth && object(v, depth + 1, keep); break;
      case '[': ok = depth < kMaxDepth && array(v, depth + 1, keep); break;
      case '"': v.K = LitValue::Kind::String; ok = string(keep ? &v.Text : nullptr); break;
      case 't': v.K = LitValue::Kind::Bool; v.B = true; ok = word("true"); break;
      case 'f': v.K = LitValue::Kind::Bool; ok = word("false"); break;
      // Nothing is set for null, which relies on v being freshly made. The scratch value that
      // unkept elements share may carry an older kind here, but nothing reads it.
      case 'n': ok = word("null"); break;
      default: ok = number(v, keep);
    }
    // `start` was taken after the white space was skipped, so Raw begins at the value's first byte
    // and ends just past its last.
    if (ok) v.Raw = s_.substr(start, i_ - start);
    return ok;
  }

  bool number(LitValue& v, bool keep) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero is the whole integer part. For "01" the number ends after the 0, and the
    // caller then refuses the 1 as a stray byte.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    v.K = LitValue::Kind::Number;
    // The spelling is stored and not a converted value, so 1.0, 1 and 1e0 stay distinct and no
    // precision is lost.
    if (keep) v.Text = s_.substr(start, i_ - start);
    return true;
  }

  // Reads four hex digits, in either case. On a bad digit the cursor has already moved, which does
  // no harm because both callers then fail the read.
  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[i_++]);
      if (h < 0) return std::nullopt;
      cp = cp << 4 | static_cast<char32_t>(h);
    }
    return cp;
  }

  // A lone surrogate becomes U+FFFD, as the request decoder reads it.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    if (const char plain = JSONShortEscape(c)) {
      out += plain;
      return true;
    }
    if (c != 'u') return false;
    auto cp = hex4();
    if (!cp) return false;
    if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
      size_t back = i_;
      i_ += 2;
      auto lo = hex4();
      if (!lo) return false;
      if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
        return true;
      }
      i_ = back;  // the second escape is read on its own
    }
    // Reached by an ordinary code point, by a low surrogate with nothing before it, and by a high
    // one that found no partner.
    AppendUTF8(out, *cp >= 0xD800 && *cp <= 0xDFFF ? char32_t{0xFFFD} : *cp);
    return true;
  }

  // The decoded bytes go to `out`; with none they are only checked.
  bool string(std::string* out) {
    ++i_;  // the opening quote
    for (;;) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      // Copies a whole stretch of plain bytes at once. Bytes of 0x80 and above are not checked
      // here, so invalid UTF-8 stays in Text until appendCanonicalString meets it.
      if (out) out->append(s_.data() + i_, run - i_);
      i_ = run;
      // The run also stops at a raw control byte, which JSON forbids inside a string, and at the
      // end of the text, where the closing quote is missing.
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      // Only a quote or a backslash can be left at this point, so whatever is not the quote starts
      // an escape.
      if (s_[i_++] == '"') return true;
      if (!escape(out ? *out : unkept_)) return false;
      // Emptied after each escape so that a long unkept string does not pile up its decoded
      // escapes.
      if (!out) unkept_.clear();
    }
  }

  // Without `keep` the elements (members) are read into one scratch value
  // that keeps nothing of them.
  bool array(LitValue& v, int depth, bool keep) {
    v.K = LitValue::Kind::Array;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    LitValue unkept;
    for (;;) {
      // A value must follow each comma: in "[1,]" the ']' falls through to number(), which refuses
      // it.
      if (!value(keep ? v.Items.emplace_back() : unkept, depth)) return false;
      space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(LitValue& v, int depth, bool keep) {
    v.K = LitValue::Kind::Object;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    std::pair<std::string, LitValue> unkept;
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      // The reference stays good while the value is read, because nested reads grow the vectors
      // inside m.second and not v.Members itself.
      auto& m = keep ? v.Members.emplace_back() : unkept;
      if (!string(keep ? &m.first : nullptr)) return false;
      space();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      if (!value(m.second, depth)) return false;
      space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  // Values at this depth or deeper keep no contents. The default, kMaxDepth + 1, lies beyond any
  // depth a value can reach, so everything is kept.
  int bare_;
  std::string unkept_;  // the escapes of strings not kept
};

}  // namespace

std::optional<LitValue> parseLiteral(std::string_view text) { return Reader(text).document(); }

std::optional<LitValue> parseLiteralTop(std::string_view text, int depth) { return Reader(text, depth).document(); }

void appendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      UTF8Char u = DecodeUTF8(s, i);
      if (u.Len == 0) {
        out += "\\ufffd";
        // Moves on by one byte only, so a valid character right after a stray byte is still read
        // whole.
        ++i;
      } else if (u.CP == 0x2028 || u.CP == 0x2029) {
        out += u.CP == 0x2028 ? "\\u2028" : "\\u2029";
        i += u.Len;
      } else {
        out.append(s.data() + i, u.Len);
        i += u.Len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          // The array has no terminating zero, so its length must be passed to append.
          const char esc[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 15]};
          out.append(esc, 6);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

namespace {

// An object's members sorted by key; of a repeated key only the last (in
// writing order) is kept, and a member named `skip` is left out.
void appendObject(std::string& out, const LitValue& v, std::string_view skip) {
  // Sorts indexes and leaves the const tree alone. The sort must be stable: repeats of a key then
  // stay in writing order, which the test for the last one below depends on.
  std::vector<size_t> order(v.Members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return v.Members[a].first < v.Members[b].first; });
  out += '{';
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& [key, value] = v.Members[order[k]];
    // Equal keys are neighbours after the sort, so a member followed by its own key is not the
    // last. For {"k":1,"k":2} the first is passed over and the 2 is written.
    if (k + 1 < order.size() && v.Members[order[k + 1]].first == key) continue;
    // An empty `skip` leaves nothing out, so a member whose key is the empty string is still
    // written.
    if (!skip.empty() && key == skip) continue;
    // Goes by what has been written and not by k, because members may be passed over before the
    // first one that is output.
    if (!first) out += ',';
    first = false;
    appendCanonicalString(out, key);
    out += ':';
    appendCanonical(out, value);
  }
  out += '}';
}

}  // namespace

// Appends to `out` without clearing it, which lets the recursion build the text in one string.
// Numbers go out as they were written.
void appendCanonical(std::string& out, const LitValue& v) {
  switch (v.K) {
    case LitValue::Kind::Null: out += "null"; return;
    case LitValue::Kind::Bool: out += v.B ? "true" : "false"; return;
    case LitValue::Kind::Number: out += v.Text; return;
    case LitValue::Kind::String: appendCanonicalString(out, v.Text); return;
    case LitValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.Items.size(); ++i) {
        if (i > 0) out += ',';
        appendCanonical(out, v.Items[i]);
      }
      out += ']';
      return;
    // Nested objects get an empty `skip`, so the key that batchHash leaves out is dropped at the
    // top level only.
    case LitValue::Kind::Object: appendObject(out, v, {}); return;
  }
}

// Hashes the canonical text without the top-level idempotency_key, so two bodies that differ only
// in that key, member order or spacing hash alike. A body that is not an object hashes as "{}".
std::string batchHash(const LitValue& body) {
  std::string canon;
  if (body.K == LitValue::Kind::Object) appendObject(canon, body, "idempotency_key");
  else canon = "{}";
  return Sha256Hex(canon);
}

}  // namespace oldbatch

namespace oldbundle {

// S serves two kinds: the spelling of a number and the decoded bytes of a string. Obj keeps
// repeated keys in writing order.
struct JVal {
  enum class Kind { Null, Bool, Num, Str, Arr, Obj };
  Kind K = Kind::Null;
  bool B = false;
  std::string S;
  std::vector<JVal> Arr;
  std::vector<std::pair<std::string, JVal>> Obj;
};
namespace internal {
using kr::oldbundle::JVal;
}

namespace {

// Attached as the cause of the error for too many values, so that a caller can tell that refusal
// from bad syntax with Is() and need not read the message.
const Error ErrTooManyValues = Error::Plain("more values than allowed");

// Recursive descent that reports where it stopped. Value() reads one value and ignores what
// follows; a caller that wants the whole text used asks AtEnd() after a successful read.
class Parser {
 public:
  // `values`: how many values (nested ones included) the text may hold.
  explicit Parser(std::string_view s, uint64_t base = 0, size_t values = SIZE_MAX)
      : s_(s), base_(base), values_(values) {}
  // Whether only whitespace follows the value read.
  bool AtEnd() {
    skip();
    return i_ == s_.size();
  }

  // The order of the first three checks decides which error is given: end of text, then depth,
  // then count. An empty text is therefore reported as ended even when no values are allowed.
  Result<internal::JVal> Value(int depth = 0) {
    skip();
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    if (depth > kMaxJSONDepth) return fail("exceeded max depth");
    // Containers count as well as their elements. With a bound of 3, "[1,2]" uses it up exactly
    // and "[1,2,3]" fails at the 3. The counter wraps on that failure, but the error ends the
    // read.
    if (values_-- == 0)
      return Fail(Error::WithCause("invalid JSON at offset " + std::to_string(base_ + i_) + ": more values than allowed",
                                   ErrTooManyValues));
    internal::JVal v;
    char c = s_[i_];
    if (c == '{') {
      v.K = internal::JVal::Kind::Obj;
      ++i_;
      skip();
      if (peek('}')) return v;
      for (;;) {
        skip();
        if (i_ >= s_.size() || s_[i_] != '"') return fail("looking for beginning of object key string");
        auto key = String();
        if (!key) return Fail(key.error());
        skip();
        if (!peek(':')) return fail("after object key");
        auto val = Value(depth + 1);
        // The inner error is passed up unchanged, so the offset stays that of the innermost fault.
        if (!val) return val;
        v.Obj.emplace_back(std::move(*key), std::move(*val));
        skip();
        if (peek(',')) continue;
        if (peek('}')) return v;
        return fail("after object key:value pair");
      }
    }
    if (c == '[') {
      v.K = internal::JVal::Kind::Arr;
      ++i_;
      skip();
      if (peek(']')) return v;
      for (;;) {
        auto val = Value(depth + 1);
        if (!val) return val;
        v.Arr.push_back(std::move(*val));
        skip();
        if (peek(',')) continue;
        if (peek(']')) return v;
        return fail("after array element");
      }
    }
    if (c == '"') {
      auto str = String();
      if (!str) return Fail(str.error());
      v.K = internal::JVal::Kind::Str;
      v.S = std::move(*str);
      return v;
    }
    if (word("true")) return v.K = internal::JVal::Kind::Bool, v.B = true, v;
    if (word("false")) return v.K = internal::JVal::Kind::Bool, v;
    if (word("null")) return v;
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i_;
      if (s_[i_] == '-') ++i_;
      // As in the batch reader, "01" ends after the 0. The 1 is left over for the enclosing
      // container or for AtEnd().
      if (i_ < s_.size() && s_[i_] == '0') {
        ++i_;
      } else if (!digits()) {
        return fail("in numeric literal");
      }
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (!digits()) return fail("after decimal point in numeric literal");
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (!digits()) return fail("in exponent of numeric literal");
      }
      v.K = internal::JVal::Kind::Num;
      v.S = std::string(s_.substr(start, i_ - start));
      return v;
    }
    return fail("looking for beginning of value");
  }

 private:
  // The offset is taken from i_ at the time of the call, so the cursor must already stand where
  // the fault is to be reported.
  std::unexpected<Error> fail(std::string_view what) {
    return Fail(Error::Plain("invalid JSON at offset " + std::to_string(base_ + i_) + ": " + std::string(what)));
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Consumes the byte when it matches, despite the name, and leaves the cursor alone otherwise.
  bool peek(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }
  // A string literal; invalid UTF-8 and lone surrogates become U+FFFD.
  Result<std::string> String() {
    ++i_;  // the quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail("unexpected end of JSON input");
        // The cursor passes the letter before it is judged, so an unknown escape is reported one
        // byte after it: offset 3 for "\x" with its quotes.
        char e = s_[i_++];
        if (const char c = JSONShortEscape(e)) {
          out += c;
          continue;
        }
        switch (e) {
          case 'u': {
            int cp = hex4();
            if (cp < 0) return fail("in \\u hexadecimal character escape");
            char32_t r = char32_t(cp);
            if (cp >= 0xD800 && cp < 0xDC00) {
              size_t save = i_;
              // Stays -1 when no second escape follows, and hex4 gives the same for bad digits.
              // Both cases restore the cursor, so a malformed second escape is read again by the
              // loop and fails there with its own offset.
              int lo = -1;
              if (s_.substr(i_, 2) == "\\u") {
                i_ += 2;
                lo = hex4();
              }
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((char32_t(cp) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
              } else {
                i_ = save;
                r = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              r = 0xFFFD;
            }
            AppendUTF8(out, r);
            break;
          }
          default: return fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++i_;
        continue;
      }
      UTF8Char u = DecodeUTF8(s_, i_);
      if (u.Len == 0) {
        // The three bytes of U+FFFD, once for each byte that does not decode. The batch reader
        // keeps such bytes instead, which is why the two comparisons use different options.
        out += "\xEF\xBF\xBD";
        ++i_;
      } else {
        out.append(s_.substr(i_, u.Len));
        i_ += u.Len;
      }
    }
  }

  std::string_view s_;
  // Added to reported offsets only, for a text that is a piece of something longer; it does not
  // move the cursor.
  uint64_t base_ = 0;
  size_t values_;
  size_t i_ = 0;
};
}  // namespace
}  // namespace oldbundle

namespace {

// The abort is what makes the fuzzer keep the input as a failure; the printed name tells which
// comparison broke.
[[noreturn]] void mismatch(const char* what) {
  __builtin_printf("mismatch: %s\n", what);
  std::abort();
}

// The old batch tree against the new one: all that callers read.
bool sameBatch(const oldbatch::LitValue& a, const JSONLit& b) {
  // Kinds are compared by number, so both enums must list them in the same order. Raw is compared
  // by address as well as length, which works because both readers are given the same buffer.
  if (int(a.K) != int(b.K) || a.B != b.B || a.Text != b.Text || a.Raw.data() != b.Raw.data() ||
      a.Raw.size() != b.Raw.size() || a.Items.size() != b.Items.size() || a.Members.size() != b.Members.size())
    return false;
  for (size_t i = 0; i < a.Items.size(); ++i)
    if (!sameBatch(a.Items[i], b.Items[i])) return false;
  for (size_t i = 0; i < a.Members.size(); ++i)
    if (a.Members[i].first != b.Members[i].first || !sameBatch(a.Members[i].second, b.Members[i].second)) return false;
  return true;
}

bool sameBundle(const oldbundle::JVal& a, const JSONLit& b) {
  using OK = oldbundle::JVal::Kind;
  using NK = JSONLit::Kind;
  // Indexed by the old enum's value, so the order must follow JVal::Kind: Null, Bool, Num, Str,
  // Arr, Obj.
  static constexpr NK kinds[] = {NK::Null, NK::Bool, NK::Number, NK::String, NK::Array, NK::Object};
  if (kinds[int(a.K)] != b.K || a.B != b.B) return false;
  // The text is compared for numbers and strings only, the two kinds for which the old parser
  // fills S.
  if ((a.K == OK::Num || a.K == OK::Str) && a.S != b.Text) return false;
  if (a.Arr.size() != b.Items.size() || a.Obj.size() != b.Members.size()) return false;
  for (size_t i = 0; i < a.Arr.size(); ++i)
    if (!sameBundle(a.Arr[i], b.Items[i])) return false;
  for (size_t i = 0; i < a.Obj.size(); ++i)
    if (a.Obj[i].first != b.Members[i].first || !sameBundle(a.Obj[i].second, b.Members[i].second)) return false;
  return true;
}

// Runs both readers over the whole text and goes on to trees and hashes only when both accept it.
// Error texts are not compared, as the old reader gives none.
void batch(std::string_view text) {
  auto old = oldbatch::parseLiteral(text);
  JSONLitOptions opt;
  // The deepest container the old reader opens is at depth 255, since it requires a depth below
  // 256.
  opt.MaxNestDepth = 255;
  auto now = ParseJSONLit(text, opt);
  if (old.has_value() != now.has_value()) mismatch("batch: reads");
  if (old) {
    if (!sameBatch(*old, *now)) mismatch("batch: tree");
    std::string a, b;
    oldbatch::appendCanonical(a, *old);
    AppendCanonicalJSON(b, *now, JSONEscape::Canonical);
    if (a != b) mismatch("batch: canonical text");
    // Repeats the rule of batchHash on the new tree, with "{}" for anything but an object, so that
    // the two hashes cover the same cases.
    std::string canon = now->K == JSONLit::Kind::Object
                            ? CanonicalJSONText(*now, {JSONEscape::Canonical, false, "idempotency_key"})
                            : std::string("{}");
    if (oldbatch::batchHash(*old) != Sha256Hex(canon)) mismatch("batch: hash");
  }
  // The top-level read of the operations (two levels kept).
  auto oldTop = oldbatch::parseLiteralTop(text, 2);
  opt.KeepDepth = 2;
  auto top = ParseJSONLit(text, opt);
  if (oldTop.has_value() != top.has_value()) mismatch("batch: top reads");
  if (oldTop && !sameBatch(*oldTop, *top)) mismatch("batch: top tree");
}

// A manifest-style read (trailing text ignored) and a row-style read (at
// depth 1, only white space after), with a bound on the values.
void bundle(std::string_view text, size_t values, uint64_t base) {
  // Starting at depth 1 leaves one level less before the depth limit, so both readers must refuse
  // a deeply nested text one level sooner.
  for (int depth : {0, 1}) {
    oldbundle::Parser p(text, base, values);
    auto old = p.Value(depth);
    JSONLitOptions opt;
    opt.Depth = depth;
    opt.MaxValues = values;
    opt.ReplaceInvalidUTF8 = true;
    opt.Offset = base;
    size_t end = 0;
    // Passing `end` lets text follow the value, as the old Value() does; where reading stopped is
    // compared separately below.
    auto now = ParseJSONLit(text, opt, &end);
    if (old.has_value() != now.has_value()) mismatch("bundle: reads");
    if (!old) {
      if (old.error().Message() != now.error().Message()) mismatch("bundle: message");
      if (old.error().Is(oldbundle::ErrTooManyValues) != IsTooManyJSONValues(now.error())) mismatch("bundle: too many");
      continue;
    }
    if (!sameBundle(*old, *now)) mismatch("bundle: tree");
    // Asked only after a successful read, when the old cursor stands just past the value. AtEnd()
    // then skips the same four white space bytes that the search below does.
    const bool oldEnd = p.AtEnd();
    const bool newEnd = text.find_first_not_of(" \t\n\r", end) == std::string_view::npos;
    if (oldEnd != newEnd) mismatch("bundle: end");
  }
}

}  // namespace
}  // namespace kr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the bound on values and the offset base.
  const size_t values = data[0] < 128 ? SIZE_MAX : size_t(data[0] & 63);
  const uint64_t base = data[0] & 7;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Takes neither the bound nor the base, so for this comparison the first byte changes nothing.
  kr::batch(text);
  kr::bundle(text, values, base);
  return 0;
}
