// A clock that moves only when the test says so.
#pragma once

#include <chrono>
#include <memory>

#include "access/clock.h"

namespace kr::access {

struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::hours(1000));
  Clock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(std::chrono::duration<double> d) {
    *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
};

}  // namespace kr::access
