// FrontDoor: the public front door. servePage chooses the website by host,
// answers from the page cache or resolves and renders the page, and sends
// missing pages down the 404 road (redirects, the 404 log, the website's 404
// page).
//
// Renders for visitors (not signed in) pass a RenderGate: past its slots a
// request waits briefly, then is answered 503 with Retry-After (on the 404
// road the built-in 404 page stands in for the website's). A page whose
// render fails is remembered in the page cache like a rendered one, so the
// failure is not paid for again until the next content change; signed-in
// users still get a fresh render with the error's text.
//
// A request that misses a page another request is rendering waits for that
// render (RenderFlights) and answers from the cache once it is stored.
//
// Owned by Server; its handlers run on any request thread at once. Its only
// mutable state is the gate and the renders in flight; what it reads belongs
// to its dependencies, which must outlive it.
//
// Failures never leave as exceptions: store and render errors are logged and
// answered with the built-in error pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "api/family.h"
#include "delivery/render_gate.h"
#include "delivery/site_hosts.h"
#include "store/records_content.h"
#include "store/store_fwd.h"

namespace kr::access {
class TrustedProxies;
}  // namespace kr::access
namespace kr::render {
class Renderer;
}

namespace kr::stats {
class Visits;
}

namespace kr::delivery {

class PageCache;

// What one public request is addressed as, decided once and used by every
// address its answer writes: the website (chosen by the host the client
// asked for, a trusted proxy's forwarded host included), the base URL
// ("scheme://host", the request's own when its host is one of the website's
// domains, else the request's scheme and the website's first domain) and
// whether that base is fixed by the website's domains.
struct PublicBase {
  SitePtr Site;  // null when the store holds no website
  std::string Base;
  bool Canonical = false;
};

class FrontDoor : public api::Family {
 public:
  // Seams to the families that answer some public paths. Each returns
  // whether it answered; an empty one passes the request on down the
  // ordinary road. Filled in when every family exists.
  struct Seams {
    std::function<bool(http::ResponseWriter&, http::Request&, std::string_view file)> SitemapFile;
    std::function<bool(http::ResponseWriter&, http::Request&)> SharedPreview;
    std::function<bool(http::ResponseWriter&, http::Request&, const store::Page& site, std::string_view base)> Feed;
    std::function<bool(http::ResponseWriter&, http::Request&, const store::Page& site)> TryRedirect;
    std::function<void(http::Request&, const store::Page& site)> LogNotFound;
  };
  struct Deps {
    store::Store& Store;
    render::Renderer& Renderer;
    SiteHosts& Hosts;
    PageCache* Cache;  // nullptr: the page cache is off
    const access::TrustedProxies& Proxies;
  };
  struct Options {
    bool SecureCookies = false;
    Seams Hooks;
    // Visitors' renders at once (0: hardware threads) and the wait for one.
    size_t RenderSlots = 0;
    std::chrono::milliseconds RenderQueueWait{2000};
  };

  FrontDoor(Deps deps, Options opts);
  ~FrontDoor();

  // Built from what every family may use.
  static std::unique_ptr<FrontDoor> New(api::FamilyContext& c);
  static std::span<const api::Route<FrontDoor>> Routes();
  void Link(api::FamilyContext& c) override;

  // The website of a public request; may set the kr_site cookie. Signed-in
  // callers (allowSwitch) may choose another website with _site or kr_site,
  // except on one of the chosen website's own domains.
  Result<SitePtr> siteFor(http::ResponseWriter& w, const http::Request& r, bool allowSwitch);
  // The website of siteFor with the base it is addressed under; a store
  // without websites gives no website and the request's base.
  Result<PublicBase> publicBase(http::ResponseWriter& w, const http::Request& r, bool allowSwitch);
  // The complete 404 answer of a website (or of none), its 404 page
  // rendered under the request's base.
  void serveNotFound(http::ResponseWriter& w, http::Request& r, const PublicBase& at);
  // The page that serves as the website's 404 page, or none.
  std::optional<store::Page> notFoundPage(const store::Page* site);

 private:
  friend struct server::ServerTestAccess;

  void servePage(http::ResponseWriter& w, http::Request& r);
  Result<SitePtr> siteFor(http::ResponseWriter& w, const http::Request& r, std::string_view base, bool allowSwitch);
  // Counts a page view; a visit never fails a request.
  void track(const http::Request& r, const store::Page& site, bool signedIn);

  Deps d_;
  Options opts_;
  RenderGate gate_;
  RenderFlights flights_;
  stats::Visits* visits_ = nullptr;  // none: nothing is counted
};

}  // namespace kr::delivery
