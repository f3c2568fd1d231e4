// The routes of site search, visitor statistics and the country data.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::stats {

struct StatsAPI {
  static std::span<const api::Route<StatsAPI>> Routes();
};

}  // namespace kr::stats
