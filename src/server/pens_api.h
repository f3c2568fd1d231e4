// The routes of pens (code playgrounds) and their public pages.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct PensAPI {
  static std::span<const Route<PensAPI>> Routes() {
    using R = Route<PensAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/pens", Access::Read, "listPens"),
        R::guarded("POST", "/api/v1/pens", Access::Write, "createPen"),
        R::guarded("GET", "/api/v1/pens/{uuid}", Access::Read, "getPen"),
        R::guarded("PUT", "/api/v1/pens/{uuid}", Access::Write, "updatePen"),
        R::guarded("DELETE", "/api/v1/pens/{uuid}", Access::Write, "deletePen"),
        R::guarded("POST", "/api/v1/pens/{uuid}/preview", Access::Write, "previewPen"),
        R::open("GET", "/cms-admin/pen/{uuid}", "servePen"),
        R::open("GET", "/cms-admin/pen/{uuid}/result", "servePenResult"),
    };
    return table;
  }
};

}  // namespace kr::server
