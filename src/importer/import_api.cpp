// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "importer/import_api.h"

namespace kr::importer {

std::span<const api::Route<ImportAPI>> ImportAPI::Routes() {
  using R = api::Route<ImportAPI>;
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/import/scan", api::Access::Write, "importScan"),
      R::guarded("POST", "/api/v1/import/run", api::Access::Write, "importRun"),
      R::guarded("GET", "/api/v1/import/jobs", api::Access::Write, "importJobs"),
      R::guarded("GET", "/api/v1/import/jobs/{id}", api::Access::Write, "importJob"),
      R::guarded("DELETE", "/api/v1/import/jobs/{id}", api::Access::Write, "importCancel"),
  };
  return table;
}

}  // namespace kr::importer
