// Text helpers: UTF-8 measures, case mapping, reference-time layouts, clocks.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "tmpl/internal/engine.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kr::tmpl {

namespace {
// The top bit of each of eight bytes. A word with none of them set holds eight ASCII bytes.
constexpr uint64_t kHighBits = 0x8080808080808080ull;
// The copy allows any alignment, but eight bytes must be readable at p. Byte order does not matter
// to the per-byte tests made on the word.
uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
}  // namespace

// Code points are counted as the bytes that are no continuation bytes
// (10xxxxxx), eight bytes at a time.
size_t utf8Len(std::string_view s) {
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = load8(s.data() + i);
    // The shift brings bit 6 of each byte under its bit 7, so a high bit survives just where the
    // byte is 10xxxxxx. Bits that cross into the next byte land in its bit 0 and are masked off.
    // Six ASCII letters and "é" (C3 A9) leave one bit, so the block counts 7.
    n += 8 - static_cast<size_t>(__builtin_popcountll(w & ~(w << 1) & kHighBits));
  }
  for (; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

// Gives the byte offset where code point n, counted from zero, begins, or the size of the text
// when it has no more than n. For "é1" and n = 1 that is 2.
size_t utf8Offset(std::string_view s, size_t n) {
  size_t i = 0;
  // ASCII bytes are one code point each.
  for (; n >= 8 && i + 8 <= s.size() && !(load8(s.data() + i) & kHighBits); i += 8) n -= 8;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Tested before the decrement, so that the continuation bytes of the last skipped code point
      // are passed before returning.
      if (n == 0) return i;
      --n;
    }
  }
  return s.size();
}

// The whitespace of Python's str.strip, which unlike C's isspace includes the separators 0x1C to
// 0x1F.
bool isPySpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Turns text into code points that can be rearranged without losing invalid bytes. Those go to
// `bad`, and a negative mark in the list holds their position, so the list is useless without its
// `bad`.
std::vector<int32_t> markedCodePoints(std::string_view s, std::string& bad) {
  std::vector<int32_t> cps;
  cps.reserve(s.size());
  eachCodePoint(s, [&](int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      // The size is read before the append, so the mark points at the first byte added: position 0
      // becomes -1, position 2 becomes -3.
      cps.push_back(-1 - static_cast<int32_t>(bad.size()));
      bad += bytes;
    } else {
      cps.push_back(cp);
    }
  });
  return cps;
}

// Undoes markedCodePoints. Each mark carries its own position in `bad`, so the list may have been
// cut or reordered in between.
void appendMarked(std::string& out, std::span<const int32_t> cps, std::string_view bad) {
  for (int32_t cp : cps) {
    if (cp < 0) {
      out += bad[static_cast<size_t>(-1 - cp)];
      continue;
    }
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf), utf8proc_encode_char(cp, buf));
  }
}

// Stricter than Value::ToInt: text that is no whole number ("1.5") and values out of range give
// nullopt, not 0 or a clamped number. Fractions of numeric values are cut toward zero.
std::optional<int64_t> pyInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Bool:
    case Value::Kind::Decimal: return v.ToInt();
    case Value::Kind::Float: {
      double d = *v.AsFloat();
      // The bounds lie just inside the int64 range (about 9.223e18), because casting a double
      // outside it is undefined.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::String: {
      std::string_view s = *v.AsString();
      while (!s.empty() && isPySpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && isPySpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      bool neg = !s.empty() && s[0] == '-';
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
      // With no underscore at the end, the look at s[i + 1] in the loop stays within the text.
      if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
      // 128 bits can hold the magnitude 2^63, which is valid only with a minus sign. The check
      // after each digit stops longer input before n can overflow, and the one after the negation
      // rejects 2^63 without a sign.
      __int128 n = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
          if (s[i + 1] == '_') return std::nullopt;
          continue;
        }
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + (s[i] - '0');
        if (n > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
      }
      if (neg) n = -n;
      if (n > INT64_MAX) return std::nullopt;
      return static_cast<int64_t>(n);
    }
    default: return std::nullopt;
  }
}

