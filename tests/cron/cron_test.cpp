// Cron schedules: next times across clock changes, fields, names and zones,
// and the texts of what does not parse.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "cron/cron.h"

namespace kr::cron {
namespace {

// Feeds tables of schedules to Parse, asks the result for its Next time and compares it as UTC
// text. The two helpers convert between that text and Unix seconds with timegm and gmtime_r, so
// the zone of the machine has no influence on what a row means. Refused schedules are compared by
// a part of their error text.
int64_t utc(const char* iso) {
  std::tm tm{};
  EXPECT_NE(strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << iso;
  return timegm(&tm);
}

// The reverse of utc. The text of a four-digit year takes 20 characters and a terminating zero, so
// the buffer has room to spare.
std::string iso(int64_t t) {
  time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One row: the schedule, the instant to start from, which is itself excluded, and the expected
// run.
struct NextCase {
  const char* spec;
  const char* after;
  const char* want;  // UTC, or "none"
};

// Several rows come in pairs that feed a result back in as the next start. On 31 March Berlin has
// no 02:30, so the run is expected at 01:00Z; starting from 01:00Z then gives 02:30 CEST on 1
// April, 00:30Z, and not a second run on the same day. A start such as 5/20 means minutes 5, 25
// and 45, so after 00:26 comes 00:45.
TEST(Cron, NextTimes) {
  // Berlin 2024: 02:00 CET jumps to 03:00 CEST on 31 March (01:00Z), and
  // 03:00 CEST falls back to 02:00 CET on 27 October (01:00Z).
  const NextCase cases[] = {
      // A fixed-hour time in the spring gap runs when the gap ends, once.
      {"TZ=Europe/Berlin 30 2 * * *", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00Z"},
      {"TZ=Europe/Berlin 30 2 * * *", "2024-03-31T01:00:00Z", "2024-04-01T00:30:00Z"},
      // ...and only the first copy of a repeated time in autumn.
      {"TZ=Europe/Berlin 30 2 * * *", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
      {"TZ=Europe/Berlin 30 2 * * *", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
      // An hourly schedule follows the clock: no run in the gap, two in the repeat.
      {"CRON_TZ=Europe/Berlin 30 * * * *", "2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z"},
      {"CRON_TZ=Europe/Berlin 30 * * * *", "2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"},
      {"TZ=Europe/Berlin 0 7 * * *", "2024-03-30T06:00:00Z", "2024-03-31T05:00:00Z"},
      {"TZ=UTC 30 2 * * *", "2024-03-30T12:00:00Z", "2024-03-31T02:30:00Z"},
      {"0 7 * * 1-5", "2024-03-29T07:00:00Z", "2024-04-01T07:00:00Z"},  // strictly after; Friday to Monday
      {"TZ=UTC 0 9 * JUL Mon", "2024-01-01T00:00:00Z", "2024-07-01T09:00:00Z"},
      {"0 0 1 jan-mar,Oct *", "2024-04-15T00:00:00Z", "2024-10-01T00:00:00Z"},
      {"*/20 */6 * * *", "2024-01-01T06:41:00Z", "2024-01-01T12:00:00Z"},
      {"5/20 * * * *", "2024-01-01T00:26:00Z", "2024-01-01T00:45:00Z"},
      {"0-10/5 1 * * *", "2024-01-01T01:05:30Z", "2024-01-01T01:10:00Z"},
      // Both day fields restricted: the 13th or a Friday.
      {"0 0 13 * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"0 0 13 * 5", "2024-11-09T00:00:00Z", "2024-11-13T00:00:00Z"},
      // One of them starred: both must hold.
      {"0 0 */1 * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"0 0 13 * ?", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"0 0 * * 7", "2024-09-01T00:00:00Z", "2024-09-08T00:00:00Z"},
      {"0 0 * * 5-7", "2024-09-07T01:00:00Z", "2024-09-08T00:00:00Z"},
      {"0 0 * * sun", "2024-09-01T00:00:00Z", "2024-09-08T00:00:00Z"},
      {"0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
      {"0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", "none"},
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"@hourly", "2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z"},
      {"@daily", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"},
      {"@midnight", "2024-01-01T23:59:59Z", "2024-01-02T00:00:00Z"},
      {"@weekly", "2024-01-03T00:00:00Z", "2024-01-07T00:00:00Z"},
      {"@monthly", "2024-01-03T00:00:00Z", "2024-02-01T00:00:00Z"},
      {"@yearly", "2024-01-03T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=Europe/Berlin @annually", "2024-06-01T00:00:00Z", "2024-12-31T23:00:00Z"},
      {"  0\t12 ? * ?  ", "2024-01-01T12:00:00Z", "2024-01-02T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " after " + c.after);
    // UTC applies to rows without a zone prefix; a TZ= or CRON_TZ= prefix overrides it.
    auto s = Parse(c.spec, "UTC");
    ASSERT_TRUE(s) << s.error().Message();
    auto next = s->Next(utc(c.after));
    // Next gives no value when no date can ever match, as for 30 February, and the row then says
    // "none".
    EXPECT_EQ(next ? iso(*next) : "none", c.want);
  }
}

// A prefix wins over the default passed in, and with neither of them the zone is called "Local".
TEST(Cron, ZoneComesFromPrefixOrDefault) {
  EXPECT_EQ(Parse("0 7 * * *", "UTC")->Zone(), "UTC");
  EXPECT_EQ(Parse("0 7 * * *", "Europe/Berlin")->Zone(), "Europe/Berlin");
  EXPECT_EQ(Parse("TZ=Asia/Tokyo 0 7 * * *", "UTC")->Zone(), "Asia/Tokyo");
  EXPECT_EQ(Parse("0 7 * * *")->Zone(), "Local");
}

TEST(Cron, RefusedSchedules) {
  // The second text is a fragment of the message, so a row may leave out the rest. Zone names
  // written as paths must fail with the same text as unknown names.
  const std::pair<const char*, const char*> cases[] = {
      {"0 7 * *", "expected exactly 5 fields, found 4"},
      {"0 7 * * * *", "expected exactly 5 fields, found 6"},
      {"", "empty schedule"},
      {"@every 5m", "unrecognized descriptor \"@every 5m\""},
      {"@reboot", "unrecognized descriptor \"@reboot\""},
      {"60 * * * *", "minute: 60 is outside 0-59"},
      {"* 24 * * *", "hour: 24 is outside 0-23"},
      {"* * 0 * *", "day of month: 0 is outside 1-31"},
      {"* * * 13 *", "month: 13 is outside 1-12"},
      {"* * * * 8", "day of week: 8 is outside 0-7"},
      {"5-3 * * * *", "minute: range \"5-3\" runs backwards"},
      {"*/0 * * * *", "step in \"*/0\" must be a positive number"},
      {"1/2/3 * * * *", "too many slashes"},
      {"1,,2 * * * *", "minute: empty list element"},
      {"a * * * *", "minute: cannot read \"a\" as a number"},
      {"* * * * funday", "day of week: cannot read \"funday\""},
      {"TZ=Mars/Base 0 7 * * *", "unknown time zone \"Mars/Base\""},
      {"TZ=/etc/passwd 0 7 * * *", "unknown time zone"},
      {"TZ=../../etc/passwd 0 7 * * *", "unknown time zone"},
      {"TZ=file:/etc/localtime 0 7 * * *", "unknown time zone"},
      {"TZ=UTC", "schedule missing after the time zone"},
      {"TZ= 0 7 * * *", "time zone name missing"},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(spec);
    auto s = Parse(spec, "UTC");
    // Fatal on purpose: the error may be read below only if parsing has failed.
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(want), std::string::npos) << s.error().Message();
  }
}

TEST(Cron, TimesOutsideTheCalendarHaveNoNext) {
  auto s = Parse("* * * * *", "UTC");
  ASSERT_TRUE(s);
  // Both extremes lie hundreds of billions of years from 1970, beyond what an int year can hold.
  // They must give no value instead of overflowing.
  EXPECT_FALSE(s->Next(INT64_MAX));
  EXPECT_FALSE(s->Next(INT64_MIN));
  // The ordinary case beside them: 59 is 00:00:59 on the first day, and the next full minute
  // begins at 60.
  EXPECT_EQ(s->Next(59), 60);
}

}  // namespace
}  // namespace kr::cron
