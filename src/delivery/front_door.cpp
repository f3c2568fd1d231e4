// The public front door: the road of a page request from the website choice
// through the page cache, resolving and rendering, to the 404 road.
#include <re2/re2.h>

#include <charconv>

#include "access/clientip.h"
#include "http/http.h"
#include "render/reads.h"
#include "render/renderer.h"
#include "stats/visits.h"
#include "api/principal.h"
#include "api/base_url.h"
#include "delivery/page_cache.h"
#include "delivery/front_door.h"
#include "content/redirects.h"
#include "delivery/error_pages.h"
#include "delivery/feeds.h"
#include "delivery/preview_links.h"
#include "delivery/sitemaps.h"
#include "store/errors.h"
#include "store/pages.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::delivery {

std::span<const api::Route<FrontDoor>> FrontDoor::Routes() {
  using R = api::Route<FrontDoor>;
  static constexpr R table[] = {
      R::guarded("GET", "/", api::Access::Public, "servePage", &FrontDoor::servePage),
  };
  return table;
}

FrontDoor::FrontDoor(Deps deps, Options opts)
    : d_(std::move(deps)), opts_(std::move(opts)), gate_(opts_.RenderSlots, opts_.RenderQueueWait) {}
FrontDoor::~FrontDoor() = default;

void FrontDoor::track(const http::Request& r, const store::Page& site, bool signedIn) {
  if (visits_) visits_->Track(r, site, signedIn);
}

std::unique_ptr<FrontDoor> FrontDoor::New(api::FamilyContext& c) {
  return std::make_unique<FrontDoor>(
      Deps{c.Store, c.Renderer, c.Objects.Need<SiteHosts>(), c.Objects.Find<PageCache>(), c.Options.Proxies},
      Options{c.Options.SecureCookies, {}, c.Options.RenderSlots, c.Options.RenderQueueWait});
}

void FrontDoor::Link(api::FamilyContext& c) {
  Seams& s = opts_.Hooks;
  SitemapsAPI* sitemaps = &c.Objects.Need<SitemapsAPI>();
  PreviewLinksAPI* previews = &c.Objects.Need<PreviewLinksAPI>();
  content::RedirectsAPI* redirects = &c.Objects.Need<content::RedirectsAPI>();
  s.SitemapFile = [sitemaps](http::ResponseWriter& w, http::Request& r, std::string_view file) {
    return sitemaps->serveSitemapFile(w, r, file);
  };
  s.SharedPreview = [previews](http::ResponseWriter& w, http::Request& r) { return previews->serveSharedPreview(w, r); };
  s.Feed = [&st = c.Store](http::ResponseWriter& w, http::Request& r, const store::Page& site, std::string_view base) {
    return serveFeed(st, w, r, site, base);
  };
  s.TryRedirect = [redirects](http::ResponseWriter& w, http::Request& r, const store::Page& site) {
    return redirects->tryRedirect(w, r, site);
  };
  s.LogNotFound = [redirects](http::Request& r, const store::Page& site) { redirects->logNotFound(r, site); };
  visits_ = c.Objects.Find<stats::Visits>();
}