// Works on bytes, so "é" becomes "%C3%A9". Letters, digits, "_.-~" and the ASCII characters in
// `safe` are kept.
void appendPercentEncoded(std::string& out, std::string_view s, std::string_view safe) {
  using Kept = std::array<bool, 256>;
  static constexpr Kept kPlain = [] {
    Kept t{};
    for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-~")) t[c] = true;
    return t;
  }();
  static constexpr Kept kPath = [] {  // the usual safe set: "/"
    Kept t = kPlain;
    t['/'] = true;
    return t;
  }();
  Kept own;
  const Kept* keep = &kPath;
  // The usual set uses the prebuilt table; another one costs a copy of kPlain. A set that lacks
  // "/" has slashes escaped too.
  if (safe != "/") {
    own = kPlain;
    for (unsigned char c : safe)
      if (c < 0x80 && c) own[c] = true;
    keep = &own;
  }
  // Sized first, then written in one go. The size the callback gets may be
  // the capacity (GCC 12), so it is not used.
  size_t n = s.size(), old = out.size();
  // An escaped byte takes three bytes in place of one: "a b" needs 3 + 2 = 5 for "a%20b".
  for (unsigned char c : s) n += (*keep)[c] ? 0 : 2;
  // The callback gets the start of the whole string, so writing begins after the old bytes. `s`
  // must not view `out`, whose buffer may move here.
  out.resize_and_overwrite(old + n, [&](char* p, size_t) {
    char* o = p + old;
    for (unsigned char c : s) {
      if ((*keep)[c]) {
        *o++ = static_cast<char>(c);
      } else {
        *o++ = '%';
        *o++ = kHexUpper[c >> 4];
        *o++ = kHexUpper[c & 15];
      }
    }
    return old + n;
  });
}

std::string percentEncode(std::string_view s, std::string_view safe) {
  std::string out;
  appendPercentEncoded(out, s, safe);
  return out;
}

// All or nothing: on false the text is untouched and the caller must map it another way. Outside
// ASCII a mapping can change the byte length, as from "ı" (two bytes) to "I", which can't be done
// in place.
bool toUpperInPlace(std::span<char> s) {
  if (!IsASCII(std::string_view(s.data(), s.size()))) return false;
  for (char& c : s) c = UpperASCII(c);
  return true;
}
bool toLowerInPlace(std::span<char> s) {
  if (!IsASCII(std::string_view(s.data(), s.size()))) return false;
  for (char& c : s) c = LowerASCII(c);
  return true;
}

// ---- time ------------------------------------------------------------------

