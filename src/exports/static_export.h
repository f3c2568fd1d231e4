// The static export: one website as plain files any web server can serve.
// The crawl renders every reachable page from published content as an
// anonymous visitor sees it, follows the same-site links of the rendered
// HTML, adds the 404 page, an .htaccess with the website's redirects, the
// assets, the favicon, robots.txt, sitemaps and feeds, and the media files
// the pages use; GET /api/v1/sites/{id}/static answers the report of a dry
// run or streams the ZIP archive.
//
// The crawl writes each rendered page to an unnamed spool file as it goes
// and keeps only the pages' names, so that an export holds one page in
// memory whatever the website's size; the archive is written once the crawl
// is done (a render error refuses it before its first byte), the pages read
// back from the spool a piece at a time and the media streamed from the
// storage one by one.
// Exports hold no lock of their own and may run at the same time; a client
// that goes away cancels the crawl before its next page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "render/renderer.h"
#include "api/family.h"
#include "api/static_file.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/spool.h"

namespace kr::access {
class PrivateFiles;
}
namespace kr::media {
class Media;
}
namespace kr::storage {
class Storage;
}

namespace kr::delivery {
class FrontDoor;
class AssetDelivery;
}  // namespace kr::delivery

namespace kr::exports {



inline constexpr size_t kStaticMaxPages = 20000;

struct StaticReport {
  std::vector<std::string> Pages;                  // sorted URL paths
  std::map<std::string, std::string> Errors;       // path -> message
  std::map<std::string, std::string> BrokenLinks;  // linked path -> first linking page
  int64_t MediaFiles = 0;
  int64_t MediaBytes = 0;
  std::vector<std::string> MissingMedia;  // "/media/" + key, sorted
  int64_t AssetFiles = 0;
  int64_t PrivateMedia = 0;
  std::string Base;
  bool TooMany = false;
};
std::string StaticReportJSON(const StaticReport& r);

// The rendered pages of a crawl in an unnamed file, in crawl order. Without
// a file (nothing added) it is empty.
class PageSpool {
 public:
  // The file goes into `dir`, or /tmp when `dir` cannot take one.
  static Result<PageSpool> Open(const std::string& dir);

  Result<void> Add(std::string name, std::string_view bytes);
  size_t Count() const { return pages_.size(); }
  const std::string& Name(size_t i) const { return pages_[i].Name; }
  int64_t Size(size_t i) const { return pages_[i].Size; }
  // Page i's bytes, a piece at a time.
  Result<void> Read(size_t i, const std::function<Result<void>(const char*, size_t)>& out) const;

 private:
  struct Page {
    std::string Name;
    int64_t Off = 0, Size = 0;
  };
  SpoolFile file_;
  std::vector<Page> pages_;
};

struct StaticExport {
  StaticReport Report;
  PageSpool Pages;                      // first in the archive, in crawl order
  std::vector<api::StaticFile> Files;   // after the pages, in archive order
  std::vector<std::string> Media;  // storage keys, sorted
};

// The file name of a URL path inside the export; "" when the path cannot be
// a file name.
std::string staticPath(std::string_view urlPath);

// Whether the crawl never renders this path (media, assets, the API, the
// admin app, the sitemap, the health probe).
bool StaticSkipped(std::string_view path);

// The same-site links of a rendered page (relative and root-relative hrefs
// of a and area tags), resolved against its path, query and fragment
// dropped, duplicates kept in document order.
std::vector<std::string> pageLinks(std::string_view html, std::string_view pagePath);

// The absolute base for sitemaps and feeds: the parameter's scheme and host
// ("https://" when it names none), else the website's first domain; "" when
// the parameter is unusable or the website has no domains.
std::string staticBase(std::string_view param, const store::Page& site);

// The Apache .htaccess of the export with one RedirectMatch per redirect.
Result<std::string> staticHtaccess(store::Store& st, const store::Page& site);

// Writes the ZIP archive: the pages and the generated files deflated, then the media
// stored as they are, each under "media/" + key. `write` returns false when
// the client is gone.
Result<void> writeStaticZip(const Context& ctx, const std::function<bool(std::string_view)>& write,
                            const StaticExport& ex, storage::Storage& media);

class StaticAPI : public api::Family {
 public:
  // What the export takes from the sitemaps and feeds. An absent seam is
  // reported as not built.
  struct Seams {
    // The detail paths behind a catch-all page (percent-encoded).
    std::function<Result<std::vector<std::string>>(const Context&, const store::Page& page)> CatchAllPaths;
    std::function<Result<std::string>(const Context&, const store::Page& site, std::string_view base)> RobotsTxt;
    std::function<Result<std::vector<api::StaticFile>>(const Context&, const store::Page& site, std::string_view base)>
        SitemapFiles;
    std::function<Result<std::vector<api::StaticFile>>(const Context&, const store::Page& site, std::string_view base)>
        FeedFiles;
  };
  struct Deps {
    store::Store& Store;
    render::Renderer& Renderer;
    delivery::FrontDoor& Site;
    delivery::AssetDelivery& Assets;
    std::shared_ptr<media::Media> Media;
    const access::PrivateFiles& Private;
    Seams Hooks;
    size_t MaxPages = kStaticMaxPages;
    // Where the crawl spools its pages (the data directory).
    std::string SpoolDir;
    // Called after each page is spooled: tests measure what a crawl holds.
    std::function<void()> PageSpooled;
  };

  explicit StaticAPI(Deps d) : d_(std::move(d)) {}
  // Built from what every family may use.
  static std::unique_ptr<StaticAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<StaticAPI>> Routes();

  // Without keepPages (a dry run) the pages are rendered and reported but
  // not spooled.
  Result<StaticExport> buildStatic(const Context& ctx, const store::Page& site, std::string_view base,
                                   bool allMedia, bool keepPages = true);

 private:
  friend struct server::ServerTestAccess;
  void staticExportHandler(http::ResponseWriter& w, http::Request& r);
  bool isPrivate(std::string_view key) const;

  Deps d_;
};

}  // namespace kr::exports
