// The routes of batch writes (the activity log has its own, activity.h).
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct HistoryAPI {
  static std::span<const Route<HistoryAPI>> Routes() {
    using R = Route<HistoryAPI>;
    static constexpr R table[] = {
        R::guarded("POST", "/api/v1/batch", Access::Write, "postBatch"),
        R::guarded("GET", "/api/v1/batch/{key}", Access::Read, "getBatch"),
    };
    return table;
  }
};

}  // namespace kr::server
