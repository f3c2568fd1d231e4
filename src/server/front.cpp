// The public front door: the road of a page request from the website choice
// through the page cache, resolving and rendering, to the 404 road.
#include <re2/re2.h>

#include <charconv>

#include "access/clientip.h"
#include "http/http.h"
#include "render/renderer.h"
#include "search/visits.h"
#include "server/auth.h"
#include "server/base_url.h"
#include "server/page_cache.h"
#include "server/site_api.h"
#include "store/errors.h"
#include "store/pages.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::server {

// Answers public page requests through a fixed chain: sitemap and shared-preview hooks, choice of
// website, feed hook, cache lookup, path resolution, rendering and storing the result. A hook that
// returns true has answered the request, and the chain stops. siteFor picks the root page that the
// cache key, the resolver, the visit counter and the 404 handling work from. A path without a page
// ends in serveNotFound, which tries a redirect, then the site's own 404 page, then a plain one.
// Signed-in previews neither read nor fill the cache and are not counted as visits.
std::span<const Route<SiteAPI>> SiteAPI::Routes() {
  using R = Route<SiteAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/favicon.ico", Access::Public, "serveFavicon", &SiteAPI::serveFavicon),
      R::guarded("GET", "/_assets/{kind}/{file}", Access::Public, "serveAsset", &SiteAPI::serveAsset),
      R::guarded("GET", "/", Access::Public, "servePage", &SiteAPI::servePage),
      R::open("GET", "/media/", "mediaHandler", &SiteAPI::mediaHandler, "/media"),
  };
  return table;
}

SiteAPI::SiteAPI(Deps deps, Options opts) : d_(std::move(deps)), opts_(std::move(opts)) {}
SiteAPI::~SiteAPI() = default;

std::string errorPage(std::string_view title, std::string_view message) { return render::ErrorPage(title, message); }

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html);
}

std::string requestBase(const http::Request& r, const access::TrustedProxies& proxies) {
  return baseURL(r.RemoteAddr(), r.Host(), TrimOWS(r.Header().Get("X-Forwarded-Proto")),
                 r.Header().Get("X-Forwarded-Host"), proxies);
}

SiteBase siteBase(const http::Request& r, const store::Page* site, const access::TrustedProxies& proxies) {
  std::string base = requestBase(r, proxies);
  if (site == nullptr || site->Domains.empty()) return {std::move(base), false};
  const auto sep = base.find("://");
  const std::string host = hostOnly(std::string_view(base).substr(sep + 3));
  const auto domains = site->DomainList();
  for (const auto& d : domains) {
    if (d == host) return {std::move(base), true};
  }
  return {base.substr(0, sep) + "://" + domains.front(), true};
}

