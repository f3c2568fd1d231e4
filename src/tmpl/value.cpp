/*
 * Implements the dynamic value that templates work on: lookup, conversion, comparison and
 * printing, plus the HTML escaping of finished text. A Value holds one alternative of a variant,
 * and its methods branch on the kind, with a neutral result such as Nil, 0 or nullopt where a kind
 * does not fit. Lists and maps sit behind shared pointers, so a change made through one holder is
 * seen by the others. Printing runs through AppendTo, which recurses into containers and tries a
 * quick shortest-digit path for floats before std::to_chars. Escaping is a separate step that
 * AppendTo does not take.
 */
#include "tmpl/value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "tmpl/internal/engine.h"
#include "util/strings.h"

namespace kr::tmpl {

namespace {

// from_chars takes a minus but no plus sign, so the plus is removed first. The whole text must be
// used up: "12a", an empty text and a number beyond int64 all give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Same rules as parseInt. from_chars ignores the locale and also reads "inf" and "nan", so a
// result need not be finite.
std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// a*10^(s-as) compared exactly, scales up to 18.
int cmpDecimal(Decimal a, Decimal b) {
  // Brings both to the larger scale: 1.5 and 1.25 are compared as 150 and 125. A 63-bit
  // coefficient times 10^18 is below 10^37 and fits in 128 bits.
  __int128 x = a.coef, y = b.coef;
  if (a.scale < b.scale) x *= kPow10[b.scale - a.scale];
  if (b.scale < a.scale) y *= kPow10[a.scale - b.scale];
  return x < y ? -1 : x > y ? 1 : 0;
}

// A key a map lacks may name one of its views: items, keys or values, in
// key order.
Value mapView(const Map& m, std::string_view name) {
  // Any other name gives Nil before a list is built. An entry of "items" is itself a list of key
  // and value.
  if (name != "items" && name != "keys" && name != "values") return Value();
  List out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) {
    if (name == "items") {
      out.emplace_back(List{Value(k), v});
    } else {
      out.push_back(name == "keys" ? Value(k) : v);
    }
  }
  return Value(std::move(out));
}

// The value must be an Int or a Decimal; with another kind AsInt has nothing to point to.
Decimal asDecimal(const Value& v) {
  if (auto* d = v.AsDecimal()) return *d;
  return Decimal{*v.AsInt(), 0};
}
}  // namespace

// Keeps the scale as written, so "1.50" becomes coefficient 150 with scale 2. Spaces and exponents
// are refused.
std::optional<Decimal> Decimal::Parse(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 coef = 0;
  int scale = 0, digits = 0;
  bool dot = false;
  for (char c : s) {
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    coef = coef * 10 + (c - '0');
    // Checked at each digit, so the 128-bit value can't overflow however long the text is. It also
    // means the negated coefficient fits in int64.
    if (coef > INT64_MAX) return std::nullopt;
    if (dot) ++scale;
    ++digits;
  }
  // The digit count rejects a lone "." while "5." and ".5" pass. A scale above 18 would go beyond
  // the powers of ten the arithmetic relies on.
  if (digits == 0 || scale > 18) return std::nullopt;
  return Decimal{static_cast<int64_t>(neg ? -coef : coef), scale};
}

