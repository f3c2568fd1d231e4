// The API's answer for a path no route matches.
#include "delivery/catchall_api.h"
#include "delivery/errors.h"

#include "http/reply.h"

namespace kr::delivery {

// Answers a GET under /api/v1/ that no other route takes with a coded error.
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

Result<http::Reply> CatchAllAPI::unknownEndpoint(http::Request&) {
  // Failing instead of building a reply leaves the status to the error's kind, here NotFound.
  return Fail(Error::Of(kUnknownEndpoint));
}

}  // namespace kr::delivery
