// Wall-clock helpers. Times are whole Unix seconds as int64 everywhere but
// where milliseconds are called for.
#pragma once

#include <cstdint>

namespace kr {

int64_t NowUnix();
int64_t NowUnixMilli();

}  // namespace kr
