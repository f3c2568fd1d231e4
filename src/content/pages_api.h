// PagesAPI: the routes of websites and pages. Built: the page tree (list,
// read, create, update, delete, asset list, move) and new websites; the
// other rows (preview links, exports) answer 501; previews
// and rendering are PreviewAPI's.
//
// Creates, updates and deletes are apply operations (apply.h), so the batch
// endpoint and scheduled publishing reuse them; new websites, asset lists and
// moves write the store directly and announce their change themselves.
// A submitted block tree is stored cleaned; a page made from a layout gets
// one line extending it. Page answers tell whether the page's template
// renders its block tree (renders_blocks).
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>
#include <mutex>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/apply.h"
#include "api/family.h"
#include "store/records_content.h"
#include "store/pages_list.h"
#include "store/snapshot.h"

namespace kr::content {

// The apply operations of pages; each works only through a.St and decodes
// the page and the members beside it (layout_id, assets) from the one
// parsed body. Each returns the page as stored, read back once.
Result<store::Page> applyCreatePage(api::ApplyCtx& a, const api::Body& body);
Result<store::Page> applyUpdatePage(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base);
Result<void> applyDeletePage(api::ApplyCtx& a, int64_t id);

// The page answered with `status` and renders_blocks.
http::Reply PageReply(store::Store& st, int status, const store::Page& p);
// The page read and answered so.
Result<http::Reply> PageReply(store::Store& st, int status, int64_t id);

// The encoded answers of the page list, whole and of the roots alone, and
// what the next list is made from: the listing they show and where each
// of its pages ends in All.
struct PageListBodies {
  std::string All, Roots;
  std::shared_ptr<const store::PageListing> From;
  std::vector<size_t> Ends;
};

class PagesAPI : public api::Family {
 public:
  explicit PagesAPI(api::Applier& apply) : apply_(apply) {}
  // Built from what every family may use.
  static std::unique_ptr<PagesAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<PagesAPI>> Routes();

 private:
  // Keeps the writer: it writes the kept encoding of the list as it is.
  void listPages(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> getPage(http::Request& r);
  Result<http::Reply> createPage(http::Request& r);
  Result<http::Reply> updatePage(http::Request& r);
  Result<http::Reply> deletePage(http::Request& r);
  Result<http::Reply> setPageAssets(http::Request& r);
  Result<http::Reply> movePage(http::Request& r);
  Result<http::Reply> createSite(http::Request& r);

  api::Applier& apply_;
  // What the list shows: the pages and their linked assets' names and kinds.
  // The page list for what the store holds now.
  Result<std::shared_ptr<const PageListBodies>> pageLists(store::Store& st);

  store::ReadSnapshot<PageListBodies> list_{{"pages", "page_assets", "assets"}};
  // The last list made, which the next one takes its unchanged pages from.
  std::mutex lastMu_;
  std::shared_ptr<const PageListBodies> last_;
};

}  // namespace kr::content
