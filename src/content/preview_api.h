// PreviewAPI: the rendering routes of the page editor. The preview renders
// a page with unsaved changes (templates, title, description, block tree,
// assets and their contents, an unsaved collection entry, query and
// subpath) and answers HTML; the render route answers the stored page's
// document as JSON; the template data lists what the page's templates can
// use. None of them writes anything.
//
// Owned by Server; handlers are called from any request thread after the
// guard; the renderer they share is thread-safe.
#pragma once

#include <memory>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "api/family.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::render {
class Renderer;
}

namespace kr::content {

// The explanation a preview shows when its template asked for the 404 page.
// `paths` are the catch-all page's detail paths, or the failure of looking
// them up (which leaves the explanation without examples).
std::string previewNotFoundHint(const store::Page& page, const std::vector<std::string>& rest,
                                const Result<std::vector<std::string>>& paths);


// The entry validator of the preview: an unsaved entry's data cleaned by the
// collection's field rules and its block trees cleaned; on a refusal the
// preview renders the data as sent.
Result<std::string> CleanPreviewItem(store::Store& st, const store::Collection& c, std::string_view data);

class PreviewAPI : public api::Family {
 public:
  // The detail paths behind a catch-all page, for the not-found hint.
  using DetailPaths = std::function<Result<std::vector<std::string>>(const Context& ctx, const store::Page& page)>;
  // The store and the renderer must outlive the object.
  PreviewAPI(store::Store& st, const render::Renderer& r, DetailPaths paths)
      : st_(st), r_(r), paths_(std::move(paths)) {}
  // Built from what every family may use.
  static std::unique_ptr<PreviewAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<PreviewAPI>> Routes();
  void Link(api::FamilyContext& c) override;

 private:
  // Keeps the writer: it answers HTML.
  void previewPage(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> pageTemplateData(http::Request& r);
  Result<http::Reply> renderPageAPI(http::Request& r);

  store::Store& st_;
  const render::Renderer& r_;
  DetailPaths paths_;
};

}  // namespace kr::content
