/*
 * Reads, converts, copies and prints the JSON values that messages carry. Two recursive walkers
 * share one set of rules: Encoder appends compact JSON text, and HeapWalker writes the same
 * content straight into a script's heap. Both count container depth from 0 against kMaxDepth,
 * treat integers as doubles, and take members in byte order of their keys through inKeyOrder, so
 * the two results agree. A copy goes through the text form: encoded, parsed back, then integers
 * turned into doubles. When a walk fails, its output is unfinished, and the public functions that
 * append text cut it back to where it began.
 */
#include "workflows/values.h"

#include "js/js.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <locale.h>

#include "util/hex.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "workflows/internal/json.h"

namespace kr::workflows {

namespace json = boost::json;

namespace internal {

// An integer beyond 2^53 is rounded to the nearest double. Booleans, null, texts and containers
// give nothing, which is how ToNumber comes to refuse them.
std::optional<double> numberOf(const Value& v) {
  switch (v.kind()) {
    case json::kind::double_: return v.get_double();
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return std::nullopt;
  }
}

// Converts in place and recurses without a depth check of its own: messageFromJSON bounds the
// nesting beforehand through the parser's max_depth.
void numbersToDouble(Value& v) {
  switch (v.kind()) {
    case json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case json::kind::array:
      for (auto& x : v.get_array()) numbersToDouble(x);
      break;
    case json::kind::object:
      for (auto& kv : v.get_object()) numbersToDouble(kv.value());
      break;
    default: break;
  }
}

// Takes one optional sign and then decimal digits up to the end of the text; blanks, a second sign
// or an overflow give nothing. Leading zeros pass, so "+07" is 7.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive one. For "-9223372036854775808" u
    // is 2^63, and the unsigned 0 - u wraps to 2^63 again, which converts to INT64_MIN without
    // signed overflow.
    if (u > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(u);
}

namespace {
std::optional<uint32_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return v;
}
}  // namespace

// Expects the literal with its quotes and decodes it strictly: a raw control character, an inner
// unescaped quote, an unknown escape or a cut-off one refuses the whole text. Bytes from 0x80 up
// are copied as they are, without a UTF-8 check.
std::optional<std::string> decodeJSONString(std::string_view lit) {
  // The length test comes first because a lone quote character would pass as both the front and
  // the back.
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    if (const char c = JSONShortEscape(s[i])) {
      out += c;
      continue;
    }
    switch (s[i]) {
      case 'u': {
        auto cp = hex4(s, i + 1);
        if (!cp) return std::nullopt;
        // Leaves i on the last hex digit; the loop's own ++i then steps past it.
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          if (auto lo = hex4(s, i + 3); lo && *lo >= 0xDC00 && *lo < 0xE000) {
            AppendUTF8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
            i += 6;
            break;
          }
        }
        // A surrogate without its partner becomes U+FFFD. Only its own escape is consumed, so an
        // escape that follows is decoded by itself in the next round.
        AppendUTF8(out, (*cp >= 0xD800 && *cp < 0xE000) ? 0xFFFD : *cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::numberOf;

// Starts at steps[from], so a caller that has resolved the first step itself can pass 1. A null
// reached by the last step is returned, but a further step into a null or any other scalar finds
// nothing.
const Value* lookupFrom(const Value* cur, const std::vector<std::string>& steps, size_t from) {
  for (size_t i = from; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (cur->is_object()) {
      cur = cur->get_object().if_contains(step);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      auto idx = internal::parseInt(step);
      const auto& a = cur->get_array();
      if (!idx || *idx < 0 || static_cast<uint64_t>(*idx) >= a.size()) return nullptr;
      cur = &a[static_cast<size_t>(*idx)];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Shortest decimal form without exponent; whole numbers below 1e15 as digits.
void appendPlainNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return;  // no JSON form: reads as null
  // Fixed notation can be long: the largest doubles take 309 digits, and 5e-324 takes 326
  // characters.
  char buf[400];
  std::to_chars_result r;
  // The bound keeps the cast well inside int64, and the cast turns -0 into 0. Other values go to
  // fixed notation, so 1.5e-7 prints as 0.00000015.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
  else r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Syntax of a float text: decimal with optional fraction and exponent, or a
// hexadecimal mantissa with a binary exponent. Words (inf, nan) are refused:
// their values have no JSON form.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Advances i over a run of digits and returns how many there were.
  auto digits = [&](bool hex) {
    size_t n = 0;
    while (i < s.size() && (hex ? IsHexDigit(s[i]) : std::isdigit(static_cast<unsigned char>(s[i])))) ++i, ++n;
    return n;
  };
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  size_t n = digits(hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    n += digits(hex);
  }
  // n counts digits on both sides of the point, so "5." and ".5" pass while "." does not.
  if (n == 0) return false;
  // A hexadecimal text must carry its exponent: "0x1p3" is 8, while "0x10" is refused. The
  // exponent's own digits are decimal in both forms.
  bool needExp = hex;
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(false) == 0) return false;
    needExp = false;
  }
  return !needExp && i == s.size();
}

// Made once and kept for the life of the process. With it strtod_l reads '.' as the decimal point
// whatever locale the process has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

std::string_view keyOf(const json::key_value_pair& kv) { return std::string_view(kv.key()); }

// Byte order of keys; most keys differ in their first byte.
bool keyBefore(const json::key_value_pair& a, const json::key_value_pair& b) {
  std::string_view x = keyOf(a), y = keyOf(b);
  // Compared as unsigned bytes, as string_view does it, so a key starting with a non-ASCII byte
  // sorts after the ASCII ones on either path.
  if (!x.empty() && !y.empty() && x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  return x < y;
}

// Calls member(kv, first) for the members of `o` in key order until it
// gives false; `scratch` is room for sorting, left as it was found.
template <class F>
bool inKeyOrder(const json::object& o, std::vector<const json::key_value_pair*>& scratch, F&& member) {
  bool sorted = true;
  // Objects already in order, such as those parsed back from compact JSON, are walked directly
  // without using scratch.
  for (size_t i = 1; i < o.size() && sorted; ++i) sorted = keyBefore(o.begin()[i - 1], o.begin()[i]);
  if (sorted) {
    bool first = true;
    for (const auto& kv : o) {
      if (!member(kv, first)) return false;
      first = false;
    }
    return true;
  }
  // member may recurse into a nested object that sorts in the same scratch. Each level therefore
  // uses only the part above its own base, and reads it by index, since a nested push_back may
  // move the buffer.
  size_t base = scratch.size();
  for (const auto& kv : o) scratch.push_back(&kv);
  std::sort(scratch.begin() + static_cast<ptrdiff_t>(base), scratch.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) { return keyBefore(*a, *b); });
  bool ok = true;
  for (size_t i = base; i < base + o.size() && ok; ++i) ok = member(*scratch[i], i == base);
  scratch.resize(base);
  return ok;
}

// A message written into a script's heap: the value its compact JSON parses
// to there.
class HeapWalker {
 public:
  explicit HeapWalker(js::ValueWriter& w) : w_(w) {}
  bool value(const Value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: w_.Null(); return true;
      case json::kind::bool_: w_.Bool(v.get_bool()); return true;
      case json::kind::double_: w_.Number(v.get_double()); return true;
      case json::kind::int64: w_.Number(static_cast<double>(v.get_int64())); return true;
      case json::kind::uint64: w_.Number(static_cast<double>(v.get_uint64())); return true;
      case json::kind::string: w_.String(std::string_view(v.get_string())); return true;
      case json::kind::array:
        // The outermost container has depth 0, so kMaxDepth of them may nest, the innermost at
        // kMaxDepth - 1. A refusal returns with the enclosing containers still open in the writer.
        if (depth >= kMaxDepth) return false;
        w_.BeginArray();
        for (const auto& x : v.get_array()) {
          if (!value(x, depth + 1)) return false;
        }
        w_.EndArray();
        return true;
      case json::kind::object: return object(v.get_object(), depth);
    }
    return false;
  }
  bool object(const json::object& o, int depth) {
    if (depth >= kMaxDepth) return false;
    w_.BeginObject();
    for (uint32_t i : orderOf(o, depth)) {
      const json::key_value_pair& kv = o.begin()[i];
      w_.Key(keyOf(kv));
      if (!value(kv.value(), depth + 1)) return false;
    }
    w_.EndObject();
    return true;
  }

 private:
  // The order in which an object's members are written. Records of a list
  // come with the same keys in the same order: the order found for the last
  // object at a depth serves the next one with its keys.
  struct Order {
    // Views into the keys of an earlier object of the same message, so the message must stay alive
    // and unchanged during the walk.
    std::vector<std::string_view> keys;  // as they came
    std::vector<uint32_t> members;       // their indices in key order
  };
  // Compares keys in the order they came, not as a set. Keys b, a are stored with members {1, 0};
  // the next object at this depth with b, a gets {1, 0} back without sorting, while one with a, b
  // is worked out anew.
  const std::vector<uint32_t>& orderOf(const json::object& o, int depth) {
    while (orders_.size() <= size_t(depth)) orders_.emplace_back();
    Order& order = orders_[size_t(depth)];
    const size_t n = o.size();
    bool same = order.keys.size() == n;
    for (size_t i = 0; i < n && same; ++i) same = order.keys[i] == keyOf(o.begin()[i]);
    if (same) return order.members;
    order.keys.clear();
    order.members.clear();
    for (size_t i = 0; i < n; ++i) order.keys.push_back(keyOf(o.begin()[i]));
    inKeyOrder(o, scratch_, [&](const json::key_value_pair& kv, bool) {
      // inKeyOrder passes references to the object's own elements, so the pointer difference is
      // the member's index.
      order.members.push_back(uint32_t(&kv - o.begin()));
      return true;
    });
    return order.members;
  }

  js::ValueWriter& w_;
  std::vector<const json::key_value_pair*> scratch_;
  std::deque<Order> orders_;  // by depth; an object's order stays put while its members are written
};

// A false result means either nesting that is too deep or a reached limit, and full() tells which.
// With the default limit it can only be depth.
class Encoder {
 public:
  // Past `limit` bytes the encoder stops early (full() tells): a preview
  // of a large message needs only its beginning.
  explicit Encoder(std::string& out, size_t limit = SIZE_MAX) : out_(out), limit_(limit) {}
  // Measures the whole buffer, including text that was in it before this encoder began.
  bool full() const { return out_.size() > limit_; }

  bool value(const Value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; return true;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; return true;
      case json::kind::double_: number(v.get_double()); return true;
      case json::kind::int64: number(static_cast<double>(v.get_int64())); return true;
      case json::kind::uint64: number(static_cast<double>(v.get_uint64())); return true;
      case json::kind::string: AppendJSONString(out_, std::string_view(v.get_string())); return true;
      case json::kind::array: {
        if (depth >= kMaxDepth) return false;
        out_ += '[';
        bool first = true;
        for (const auto& x : v.get_array()) {
          if (!first) out_ += ',';
          first = false;
          // The limit is looked at after an element is written, so the text can run past it by
          // that element; a long string is still written whole.
          if (!value(x, depth + 1) || full()) return false;
        }
        out_ += ']';
        return true;
      }
      case json::kind::object: return object(v.get_object(), depth);
    }
    return false;
  }

  bool object(const json::object& o, int depth) {
    if (depth >= kMaxDepth) return false;
    out_ += '{';
    if (!inKeyOrder(o, scratch_,
                    [&](const json::key_value_pair& kv, bool first) { return member(kv, first, depth) && !full(); }))
      return false;
    out_ += '}';
    return true;
  }

 private:
  // Whole numbers within the exact range of a double print as integers,
  // which is what the shortest form gives, only faster.
  void number(double d) {
    // 9007199254740992 is 2^53. The bound also keeps infinities away from the cast, and NaN fails
    // the first comparison. -0 is left to AppendJSONDouble because an integer has no sign for
    // zero.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
      out_.append(buf, r.ptr);
      return;
    }
    AppendJSONDouble(out_, d);
  }
  bool member(const json::key_value_pair& kv, bool first, int depth) {
    if (!first) out_ += ',';
    AppendJSONString(out_, keyOf(kv));
    out_ += ':';
    return value(kv.value(), depth + 1);
  }

  std::string& out_;
  size_t limit_;
  std::vector<const json::key_value_pair*> scratch_;
};

}  // namespace

