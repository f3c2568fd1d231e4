// The routes of collections and their items, the schema, remote data sources, Markdown and data endpoints.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::collections {

struct CollectionsAPI {
  static std::span<const api::Route<CollectionsAPI>> Routes();
};

}  // namespace kr::collections
