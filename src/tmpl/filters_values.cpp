// Filters over numbers, times and plain text: file sizes, elapsed times,
// wrapping, digits, random picks, length tests and IRI encoding.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include <utf8proc.h>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

namespace {

using R = kr::Result<Value>;


// Turns numbers, times, lists and text into display strings or small derived values, one function
// per filter. `registerValueFilters` binds each function to its template name, and the `FilterArg`
// given there decides which functions may dereference the argument pointer untested. Input a
// filter cannot use mostly yields a fallback value such as empty text; `fWordwrap` is the one
// filter here that calls `fail`. Both time filters run through `timeFilter` and `elapsed` and
// differ in operand order. Sizes and times join number and unit with `kNbsp`, so a browser does
// not break the line between them.
constexpr std::string_view kNbsp = "\u00a0";

// ---- filesizeformat --------------------------------------------------------

R fFilesizeformat(const FilterEnv&, const Value& in, const Value*) {
  auto n = pyInt(in);
  if (!n) return Value(std::string("0") + std::string(kNbsp) + "bytes");
  bool neg = *n < 0;
  // Negating in unsigned arithmetic keeps the magnitude right even for the smallest 64-bit
  // integer, whose signed negation would overflow.
  uint64_t b = neg ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);
  std::string out;
  if (b < 1024) {
    out = std::to_string(b) + std::string(kNbsp) + (b == 1 ? "byte" : "bytes");
  } else {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    // The unit is chosen before rounding: 1536 gives u = 0 and 1536 / 2^10 = "1.5" KB, while
    // 1048575 stays in KB and prints as "1024.0". Anything from 2^50 up stays in PB.
    int u = b < (1ull << 20) ? 0 : b < (1ull << 30) ? 1 : b < (1ull << 40) ? 2 : b < (1ull << 50) ? 3 : 4;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(b) / std::ldexp(1.0, 10 * (u + 1)));
    out = std::string(buf) + std::string(kNbsp) + kUnits[u];
  }
  return Value(neg ? "-" + out : out);
}

// ---- timesince, timeuntil --------------------------------------------------

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Leap years in [y1, y2).
int64_t leapDays(int64_t y1, int64_t y2) {
  // Counting multiples up to y - 1 makes the range include y1 and exclude y2. For 2020 and 2024
  // the fours give 505 - 504 = 1 and the other terms cancel, so only 2020 counts.
  --y1;
  --y2;
  return (floorDiv(y2, 4) - floorDiv(y1, 4)) - (floorDiv(y2, 100) - floorDiv(y1, 100)) +
         (floorDiv(y2, 400) - floorDiv(y1, 400));
}
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int64_t yearOf(const Time& t) {
  std::string y = formatTime(t, "2006");
  int64_t v = 0;
  std::from_chars(y.data() + (y[0] == '-'), y.data() + y.size(), v);
  return y[0] == '-' ? -v : v;
}

// The time from `from` to `to` in its two largest adjacent units
// ("4 days, 6 hours"); "0 minutes" when `to` is not later.
std::string elapsed(const Time& from, const Time& to) {
  // 128 bits are needed because a wide span of seconds times 10^9 does not fit in 64.
  __int128 ns = (static_cast<__int128>(to.sec) - from.sec) * 1000000000 + (to.nsec - from.nsec);
  // Division truncates toward zero, so a negative remainder takes one more off to round down: -1
  // ns becomes -1 second, not 0.
  __int128 since = ns / 1000000000 - (ns % 1000000000 < 0);
  // Leap days do not make a year longer.
  int64_t y1 = yearOf(from), y2 = yearOf(to);
  int64_t leap = leapDays(y1, y2);
  // Only the years matter here, not month or day. 2020 to 2024 goes from 1 to 0, 2019 to 2024 goes
  // from 1 to 2, and 2021 to 2024 counts 0 and is left alone.
  if (leap != 0) {
    if (isLeap(y1)) {
      --leap;
    } else if (isLeap(y2)) {
      ++leap;
    }
  }
  since -= static_cast<__int128>(leap) * 86400;
  static constexpr std::pair<int64_t, const char*> kChunks[] = {
      {86400 * 365, "year"}, {86400 * 30, "month"}, {86400 * 7, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}};
  std::string zero = std::string("0") + std::string(kNbsp) + "minutes";
  if (since <= 0) return zero;
  size_t i = 0;
  while (i < std::size(kChunks) && since / kChunks[i].first == 0) ++i;
  // No unit fits, so the span is under 60 seconds.
  if (i == std::size(kChunks)) return zero;
  std::string out;
  for (int depth = 0; i < std::size(kChunks) && depth < 2; ++i, ++depth) {
    __int128 count = since / kChunks[i].first;
    // A zero count ends the text, since the two units must be adjacent: 7 days and 3 hours gives
    // "1 week", not "1 week, 3 hours".
    if (count == 0) break;
    if (!out.empty()) out += ", ";
    out += std::to_string(static_cast<int64_t>(count)) + std::string(kNbsp) + kChunks[i].second + (count == 1 ? "" : "s");
    since -= count * kChunks[i].first;
  }
  return out;
}

