// CatchAllAPI: the answer for an API path that no other route matches.
// Stateless; any request thread.
#pragma once

#include <memory>

#include "api/family.h"
#include "http/reply.h"

namespace kr::delivery {

class CatchAllAPI : public api::Family {
 public:
  // Built from what every family may use.
  static std::unique_ptr<CatchAllAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<CatchAllAPI>> Routes();

 private:
  Result<http::Reply> unknownEndpoint(http::Request& r);
};

}  // namespace kr::delivery
