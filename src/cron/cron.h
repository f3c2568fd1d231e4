// Cron schedules: the five-field and descriptor forms that start nodes and
// the scheduler use, read in a time zone of the system's tzdata.
//
// A schedule is five fields separated by white space (minute, hour, day of
// month, month, day of week) with lists, ranges, steps, `*`, `?` and English
// month and weekday names (weekday 7 is Sunday too), or one of @yearly,
// @annually, @monthly, @weekly, @daily, @midnight and @hourly. An optional
// leading "TZ=<zone> " or "CRON_TZ=<zone> " selects the zone; otherwise the
// zone given to Parse applies. When both day fields are restricted, a day
// matching either of them counts.
//
// Around clock changes a schedule keeps its meaning as a wall-clock plan: a
// fixed-hour time that a spring-forward gap skips runs at the first instant
// after the gap, and one that a fall-back repeats runs once (the first time);
// a schedule whose hour field is `*` follows the clock and simply has no runs
// in a gap and runs in both copies of a repeated hour.
//
// Parse fails with a plain error whose text says what is wrong (the text is
// shown to users as "invalid schedule: <text>"). Schedule values are
// immutable and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::cron {

class Schedule {
 public:
  // The next run strictly after `after` (Unix seconds), or none when the
  // schedule never fires again (such as the 30th of February).
  std::optional<int64_t> Next(int64_t after) const;
  // The zone the schedule is read in ("UTC", "Europe/Berlin", "Local").
  const std::string& Zone() const;

  struct Impl;

 private:
  friend Result<Schedule> Parse(std::string_view spec, std::string_view zone);
  explicit Schedule(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const Impl> p_;
};

// Reads `spec`; `zone` is the zone name used without a TZ= prefix (empty
// means the server's local zone). Zone names are tzdata names such as
// "Europe/Berlin", "UTC" or "Local".
Result<Schedule> Parse(std::string_view spec, std::string_view zone = {});

}  // namespace kr::cron