R timeFilter(const FilterEnv& env, const Value& in, const Value* a, bool until) {
  if (!in.Truth()) return Value("");
  auto t = toTime(in);
  if (!t) return Value("");
  Time other = env.now();
  // A missing or falsy argument means the current time from `env`; a truthy one that is not a time
  // gives empty text.
  if (a && a->Truth()) {
    auto o = toTime(*a);
    if (!o) return Value("");
    other = *o;
  }
  return Value(until ? elapsed(other, *t) : elapsed(*t, other));
}
R fTimesince(const FilterEnv& env, const Value& in, const Value* a) { return timeFilter(env, in, a, false); }
R fTimeuntil(const FilterEnv& env, const Value& in, const Value* a) { return timeFilter(env, in, a, true); }

// ---- wordwrap --------------------------------------------------------------

// Python's line boundaries.
bool isLineBreak(int32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
         cp == 0x2028 || cp == 0x2029;
}
bool isASCIISpace(int32_t cp) { return cp == ' ' || (cp >= 0x09 && cp <= 0x0D); }

// One line filled to `width` as a greedy wrapper does: tabs expanded to
// 8 columns, whitespace written as spaces, words never broken, whitespace
// dropped at the ends of wrapped lines.
void wrapLine(const std::vector<int32_t>& line, int64_t width, std::vector<std::vector<int32_t>>& out) {
  std::vector<int32_t> text;
  for (int32_t cp : line) {
    if (cp == '\t') {
      // A tab adds at least one space and stops at a multiple of 8: five after column 3, eight
      // after column 8.
      do text.push_back(' ');
      while (text.size() % 8);
    } else {
      text.push_back(isASCIISpace(cp) ? ' ' : cp);
    }
  }
  // Chunks: runs of spaces and runs of anything else.
  std::vector<std::pair<size_t, size_t>> chunks;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    bool sp = text[i] == ' ';
    while (j < text.size() && (text[j] == ' ') == sp) ++j;
    chunks.emplace_back(i, j - i);
    i = j;
  }
  // Chunks are split on plain spaces only, so a chunk of other characters also counts as blank if
  // `isPySpace` accepts each of them.
  auto blank = [&](std::pair<size_t, size_t> c) {
    for (size_t k = c.first; k < c.first + c.second; ++k)
      if (!isPySpace(text[k])) return false;
    return true;
  };
  size_t next = 0;
  bool started = false;
  while (next < chunks.size()) {
    // Leading blanks are skipped only once a line has been written, which preserves the
    // indentation of the first one.
    if (blank(chunks[next]) && started) ++next;
    std::vector<std::pair<size_t, size_t>> cur;
    int64_t len = 0;
    while (next < chunks.size() && len + static_cast<int64_t>(chunks[next].second) <= width) {
      len += static_cast<int64_t>(chunks[next].second);
      cur.push_back(chunks[next++]);
    }
    // A chunk wider than the whole width gets a line to itself, which also guarantees progress. At
    // width 4, "ab abcdef" becomes "ab" and "abcdef".
    if (next < chunks.size() && static_cast<int64_t>(chunks[next].second) > width && cur.empty())
      cur.push_back(chunks[next++]);
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    // An input line holding just its newline has nothing left by now and adds no output line.
    if (cur.empty()) continue;
    started = true;
    auto& l = out.emplace_back();
    for (auto [b, n] : cur) l.insert(l.end(), text.begin() + static_cast<std::ptrdiff_t>(b),
                                     text.begin() + static_cast<std::ptrdiff_t>(b + n));
  }
}

