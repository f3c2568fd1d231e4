// Shared preview links: their API routes and the public road of a request
// with `kr_preview`.
#include "delivery/preview_links.h"
#include "delivery/errors.h"
#include "api/author.h"
#include "api/reply_helpers.h"
#include "api/base_url.h"
#include "delivery/error_pages.h"

#include "http/http.h"
#include "http/json_answer.h"
#include "render/renderer.h"
#include "api/apply.h"
#include "delivery/front_door.h"
#include "api/errors.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/previews.h"
#include "store/sites.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/time.h"
#include "util/url.h"

namespace kr::delivery {

// Manages the preview links of a page and answers public requests that carry one. The API handlers
// take an id from the path and work directly on the store. serveSharedPreview follows a chain from
// token to link, linked page, owner of the host and resolved address, and renders only when each
// step holds; a failed step writes its own error page and ends the request. isWithin ties the
// resolved page to the linked one by walking up its parents.
std::unique_ptr<PreviewLinksAPI> PreviewLinksAPI::New(api::FamilyContext& c) {
  return std::make_unique<PreviewLinksAPI>(Deps{c.Store, c.Renderer, c.Options.Proxies});
}

std::span<const api::Route<PreviewLinksAPI>> PreviewLinksAPI::Routes() {
  using R = api::Route<PreviewLinksAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/pages/{id}/preview-links", api::Access::Write, "listPreviewLinks",
                 &PreviewLinksAPI::listPreviewLinks),
      R::guarded("POST", "/api/v1/pages/{id}/preview-links", api::Access::Write, "createPreviewLink",
                 &PreviewLinksAPI::createPreviewLink),
      R::guarded("DELETE", "/api/v1/preview-links/{id}", api::Access::Write, "deletePreviewLink",
                 &PreviewLinksAPI::deletePreviewLink),
  };
  return table;
}

namespace {

// Days stays 0 when the body leaves it out, which createPreviewLink takes as the default.
struct LinkInput {
  int64_t Days = 0;
  static const FieldTable<LinkInput>& Fields();
};
const FieldTable<LinkInput>& LinkInput::Fields() {
  static const FieldTable<LinkInput> t{{"days", &LinkInput::Days}};
  return t;
}

// The most pages isWithin compares: the page and 99 ancestors.
constexpr int kMaxWithin = 100;

// Groups repeated keys under one entry: a=1&a=2 gives a with the values 1 and 2.
render::QueryValues queryValues(const http::Request& r) {
  render::QueryValues q;
  for (auto& [k, v] : r.QueryValues()) q[k].push_back(std::move(v));
  return q;
}

}  // namespace

// Compares before it climbs, so the linked page itself counts. With page 7 under 5 under 2 and a
// link to 2, the third round returns true. A parent that cannot be loaded counts as outside, and
// the round limit ends the walk if parents form a loop.
bool isWithin(const store::Page& page, int64_t linkedID, const PageLoader& parent) {
  store::Page cur = page;
  for (int n = 0; n < kMaxWithin; ++n) {
    if (cur.ID == linkedID) return true;
    if (!cur.ParentID) return false;
    auto up = parent(*cur.ParentID);
    if (!up) return false;
    cur = std::move(*up);
  }
  return false;
}

Result<http::Reply> PreviewLinksAPI::listPreviewLinks(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto links = store::PreviewLinks(d_.Store, *id);
  if (!links) return Fail(links.error());
  return http::Reply::Value(200, *links);
}

Result<http::Reply> PreviewLinksAPI::createPreviewLink(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  LinkInput in;
  if (auto d = api::decodeBody(r, in); !d) return Fail(d.error());
  // Must precede the range check, which would refuse 0 as below the minimum.
  if (in.Days == 0) in.Days = kPreviewDaysDefault;
  if (in.Days < kPreviewDaysMin || in.Days > kPreviewDaysMax) {
    return Fail(Error::Of(kPreviewDaysRange, {{"min", ParamInt(kPreviewDaysMin)}, {"max", ParamInt(kPreviewDaysMax)}}));
  }
  // Loaded only to fail with the store's error before a link is created for a page that cannot be
  // read.
  if (auto page = store::GetPage(d_.Store, *id); !page) return Fail(page.error());
  // Days become seconds: the default 7 gives 604800. The range check above keeps the product at
  // 7776000 or less.
  auto link = store::CreatePreviewLink(d_.Store, *id, api::authorOf(r), in.Days * 86400);
  if (!link) return Fail(link.error());
  return http::Reply::Value(201, *link);
}

Result<http::Reply> PreviewLinksAPI::deletePreviewLink(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  if (auto done = store::DeletePreviewLink(d_.Store, *id); !done) return Fail(done.error());
  return http::Reply::NoContent();
}

bool PreviewLinksAPI::serveSharedPreview(http::ResponseWriter& w, http::Request& r) {
  // Every answer below, error pages included, carries these.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  // The token is part of the address, so without this header the browser could pass it on in the
  // Referer of links and resources on the page.
  w.Header().Set("Referrer-Policy", "no-referrer");

  const std::string token = r.Query("kr_preview");
  const int64_t now = now_ ? now_() : NowUnix();
  // Any lookup error, not just an unknown token, ends in the same 404.
  auto link = store::PreviewLinkByToken(d_.Store, token, now);
  if (!link) {
    writeHTML(w, 404, errorPage("Preview expired", "This preview link is invalid or has expired."));
    return true;
  }
  auto linked = store::GetPage(d_.Store, link->PageID);
  if (!linked) {
    writeHTML(w, 404, errorPage("Preview expired", "The page no longer exists."));
    return true;
  }
  // A link opens its own website only: under a host that another website
  // claims, its drafts would run in that website's origin. Such a request
  // (or one whose owner cannot be read) reads as a bad token; hosts that no
  // website claims still work.
  if (auto owner = store::DomainOwner(d_.Store, hostOnly(r.Host()), linked->RootID);
      owner || !owner.error().Is(store::ErrNotFound)) {
    writeHTML(w, 404, errorPage("Preview expired", "This preview link is invalid or has expired."));
    return true;
  }
  const std::string& path = r.Path();
  auto resolved = store::ResolvePath(d_.Store, linked->RootID, path, false);
  const PageLoader load = [this](int64_t id) { return store::GetPage(d_.Store, id); };
  // The address is resolved within the linked page's website and may name any page there, so the
  // second test is what limits the link to its own branch: a link to /a does not open /b.
  if (!resolved || !isWithin(resolved->Found, linked->ID, load)) {
    writeHTML(w, 404, errorPage("Not found", "This address does not belong to the preview link."));
    return true;
  }

  render::Request rq;
  rq.Ctx = r.Ctx();
  // The page rendered is the one the address names, not the linked one, so a reader can move to
  // pages below with the same token.
  rq.Page = std::move(resolved->Found);
  rq.Rest = std::move(resolved->Rest);
  rq.Path = path;
  rq.Query = queryValues(r);
  rq.Drafts = true;
  rq.Base = api::requestBase(r, d_.Proxies);
  auto html = d_.Renderer.RenderPage(rq);
  if (!html) {
    // The render itself may report that the page is not found, which is a normal 404. Other errors
    // go to the log with their message, while the reader sees only a general text.
    if (html.error().Is(render::ErrPageNotFound())) {
      writeHTML(w, 404, errorPage("Not found", "The page reports: not found."));
      return true;
    }
    log::Printf("preview link {}: {}", path, html.error().Message());
    writeHTML(w, 500, errorPage("Render error", "The page could not be rendered."));
    return true;
  }
  writeHTML(w, 200, *html);
  return true;
}

}  // namespace kr::delivery
