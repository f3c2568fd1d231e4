// The routes of workflows, custom flow nodes, webhooks and the workflow inputs.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include <span>

#include "api/route.h"

namespace kr::flowhost {

struct WorkflowsAPI {
  static std::span<const api::Route<WorkflowsAPI>> Routes();
};

}  // namespace kr::flowhost
