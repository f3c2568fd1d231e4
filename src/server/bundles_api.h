// The routes of bundles, backups and connected instances (push and pull).
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

// Reading a bundle or backup needs write access here, although the requests are GETs. Push, pull
// and the connection rows demand a session, so a token is refused there even when it has write
// permission.
struct BundlesAPI {
  static std::span<const Route<BundlesAPI>> Routes() {
    using R = Route<BundlesAPI>;
    // The rows name no handler. The select row is a POST, a method no {id} row uses, so the word
    // select cannot be taken for an id by them.
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/bundle/info", Access::Write, "bundleInfo"),
        R::guarded("GET", "/api/v1/bundle", Access::Write, "bundleExport"),
        R::guarded("POST", "/api/v1/bundle", Access::Write, "bundleImport"),
        R::guarded("GET", "/api/v1/bundle/backups", Access::Write, "listBackups"),
        R::guarded("GET", "/api/v1/bundle/backups/{name}", Access::Write, "getBackup"),
        R::guarded("GET", "/api/v1/bundle/push", Access::Session, "pushStatus"),
        R::guarded("POST", "/api/v1/bundle/push", Access::Session, "pushStart"),
        R::guarded("POST", "/api/v1/bundle/pull", Access::Session, "pullStart"),
        R::guarded("GET", "/api/v1/connections", Access::Session, "listConnections"),
        R::guarded("POST", "/api/v1/connections", Access::Session, "createConnection"),
        R::guarded("POST", "/api/v1/connections/select", Access::Session, "selectConnection"),
        R::guarded("PUT", "/api/v1/connections/{id}", Access::Session, "updateConnection"),
        R::guarded("DELETE", "/api/v1/connections/{id}", Access::Session, "deleteConnection"),
        R::guarded("GET", "/api/v1/connections/{id}/status", Access::Session, "connectionStatus"),
    };
    // The returned span points into the table, which is static and therefore outlives the call.
    return table;
  }
};

}  // namespace kr::server