R fWordwrap(const FilterEnv& env, const Value& in, const Value* a) {
  auto w = pyInt(*a);
  if (!w) return fail("the width must be a whole number");
  std::string s = in.String();
  if (s.empty()) return Value("");
  // Tested after the empty-text return, so empty input succeeds with any whole-number width.
  if (*w <= 0) return fail(kr::Format("invalid width {} (must be above 0)", *w));
  std::string bad;
  std::vector<int32_t> cps = markedCodePoints(s, bad);
  std::vector<std::vector<int32_t>> lines;
  for (size_t i = 0; i < cps.size();) {
    size_t end = i;
    while (end < cps.size() && !isLineBreak(cps[end])) ++end;
    // The break stays attached to its line, with CR LF taken as one; `wrapLine` turns both
    // characters into spaces and drops them at the end.
    if (end < cps.size()) end += (cps[end] == '\r' && end + 1 < cps.size() && cps[end + 1] == '\n') ? 2 : 1;
    wrapLine(std::vector<int32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.begin() + static_cast<std::ptrdiff_t>(end)),
             *w, lines);
    i = end;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    // `bad` must be the same string that `markedCodePoints` received for these code points.
    appendMarked(out, lines[i], bad);
    // Checked after each line, so an oversized result stops the joining early.
    if (out.size() > env.limits.MaxValue) return fail("the wrapped text is too large");
  }
  return Value(std::move(out));
}

// ---- digits, picks, lengths, IRIs ------------------------------------------

R fGetDigit(const FilterEnv&, const Value& in, const Value* a) {
  auto n = pyInt(*a);
  auto v = pyInt(in);
  // Positions count from the right, starting at 1. Input that is not a number, or a position below
  // 1, returns the input unchanged.
  if (!n || !v || *n < 1) return in;
  std::string digits = std::to_string(*v);
  if (static_cast<uint64_t>(*n) > digits.size()) return Value(0);
  char c = digits[digits.size() - static_cast<size_t>(*n)];
  // A minus sign occupies a position but yields 0: for -45, position 1 gives 5 and position 3
  // gives 0.
  return Value(c >= '0' && c <= '9' ? int64_t{c - '0'} : int64_t{0});
}

R fRandom(const FilterEnv&, const Value& in, const Value*) {
  // One generator per thread, seeded on first use, needs no locking.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (auto l = in.AsList()) {
    if (l->empty()) return Value("");
    return (*l)[std::uniform_int_distribution<size_t>(0, l->size() - 1)(rng)];
  }
  if (auto* s = in.AsString()) {
    size_t n = utf8Len(*s);
    if (n == 0) return Value("");
    size_t k = std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    size_t b = utf8Offset(*s, k);
    // The offsets of characters k and k + 1 bound the slice, so a multi-byte character comes back
    // whole.
    return Value(s->substr(b, utf8Offset(*s, k + 1) - b));
  }
  return Value("");
}

R fLengthIs(const FilterEnv&, const Value& in, const Value* a) {
  auto n = pyInt(*a);
  // A value without a length, or an argument that is not a number, gives empty text rather than
  // false.
  if (!n || !(in.IsString() || in.AsList() || in.AsMap())) return Value("");
  return Value(static_cast<int64_t>(in.Len()) == *n);
}

R fIriencode(const FilterEnv&, const Value& in, const Value*) {
  return Value(percentEncode(in.String(), "/#%[]=:;$&()+,!?*@'~"));
}

}  // namespace

// Filters marked `Required` dereference their argument without a null test, so that setting must
// not be loosened alone; `timeFilter` does test its pointer, which lets its two filters be
// `Optional`.
void registerValueFilters() {
  registerBuiltinFilter("filesizeformat", fFilesizeformat, false, FilterArg::None);
  registerBuiltinFilter("timesince", fTimesince, false, FilterArg::Optional);
  registerBuiltinFilter("timeuntil", fTimeuntil, false, FilterArg::Optional);
  registerBuiltinFilter("wordwrap", fWordwrap, true, FilterArg::Required);
  registerBuiltinFilter("get_digit", fGetDigit, false, FilterArg::Required);
  registerBuiltinFilter("random", fRandom, true, FilterArg::None);
  registerBuiltinFilter("length_is", fLengthIs, false, FilterArg::Required);
  registerBuiltinFilter("iriencode", fIriencode, true, FilterArg::None);
}

}  // namespace kr::tmpl
