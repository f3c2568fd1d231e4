// The routes of the page cache's statistics and purge.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct CacheAPI {
  static std::span<const Route<CacheAPI>> Routes() {
    using R = Route<CacheAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/cache", Access::Read, "cacheStats"),
        R::guarded("DELETE", "/api/v1/cache", Access::Write, "cachePurge"),
    };
    return table;
  }
};

}  // namespace kr::server
