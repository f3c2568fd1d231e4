// The routes of revisions, batch writes, the trash and the activity log.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct HistoryAPI {
  static std::span<const Route<HistoryAPI>> Routes() {
    using R = Route<HistoryAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/revisions", Access::Read, "listRevisions"),
        R::guarded("GET", "/api/v1/revisions/{id}", Access::Read, "getRevision"),
        R::guarded("POST", "/api/v1/revisions/{id}/restore", Access::Write, "restoreRevision"),
        R::guarded("POST", "/api/v1/batch", Access::Write, "postBatch"),
        R::guarded("GET", "/api/v1/batch/{key}", Access::Read, "getBatch"),
        R::guarded("GET", "/api/v1/activity", Access::Read, "listActivity"),
        R::guarded("GET", "/api/v1/activity/export", Access::Read, "exportActivity"),
        R::guarded("GET", "/api/v1/trash", Access::Read, "listTrash"),
        R::guarded("POST", "/api/v1/trash/{id}/restore", Access::Write, "restoreTrash"),
        R::guarded("DELETE", "/api/v1/trash/{id}", Access::Write, "deleteTrash"),
        R::guarded("DELETE", "/api/v1/trash", Access::Write, "emptyTrash"),
    };
    return table;
  }
};

}  // namespace kr::server
