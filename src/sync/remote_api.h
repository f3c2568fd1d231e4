// RemoteAPI: working in a connected instance's admin through this one (the
// remote proxy and the choice of the connection it goes to). Not built yet:
// its row answers 501 and nothing is proxied.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"

namespace kr::sync {

class RemoteAPI : public api::Family {
 public:
  static std::unique_ptr<RemoteAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<RemoteAPI>> Routes();
};

}  // namespace kr::sync
