// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "connectors/services_api.h"

namespace kr::connectors {

std::span<const api::Route<ServicesAPI>> ServicesAPI::Routes() {
  using R = api::Route<ServicesAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/korvanedb", api::Access::Write, "listKDBConns"),
      R::guarded("PUT", "/api/v1/korvanedb", api::Access::Write, "putKDBConns"),
      R::guarded("POST", "/api/v1/korvanedb/{name}/test", api::Access::Write, "testKDBConn"),
      R::guarded("GET", "/api/v1/korvanedb/{name}/tables", api::Access::Write, "getKDBTables"),
      R::guarded("GET", "/api/v1/korvanedb/{name}/tables/{table...}", api::Access::Write, "getKDBTable"),
      R::guarded("GET", "/api/v1/korvaneforms", api::Access::Write, "getFormsConn"),
      R::guarded("PUT", "/api/v1/korvaneforms", api::Access::Write, "putFormsConn"),
      R::guarded("POST", "/api/v1/korvaneforms/test", api::Access::Write, "testFormsConn"),
      R::guarded("GET", "/api/v1/korvaneforms/forms", api::Access::Read, "listPublishedForms"),
      R::guarded("GET", "/api/v1/korvaneforms/bookings", api::Access::Read, "listEmbeddableBookings"),
  };
  return table;
}

}  // namespace kr::connectors
