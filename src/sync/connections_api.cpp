#include "sync/connections_api.h"

namespace kr::sync {

std::unique_ptr<ConnectionsAPI> ConnectionsAPI::New(api::FamilyContext&) { return std::make_unique<ConnectionsAPI>(); }

std::span<const api::Route<ConnectionsAPI>> ConnectionsAPI::Routes() {
  using R = api::Route<ConnectionsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/bundle/push", api::Access::Session, "pushStatus"),
      R::guarded("POST", "/api/v1/bundle/push", api::Access::Session, "pushStart"),
      R::guarded("POST", "/api/v1/bundle/pull", api::Access::Session, "pullStart"),
      R::guarded("GET", "/api/v1/connections", api::Access::Session, "listConnections"),
      R::guarded("POST", "/api/v1/connections", api::Access::Session, "createConnection"),
      R::guarded("PUT", "/api/v1/connections/{id}", api::Access::Session, "updateConnection"),
      R::guarded("DELETE", "/api/v1/connections/{id}", api::Access::Session, "deleteConnection"),
      R::guarded("GET", "/api/v1/connections/{id}/status", api::Access::Session, "connectionStatus"),
  };
  return table;
}

}  // namespace kr::sync
