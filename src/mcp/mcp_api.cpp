// Not built yet: the rows of this family answer 501 common.notImplemented.
#include "mcp/mcp_api.h"

namespace kr::mcp {

std::span<const api::Route<McpAPI>> McpAPI::Routes() {
  using R = api::Route<McpAPI>;
  static constexpr R table[] = {
      R::open("POST", "/mcp", "newMCP"),
  };
  return table;
}

}  // namespace kr::mcp
