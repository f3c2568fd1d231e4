/*
 * Turns the text of a cron schedule into five bit sets and finds the next matching instant in a
 * time zone. Parse strips a zone prefix, loads the zone, expands a descriptor and has parseField
 * fill the sets of a Schedule::Impl. Next walks calendar days in the zone's civil time, tests the
 * bits and converts matching minutes to Unix seconds. Both use one table of libcctz functions,
 * which Parse loads, so Next relies on the Schedule coming from a successful Parse.
 */
#include "cron/cron.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "util/dynlib.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::cron {

// The largest value is 59, so 64 bits hold any field: "0,30" sets bits 0 and 30 of minute. In dow
// bit 0 is Sunday and bit 7 stays clear. The star flags keep what the bits cannot tell: "0-23" and
// "*" allow the same hours but differ at clock changes.
struct Schedule::Impl {
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;  // bit i: value i allowed
  bool domStar = false, dowStar = false, hourStar = false;
  cctz::time_zone tz;
  std::string zone;
};

namespace {

// libcctz is C++ and needs the shared C++ runtime, which the program links
// statically so that a start does not load and relocate it: the library is
// loaded when the first schedule is parsed. Its entry points are found by
// their mangled names (the soname pins that ABI); the two member functions
// are called as functions taking the zone first, which is where the C++ ABI
// passes `this`.
struct TzLib {
  cctz::time_zone (*utc)();
  cctz::time_zone (*local)();
  bool (*load)(const std::string&, cctz::time_zone*);
  cctz::time_zone::absolute_lookup (*toCivil)(const cctz::time_zone*, const cctz::time_point<cctz::seconds>&);
  cctz::time_zone::civil_lookup (*toAbsolute)(const cctz::time_zone*, const cctz::civil_second&);
};

Result<TzLib> loadTzLib() {
  auto lib = DynLib::Open("libcctz.so.2");
  if (!lib) return Fail(lib.error());
  TzLib t{};
  for (auto r : {lib->Symbol("_ZN4cctz13utc_time_zoneEv", t.utc), lib->Symbol("_ZN4cctz15local_time_zoneEv", t.local),
                 lib->Symbol("_ZN4cctz14load_time_zoneERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_9time_"
                             "zoneE",
                             t.load),
                 lib->Symbol("_ZNK4cctz9time_zone6lookupERKNSt6chrono10time_pointINS1_3_V212system_clockENS1_"
                             "8durationIlSt5ratioILl1ELl1EEEEEE",
                             t.toCivil),
                 lib->Symbol("_ZNK4cctz9time_zone6lookupERKNS_6detail10civil_timeINS1_10second_tagEEE", t.toAbsolute)}) {
    if (!r) return Fail(r.error());
  }
  return t;
}

// The table, loaded once on the first call from any thread.
Result<const TzLib*> tzLib() {
  // The static keeps a failure too: if the library cannot be loaded on the first call, later calls
  // give the same error until the process restarts.
  static const Result<TzLib> lib = loadTzLib();
  if (!lib) return Fail(lib.error());
  return &*lib;
}

struct FieldDef {
  const char* name;
  int min, max;  // max is 7 for weekdays: 7 is folded onto Sunday
  const char* const* names;  // three-letter names for min, min+1, ... or null
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Parse pairs these by index with its slots, so both must keep the order of the fields in the
// text.
constexpr FieldDef kFields[5] = {
    {"minute", 0, 59, nullptr},  {"hour", 0, 23, nullptr},   {"day of month", 1, 31, nullptr},
    {"month", 1, 12, kMonths}, {"day of week", 0, 7, kDays},
};

Error fieldError(const FieldDef& f, std::string_view what) { return Error::Plain(Format("{}: {}", f.name, what)); }

Result<int> parseValue(const FieldDef& f, std::string_view s) {
  if (f.names && s.size() == 3) {
    // Weekdays have eight numbers but seven names: 7 - 0 + 1 - 1 = 7. Without the subtraction the
    // loop would read past kDays.
    int count = f.max - f.min + 1 - (f.max == 7 ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      if (LowerASCII(s) == f.names[i]) return f.min + i;
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return Fail(fieldError(f, Format("cannot read \"{}\" as a number", s)));
  if (v < f.min || v > f.max) return Fail(fieldError(f, Format("{} is outside {}-{}", v, f.min, f.max)));
  return v;
}

// One comma-separated part: "*", "?", "a", "a-b", each optionally "/step".
Result<uint64_t> parsePart(const FieldDef& f, std::string_view part) {
  std::string_view range = part, stepText;
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    range = part.substr(0, slash);
    stepText = part.substr(slash + 1);
    if (stepText.find('/') != std::string_view::npos) return Fail(fieldError(f, Format("too many slashes in \"{}\"", part)));
  }
  int lo, hi;
  int top = f.max == 7 ? 6 : f.max;  // "*" spans Sunday once
  if (range == "*" || range == "?") {
    lo = f.min;
    hi = top;
  } else {
    // A single value stands for itself, but with a step it runs to the top: minute "5/15" gives 5,
    // 20, 35 and 50, while "1-5/2" gives 1, 3 and 5.
    auto dash = range.find('-');
    auto a = parseValue(f, range.substr(0, dash));
    if (!a) return Fail(a.error());
    lo = *a;
    hi = lo;
    if (dash != std::string_view::npos) {
      auto b = parseValue(f, range.substr(dash + 1));
      if (!b) return Fail(b.error());
      hi = *b;
    } else if (!stepText.empty()) {
      hi = top;
    }
    // Ranges do not wrap: "fri-sun" reads as 5-0 and is refused, while "fri-7" gives Friday,
    // Saturday and Sunday.
    if (lo > hi) return Fail(fieldError(f, Format("range \"{}\" runs backwards", range)));
  }
  int step = 1;
  if (part.find('/') != std::string_view::npos) {
    auto [p, ec] = std::from_chars(stepText.data(), stepText.data() + stepText.size(), step);
    if (stepText.empty() || ec != std::errc() || p != stepText.data() + stepText.size() || step < 1)
      return Fail(fieldError(f, Format("step in \"{}\" must be a positive number", part)));
  }
  uint64_t bits = 0;
  // v has 64 bits because a step may be as large as int allows, and adding it to an int could
  // overflow. Weekday 7 sets bit 0.
  for (int64_t v = lo; v <= hi; v += step) bits |= uint64_t{1} << (v == 7 && f.max == 7 ? 0 : v);
  return bits;
}

Result<uint64_t> parseField(const FieldDef& f, std::string_view text) {
  uint64_t bits = 0;
  while (true) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    if (part.empty()) return Fail(fieldError(f, "empty list element"));
    auto b = parsePart(f, part);
    if (!b) return Fail(b.error());
    bits |= *b;
    if (comma == std::string_view::npos) return bits;
    text.remove_prefix(comma + 1);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Zone names are tzdata paths; anything else (absolute paths, "..", "file:")
// would make the zone loader read arbitrary files.
bool plausibleZoneName(std::string_view z) {
  if (z.empty() || z.size() > 64 || z.front() == '/' || z.back() == '/') return false;
  std::string_view seg;
  size_t start = 0;
  // Runs one step past the end so that the last segment is closed by the same branch as one before
  // a slash. Neither dot nor colon is an allowed character, which is what refuses ".." and
  // "file:".
  for (size_t i = 0; i <= z.size(); ++i) {
    if (i < z.size() && z[i] != '/') {
      char c = z[i];
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '+';
      if (!ok) return false;
      continue;
    }
    if (i == start) return false;  // empty segment
    start = i + 1;
  }
  return true;
}

Result<std::pair<cctz::time_zone, std::string>> loadZone(std::string_view name) {
  auto lib = tzLib();
  if (!lib) return Fail(lib.error());
  if (name.empty() || name == "Local") return std::pair{(*lib)->local(), std::string("Local")};
  if (name == "UTC") return std::pair{(*lib)->utc(), std::string("UTC")};
  cctz::time_zone tz;
  if (!plausibleZoneName(name) || !(*lib)->load(std::string(name), &tz))
    return Fail(Error::Plain(Format("unknown time zone \"{}\"", name)));
  return std::pair{tz, std::string(name)};
}

struct Descriptor {
  const char* name;
  const char* fields;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
};

bool starred(std::string_view field) { return !field.empty() && (field[0] == '*' || field[0] == '?'); }

// cctz numbers its weekdays from Monday, cron from Sunday, so the enum value cannot serve as the
// bit number.
int weekdayNumber(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

bool has(uint64_t bits, int v) { return (bits >> v) & 1; }

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// Years 1 to 9999: far beyond any real schedule, and well inside what the
// civil-time arithmetic handles.
constexpr int64_t kMinTime = -62135596800;
constexpr int64_t kMaxTime = 253402300799;
// The longest wait for a 29 February spans a century year that is no leap year: from 2096 to 2104
// it is 2921 days, within these 3660.
constexpr int kSearchDays = 366 * 10;  // long enough for every 29th of February
constexpr int64_t kSlack = 3 * 3600;   // more than any clock change

}  // namespace

Result<Schedule> Parse(std::string_view spec, std::string_view zone) {
  std::string_view s = TrimSpace(spec);
  if (s.empty()) return Fail(Error::Plain("empty schedule"));
  std::string_view zoneName = zone;
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (s.substr(0, prefix.size()) != prefix) continue;
    size_t end = prefix.size();
    while (end < s.size() && !isSpace(s[end])) ++end;
    zoneName = s.substr(prefix.size(), end - prefix.size());
    if (zoneName.empty()) return Fail(Error::Plain("time zone name missing after " + std::string(prefix)));
    s = TrimSpace(s.substr(end));
    if (s.empty()) return Fail(Error::Plain("schedule missing after the time zone"));
    break;
  }
  auto tz = loadZone(zoneName);
  if (!tz) return Fail(tz.error());

  std::string_view body = s;
  // Descriptors must match in full and in lower case, then pass through the ordinary field parser:
  // "@hourly" becomes "0 * * * *" and so has hourStar set, "@daily" has not.
  if (s[0] == '@') {
    body = {};
    for (const auto& d : kDescriptors) {
      if (s == d.name) body = d.fields;
    }
    if (body.empty()) return Fail(Error::Plain(Format("unrecognized descriptor \"{}\"", CutUTF8(s, 40))));
  }
  auto fields = splitFields(body);
  if (fields.size() != 5)
    return Fail(Error::Plain(Format("expected exactly 5 fields, found {}: \"{}\"", fields.size(), CutUTF8(body, 100))));
  auto impl = std::make_shared<Schedule::Impl>();
  uint64_t* slots[5] = {&impl->minute, &impl->hour, &impl->dom, &impl->month, &impl->dow};
  for (int i = 0; i < 5; ++i) {
    auto b = parseField(kFields[i], fields[i]);
    if (!b) return Fail(b.error());
    *slots[i] = *b;
  }
  impl->hourStar = starred(fields[1]);
  impl->domStar = starred(fields[2]);
  impl->dowStar = starred(fields[4]);
  impl->tz = tz->first;
  impl->zone = std::move(tz->second);
  return Schedule(std::move(impl));
}

const std::string& Schedule::Zone() const { return p_->zone; }

// Returns the earliest run on the first matching day that has one later than `after`. As the
// result is strictly later, a caller can pass a run back in to get the one that follows.
std::optional<int64_t> Schedule::Next(int64_t after) const {
  const Impl& c = *p_;
  if (after < kMinTime || after > kMaxTime) return std::nullopt;
  const TzLib& tz = **tzLib();  // loaded by the Parse that made the schedule
  auto toCivil = [&](int64_t t) { return tz.toCivil(&c.tz, Seconds(std::chrono::seconds(t))).cs; };
  // Wall-clock time can go back while instants go on. One minute before Berlin's autumn change it
  // is 02:59, and the next run of "0 * * * *" is the second 02:00, a smaller civil time. A search
  // from the civil time of `after` would skip it; one from three hours earlier does not.
  const cctz::civil_second lowest = toCivil(after - kSlack);
  cctz::civil_day day(lowest);
  const cctz::civil_day last = day + kSearchDays;
  while (day <= last) {
    if (!has(c.month, day.month())) {
      day = cctz::civil_day(cctz::civil_month(day) + 1);
      continue;
    }
    bool domOk = has(c.dom, day.day()), dowOk = has(c.dow, weekdayNumber(cctz::get_weekday(day)));
    bool dayOk = (c.domStar || c.dowStar) ? (domOk && dowOk) : (domOk || dowOk);
    if (dayOk) {
      std::optional<int64_t> best;
      cctz::civil_second bestCivil;
      for (int h = 0; h < 24; ++h) {
        if (!has(c.hour, h)) continue;
        for (int m = 0; m < 60; ++m) {
          if (!has(c.minute, m)) continue;
          cctz::civil_second when(day.year(), day.month(), day.day(), h, m, 0);
          if (when < lowest) continue;
          // Civil order and instant order can differ around a clock change, so the search goes
          // three hours past the best run before it stops. This leaves the minute loop; later
          // hours end at their first allowed minute.
          if (best && when - bestCivil > kSlack) break;
          auto look = tz.toAbsolute(&c.tz, when);
          std::array<int64_t, 2> at{};
          int n = 0;
          switch (look.kind) {
            case cctz::time_zone::civil_lookup::UNIQUE: at[n++] = look.pre.time_since_epoch().count(); break;
            case cctz::time_zone::civil_lookup::SKIPPED:
              // trans is the first instant after the gap: "30 2 * * *" runs at 03:00 on the night
              // Berlin skips from 02:00 to 03:00. With "0,30 2 * * *" both minutes give that same
              // instant, hence one run.
              if (!c.hourStar) at[n++] = look.trans.time_since_epoch().count();
              break;
            case cctz::time_zone::civil_lookup::REPEATED:
              at[n++] = look.pre.time_since_epoch().count();
              // pre is the first pass through the repeated hour and post the second, which a
              // fixed-hour schedule must not get.
              if (c.hourStar) at[n++] = look.post.time_since_epoch().count();
              break;
          }
          for (int i = 0; i < n; ++i) {
            // Candidates do not come in time order. With "0,30 * * * *" and `after` at the first
            // 02:00 of a repeated hour, 02:00 offers its second copy 60 minutes later, then 02:30
            // its first copy 30 minutes later, which wins.
            if (at[i] > after && (!best || at[i] < *best)) {
              best = at[i];
              bestCivil = when;
            }
          }
        }
      }
      if (best) return best;
    }
    ++day;
  }
  return std::nullopt;
}

}  // namespace kr::cron
