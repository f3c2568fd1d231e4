// The pen routes and the public pen pages.
#include "delivery/pens_api.h"
#include "api/author.h"
#include "api/body.h"
#include "api/reply_helpers.h"
#include "delivery/admin_app.h"

#include "http/http.h"
#include "http/json_answer.h"
#include "render/renderer.h"
#include "api/apply.h"
#include "delivery/pens.h"
#include "api/errors.h"
#include "content/trash_api.h"
#include "store/errors.h"
#include "store/pens.h"
#include "store/sites.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::delivery {

// Turns stored pens into JSON answers for editors and HTML pages for visitors. Create and update
// merge the body onto a pen, clean its resources and then write to the store; the preview takes
// the same steps but ends in renderPen, so nothing is written. The two public pages first pass
// penVisitor, which either answers the request itself or hands back the pen and whether a user is
// signed in. Preview and public result share renderPen, so both come from the same template and
// assembly. The object holds only its dependencies and keeps no pen between requests.
std::unique_ptr<PensAPI> PensAPI::New(api::FamilyContext& c) {
  AdminApp* admin = &c.Objects.Need<AdminApp>();
  return std::make_unique<PensAPI>(Deps{c.Store, c.Renderer, c.Options.Minifier, c.Authenticate, c.RateCheck,
                                        [admin](http::ResponseWriter& w, http::Request& r) { admin->adminHandler(w, r); }});
}

// The two open routes carry no access level: their handlers write the response themselves and must
// call penVisitor before using a pen. The table is static, so the returned span stays valid after
// the call.
std::span<const api::Route<PensAPI>> PensAPI::Routes() {
  using R = api::Route<PensAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/pens", api::Access::Read, "listPens", &PensAPI::listPens),
      R::guarded("POST", "/api/v1/pens", api::Access::Write, "createPen", &PensAPI::createPen),
      R::guarded("GET", "/api/v1/pens/{uuid}", api::Access::Read, "getPen", &PensAPI::getPen),
      R::guarded("PUT", "/api/v1/pens/{uuid}", api::Access::Write, "updatePen", &PensAPI::updatePen),
      R::guarded("DELETE", "/api/v1/pens/{uuid}", api::Access::Write, "deletePen", &PensAPI::deletePen),
      R::guarded("POST", "/api/v1/pens/{uuid}/preview", api::Access::Write, "previewPen", &PensAPI::previewPen),
      R::open("GET", "/cms-admin/pen/{uuid}", "servePen", &PensAPI::servePen),
      R::open("GET", "/cms-admin/pen/{uuid}/result", "servePenResult", &PensAPI::servePenResult),
  };
  return table;
}

namespace {

// The list leaves out allow-same-origin, so the browser gives the result an opaque origin and the
// pen's script cannot reach the cookies or storage of the host. As a header it also applies when
// the result is opened directly, not only inside a frame.
constexpr std::string_view kResultCSP =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads "
    "allow-top-navigation-by-user-activation";

// Merges a request body onto a stored pen: present keys replace the stored
// value whole (resources included), the record's identity stays.
Result<void> mergePen(const api::Body& body, store::Pen& p) {
  // Into may overwrite any field the body names, so the identity is put back from this copy
  // afterwards. For a new pen the copy holds the defaults, so an id or uuid sent by the client is
  // dropped. On an error the identity is not restored and the caller must discard p.
  const store::Pen stored = p;
  // Cleared first so that a resources object naming only scripts does not keep the stored
  // stylesheets.
  if (body.Has("resources")) p.Resources = store::PenResources{};
  if (auto g = body.Into(p); !g) return Fail(g.error());
  p.ID = stored.ID;
  p.UUID = stored.UUID;
  p.CreatedAt = stored.CreatedAt;
  p.UpdatedAt = stored.UpdatedAt;
  // A title of blanks becomes empty here, which createPen relies on when it fills in its default
  // title.
  p.Title = std::string(TrimSpace(p.Title));
  return Ok();
}

}  // namespace

// Wraps the pen in a page that exists only for this request, renders it, and lets AssemblePen
// insert the pen's own code into the finished document. An error in the pen's script therefore
// comes back like a render error.
Result<std::string> PensAPI::renderPen(const Context& ctx, std::string_view host, const store::Pen& pen,
                                       bool preview) const {
  render::Request req;
  req.Ctx = ctx;
  req.Page.Title = pen.Title;
  req.Page.HTML = pen.HTML;
  req.Page.Published = true;
  req.Page.NoIndex = true;
  req.Page.NoFollow = true;
  // A host without a website leaves RootID at its default and rendering goes on; any other store
  // error ends it.
  if (auto site = store::SiteForHost(d_.Store, host); site) {
    req.Page.RootID = site->ID;
  } else if (!site.error().Is(store::ErrNotFound)) {
    return Fail(site.error());
  }
  req.Path = "/cms-admin/pen/" + pen.UUID;
  req.Preview = preview;
  req.OwnAssets.emplace();
  auto doc = d_.Renderer.RenderPage(req);
  if (!doc) return Fail(doc.error());
  return AssemblePen(*doc, pen, d_.Transformer);
}