namespace {

const api::Principal* principalOf(const http::Request& r) { return api::PrincipalIn(r.Ctx()); }
bool signedIn(const http::Request& r) {
  const api::Principal* p = principalOf(r);
  return p != nullptr && p->User.has_value();
}

bool numberedSitemap(std::string_view path) {
  if (!path.starts_with("/sitemap-")) return false;
  static const RE2 re(R"(^/sitemap-([1-9][0-9]{0,3})\.xml$)");
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

// The names are compared decoded ("kr%5Fpreview" is kr_preview); only a raw
// query without the name and without any escape is skipped undecoded.
bool hasQueryParam(const http::Request& r, std::string_view name) {
  const std::string_view raw = r.RawQuery();
  if (raw.find(name) == std::string_view::npos && raw.find('%') == std::string_view::npos) return false;
  for (const auto& [k, v] : r.QueryValues()) {
    if (k == name) return true;
  }
  return false;
}

render::QueryValues queryOf(const http::Request& r) {
  render::QueryValues q;
  for (auto& [k, v] : r.QueryValues()) q[k].push_back(std::move(v));
  return q;
}

std::optional<int64_t> parseID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A value that may stand in a Set-Cookie header as it is: short and made of
// cookie-octets only.
bool cookieSafe(std::string_view v) {
  if (v.size() > 64) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// What a cached page depends on: the path's resolution, the page it found
// and what its render read.
std::vector<std::string> readsOf(const render::Request& rq, int64_t found) {
  std::vector<std::string> tags(rq.Reads().begin(), rq.Reads().end());
  tags.emplace_back(render::reads::kPaths);
  tags.push_back(render::reads::Page(found));
  return tags;
}

void internalError(http::ResponseWriter& w) { writeHTML(w, 500, errorPage("Error", "Internal error.")); }

// No render slot freed in time.
void busy(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Retry-After", "2");
  writeHTML(w, 503, errorPage("Busy", "The server is busy. Please try again in a moment."));
}

}  // namespace

Result<SitePtr> FrontDoor::siteFor(http::ResponseWriter& w, const http::Request& r, bool allowSwitch) {
  return siteFor(w, r, api::requestBase(r, d_.Proxies), allowSwitch);
}

Result<PublicBase> FrontDoor::publicBase(http::ResponseWriter& w, const http::Request& r, bool allowSwitch) {
  std::string requested = api::requestBase(r, d_.Proxies);
  auto site = siteFor(w, r, requested, allowSwitch);
  if (!site) {
    if (!site.error().Is(store::ErrNotFound)) return Fail(site.error());
    return PublicBase{nullptr, std::move(requested), false};
  }
  api::SiteBase b = api::siteBase(std::move(requested), site->get());
  return PublicBase{std::move(*site), std::move(b.Base), b.Canonical};
}

// The website is chosen by the host of the base, so that behind a proxy
// that rewrites Host the website and its addresses agree.
Result<SitePtr> FrontDoor::siteFor(http::ResponseWriter& w, const http::Request& r, std::string_view base,
                                   bool allowSwitch) {
  const size_t sep = base.find("://");
  auto found = d_.Hosts.ForHost(sep == std::string_view::npos ? base : base.substr(sep + 3));
  if (!found) return Fail(found.error());
  if (found->OwnDomain || !allowSwitch) return found->Site;

  std::string value = r.Query("_site");
  if (!value.empty()) {
    if (cookieSafe(value)) {
      std::string c = "kr_site=" + value + "; Path=/; HttpOnly; SameSite=Lax";
      if (opts_.SecureCookies) c += "; Secure";
      w.Header().Add("Set-Cookie", c);
    }
  } else if (auto c = r.Cookie("kr_site")) {
    value = *c;
  }
  if (auto id = parseID(value)) {
    if (auto p = store::GetPage(d_.Store, *id); p && !p->ParentID) {
      return std::make_shared<const store::Page>(std::move(*p));
    }
  }
  return found->Site;
}

void FrontDoor::servePage(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  if (numberedSitemap(path) && opts_.Hooks.SitemapFile &&
      opts_.Hooks.SitemapFile(w, r, std::string_view(path).substr(1))) {
    return;
  }
  const bool in = signedIn(r);
  const bool preview = in && r.Query("preview") == "1";
  if (!preview && hasQueryParam(r, "kr_preview") && opts_.Hooks.SharedPreview && opts_.Hooks.SharedPreview(w, r)) {
    return;
  }

  auto at = publicBase(w, r, in);
  if (!at) {
    log::Printf("site for {}: {}", r.Host(), at.error().Message());
    return internalError(w);
  }
  if (!at->Site) return serveNotFound(w, r, *at);
  const store::Page& root = *at->Site;
  const PublicBase& base = *at;

  if (path.size() > 8 && path.ends_with("/feed.xml") && opts_.Hooks.Feed && opts_.Hooks.Feed(w, r, root, base.Base)) {
    return;
  }

  std::string key = std::to_string(root.ID);
  key += '|';
  key += path;
  key += '?';
  key += r.RawQuery();
  // The page's absolute addresses follow the base, so each base has its
  // own entry (www and the bare domain, http and https).
  key += '|';
  key += base.Base;

  PageCache* cache = d_.Cache;
  if (cache != nullptr && !preview) {
    // A remembered failure is rendered again for signed-in users, who see
    // the error's text.
    if (CachedPagePtr hit = cache->Get(key); hit && !(in && hit->Status >= 500)) {
      track(r, root, in);
      return serveCached(w, r, *hit, "HIT");
    }
  }
  std::optional<RenderFlights::Ticket> flight;
  if (cache != nullptr && !preview) {
    flight.emplace(flights_.Join(key));
    if (!flight->Leads()) {
      if (flight->Wait(opts_.RenderQueueWait)) {
        if (CachedPagePtr hit = cache->Get(key); hit && !(in && hit->Status >= 500)) {
          track(r, root, in);
          return serveCached(w, r, *hit, "HIT");
        }
      }
      flight.reset();  // not stored: rendered here
    }
  }
  const uint64_t gen = cache != nullptr ? cache->Gen() : 0;

  auto resolved = store::ResolvePageToRender(d_.Store, root.ID, path, !preview);
  if (!resolved) {
    if (resolved.error().Is(store::ErrNotFound)) return serveNotFound(w, r, base);
    log::Printf("resolve {}: {}", path, resolved.error().Message());
    return internalError(w);
  }
  const int64_t foundID = resolved->Found.ID;
  const bool pageNoCache = resolved->Found.NoCache;

  render::Request rq;
  rq.Ctx = r.Ctx();
  rq.Page = std::move(resolved->Found);
  rq.Rest = std::move(resolved->Rest);
  // The website as it was chosen: the render does not read it again.
  rq.Root = at->Site;
  rq.Path = path;
  rq.Base = base.Base;
  rq.Query = queryOf(r);
  rq.Preview = preview;
  std::optional<RenderGate::Slot> slot;
  if (!in && !(slot = gate_.Enter())) return busy(w);
  auto html = d_.Renderer.RenderPage(rq);
  slot.reset();
  // Counts a query variant: asked only for an answer about to be stored.
  auto cacheable = [&] {
    return cache != nullptr && !preview && !pageNoCache &&
           (r.RawQuery().empty() || cache->AllowQueryVariant(std::to_string(root.ID) + "|" + path));
  };
  const int64_t now = cache != nullptr ? cache->Now() : NowUnix();
  if (!html) {
    if (html.error().Is(render::ErrPageNotFound())) return serveNotFound(w, r, base);
    log::Printf("render {}: {}", path, html.error().Message());
    if (in) return writeHTML(w, 500, errorPage("Render error", html.error().Message()));
    const std::string failed = errorPage("Render error", "The page could not be rendered.");
    if (!cacheable()) return writeHTML(w, 500, failed);
    // A failed render may have stopped before it noted what it read.
    CachedPagePtr entry =
        newCachedPage(std::move(key), 500, failed, 0, now, {std::string(render::reads::kEverything)});
    cache->Put(gen, entry);
    return serveCached(w, r, *entry, "MISS");
  }

  if (preview || rq.NoCache || pageNoCache) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Cache", "BYPASS");
    if (!preview) {
      track(r, root, in);
      if (!rq.Searches.empty() && visits_) visits_->TrackSearch(r, root, in, rq.Searches.front().Native);
    }
    return writeHTML(w, 200, *html);
  }

  // An answer the cache will not keep is compressed for this request
  // alone: only when it takes gzip, and fast.
  const bool keep = cacheable();
  CachedPagePtr entry =
      keep ? newCachedPage(std::move(key), 200, std::move(*html), rq.CacheFor.count(), now,
                           readsOf(rq, foundID))
           : newUnkeptPage(std::move(key), 200, std::move(*html), acceptsGzip(r));
  if (keep) cache->Put(gen, entry);
  flight.reset();  // the waiting requests may read it now
  track(r, root, in);
  serveCached(w, r, *entry, "MISS");
}

std::optional<store::Page> FrontDoor::notFoundPage(const store::Page* site) {
  if (site == nullptr) return std::nullopt;
  if (site->NotFoundPageID != 0) {
    auto p = store::GetPage(d_.Store, site->NotFoundPageID);
    if (p && p->Published && p->RootID == site->ID) return std::move(*p);
  }
  auto r = store::ResolvePageToRender(d_.Store, site->ID, "/404", true);
  if (r && r->Rest.empty()) return std::move(r->Found);
  return std::nullopt;
}

void FrontDoor::serveNotFound(http::ResponseWriter& w, http::Request& r, const PublicBase& at) {
  const store::Page* site = at.Site.get();
  if (site != nullptr) {
    if (opts_.Hooks.TryRedirect && opts_.Hooks.TryRedirect(w, r, *site)) return;
    if (opts_.Hooks.LogNotFound) opts_.Hooks.LogNotFound(r, *site);
  }
  w.Header().Set("Cache-Control", "no-store");
  if (auto page = notFoundPage(site)) {
    render::Request rq;
    rq.Ctx = r.Ctx();
    rq.Page = std::move(*page);
    rq.Root = at.Site;
    rq.Path = r.Path();
    rq.Query = queryOf(r);
    rq.Base = at.Base;
    // Busy: the built-in page stands in for the website's.
    std::optional<RenderGate::Slot> slot;
    if (signedIn(r) || (slot = gate_.Enter())) {
      auto html = d_.Renderer.RenderPage(rq);
      if (html) return writeHTML(w, 404, *html);
      log::Printf("render 404 page: {}", html.error().Message());
    }
  }
  writeHTML(w, 404, errorPage("404", "This page does not exist."));
}

}  // namespace kr::delivery
