// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "stats/stats_api.h"

namespace kr::stats {

std::span<const api::Route<StatsAPI>> StatsAPI::Routes() {
  using R = api::Route<StatsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/stats", api::Access::Read, "getStats"),
      R::guarded("GET", "/api/v1/stats/search", api::Access::Read, "searchTerms"),
      R::guarded("GET", "/api/v1/search", api::Access::Public, "searchAPI"),
      R::guarded("GET", "/api/v1/search/status", api::Access::Read, "searchStatus"),
      R::guarded("POST", "/api/v1/search/rebuild", api::Access::Write, "searchRebuild"),
      R::guarded("PUT", "/api/v1/search/settings", api::Access::Write, "searchSettings"),
      R::guarded("GET", "/api/v1/stats/export", api::Access::Read, "exportStats"),
      R::guarded("DELETE", "/api/v1/stats", api::Access::Write, "clearStats"),
      R::guarded("GET", "/api/v1/geo", api::Access::Read, "getGeo"),
      R::guarded("PUT", "/api/v1/geo", api::Access::Write, "putGeo"),
      R::guarded("POST", "/api/v1/geo/update", api::Access::Write, "updateGeo"),
      R::guarded("POST", "/api/v1/geo/upload", api::Access::Write, "uploadGeo"),
  };
  return table;
}

}  // namespace kr::stats
