// The routes of connections to the sibling database and forms services.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::connectors {

struct ServicesAPI {
  static std::span<const api::Route<ServicesAPI>> Routes();
};

}  // namespace kr::connectors
