// The endpoint of the model context protocol, which carries its own
// authentication and passes no guard. Not built yet: it answers 501
// common.notImplemented.
#pragma once

#include "server/route.h"

namespace kr::server {

struct McpAPI {
  static std::span<const Route<McpAPI>> Routes() {
    using R = Route<McpAPI>;
    static constexpr R table[] = {
        R::open("POST", "/mcp", "newMCP"),
    };
    return table;
  }
};

}  // namespace kr::server
