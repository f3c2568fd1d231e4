// The routes of the built-in manuals.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::docs {

struct DocsAPI {
  static std::span<const api::Route<DocsAPI>> Routes();
};

}  // namespace kr::docs
