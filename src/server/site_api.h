// SiteAPI: the public front door and the delivery of everything a website
// needs besides its pages. servePage chooses the website by host, answers
// from the page cache or resolves and renders the page, and sends missing
// pages down the 404 road; serveAsset, serveFavicon and mediaHandler deliver
// assets, favicons and media files.
//
// Owned by Server; its handlers run on any request thread at once. Its own
// mutable state is the asset cache (under a mutex, never held while
// minifying); everything else it reads belongs to its dependencies, which
// must outlive it.
//
// Failures never leave as exceptions: store and render errors are logged and
// answered with the built-in error pages; refusals of the asset, favicon and
// media handlers are the plain "404 page not found".
#pragma once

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
#include "server/route.h"
#include "server/site_hosts.h"
#include "store/records_content.h"
#include "store/store_fwd.h"

namespace kr::access {
class MediaSigner;
class PrivateFiles;
class TrustedProxies;
}  // namespace kr::access
namespace kr::media {
class Media;
}
namespace kr::render {
class Renderer;
}
namespace kr::http {
class Headers;
}

namespace kr::server {

class PageCache;

// The small standalone page of built-in error answers.
std::string errorPage(std::string_view title, std::string_view message);
// Content-Type "text/html; charset=utf-8", the status, then the body.
void writeHTML(http::ResponseWriter& w, int status, std::string_view html);

// The safe Content-Type and sandbox headers of a stored media file, by the
// extension of `key`.
void hardenMedia(http::Headers& h, std::string_view key);
// Whether the key names a file still being written or staged.
bool isTempMedia(std::string_view key);

// The base under which a request reached the server ("scheme://host"),
// forwarding headers believed only from trusted proxies, and the base of a
// website: its own when the request host is one of its domains, else its
// first domain; canonical is false without a website or domains.
struct SiteBase {
  std::string Base;
  bool Canonical = false;
};
std::string requestBase(const http::Request& r, const access::TrustedProxies& proxies);
SiteBase siteBase(const http::Request& r, const store::Page* site, const access::TrustedProxies& proxies);

// The minified form of one stored asset, made once per content version.
struct MinifiedAsset {
  uint64_t Hash = 0;
  std::string Body;
  std::optional<std::string> GZ;
};

// JavaScript and CSS minification through an external program run without
// a shell, the code on its standard input. An error when the program is
// missing or reports a syntax error ("line N: text").
Result<std::string> minify(std::string_view program, std::string_view kind, std::string_view source);
// The same program with other fixed arguments (the JSX/TSX transform):
// standard output on success; a failure is "minify.failed" whose message is
// "line N: text" (or "text" without a location), with the param "line"
// (0 without a location).
Result<std::string> runMinifier(std::string_view program, const std::vector<std::string>& args,
                                std::string_view source);

class SiteAPI {
 public:
  // Seams to the Parts that are built elsewhere. Each returns whether it
  // answered; an empty one passes the request on down the ordinary road.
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
    std::shared_ptr<media::Media> Media;
    const access::PrivateFiles& Private;
    access::MediaSigner& Signer;
    const access::TrustedProxies& Proxies;
    // Whether any caller (session, API token, master token) is authenticated.
    std::function<bool(const http::Request&)> Authenticated;
  };
  struct Options {
    bool SecureCookies = false;
    std::string Minifier = "esbuild";  // the program's name or path
    Seams Hooks;
  };

  SiteAPI(Deps deps, Options opts);
  ~SiteAPI();

  static std::span<const Route<SiteAPI>> Routes();

  // The website of a public request; may set the kr_site cookie. Signed-in
  // callers (allowSwitch) may choose another website with _site or kr_site,
  // except on one of the chosen website's own domains.
  Result<SitePtr> siteFor(http::ResponseWriter& w, const http::Request& r, bool allowSwitch);
  // The complete 404 answer of a website (or of none).
  void serveNotFound(http::ResponseWriter& w, http::Request& r, const store::Page* site);
  // The page that serves as the website's 404 page, or none.
  std::optional<store::Page> notFoundPage(const store::Page* site);
  // The minified asset, made on the first request of each content version.
  MinifiedAsset assetEntry(const store::Asset& a);

 private:
  friend struct ServerTestAccess;

  void servePage(http::ResponseWriter& w, http::Request& r);
  void serveAsset(http::ResponseWriter& w, http::Request& r);
  void serveFavicon(http::ResponseWriter& w, http::Request& r);
  void mediaHandler(http::ResponseWriter& w, http::Request& r);
  void serveMedia(http::ResponseWriter& w, http::Request& r, std::string key, bool isPrivate,
                  const std::string& original, std::string& served);

  Deps d_;
  Options opts_;
  std::mutex assetMu_;
  std::map<int64_t, MinifiedAsset> assets_;
};

}  // namespace kr::server
