// PreviewLinksAPI: shared preview links. Editors create, list and delete
// links of a page through the API; whoever opens an address of that page's
// website with the link's token in `kr_preview` sees the page and every page
// below it rendered with drafts, under any host name that no other website
// claims as one of its domains. The front door hands
// such requests to serveSharedPreview before it chooses a website, so the
// page cache and the visitor statistics never see them.
//
// Owned by Server; every method may be called from any request thread (the
// store serialises the database work; the renderer is thread-safe). Nothing
// fails as an exception: refusals and render errors are answered with the
// built-in error pages, API errors with coded JSON errors.
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <span>

#include "apierr/error.h"
#include "api/family.h"
#include "http/reply.h"
#include "store/records_content.h"
#include "store/store_fwd.h"

namespace kr::access {
class TrustedProxies;
}
namespace kr::render {
class Renderer;
}

namespace kr::delivery {

// Lifetimes of a link in whole days; 0 means the default.
inline constexpr int64_t kPreviewDaysDefault = 7;
inline constexpr int64_t kPreviewDaysMin = 1;
inline constexpr int64_t kPreviewDaysMax = 90;

// Whether `page` is the page `linkedID` or lies below it, looking at the
// page and at most 99 of its ancestors; `parent` loads a page by id.
using PageLoader = std::function<Result<store::Page>(int64_t id)>;
bool isWithin(const store::Page& page, int64_t linkedID, const PageLoader& parent);

class PreviewLinksAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    const render::Renderer& Renderer;
    const access::TrustedProxies& Proxies;
  };
  // All must outlive the object.
  explicit PreviewLinksAPI(Deps d) : d_(d) {}
  // Built from what every family may use.
  static std::unique_ptr<PreviewLinksAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<PreviewLinksAPI>> Routes();

  // The shared preview of a request carrying `kr_preview`; always answers
  // (true), with "no-store", "noindex, nofollow" and "no-referrer".
  bool serveSharedPreview(http::ResponseWriter& w, http::Request& r);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> listPreviewLinks(http::Request& r);
  Result<http::Reply> createPreviewLink(http::Request& r);
  Result<http::Reply> deletePreviewLink(http::Request& r);

  Deps d_;
  std::function<int64_t()> now_;  // the wall clock when empty; tests set it
};

}  // namespace kr::delivery
