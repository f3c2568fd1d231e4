// NightlyJobs: the loop of periodic maintenance. A first pass one minute
// after start, then one ten minutes after the end of each pass; every pass
// runs each job in order, whatever the others did, with the time the pass
// began. The jobs decide themselves whether they are due.
//
// Runs on the calling thread until the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::api {

struct NightlyJob {
  std::string_view Log;  // the log prefix: "nightly backup", "trash", ...
  // An error is logged as "<Log>: <error>", a non-empty answer (a written
  // file) as "<Log>: <answer>".
  std::function<Result<std::string>(const Context&, std::chrono::system_clock::time_point)> Run;
};

struct NightlyClock {
  // Waits; false as soon as the context has ended.
  std::function<bool(std::chrono::steady_clock::duration)> Sleep;
  std::function<std::chrono::system_clock::time_point()> Now;
};

void NightlyJobs(const Context& ctx, std::span<const NightlyJob> jobs, const NightlyClock& clock);

}  // namespace kr::api
