// The clock the limiters read, replaceable so that tests control time.
#pragma once

#include <chrono>
#include <functional>

namespace kr::access {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace kr::access