namespace {

const Principal* principalOf(const http::Request& r) { return PrincipalIn(r.Ctx()); }
bool signedIn(const http::Request& r) {
  const Principal* p = principalOf(r);
  return p != nullptr && p->User.has_value();
}

search::Visit visitOf(const http::Request& r) {
  const http::Headers& h = r.Header();
  std::string_view purpose = h.Get("Sec-Purpose");
  if (purpose.empty()) purpose = h.Get("Purpose");
  return {r.Method(), r.Path(), r.Host(), h.Get("User-Agent"), purpose, h.Get("Referer")};
}

// A visit never fails a request: counting errors (also "not built") are
// passed over.
void track(const http::Request& r, const store::Page& site, bool in) { (void)search::Track(visitOf(r), site.ID, in); }

bool numberedSitemap(std::string_view path) {
  if (!path.starts_with("/sitemap-")) return false;
  static const RE2 re(R"(^/sitemap-([1-9][0-9]{0,3})\.xml$)");
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

bool hasQueryParam(const http::Request& r, std::string_view name) {
  if (r.RawQuery().find(name) == std::string::npos) return false;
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
  // The whole text must be a number: "12a", an empty string and a value beyond int64 are all
  // refused.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A value that may stand in a Set-Cookie header as it is: short and made of
// cookie-octets only.
bool cookieSafe(std::string_view v) {
  if (v.size() > 64) return false;
  for (unsigned char c : v) {
    // A semicolon would end the cookie's value and let the rest be read as attributes; the bounds
    // also shut out spaces, control characters and non-ASCII bytes.
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

void internalError(http::ResponseWriter& w) { writeHTML(w, 500, errorPage("Error", "Internal error.")); }

}  // namespace

Result<SitePtr> SiteAPI::siteFor(http::ResponseWriter& w, const http::Request& r, bool allowSwitch) {
  auto found = d_.Hosts.ForHost(r.Host());
  if (!found) return Fail(found.error());
  // A host that is a site's own domain is never switched by query or cookie; servePage allows
  // switching only to signed-in callers.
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
    // Only a page without a parent counts as a website. An unknown id or a failed lookup falls
    // back to the host's site instead of failing the request.
    if (auto p = store::GetPage(d_.Store, *id); p && !p->ParentID) {
      return std::make_shared<const store::Page>(std::move(*p));
    }
  }
  return found->Site;
}

void SiteAPI::servePage(http::ResponseWriter& w, http::Request& r) {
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

  auto site = siteFor(w, r, in);
  if (!site) {
    if (site.error().Is(store::ErrNotFound)) return serveNotFound(w, r, nullptr);
    log::Printf("site for {}: {}", r.Host(), site.error().Message());
    return internalError(w);
  }
  const store::Page& root = **site;
  SiteBase base = siteBase(r, &root, d_.Proxies);

  if (path.size() > 8 && path.ends_with("/feed.xml") && opts_.Hooks.Feed && opts_.Hooks.Feed(w, r, root, base.Base)) {
    return;
  }

  std::string key = std::to_string(root.ID);
  key += '|';
  key += path;
  key += '?';
  key += r.RawQuery();
  // Without domains the base follows the requested host, so it must be part of the key, or a page
  // rendered for one host would be served on another. Root 3, path /about and query a=1 give
  // "3|/about?a=1", here followed by "|" and the base.
  if (!base.Canonical) {
    key += '|';
    key += base.Base;
  }

  PageCache* cache = d_.Cache;
  if (cache != nullptr && !preview) {
    if (CachedPagePtr hit = cache->Get(key)) {
      track(r, root, in);
      return serveCached(w, r, *hit, "HIT");
    }
  }
  // Read before the content is resolved and handed to Put at the end, so that the cache can tell a
  // page whose rendering began before a purge from a current one. Reading it after rendering would
  // lose that.
  const uint64_t gen = cache != nullptr ? cache->Gen() : 0;

  auto resolved = store::ResolvePath(d_.Store, root.ID, path, !preview);
  if (!resolved) {
    if (resolved.error().Is(store::ErrNotFound)) return serveNotFound(w, r, &root);
    log::Printf("resolve {}: {}", path, resolved.error().Message());
    return internalError(w);
  }

  render::Request rq;
  rq.Ctx = r.Ctx();
  rq.Page = resolved->Found;
  rq.Rest = std::move(resolved->Rest);
  rq.Path = path;
  rq.Base = base.Base;
  rq.Query = queryOf(r);
  rq.Preview = preview;
  auto html = d_.Renderer.RenderPage(rq);
  if (!html) {
    if (html.error().Is(render::ErrPageNotFound())) return serveNotFound(w, r, &root);
    log::Printf("render {}: {}", path, html.error().Message());
    return writeHTML(w, 500,
                     errorPage("Render error", in ? html.error().Message() : "The page could not be rendered."));
  }

  // RenderPage reports back through rq: NoCache, CacheFor and Searches mean something only once it
  // has run.
  if (preview || rq.NoCache || resolved->Found.NoCache) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Cache", "BYPASS");
    if (!preview) {
      track(r, root, in);
      if (!rq.Searches.empty()) (void)search::TrackSearch(visitOf(r), root.ID, in, rq.Searches.front().JSON);
    }
    return writeHTML(w, 200, *html);
  }

  const int64_t now = cache != nullptr ? cache->Now() : NowUnix();
  CachedPagePtr entry = newCachedPage(std::move(key), 200, std::move(*html), rq.CacheFor.count(), now);
  // A request with a query is stored only if the cache agrees, asked under root and path alone
  // ("3|/about"), so that the variants of one page are judged together and made-up queries need
  // not each take an entry. A refusal only skips the storing; the page is still served below. The
  // name is built anew because key was moved into the entry.
  if (cache != nullptr &&
      (r.RawQuery().empty() || cache->AllowQueryVariant(std::to_string(root.ID) + "|" + path))) {
    cache->Put(gen, entry);
  }
  track(r, root, in);
  serveCached(w, r, *entry, "MISS");
}

std::optional<store::Page> SiteAPI::notFoundPage(const store::Page* site) {
  if (site == nullptr) return std::nullopt;
  if (site->NotFoundPageID != 0) {
    auto p = store::GetPage(d_.Store, site->NotFoundPageID);
    // The chosen page may since have been unpublished or belong to another site; then the lookup
    // goes on to the path /404.
    if (p && p->Published && p->RootID == site->ID) return std::move(*p);
  }
  auto r = store::ResolvePath(d_.Store, site->ID, "/404", true);
  if (r && r->Rest.empty()) return std::move(r->Found);
  return std::nullopt;
}

void SiteAPI::serveNotFound(http::ResponseWriter& w, http::Request& r, const store::Page* site) {
  if (site != nullptr) {
    if (opts_.Hooks.TryRedirect && opts_.Hooks.TryRedirect(w, r, *site)) return;
    if (opts_.Hooks.LogNotFound) opts_.Hooks.LogNotFound(r, *site);
  }
  w.Header().Set("Cache-Control", "no-store");
  if (auto page = notFoundPage(site)) {
    render::Request rq;
    rq.Ctx = r.Ctx();
    rq.Page = std::move(*page);
    rq.Path = r.Path();
    rq.Query = queryOf(r);
    rq.Base = requestBase(r, d_.Proxies);
    auto html = d_.Renderer.RenderPage(rq);
    if (html) return writeHTML(w, 404, *html);
    // A failing 404 page falls through to the plain one, so the visitor still gets status 404 and
    // not 500.
    log::Printf("render 404 page: {}", html.error().Message());
  }
  writeHTML(w, 404, errorPage("404", "This page does not exist."));
}

}  // namespace kr::server