std::string Decimal::String() const {
  // Unsigned negation also gives the right magnitude for the smallest int64.
  uint64_t mag = coef < 0 ? 0 - static_cast<uint64_t>(coef) : static_cast<uint64_t>(coef);
  std::string digits = std::to_string(mag);
  if (scale > 0) {
    // Pads so that a digit stands before the point: coefficient 5 with scale 2 becomes "005", then
    // "0.05".
    if (digits.size() <= static_cast<size_t>(scale)) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (coef < 0) digits.insert(0, 1, '-');
  return digits;
}

double Decimal::ToDouble() const {
  double d = 0;
  // Reading the text back rounds once, to the nearest double. Dividing the coefficient by a power
  // of ten could round twice, as large coefficients are not exact doubles.
  std::string s = String();
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// Integer division cuts toward zero: -1.5 gives -15 / 10 = -1.
int64_t Decimal::Truncate() const { return coef / kPow10[scale]; }

Time Time::Local(int64_t sec, int32_t nsec) {
  time_t t = static_cast<time_t>(sec);
  // Zeroed, so the offset is 0 if localtime_r fails. The offset is the one in force at that
  // moment, daylight saving included, while sec itself stays in UTC.
  struct tm tm{};
  localtime_r(&t, &tm);
  return Time{sec, nsec, static_cast<int32_t>(tm.tm_gmtoff)};
}

Object::~Object() = default;
std::optional<Value> Object::Attr(std::string_view) const { return std::nullopt; }
const Value* Object::Find(std::string_view) const { return nullptr; }
std::string Object::String() const { return ""; }

// The caller becomes a co-owner of the list itself, not of a copy; other kinds give null.
std::shared_ptr<List> Value::AsList() const {
  auto* p = std::get_if<std::shared_ptr<List>>(&v_);
  return p ? *p : nullptr;
}
std::shared_ptr<Map> Value::AsMap() const {
  auto* p = std::get_if<std::shared_ptr<Map>>(&v_);
  return p ? *p : nullptr;
}
// The pointer does not own the function, so it must not outlive the values that hold it.
const Func* Value::AsFunc() const {
  auto* p = std::get_if<std::shared_ptr<const Func>>(&v_);
  return p ? p->get() : nullptr;
}
std::shared_ptr<const Object> Value::AsObject() const {
  auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? *p : nullptr;
}
// Two equal results mean the same container only when they are not null, as the other kinds all
// give null.
const void* Value::Identity() const {
  if (auto* l = std::get_if<std::shared_ptr<List>>(&v_)) return l->get();
  if (auto* m = std::get_if<std::shared_ptr<Map>>(&v_)) return m->get();
  return nullptr;
}

namespace {
constexpr double kPow10F[16] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
}  // namespace

// The fewest fraction digits k whose nearest decimal reads back as the same
// float, found directly. Only where that decimal is the one shortest-digit
// printing picks: the product exact to well under one unit, and a float
// spacing under half a unit of the k-th digit, so that no other decimal of k
// digits reads back. The next float up is the next bit pattern (a is finite
// and not negative), without a call to nextafter.
bool shortDigits(double a, uint64_t& n, int& k) {
  // Written as a negation so that NaN is turned away along with large values.
  if (!(a < 1e15)) return false;
  double spacing = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
  for (k = 0; k < 16; ++k) {
    double m = a * kPow10F[k];
    // Both sides grow with k, so once a bound is passed no later k can do and the search ends.
    if (m >= 1125899906842624.0 || spacing * kPow10F[k] >= 0.5) return false;  // 2^50
    double r = std::nearbyint(m);
    // r and the power of ten are both exact doubles, so the quotient is the double nearest to that
    // decimal. For 0.1, k = 0 gives 0 and fails; k = 1 gives 1 / 10, which matches, so n = 1.
    if (r / kPow10F[k] != a) continue;
    n = static_cast<uint64_t>(r);
    return true;
  }
  return false;
}

namespace {

// The text of shortDigits' decimal, n with k fraction digits.
char* shortDecimal(char* out, double d) {
  uint64_t n;
  int k;
  // Nothing has been written when this returns null, so the caller can start again at the same
  // place.
  if (!shortDigits(std::fabs(d), n, k)) return nullptr;
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  int len = static_cast<int>(end - digits);
  // The sign bit is used, not a comparison with zero, so that -0.0 keeps its minus sign.
  if (std::signbit(d)) *out++ = '-';
  // No digit falls before the point: 0.05 has n = 5 and k = 2, so one zero goes between the point
  // and the 5.
  if (len <= k) {
    *out++ = '0';
    if (k) {
      *out++ = '.';
      out = std::fill_n(out, k - len, '0');
      out = std::copy(digits, end, out);
    }
    return out;
  }
  // The point goes k digits before the end: 125 with k = 1 gives "12.5".
  out = std::copy(digits, end - k, out);
  if (k) {
    *out++ = '.';
    out = std::copy(end - k, end, out);
  }
  return out;
}
}  // namespace

// d must be finite and `out` must have room for 400 bytes, since fixed notation writes very large
// and very small values out in full. Returns the end of the text and adds no terminator.
char* formatFiniteFloat(char* out, double d) {
  if (char* end = shortDecimal(out, d)) return end;
  return std::to_chars(out, out + 400, d, std::chars_format::fixed).ptr;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back, in plain notation.
  char buf[400];
  return std::string(buf, formatFiniteFloat(buf, d));
}

// Writes straight into `out`, so nested containers need no temporary strings. Nil and functions
// add nothing, a list prints as "[1 2]" and a map as "map[a:1 b:2]", with texts inside them
// unquoted.
void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::Nil:
    case Kind::Func:
      return;
    case Kind::Bool:
      out += std::get<bool>(v_) ? "true" : "false";
      return;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v_));
      appendText(out, std::string_view(buf, r.ptr));
      return;
    }
    case Kind::Float: {
      double d = std::get<double>(v_);
      if (!std::isfinite(d)) {
        out += FormatFloat(d);
        return;
      }
      char buf[400];
      appendText(out, std::string_view(buf, formatFiniteFloat(buf, d)));
      return;
    }
    case Kind::Decimal:
      out += std::get<Decimal>(v_).String();
      return;
    case Kind::String:
      out += std::get<std::string>(v_);
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : *std::get<std::shared_ptr<List>>(v_)) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *std::get<std::shared_ptr<Map>>(v_)) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Time:
      out += formatTime(std::get<Time>(v_), "2006-01-02 15:04:05 -0700");
      return;
    case Kind::Object:
      out += std::get<std::shared_ptr<const Object>>(v_)->String();
      return;
  }
}

