// The API's answer for a path no route matches.
#include "delivery/catchall_api.h"
#include "delivery/errors.h"

#include "api/errors.h"
#include "http/http.h"
#include "http/json_answer.h"

namespace kr::delivery {

std::unique_ptr<CatchAllAPI> CatchAllAPI::New(api::FamilyContext& c) {
  return std::make_unique<CatchAllAPI>();
}

std::span<const api::Route<CatchAllAPI>> CatchAllAPI::Routes() {
  using R = api::Route<CatchAllAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/", api::Access::Public, "unknownEndpoint", &CatchAllAPI::unknownEndpoint),
  };
  return table;
}

void CatchAllAPI::unknownEndpoint(http::ResponseWriter& w, http::Request&) {
  api::storeErr(w, Error::Of(kUnknownEndpoint));
}

}  // namespace kr::delivery