const Value* LookupPath(const Value& v, const std::vector<std::string>& steps) { return lookupFrom(&v, steps, 0); }

const Value* LookupPath(const Message& m, const std::vector<std::string>& steps) {
  if (steps.empty()) return nullptr;
  const Value* first = m.if_contains(steps[0]);
  return first ? lookupFrom(first, steps, 1) : nullptr;
}

std::vector<std::string> MsgPath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  // Only one prefix is removed: "msg.msg.a" gives {msg, a}. Empty parts stay as steps, so "a..b"
  // gives {a, "", b} and "a." gives {a, ""}.
  if (p.substr(0, 4) == "msg.") p.remove_prefix(4);
  std::vector<std::string> steps;
  if (p.empty() || p == "msg") return steps;
  while (true) {
    auto dot = p.find('.');
    steps.emplace_back(p.substr(0, dot));
    if (dot == std::string_view::npos) return steps;
    p.remove_prefix(dot + 1);
  }
}

void AppendValueString(std::string& out, const Value* v) {
  if (!v) return;
  switch (v->kind()) {
    case json::kind::null: return;
    case json::kind::string: out += std::string_view(v->get_string()); return;
    case json::kind::bool_: out += v->get_bool() ? "true" : "false"; return;
    case json::kind::double_:
    case json::kind::int64:
    case json::kind::uint64: appendPlainNumber(out, *numberOf(*v)); return;
    case json::kind::array:
    // A value nested too deep adds nothing, since AppendCompactJSON restores `out`; the false it
    // returns is dropped here.
    case json::kind::object: AppendCompactJSON(out, *v); return;
  }
}

