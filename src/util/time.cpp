/*
 * Both readings come from the system clock, which can step backwards when it is set, and drop the
 * fraction of a unit.
 */
#include "util/time.h"

#include <chrono>

namespace kr {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowUnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kr