Result<http::Reply> PensAPI::listPens(http::Request&) {
  auto list = store::ListPens(d_.Store);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> PensAPI::getPen(http::Request& r) {
  auto p = store::GetPen(d_.Store, r.PathValue("uuid"));
  if (!p) return Fail(p.error());
  return http::Reply::Value(200, *p);
}

Result<http::Reply> PensAPI::createPen(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::Pen p;
  // Set before the merge, so a body without this key shows the code while an explicit false still
  // wins.
  p.ShowCode = true;
  if (auto m = mergePen(*body, p); !m) return Fail(m.error());
  if (p.Title.empty()) p.Title = "Neuer Pen";
  if (auto c = cleanPenResources(p.Resources); !c) return Fail(c.error());
  if (auto c = store::CreatePen(d_.Store, p); !c) return Fail(c.error());
  return http::Reply::Value(201, p);
}

Result<http::Reply> PensAPI::updatePen(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  auto p = store::GetPen(d_.Store, r.PathValue("uuid"));
  if (!p) return Fail(p.error());
  const int64_t current = p->UpdatedAt;
  if (auto m = mergePen(*body, *p); !m) return Fail(m.error());
  // Compares the timestamp the client based its edit on with the stored one. It must come before
  // UpdatePen, so that a conflict leaves the record untouched.
  if (auto b = api::checkBase(body->BaseUpdatedAt(), current); !b) return Fail(b.error());
  if (auto c = cleanPenResources(p->Resources); !c) return Fail(c.error());
  if (auto u = store::UpdatePen(d_.Store, *p); !u) return Fail(u.error());
  // Answers from a fresh read, because mergePen put the old UpdatedAt back into p and the client
  // needs the current one as the base of its next update.
  auto stored = store::GetPen(d_.Store, p->UUID);
  if (!stored) return Fail(stored.error());
  return http::Reply::Value(200, *stored);
}

Result<http::Reply> PensAPI::deletePen(http::Request& r) {
  const std::string uuid(r.PathValue("uuid"));
  // The trash copy is made before the delete, so a failure in between cannot lose the pen. If the
  // delete fails, the copy is removed again, and the delete's error is the one reported.
  auto entry = api::toTrash(d_.Store, api::authorOf(r), "pen", 0, uuid);
  if (!entry) return Fail(entry.error());
  if (auto d = store::DeletePen(d_.Store, uuid); !d) {
    (void)store::DeleteTrash(d_.Store, entry->ID);
    return Fail(d.error());
  }
  return http::Reply::NoContent();
}

Result<http::Reply> PensAPI::previewPen(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  auto p = store::GetPen(d_.Store, r.PathValue("uuid"));
  if (!p) return Fail(p.error());
  // Changes only the copy loaded for this request; the stored pen stays as it was.
  if (auto m = mergePen(*body, *p); !m) return Fail(m.error());
  if (auto c = cleanPenResources(p->Resources); !c) return Fail(c.error());
  auto doc = renderPen(r.Ctx(), r.Host(), *p, true);
  if (!doc) return Fail(api::renderFailure(doc.error()));
  JSONWriter j;
  j.BeginObject().Key("html").String(*doc).EndObject();
  return http::Reply::JSON(200, j);
}

std::optional<std::pair<store::Pen, bool>> PensAPI::penVisitor(http::ResponseWriter& w, http::Request& r) {
  // Set before any check, so the 429, 404 and 500 answers carry it too.
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  std::optional<api::Principal> caller = d_.Authenticate(r);
  // A principal without a user counts as a visitor: it is rate limited and sees public pens only.
  const bool signedIn = caller && caller->User;
  if (!signedIn) {
    access::RateDecision d = d_.AnonymousRate(r);
    if (!d.Allowed) {
      w.Header().Set("Retry-After", std::to_string(d.RetryAfter));
      http::TextError(w, "Too many requests", 429);
      return std::nullopt;
    }
  }
  auto p = store::GetPen(d_.Store, r.PathValue("uuid"));
  // A private pen gives a visitor the same 404 as an unknown uuid, so the answer does not reveal
  // that it exists. Store failures are told apart and give 500.
  if (!p || (!p->Public && !signedIn)) {
    if (!p && !p.error().Is(store::ErrNotFound)) {
      http::TextError(w, "Internal Server Error", 500);
      return std::nullopt;
    }
    http::TextError(w, "Pen not found", 404);
    return std::nullopt;
  }
  return std::pair{std::move(*p), signedIn};
}

void PensAPI::servePen(http::ResponseWriter& w, http::Request& r) {
  auto v = penVisitor(w, r);
  if (!v) return;
  auto& [pen, signedIn] = *v;
  // A signed-in user gets the editor unless view=1 asks for the page visitors see. The path is
  // reset to the root before the admin app takes over the request.
  if (signedIn && r.Query("view") != "1") {
    r.SetPath("/", "/");
    return d_.AdminApp(w, r);
  }
  if (!pen.ShowCode) return writePenResult(w, r, pen, signedIn);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(PenCodePage(pen));
}

void PensAPI::servePenResult(http::ResponseWriter& w, http::Request& r) {
  auto v = penVisitor(w, r);
  if (!v) return;
  writePenResult(w, r, v->first, v->second);
}

void PensAPI::writePenResult(http::ResponseWriter& w, http::Request& r, const store::Pen& pen, bool preview) {
  // Both headers are set before rendering, so the error answer carries them as well. That answer
  // is plain text, so markup quoted in an error message is not interpreted.
  w.Header().Set("Content-Security-Policy", std::string(kResultCSP));
  w.Header().Set("Cache-Control", "no-store");
  auto doc = renderPen(r.Ctx(), r.Host(), pen, preview);
  if (!doc) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(422);
    w.Write("Error in the pen: " + doc.error().Message());
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*doc);
}

}  // namespace kr::delivery