std::string ValueString(const Value& v) {
  std::string out;
  AppendValueString(out, &v);
  return out;
}

std::optional<double> ToNumber(std::string_view text) {
  std::string s(text);
  // "1,5" reads as 1.5 and "1,234" as 1.234. Only the first comma changes, so "1,234.5" becomes
  // "1.234.5" and fails the syntax check.
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  std::string_view t = TrimSpace(s);
  if (!floatSyntax(t)) return std::nullopt;
  // strtod_l needs a terminating zero, which a view into the middle of s lacks. The syntax check
  // has already ruled out trailing text, so the end pointer is not needed.
  std::string z(t);
  double d = strtod_l(z.c_str(), nullptr, cLocale());
  // "1e400" overflows to infinity and is refused; "1e-400" underflows to 0 and is accepted.
  if (!std::isfinite(d)) return std::nullopt;  // out of range
  return d;
}

std::optional<double> ToNumber(const Value& v) {
  if (v.is_string()) return ToNumber(std::string_view(v.get_string()));
  auto d = numberOf(v);
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool IsEmpty(const Value* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) {
    std::string_view s(v->get_string());
    // An empty text also passes, as all_of holds for no characters. Numbers and booleans, 0 and
    // false included, are not empty.
    return std::all_of(s.begin(), s.end(), isBlank);
  }
  if (v->is_array()) return v->get_array().empty();
  if (v->is_object()) return v->get_object().empty();
  return false;
}

