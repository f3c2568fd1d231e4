// The routes of connections to the sibling database and forms services.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct ServicesAPI {
  static std::span<const Route<ServicesAPI>> Routes() {
    using R = Route<ServicesAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/korvanedb", Access::Write, "listKDBConns"),
        R::guarded("PUT", "/api/v1/korvanedb", Access::Write, "putKDBConns"),
        R::guarded("POST", "/api/v1/korvanedb/{name}/test", Access::Write, "testKDBConn"),
        R::guarded("GET", "/api/v1/korvanedb/{name}/tables", Access::Write, "getKDBTables"),
        R::guarded("GET", "/api/v1/korvanedb/{name}/tables/{table...}", Access::Write, "getKDBTable"),
        R::guarded("GET", "/api/v1/korvaneforms", Access::Write, "getFormsConn"),
        R::guarded("PUT", "/api/v1/korvaneforms", Access::Write, "putFormsConn"),
        R::guarded("POST", "/api/v1/korvaneforms/test", Access::Write, "testFormsConn"),
        R::guarded("GET", "/api/v1/korvaneforms/forms", Access::Read, "listPublishedForms"),
        R::guarded("GET", "/api/v1/korvaneforms/bookings", Access::Read, "listEmbeddableBookings"),
    };
    return table;
  }
};

}  // namespace kr::server
