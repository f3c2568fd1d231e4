// The routes of redirects and the log of requests that found nothing.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct RedirectsAPI {
  static std::span<const Route<RedirectsAPI>> Routes() {
    using R = Route<RedirectsAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/api/v1/redirects", Access::Read, "listRedirects"),
        R::guarded("GET", "/api/v1/redirects/export", Access::Read, "exportRedirects"),
        R::guarded("POST", "/api/v1/redirects/import", Access::Write, "importRedirects"),
        R::guarded("POST", "/api/v1/redirects", Access::Write, "createRedirect"),
        R::guarded("PUT", "/api/v1/redirects/{id}", Access::Write, "updateRedirect"),
        R::guarded("DELETE", "/api/v1/redirects/{id}", Access::Write, "deleteRedirect"),
        R::guarded("GET", "/api/v1/notfound", Access::Read, "listNotFound"),
        R::guarded("PUT", "/api/v1/notfound", Access::Write, "ignoreNotFound"),
        R::guarded("DELETE", "/api/v1/notfound", Access::Write, "clearNotFound"),
        R::guarded("GET", "/api/v1/notfound/export", Access::Read, "exportNotFound"),
        R::guarded("POST", "/api/v1/notfound/import", Access::Write, "importNotFound"),
    };
    return table;
  }
};

}  // namespace kr::server
