// What a website offers crawlers: the list of its public URL paths (pages
// and the detail paths behind catch-all pages), the XML sitemap files made
// from it and the robots.txt text, and the public routes that serve them.
//
// Nothing here is cached: every sitemap request lists the pages again; only
// the detail paths of sitemap sources are kept, by SitemapSources.
//
// publicPaths, catchAllPaths and sitemapFiles are pure over their
// dependencies and may be called from any thread (a static export reuses
// them). SitemapsAPI is owned by Server; its handlers run on any request
// thread. Failures are coded errors; the routes answer them as 500 "internal
// error" (sitemaps) or with the default robots text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "api/family.h"
#include "http/reply.h"
#include "api/static_file.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::access {
class TrustedProxies;
}
namespace kr::render {
class Renderer;
}

namespace kr::delivery {

class FrontDoor;
class SitemapSources;

// The most URLs of one sitemap file.
inline constexpr size_t kSitemapMaxURLs = 50000;

// One detail path behind a catch-all page; Item is the entry found by the
// item scan (none for paths of a sitemap source).
struct DetailPath {
  std::string Path;
  std::string LastMod;  // "YYYY-MM-DD" or ""
  std::shared_ptr<const store::Item> Item;
};

// One public URL path of a website: a page, or a detail path whose Page is
// the catch-all page serving it.
struct PublicPath {
  std::string Path;
  std::string LastMod;
  std::shared_ptr<const store::Page> Page;
  bool Detail = false;
  std::shared_ptr<const store::Item> Item;
};

// What the listings read. All must outlive every call.
struct SitemapDeps {
  store::Store& Store;
  const render::Renderer& Renderer;
  SitemapSources& Sources;
};

// "YYYY-MM-DD" in UTC for a positive time, else "".
std::string dateOf(int64_t unix);

// The detail path of one slug text below `page`'s path: the text trimmed of
// white space and then of "/" at both ends, split at "/", each segment
// percent-encoded; "" when nothing is left.
std::string DetailPathOf(std::string_view pagePath, std::string_view slug);

// The published, indexable pages of the website (the 404 page left out),
// then the detail paths of its catch-all pages; a failing catch-all page is
// logged and left out. Fails only when the pages cannot be listed.
Result<std::vector<PublicPath>> publicPaths(const Context& ctx, const SitemapDeps& d, const store::Page& site);

// The detail paths behind a catch-all page: from its sitemap source, else
// from the item calls of its templates that take route.slug.
Result<std::vector<DetailPath>> catchAllPaths(const Context& ctx, const SitemapDeps& d, const store::Page& page);

// The sitemap files of a website under `base`: "sitemap.xml" first (a
// urlset, or an index of the numbered files past kSitemapMaxURLs URLs).
Result<std::vector<api::StaticFile>> sitemapFiles(const Context& ctx, const SitemapDeps& d, const store::Page& site,
                                             std::string_view base);
// The one sitemap file `name` of sitemapFiles, made alone: the text, or
// none when the website has no such file. The public paths are walked only
// up to the file's last URL (the index counts them all), and entries are
// read by their address field alone.
Result<std::optional<std::string>> SitemapFile(const Context& ctx, const SitemapDeps& d, const store::Page& site,
                                               std::string_view base, std::string_view name);

// The robots text of a website (or of none) with its Sitemap line.
std::string robotsTxt(const store::Page* site, std::string_view base);

class SitemapsAPI : public api::Family, public api::DetailPaths {
 public:
  struct Deps {
    SitemapDeps Lists;
    FrontDoor& Site;
    const access::TrustedProxies& Proxies;
  };
  explicit SitemapsAPI(Deps d) : d_(d) {}
  // Built from what every family may use.
  static std::unique_ptr<SitemapsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<SitemapsAPI>> Routes();

  // Serves one file of sitemapFiles by name; any other name goes down the
  // website's not-found road. Always answers.
  bool serveSitemapFile(http::ResponseWriter& w, http::Request& r, std::string_view name);
  Result<std::vector<std::string>> CatchAllPaths(const Context& ctx, const store::Page& page) override;

 private:
  void serveSitemap(http::ResponseWriter& w, http::Request& r);
  void serveRobots(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> previewSitemapSource(http::Request& r);

  Deps d_;
};

}  // namespace kr::delivery
