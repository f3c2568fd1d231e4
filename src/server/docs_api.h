// The routes of the built-in manuals.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct DocsAPI {
  static std::span<const Route<DocsAPI>> Routes() {
    using R = Route<DocsAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/docs", Access::Read, "listDocs"),
        R::guarded("GET", "/api/v1/docs/{name}", Access::Read, "getDoc"),
    };
    return table;
  }
};

}  // namespace kr::server