namespace {

// Months, days and yday count from 1, wday from 0 for Sunday, so kDays is indexed directly and
// kMonths with month - 1.
struct Civil {
  int64_t year;
  int month, day, hour, min, sec, yday, wday;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day zero to 0000-03-01. Years that start in March have the leap day at their end, which
  // keeps the month arithmetic regular.
  z += 719468;
  // Rounds down for negative days as well, so that doe, the day within the 400-year cycle, stays
  // in 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last day of a cycle gives (146096 - 100 +
  // 4 - 1) / 365 = 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, and five of them span 153 days. For doy 306, mp is 1532 / 153 =
  // 10, which is January, and the day is 306 - 306 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// The inverse of civilFromDays; it checks nothing, so the caller must pass a real date. 1970-01-01
// counts as year 1969 from March: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
// 719468 = 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Civil civil(const Time& t) {
  int64_t s = t.sec + t.offset;
  // Rounds down before 1970 too, which keeps rem in 0 to 86399: s = -1 gives day -1 and 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem / 60 % 60);
  c.sec = static_cast<int>(rem % 60);
  // The remainder can be as low as -6, so 11 is added to keep the sum positive: day 0 gives 4, day
  // -1 gives 3.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// `width` is a minimum: longer numbers are written whole, and a minus sign comes on top of it, so
// -5 at width 4 gives "-0005".
void pad(std::string& out, int64_t v, int width, char fill = '0') {
  if (width == 2 && v >= 0 && v < 100) {  // months, days, hours: most fields
    const char two[2] = {v < 10 ? fill : static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    return appendText(out, std::string_view(two, 2));
  }
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool neg = v < 0;
  // Negated as unsigned, since the smallest int64 has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (end - p < width) *--p = fill;
  if (neg) *--p = '-';
  appendText(out, std::string_view(p, static_cast<size_t>(end - p)));
}

// The sign is written first and the parts come from the magnitude: -19800 with a colon gives
// "-05:30".
void zone(std::string& out, int offset, bool colon, bool secs, bool hoursOnly, bool z) {
  if (z && offset == 0) {
    out += 'Z';
    return;
  }
  int o = offset;
  out += o < 0 ? '-' : '+';
  if (o < 0) o = -o;
  pad(out, o / 3600, 2);
  if (hoursOnly) return;
  if (colon) out += ':';
  pad(out, o / 60 % 60, 2);
  if (secs) {
    if (colon) out += ':';
    pad(out, o % 60, 2);
  }
}

}  // namespace

std::string formatTime(const Time& t, std::string_view l) {
  std::string out;
  appendTime(out, t, l);
  return out;
}

namespace {
// Whether the layout has `w` at i; inlined, so that the compare of a word
// of known length needs no call.
[[gnu::always_inline]] inline bool has(std::string_view l, size_t i, std::string_view w) {
  // i must not exceed the layout's size, or the subtraction wraps around.
  return l.size() - i >= w.size() && std::memcmp(l.data() + i, w.data(), w.size()) == 0;
}
}  // namespace

// Scans the layout once from left to right and copies what is no field. Where fields share a
// beginning the longer one is tested first; otherwise "2006" would be read as the day followed by
// "006".
void appendTime(std::string& out, const Time& t, std::string_view l) {
  Civil c = civil(t);
  size_t i = 0;
  while (i < l.size()) {
    char ch = l[i];
    auto lit = [&] { out += ch, ++i; };
    switch (ch) {
      case 'J':
        if (has(l, i, "January")) {
          out += kMonths[c.month - 1];
          i += 7;
        } else if (has(l, i, "Jan")) {
          out.append(kMonths[c.month - 1], 3);
          i += 3;
        } else {
          lit();
        }
        break;
      case 'M':
        if (has(l, i, "Monday")) {
          out += kDays[c.wday];
          i += 6;
        } else if (has(l, i, "Mon")) {
          out.append(kDays[c.wday], 3);
          i += 3;
        } else if (has(l, i, "MST")) {
          if (t.offset == 0) {
            out += "UTC";
          } else {
            zone(out, t.offset, false, false, false, false);
          }
          i += 3;
        } else {
          lit();
        }
        break;
      case '0':
        // Without this test "002" would give a literal 0 and then the day of the month.
        if (has(l, i, "002")) {
          pad(out, c.yday, 3);
          i += 3;
        } else if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          switch (l[i + 1]) {
            case '1': pad(out, c.month, 2); break;
            case '2': pad(out, c.day, 2); break;
            // Hours 0 and 12 both show as 12, and 13 as 1.
            case '3': pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
            case '4': pad(out, c.min, 2); break;
            case '5': pad(out, c.sec, 2); break;
            case '6': pad(out, ((c.year % 100) + 100) % 100, 2); break;
          }
          i += 2;
        } else {
          lit();
        }
        break;
      case '1':
        if (has(l, i, "15")) {
          pad(out, c.hour, 2);
          i += 2;
        } else {
          pad(out, c.month, 1);
          ++i;
        }
        break;
      case '2':
        if (has(l, i, "2006")) {
          pad(out, c.year, 4);
          i += 4;
        } else {
          pad(out, c.day, 1);
          ++i;
        }
        break;
      case '_':
        // The underscore is literal here. Tested after "_2", the year would be read as a padded
        // day.
        if (has(l, i, "_2006")) {
          out += '_';
          pad(out, c.year, 4);
          i += 5;
        } else if (has(l, i, "__2")) {
          pad(out, c.yday, 3, ' ');
          i += 3;
        } else if (has(l, i, "_2")) {
          pad(out, c.day, 2, ' ');
          i += 2;
        } else {
          lit();
        }
        break;
      case '3': pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1), ++i; break;
      case '4': pad(out, c.min, 1), ++i; break;
      case '5': pad(out, c.sec, 1), ++i; break;
      case 'P':
      case 'p':
        if (has(l, i, ch == 'P' ? "PM" : "pm")) {
          out += c.hour >= 12 ? (ch == 'P' ? "PM" : "pm") : (ch == 'P' ? "AM" : "am");
          i += 2;
        } else {
          lit();
        }
        break;
      case '-':
      case 'Z': {
        bool z = ch == 'Z';
        // Longest form first, as "07" begins them all. At offset zero "Z07:00" writes "Z" while
        // "-07:00" writes "+00:00".
        if (has(l, i + 1, "07:00:00")) {
          zone(out, t.offset, true, true, false, z), i += 9;
        } else if (has(l, i + 1, "070000")) {
          zone(out, t.offset, false, true, false, z), i += 7;
        } else if (has(l, i + 1, "07:00")) {
          zone(out, t.offset, true, false, false, z), i += 6;
        } else if (has(l, i + 1, "0700")) {
          zone(out, t.offset, false, false, false, z), i += 5;
        } else if (has(l, i + 1, "07")) {
          zone(out, t.offset, false, false, true, z), i += 3;
        } else {
          lit();
        }
        break;
      }
      case '.':
      case ',': {
        size_t j = i + 1;
        char d = j < l.size() ? l[j] : 0;
        if (d == '0' || d == '9') {
          while (j < l.size() && l[j] == d) ++j;
          // A run followed by another digit is no fraction: in "2006.01.02" the dot is copied and
          // "01" is then read as the month.
          if (j >= l.size() || l[j] < '0' || l[j] > '9') {
            int n = static_cast<int>(j - i - 1);
            // Adding 10^9 keeps the leading zeros: 5000000 ns becomes "1005000000", of which three
            // digits are "005". The fraction is cut, not rounded.
            std::string frac = std::to_string(1000000000 + t.nsec).substr(1, std::min(n, 9));
            if (d == '9') {
              while (!frac.empty() && frac.back() == '0') frac.pop_back();
              // Nines drop trailing zeros, and the separator too when nothing is left.
              if (!frac.empty()) out += ch + frac;
            } else {
              out += ch;
              out += frac;
              if (n > 9) out.append(n - 9, '0');
            }
            i = j;
            break;
          }
        }
        lit();
        break;
      }
      default: lit();
    }
  }
}

