// The API's answer for a path no route matches.
#include "server/catchall_api.h"

#include "http/http.h"
#include "http/json_answer.h"

namespace kr::server {

std::span<const Route<CatchAllAPI>> CatchAllAPI::Routes() {
  using R = Route<CatchAllAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/", Access::Public, "unknownEndpoint", &CatchAllAPI::unknownEndpoint),
  };
  return table;
}

void CatchAllAPI::unknownEndpoint(http::ResponseWriter& w, http::Request&) {
  http::writeCode(w, 404, "common.unknownEndpoint", "unknown endpoint");
}

}  // namespace kr::server
