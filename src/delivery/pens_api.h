// PensAPI: the routes of pens (code playgrounds) and their two public pages.
// Editors list, create, change, preview and delete pens through the guarded
// API; the pages /cms-admin/pen/{uuid} (the editor for a signed-in user, the
// code page or the bare result for a visitor) and .../result pass no guard
// and carry no anti-framing headers. Visitors see public pens only, and
// their views are counted on the API rate limit of their address.
//
// Owned by Server; handlers are called from any request thread. Every view
// renders anew: nothing is cached.
#pragma once

#include <memory>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "access/rate_limiter.h"
#include "api/principal.h"
#include "api/family.h"
#include "http/reply.h"
#include "store/records_material.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::render {
class Renderer;
}

namespace kr::delivery {

class PensAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    const render::Renderer& Renderer;
    std::string Transformer;  // the JSX/TSX transformer program
    std::function<std::optional<api::Principal>(const http::Request&)> Authenticate;
    // The anonymous API bucket of an address: whether a view may go on.
    std::function<access::RateDecision(const http::Request&)> AnonymousRate;
    // The admin app's start document.
    std::function<void(http::ResponseWriter&, http::Request&)> AdminApp;
  };
  explicit PensAPI(Deps d) : d_(std::move(d)) {}
  // Built from what every family may use.
  static std::unique_ptr<PensAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<PensAPI>> Routes();

  // The pen's result document for a request to `host`.
  Result<std::string> renderPen(const Context& ctx, std::string_view host, const store::Pen& pen, bool preview) const;

 private:
  Result<http::Reply> listPens(http::Request& r);
  Result<http::Reply> createPen(http::Request& r);
  Result<http::Reply> getPen(http::Request& r);
  Result<http::Reply> updatePen(http::Request& r);
  Result<http::Reply> deletePen(http::Request& r);
  Result<http::Reply> previewPen(http::Request& r);
  void servePen(http::ResponseWriter& w, http::Request& r);
  void servePenResult(http::ResponseWriter& w, http::Request& r);

  // The gate of both public pages: the pen and whether a user is signed in,
  // or nothing when it answered.
  std::optional<std::pair<store::Pen, bool>> penVisitor(http::ResponseWriter& w, http::Request& r);
  void writePenResult(http::ResponseWriter& w, http::Request& r, const store::Pen& pen, bool preview);

  Deps d_;
};

}  // namespace kr::delivery