namespace {
bool digits(std::string_view s, size_t i, size_t n, int& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  return true;
}

// "2006-01-02", optionally "T15:04[:05[.frac]]" (or a space), optionally
// "Z" or an offset. Without a zone the clock time is kept as written.
std::optional<Time> parseISO(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The comparison adds one day to February in leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (d > kLen[mo - 1] + (mo == 2 && leap(y))) return std::nullopt;
  size_t i = 10;
  int32_t nsec = 0, offset = 0;
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
    if (!digits(s, i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, mi))
      return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, se)) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        size_t j = i + 1;
        // The scale reaches zero after nine digits, so further ones are accepted but add nothing.
        // ".25" gives 200000000 + 50000000.
        int scale = 100000000;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          nsec += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        if (j == i + 1) return std::nullopt;
        i = j;
      }
    }
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  }
  if (i < s.size()) {
    if (s[i] == 'Z' && i + 1 == s.size()) {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh, om = 0;
      if (!digits(s, i + 1, 2, oh)) return std::nullopt;
      size_t j = i + 3;
      if (j < s.size() && s[j] == ':') ++j;
      if (j < s.size() && !digits(s, j, 2, om)) return std::nullopt;
      if (j < s.size()) j += 2;
      // The sign covers hours and minutes together: "-05:30" gives -19800.
      offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
      i = j;
    }
    if (i != s.size()) return std::nullopt;
  }
  // The clock time is local to the offset, so subtracting it gives UTC seconds. civil() adds it
  // back, and formatting shows the time as it was written.
  int64_t sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{sec, nsec, offset};
}
}  // namespace

// Numbers are read as Unix seconds, without their fraction, and shown in the process's time zone.
// Text must be in parseISO's form.
std::optional<Time> toTime(const Value& v) {
  if (auto* t = v.AsTime()) return *t;
  if (v.IsNumber()) return Time::Local(v.ToInt());
  if (auto* s = v.AsString()) return parseISO(*s);
  return std::nullopt;
}

Time FilterEnv::now() const {
  if (set) return nowFor(*set);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Local(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time nowFor(const Set& set) {
  // The set's own clock goes first, so a caller can fix the time that templates see.
  if (set.options().Clock) return set.options().Clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Local(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

}  // namespace kr::tmpl