std::string Value::String() const {
  if (auto* s = AsString()) return *s;
  std::string out;
  AppendTo(out);
  return out;
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::Nil: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    // NaN differs from zero and so counts as true, while -0.0 counts as false.
    case Kind::Float: return std::get<double>(v_) != 0;
    case Kind::Decimal: return std::get<Decimal>(v_).coef != 0;
    case Kind::String: return !std::get<std::string>(v_).empty();
    case Kind::List: return !std::get<std::shared_ptr<List>>(v_)->empty();
    case Kind::Map: return !std::get<std::shared_ptr<Map>>(v_)->empty();
    case Kind::Time: return true;
    case Kind::Func: return true;
    case Kind::Object: return std::get<std::shared_ptr<const Object>>(v_)->Truth();
  }
  return false;
}

// Gives nullopt for kinds with no numeric reading and for text that is not a number as a whole.
// Integers beyond 2^53 may be rounded.
std::optional<double> Value::ToFloat() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    case Kind::Decimal: return std::get<Decimal>(v_).ToDouble();
    case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::String: return parseFloat(TrimSpace(std::get<std::string>(v_)));
    default: return std::nullopt;
  }
}

// Has no failure result: what can't be read as a number gives 0, and what is too large is clamped.
int64_t Value::ToInt() const {
  switch (kind()) {
    case Kind::Int: return std::get<int64_t>(v_);
    case Kind::Decimal: return std::get<Decimal>(v_).Truncate();
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::String:
      // Read as an integer first to stay exact: "9007199254740993" would lose its last digit in a
      // double. Text such as "1.9" or "1e3" falls through to the float case and gives 1 or 1000.
      if (auto i = parseInt(TrimSpace(std::get<std::string>(v_)))) return *i;
      [[fallthrough]];
    case Kind::Float: {
      auto d = ToFloat();
      if (!d || std::isnan(*d)) return 0;
      // The limits lie just inside the int64 range, so the cast below is defined; values between a
      // limit and the end of the range are clamped too.
      if (*d >= 9.2e18) return INT64_MAX;
      if (*d <= -9.2e18) return INT64_MIN;
      return static_cast<int64_t>(*d);
    }
    default: return 0;
  }
}

size_t Value::Len() const {
  switch (kind()) {
    // Counts code points, not bytes, so "é" has length 1.
    case Kind::String: return utf8Len(std::get<std::string>(v_));
    case Kind::List: return std::get<std::shared_ptr<List>>(v_)->size();
    case Kind::Map: return std::get<std::shared_ptr<Map>>(v_)->size();
    default: return 0;
  }
}

