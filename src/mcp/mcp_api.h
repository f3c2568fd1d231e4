// The endpoint of the model context protocol, which carries its own
// authentication and passes no guard. Not built yet: it answers 501
// common.notImplemented.
#pragma once

#include <span>

#include "api/route.h"

namespace kr::mcp {

struct McpAPI {
  static std::span<const api::Route<McpAPI>> Routes();
};

}  // namespace kr::mcp
