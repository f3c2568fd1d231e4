// The routes of block types, page layouts and global blocks.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct BlocksAPI {
  static std::span<const Route<BlocksAPI>> Routes() {
    using R = Route<BlocksAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/blocks/types", Access::Read, "listBlockTypes"),
        R::guarded("GET", "/api/v1/page-layouts", Access::Read, "listPageLayouts"),
        R::guarded("GET", "/api/v1/global-blocks", Access::Read, "listGlobalBlocks"),
        R::guarded("POST", "/api/v1/global-blocks", Access::Write, "createGlobalBlock"),
        R::guarded("GET", "/api/v1/global-blocks/{id}", Access::Read, "getGlobalBlock"),
        R::guarded("PUT", "/api/v1/global-blocks/{id}", Access::Write, "updateGlobalBlock"),
        R::guarded("DELETE", "/api/v1/global-blocks/{id}", Access::Write, "deleteGlobalBlock"),
        R::guarded("GET", "/api/v1/global-blocks/{id}/usage", Access::Read, "globalBlockUsage"),
    };
    return table;
  }
};

}  // namespace kr::server