Value Value::Attr(std::string_view name) const {
  switch (kind()) {
    case Kind::Map: {
      const auto& m = *std::get<std::shared_ptr<Map>>(v_);
      // A real key named "items", "keys" or "values" hides the view of that name.
      if (const Value* v = findIn(m, name)) return *v;
      return mapView(m, name);
    }
    case Kind::List: {
      const auto& l = *std::get<std::shared_ptr<List>>(v_);
      size_t i = 0;
      // The name must be a plain index in full. Parsing into an unsigned type refuses "-1", so
      // there is no counting from the end.
      auto r = std::from_chars(name.data(), name.data() + name.size(), i);
      if (r.ec != std::errc() || r.ptr != name.data() + name.size() || i >= l.size()) return Value();
      return l[i];
    }
    case Kind::Object: {
      auto v = std::get<std::shared_ptr<const Object>>(v_)->Attr(name);
      return v ? *v : Value();
    }
    default: return Value();
  }
}

// Like Attr but without a copy: the pointer leads into the container and lasts only as long as the
// element does. Map views are not built here, so null for "items" does not mean that Attr finds
// nothing.
const Value* Value::Find(std::string_view name) const {
  if (auto* m = std::get_if<std::shared_ptr<Map>>(&v_)) return findIn(**m, name);
  if (auto* l = std::get_if<std::shared_ptr<List>>(&v_)) {
    size_t i = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), i);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || i >= (*l)->size()) return nullptr;
    return &(**l)[i];
  }
  if (auto* o = std::get_if<std::shared_ptr<const Object>>(&v_)) return (*o)->Find(name);
  return nullptr;
}

// Callable only on a value that is being given up, as its text is moved out. Other kinds give an
// empty string.
std::string Value::TakeString() && {
  auto* s = std::get_if<std::string>(&v_);
  return s ? std::move(*s) : std::string();
}

// Gives -1, 0 or 1, or nullopt where there is no order: for NaN and for kinds that do not go
// together.
std::optional<int> Compare(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Whole numbers, the common case (counts, stock levels), without the
  // decimal widening below.
  if (const int64_t *x = a.AsInt(), *y = b.AsInt(); x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
  if (a.IsNumber() && b.IsNumber()) {
    // One float makes the comparison run in doubles, so a large integer is rounded first:
    // 9007199254740993 compares equal to the float 9007199254740992. Without a float it is exact.
    if (a.kind() == K::Float || b.kind() == K::Float) {
      double x = *a.ToFloat(), y = *b.ToFloat();
      if (std::isnan(x) || std::isnan(y)) return std::nullopt;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return cmpDecimal(asDecimal(a), asDecimal(b));
  }
  if (a.IsString() && b.IsString()) {
    // Compares bytes as unsigned, which for UTF-8 is code point order and follows no language's
    // sorting.
    int c = a.AsString()->compare(*b.AsString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind() == K::Time && b.kind() == K::Time) {
    // The offset is left out, so the same moment in two time zones compares equal.
    auto x = std::pair(a.AsTime()->sec, a.AsTime()->nsec), y = std::pair(b.AsTime()->sec, b.AsTime()->nsec);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == K::Bool && b.kind() == K::Bool) return int(*a.AsBool()) - int(*b.AsBool());
  return std::nullopt;
}

bool Equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Comes before the kind test, because numbers of different kinds can be equal, as 1 and 1.00
  // are. A missing order is not 0, so NaN does not equal itself.
  if (a.IsNumber() && b.IsNumber()) return Compare(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Nil: return true;
    case K::Bool: return *a.AsBool() == *b.AsBool();
    case K::String: return *a.AsString() == *b.AsString();
    case K::Time: return Compare(a, b) == 0;
    case K::List: {
      auto x = a.AsList(), y = b.AsList();
      // Spares the walk for a shared list, and makes a list that holds NaN equal to itself.
      if (x == y) return true;
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i)
        if (!Equal((*x)[i], (*y)[i])) return false;
      return true;
    }
    // Unlike lists, maps are equal only when they are the same object; equal contents are not
    // enough.
    case K::Map: return a.Identity() == b.Identity();
    case K::Func: return a.AsFunc() == b.AsFunc();
    case K::Object: return a.AsObject() == b.AsObject();
    default: return false;
  }
}

namespace {
// The replacement of a special character; empty for the others.
std::string_view escapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#x27;";
    default: return {};
  }
}

