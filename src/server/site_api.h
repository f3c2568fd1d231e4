// The routes of the public site: pages, site assets, sitemap, robots and favicon.
// Not built yet: every row answers 501 common.notImplemented (after the
// guard, when it is guarded).
#pragma once

#include "server/route.h"

namespace kr::server {

struct SiteAPI {
  static std::span<const Route<SiteAPI>> Routes() {
    using R = Route<SiteAPI>;
    static constexpr R table[] = {
        R::guarded("GET", "/sitemap.xml", Access::Public, "serveSitemap"),
        R::guarded("GET", "/favicon.ico", Access::Public, "serveFavicon"),
        R::guarded("GET", "/robots.txt", Access::Public, "serveRobots"),
        R::guarded("GET", "/_assets/{kind}/{file}", Access::Public, "serveAsset"),
        R::guarded("GET", "/", Access::Public, "servePage"),
    };
    return table;
  }
};

}  // namespace kr::server
