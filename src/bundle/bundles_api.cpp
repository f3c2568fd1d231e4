// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "bundle/bundles_api.h"

namespace kr::bundle {

std::span<const api::Route<BundlesAPI>> BundlesAPI::Routes() {
  using R = api::Route<BundlesAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/bundle/info", api::Access::Write, "bundleInfo"),
      R::guarded("GET", "/api/v1/bundle", api::Access::Write, "bundleExport"),
      R::guarded("POST", "/api/v1/bundle", api::Access::Write, "bundleImport"),
      R::guarded("GET", "/api/v1/bundle/backups", api::Access::Write, "listBackups"),
      R::guarded("GET", "/api/v1/bundle/backups/{name}", api::Access::Write, "getBackup"),
      R::guarded("GET", "/api/v1/bundle/push", api::Access::Session, "pushStatus"),
      R::guarded("POST", "/api/v1/bundle/push", api::Access::Session, "pushStart"),
      R::guarded("POST", "/api/v1/bundle/pull", api::Access::Session, "pullStart"),
      R::guarded("GET", "/api/v1/connections", api::Access::Session, "listConnections"),
      R::guarded("POST", "/api/v1/connections", api::Access::Session, "createConnection"),
      R::guarded("POST", "/api/v1/connections/select", api::Access::Session, "selectConnection"),
      R::guarded("PUT", "/api/v1/connections/{id}", api::Access::Session, "updateConnection"),
      R::guarded("DELETE", "/api/v1/connections/{id}", api::Access::Session, "deleteConnection"),
      R::guarded("GET", "/api/v1/connections/{id}/status", api::Access::Session, "connectionStatus"),
  };
  return table;
}

}  // namespace kr::bundle