constexpr auto kSpecialByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
  return t;
}();

#if defined(__SSE2__)
// Bit i set when byte i of v is special.
unsigned specialMask(__m128i v) {
  // Each comparison turns a matching byte into all ones, and movemask then gathers the top bit of
  // each byte.
  __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// The same for the 16 bytes at p.
unsigned specialMask(const char* p) { return specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
#endif

// Whether a text of under sixteen bytes has a special byte: from four bytes
// on, read as two overlapping loads into one block (most written values
// are short words).
bool shortHasSpecial(std::string_view s) {
#if defined(__SSE2__)
  const char* p = s.data();
  const size_t n = s.size();
  // The two loads cover the text from both ends: for ten bytes they read 0 to 7 and 2 to 9.
  // Reading a byte twice does no harm in a yes or no answer, but a text of over sixteen bytes
  // would leave a gap.
  if (n >= 4) {
    uint64_t lo, hi;
    if (n >= 8) {
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + n - 8, 8);
    } else {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      // Both halves get the same eight bytes, so no stray value enters the comparison.
      lo = hi = a | uint64_t{b} << 32;
    }
    return specialMask(_mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo))) != 0;
  }
#endif
  for (unsigned char c : s)
    if (kSpecialByte[c]) return true;
  return false;
}
}  // namespace

bool hasEscapable(std::string_view s) {
#if defined(__SSE2__)
  // Sixteen bytes at a time, the tail as the last sixteen, as escaping reads.
  if (s.size() >= 16) {
    size_t i = 0;
    for (; i + 16 <= s.size(); i += 16)
      if (specialMask(s.data() + i)) return true;
    // The last load overlaps bytes already searched, which can't change the answer because they
    // held no match.
    return i < s.size() && specialMask(s.data() + s.size() - 16) != 0;
  }
#endif
  return shortHasSpecial(s);
}

// `s` must not view `out`, whose buffer may move as it grows. Text that is already escaped is
// escaped again: "&lt;" becomes "&amp;lt;".
void AppendEscaped(std::string& out, std::string_view s) {
  // Most written values are short words with nothing to escape.
  if (s.size() < 16 && !shortHasSpecial(s)) return appendText(out, s);
  size_t start = 0;  // first byte not yet written
  // Must be called with rising positions: it writes the plain run since the last hit, then the
  // replacement.
  auto special = [&](size_t i) {
    appendText(out, std::string_view(s.data() + start, i - start));
    appendText(out, escapeOf(s[i]));
    start = i + 1;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time. A tail after them is read as the last sixteen
  // bytes, the ones already scanned shifted out; a text shorter than that is
  // scanned byte by byte (copying it into a padded block costs a call, and
  // the wide load of fresh narrow stores stalls).
  size_t i = 0, n = s.size();
  // m &= m - 1 clears the lowest set bit, so the hits in a block come in text order.
  for (; i + 16 <= n; i += 16)
    for (unsigned m = specialMask(s.data() + i); m; m &= m - 1) special(i + static_cast<size_t>(__builtin_ctz(m)));
  if (i < n) {
    if (n >= 16) {
      // With n = 20 and i = 16 the load covers bytes 4 to 19, and the shift by 12 drops those
      // before 16, so bit 0 stands for byte i. Without the shift, earlier hits would be written
      // twice.
      for (unsigned m = specialMask(s.data() + n - 16) >> (16 - (n - i)); m; m &= m - 1)
        special(i + static_cast<size_t>(__builtin_ctz(m)));
    } else {
      for (; i < n; ++i)
        if (kSpecialByte[static_cast<unsigned char>(s[i])]) special(i);
    }
  }
#else
  for (size_t i = 0; i < s.size(); ++i)
    if (kSpecialByte[static_cast<unsigned char>(s[i])]) special(i);
#endif
  // Writes the run after the last hit, or the whole text if there was none.
  appendText(out, s.substr(start));
}

std::string Escape(std::string_view s) {
  std::string out;
  // The extra bytes leave room for a replacement, which adds at most five, before the buffer must
  // grow.
  out.reserve(s.size() + 8);
  AppendEscaped(out, s);
  return out;
}

}  // namespace kr::tmpl
