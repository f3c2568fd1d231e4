// The routes of website import jobs.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct ImportAPI {
  static std::span<const Route<ImportAPI>> Routes() {
    using R = Route<ImportAPI>;
    static constexpr R table[] = {
        R::guarded("POST", "/api/v1/import/scan", Access::Write, "importScan"),
        R::guarded("POST", "/api/v1/import/run", Access::Write, "importRun"),
        R::guarded("GET", "/api/v1/import/jobs", Access::Write, "importJobs"),
        R::guarded("GET", "/api/v1/import/jobs/{id}", Access::Write, "importJob"),
        R::guarded("DELETE", "/api/v1/import/jobs/{id}", Access::Write, "importCancel"),
    };
    return table;
  }
};

}  // namespace kr::server
