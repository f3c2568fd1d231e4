// The routes of bundles, backups and connected instances (push and pull).
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::bundle {

struct BundlesAPI {
  static std::span<const api::Route<BundlesAPI>> Routes();
};

}  // namespace kr::bundle
