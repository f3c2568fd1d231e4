// ConnectionsAPI: the other instances this one is connected to, their
// status, and the push and pull transfers between them. Session callers
// only; not built yet: every row answers 501.
#pragma once

#include <memory>
#include <span>

#include "api/family.h"
#include "api/route.h"

namespace kr::sync {

class ConnectionsAPI : public api::Family {
 public:
  static std::unique_ptr<ConnectionsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<ConnectionsAPI>> Routes();
};

}  // namespace kr::sync
