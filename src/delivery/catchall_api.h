// CatchAllAPI: the answer for an API path that no other route matches.
// Stateless; any request thread.
#pragma once

#include <memory>

#include "api/family.h"

namespace kr::delivery {

class CatchAllAPI : public api::Family {
 public:
  // Built from what every family may use.
  static std::unique_ptr<CatchAllAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<CatchAllAPI>> Routes();

 private:
  void unknownEndpoint(http::ResponseWriter& w, http::Request& r);
};

}  // namespace kr::delivery
