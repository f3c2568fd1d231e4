// The routes of site search, visitor statistics and the country data.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct StatsAPI {
  static std::span<const Route<StatsAPI>> Routes() {
    using R = Route<StatsAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/stats", Access::Read, "getStats"),
        R::guarded("GET", "/api/v1/stats/search", Access::Read, "searchTerms"),
        R::guarded("GET", "/api/v1/search", Access::Public, "searchAPI"),
        R::guarded("GET", "/api/v1/search/status", Access::Read, "searchStatus"),
        R::guarded("POST", "/api/v1/search/rebuild", Access::Write, "searchRebuild"),
        R::guarded("PUT", "/api/v1/search/settings", Access::Write, "searchSettings"),
        R::guarded("GET", "/api/v1/stats/export", Access::Read, "exportStats"),
        R::guarded("DELETE", "/api/v1/stats", Access::Write, "clearStats"),
        R::guarded("GET", "/api/v1/geo", Access::Read, "getGeo"),
        R::guarded("PUT", "/api/v1/geo", Access::Write, "putGeo"),
        R::guarded("POST", "/api/v1/geo/update", Access::Write, "updateGeo"),
        R::guarded("POST", "/api/v1/geo/upload", Access::Write, "uploadGeo"),
    };
    return table;
  }
};

}  // namespace kr::server