// The copy holds its keys in byte order, whatever order the source had, because it is parsed from
// sorted text.
Message CloneMsg(const Message& m) {
  std::string text;
  if (!AppendCompactJSON(text, m)) return {};
  return internal::messageFromJSON(text);
}

Message internal::messageFromJSON(std::string_view text) {
  json::parse_options opt;
  // Boost.JSON's default limit of 32 levels would refuse messages that the encoder accepts.
  opt.max_depth = kMaxDepth + 1;
  json::error_code ec;
  Value v = json::parse(text, ec, json::storage_ptr(), opt);
  // Malformed text and JSON that is not an object both give an empty message, which a caller
  // cannot tell from a parsed {}.
  if (ec || !v.is_object()) return {};
  internal::numbersToDouble(v);
  return std::move(v.get_object());
}

bool AppendCompactJSON(std::string& out, const Value& v) {
  size_t mark = out.size();
  Encoder e(out);
  if (e.value(v, 0)) return true;
  out.resize(mark);
  return false;
}

bool AppendCompactJSON(std::string& out, const Message& m) {
  size_t mark = out.size();
  Encoder e(out);
  if (e.object(m, 0)) return true;
  out.resize(mark);
  return false;
}

std::string PreviewJSON(const Message& m, size_t n) {
  std::string out;
  Encoder e(out, n);
  // Stopping at the limit also returns false, and then the beginning is what is wanted. Only a
  // failure before the limit, from nesting too deep, gives an empty preview.
  if (!e.object(m, 0) && !e.full()) return {};
  return Truncate(out, n);
}

// The walker lives for this one call, so the key views it remembers cannot outlast the message.
bool WriteMessage(const Message& m, js::ValueWriter& w) { return HeapWalker(w).object(m, 0); }

std::optional<std::string> CompactJSON(const Value& v) {
  std::string out;
  if (!AppendCompactJSON(out, v)) return std::nullopt;
  return out;
}

std::optional<std::string> CompactJSON(const Message& m) {
  std::string out;
  if (!AppendCompactJSON(out, m)) return std::nullopt;
  return out;
}

}  // namespace kr::workflows
