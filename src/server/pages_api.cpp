// The page tree and website routes and the page apply operations.
#include "server/pages_api.h"

#include <vector>

#include "http/http.h"
#include "http/json_answer.h"
#include "server/blocks_clean.h"
#include "server/layouts.h"
#include "server/page_rules.h"
#include "server/store_answer.h"
#include "server/trash_api.h"
#include "store/assets.h"
#include "store/batchlog.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/revisions.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::server {

// Serves the page and website routes and holds the create, update and delete operations that work
// inside an ApplyCtx. The createPage, updatePage and deletePage handlers read the request, run
// their operation through apply_.inTx and write the answer only after it has returned. createSite,
// setPageAssets and movePage write to the store directly and report the change themselves with
// notifyContent, where the operations record it with a.content. Both ways check first and write
// last, and steps that need the old state, such as revisions and old paths, come before the write
// that replaces it.
std::span<const Route<PagesAPI>> PagesAPI::Routes() {
  using R = Route<PagesAPI>;
  // Static because the returned span only points at the array, which has to outlive the call.
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/sites", Access::Write, "createSite", &PagesAPI::createSite),
      R::guarded("GET", "/api/v1/pages", Access::Read, "listPages", &PagesAPI::listPages),
      R::guarded("POST", "/api/v1/pages", Access::Write, "createPage", &PagesAPI::createPage),
      R::guarded("GET", "/api/v1/pages/{id}", Access::Read, "getPage", &PagesAPI::getPage),
      R::guarded("PUT", "/api/v1/pages/{id}", Access::Write, "updatePage", &PagesAPI::updatePage),
      R::guarded("DELETE", "/api/v1/pages/{id}", Access::Write, "deletePage", &PagesAPI::deletePage),
      R::guarded("PUT", "/api/v1/pages/{id}/assets", Access::Write, "setPageAssets", &PagesAPI::setPageAssets),
      R::guarded("POST", "/api/v1/pages/{id}/move", Access::Write, "movePage", &PagesAPI::movePage),
      R::guarded("POST", "/api/v1/pages/{id}/reimport", Access::Write, "reimportPage"),
  };
  return table;
}

namespace {

// Bodies of the routes that write without the apply layer.
struct SiteInput {
  std::string Title;
  std::string Domains;
  static const FieldTable<SiteInput>& Fields();
};
// Maps JSON keys to members. The table is a function-local static, so it is built once, on the
// first call, and then shared by reference.
const FieldTable<SiteInput>& SiteInput::Fields() {
  static const FieldTable<SiteInput> t{{"title", &SiteInput::Title}, {"domains", &SiteInput::Domains}};
  return t;
}
struct MoveInput {
  // Optional, so that a missing parent can be told from a given id; movePage then looks it up as
  // page 0.
  std::optional<int64_t> ParentID;
  int64_t Index = 0;
  static const FieldTable<MoveInput>& Fields();
};
const FieldTable<MoveInput>& MoveInput::Fields() {
  static const FieldTable<MoveInput> t{{"parent_id", &MoveInput::ParentID}, {"index", &MoveInput::Index}};
  return t;
}
struct LayoutInput {
  int64_t LayoutID = 0;
  static const FieldTable<LayoutInput>& Fields();
};
const FieldTable<LayoutInput>& LayoutInput::Fields() {
  static const FieldTable<LayoutInput> t{{"layout_id", &LayoutInput::LayoutID}};
  return t;
}

// A whole-number member of the body; 0 when absent or of another kind.
template <class T>
int64_t wholeNumber(std::string_view body) {
  // T must have a LayoutID member, as that is the one read. A failed decode counts as "no layout
  // asked for", not as an error, so the caller sees 0 in both cases.
  T in;
  if (!DecodeJSON(body, in)) return 0;
  return in.LayoutID;
}

// The list under `key` when the body holds one (null is no list).
Result<std::optional<std::vector<store::PageAsset>>> givenAssets(std::string_view body) {
  // Three outcomes: no value leaves the stored links alone, a list (even an empty one) replaces
  // them, and a list with malformed entries is an error. A body that is not an object gives no
  // value here, because unmarshalInto has already judged the body as a whole.
  auto doc = JSONDoc::Parse(body);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return std::nullopt;
  std::optional<JSONView> list;
  JSONView root = doc->Root();
  // Keys match without regard to ASCII case, and the loop does not stop at a hit, so with
  // {"assets":[..],"Assets":null} the later null wins and no list is found.
  for (size_t i = 0; i < root.Size(); ++i)
    if (EqualFoldASCII(root.KeyAt(i), "assets")) list = root.ValueAt(i);
  if (!list || list->kind() != JSONView::Kind::Array) return std::nullopt;
  std::vector<store::PageAsset> out;
  if (auto r = fields::decodeValue(*list, out, "assets"); !r) return Fail(invalidJSON(r.error()));
  return out;
}

// What a write never sets: ids, the tree position, computed and import
// fields. `from` is the stored page (or a fresh one on create).
void keepComputed(store::Page& p, const store::Page& from) {
  // Runs after the body was decoded over the page and undoes what the body put into these fields.
  // A caller that wants one of them from the body must take it out beforehand, as create does with
  // ParentID and Assets and update with DefaultSite. A new computed field of the page has to be
  // added here, or clients could set it.
  p.ID = from.ID;
  p.ParentID = from.ParentID;
  p.RootID = from.RootID;
  p.EffectiveLang = from.EffectiveLang;
  p.TranslationGroup = from.TranslationGroup;
  p.SourceURL = from.SourceURL;
  p.ImportRoot = from.ImportRoot;
  p.LocalModified = from.LocalModified;
  p.Sort = from.Sort;
  p.CreatedAt = from.CreatedAt;
  p.UpdatedAt = from.UpdatedAt;
  p.Path = from.Path;
  p.DefaultSite = from.DefaultSite;
  p.Assets = from.Assets;
}

// Empties the fields that belong to a website root, so that a page with a parent never stores them
// even when the body sent them.
void clearRootFields(store::Page& p) {
  p.Domains.clear();
  p.RobotsTxt.clear();
  p.NotFoundPageID = 0;
  p.FaviconFileID = 0;
}

// Checks the published flag and the two times against the current time; a schedule that is refused
// becomes a 400. Both operations call it before anything is written.
Result<void> publishing(store::Page& p) {
  auto r = store::NormalizeSchedule(p.Published, p.PublishAt, p.UnpublishAt, NowUnix());
  if (!r) return Fail(statusError(400, r.error()));
  return Ok();
}

// An id of 0 means no image and passes without a lookup.
Result<void> ogImageOK(store::Store& st, const store::Page& p) {
  if (p.OGImageFileID != 0 && !imageFile(st, p.OGImageFileID))
    return Fail(statusError(400, "page.ogImageNotImage", "og_image_file_id must be an image file"));
  return Ok();
}

// The page list, only the roots with ?roots=1.
void writePageList(http::ResponseWriter& w, http::Request& r, store::Store& st) {
  // The filter runs in memory on the full list and compares with exactly "1", so ?roots=true still
  // returns every page. movePage answers through here too and so honours the same parameter.
  auto pages = store::ListPages(st);
  if (!pages) return storeErr(w, pages.error());
  if (r.Query("roots") == "1") std::erase_if(*pages, [](const store::Page& p) { return p.ParentID.has_value(); });
  http::writeJSON(w, 200, *pages);
}

}  // namespace

// Reads the page afresh, so the answer shows what is stored and not what was sent.
void respondPage(http::ResponseWriter& w, store::Store& st, int status, int64_t id) {
  auto p = store::GetPage(st, id);
  if (!p) return storeErr(w, p.error());
  std::string out = ToJSON(*p);
  // The closing brace is cut off so that one more member can be appended: {"id":7} becomes
  // {"id":7,"renders_blocks":true}. This needs an object with at least one member, since the added
  // text starts with a comma.
  out.pop_back();
  out += rendersBlocks(st, p->HTML) ? ",\"renders_blocks\":true}" : ",\"renders_blocks\":false}";
  JSONWriter j;
  j.Raw(out);
  http::writeJSON(w, status, j);
}

// ---- apply operations ----

Result<store::Page> applyCreatePage(ApplyCtx& a, std::string_view body) {
  // The body is decoded into a fresh page, then the computed fields are reset, which would also
  // wipe the assets and the parent; both are therefore set aside first. Only the parent is put
  // back, as the assets can be linked only once the page has an id.
  store::Page p;
  if (auto g = unmarshalInto(body, p); !g) return Fail(g.error());
  std::vector<store::PageAsset> assets = std::move(p.Assets);
  std::optional<int64_t> parentID = p.ParentID;
  keepComputed(p, store::Page{});
  p.ParentID = parentID;
  if (!p.ParentID) return Fail(statusError(400, "page.parentRequired", "parent_id required"));
  // A page made here always has a parent, so root fields are dropped; websites come from
  // createSite.
  clearRootFields(p);
  if (auto r = publishing(p); !r) return Fail(r.error());
  if (int64_t layout = wholeNumber<LayoutInput>(body); layout != 0) {
    // HTML of white space alone counts as empty and is replaced by the layout's.
    if (!TrimSpace(p.HTML).empty())
      return Fail(statusError(400, "page.layoutWithHTML", "send either html or layout_id, not both"));
    auto snip = store::GetSnippet(a.St, layout);
    if (!snip || !snip->PageLayout)
      return Fail(statusError(400, "page.layoutUnknown", "layout_id is not a page layout", {{"id", ParamInt(layout)}}));
    p.HTML = layoutPageHTML(snip->Name);
  }
  auto parent = store::GetPage(a.St, *p.ParentID);
  if (!parent) return Fail(parent.error());
  if (auto r = validatePage(p, &*parent); !r) return Fail(r.error());
  auto blocks = cleanPageBlocks(a.St, p.Blocks);
  if (!blocks) return Fail(blockTreeErr(blocks.error()));
  p.Blocks = std::move(*blocks);
  if (auto r = ogImageOK(a.St, p); !r) return Fail(r.error());
  // CreatePage fills in p.ID, which was reset above and is needed by the steps below.
  if (auto r = store::CreatePage(a.St, p); !r) return Fail(r.error());
  if (!assets.empty())
    if (auto r = store::SetPageAssets(a.St, p.ID, assets); !r) return Fail(r.error());
  a.content("page", "created", p.ID);
  return store::GetPage(a.St, p.ID);
}

// Merges the body over a copy of the stored page, so keys that are absent keep their stored
// values. `old` stays untouched to the end and is what each later comparison refers to.
Result<store::Page> applyUpdatePage(ApplyCtx& a, int64_t id, std::string_view body, int64_t base) {
  auto stored = store::GetPage(a.St, id);
  if (!stored) return Fail(stored.error());
  const store::Page& old = *stored;
  store::Page p = old;
  auto given = unmarshalInto(body, p);
  if (!given) return Fail(given.error());
  auto assets = givenAssets(body);
  if (!assets) return Fail(assets.error());
  if (auto r = checkBase(base, old.UpdatedAt); !r) return Fail(r.error());
  // Must be taken before keepComputed puts the stored flag back. Only switching on is noticed:
  // default_site false on the current default site changes nothing.
  const bool defaultOn = given->Has("default_site") && p.DefaultSite && !old.DefaultSite;
  keepComputed(p, old);

  // The manual switch drops a pending time that the write left as stored.
  if (p.Published && !old.Published && p.PublishAt == old.PublishAt) p.PublishAt = 0;
  // Example: a live page with unpublish_at 2000 gets {"published":false}; the time still equals
  // the stored one, so it becomes 0. A different time in the same body is kept.
  if (!p.Published && old.Published && p.UnpublishAt == old.UnpublishAt) p.UnpublishAt = 0;
  if (auto r = publishing(p); !r) return Fail(r.error());

  // Blocks are cleaned only when the body brings them, so a write to other fields does not touch
  // the stored tree.
  if (given->Has("blocks")) {
    auto blocks = cleanPageBlocks(a.St, p.Blocks);
    if (!blocks) return Fail(blockTreeErr(blocks.error()));
    p.Blocks = std::move(*blocks);
  } else {
    p.Blocks = old.Blocks;
  }

  if (p.ParentID) {
    clearRootFields(p);
  } else {
    // The page's own id is passed along with the domains; createSite passes 0, having no page yet.
    if (auto r = domainsFreeErr(a.St, p.Domains, id); !r) return Fail(r.error());
    // The page must lie below this root and not be the root itself; a failed lookup gets the same
    // 400. 0 means none is set.
    if (p.NotFoundPageID != 0) {
      auto nf = store::GetPage(a.St, p.NotFoundPageID);
      if (!nf || nf->RootID != id || nf->ID == id)
        return Fail(statusError(400, "site.notFoundPageInvalid", "notfound_page_id must be a subpage of this website"));
    }
    if (p.FaviconFileID != 0 && !imageFile(a.St, p.FaviconFileID))
      return Fail(statusError(400, "site.faviconNotImage", "favicon_file_id must be an image file"));
  }
  if (auto r = ogImageOK(a.St, p); !r) return Fail(r.error());

  std::optional<store::Page> parent;
  if (p.ParentID) {
    auto par = store::GetPage(a.St, *p.ParentID);
    if (!par) return Fail(par.error());
    parent = std::move(*par);
  }
  if (auto r = validatePage(p, parent ? &*parent : nullptr); !r) return Fail(r.error());
  if (p.Lang != old.Lang)
    if (auto r = pageLangErr(a.St, id, p.Lang, std::nullopt); !r) return Fail(r.error());

  // Old paths are collected only when the slug of a subpage changes, and before UpdatePage, after
  // which they could no longer be read. If collecting fails, the update still goes on, with no old
  // paths for autoRedirect.
  std::optional<OldPaths> oldPaths;
  if (p.ParentID && p.Slug != old.Slug)
    if (auto paths = subtreePaths(a.St, id); paths) oldPaths = std::move(*paths);

  // Gets just the id, not the content, so it has to run before UpdatePage to keep the state being
  // replaced.
  ignorable(a.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "page", id, a.Author, false); });
  if (auto r = store::UpdatePage(a.St, p); !r) return Fail(r.error());
  autoRedirect(a.St, id, old.RootID, oldPaths);
  // The outer value is the result, the inner one tells whether the body held a list. An empty list
  // is passed on here, whereas create skips it.
  if (*assets)
    if (auto r = store::SetPageAssets(a.St, id, **assets); !r) return Fail(r.error());
  // Ignored for subpages, as only a root can be the default site.
  if (defaultOn && !p.ParentID)
    if (auto r = store::SetDefaultSite(a.St, id); !r) return Fail(r.error());
  a.content("page", "updated", id);
  return store::GetPage(a.St, id);
}

// The trash copy is made from the id and so must come before the delete; if it fails, nothing is
// deleted. Pruning follows the delete, when the page no longer counts as present.
Result<void> applyDeletePage(ApplyCtx& a, int64_t id) {
  if (auto e = toTrash(a.St, a.Author, "page", id); !e) return Fail(e.error());
  if (auto r = store::DeletePage(a.St, id); !r) return Fail(r.error());
  ignorable(a.St, "translation groups", [](store::Store& sp) { return store::PruneTranslationGroups(sp); });
  ignorable(a.St, "revisions", [](store::Store& sp) { return store::PruneRevisions(sp); });
  a.content("page", "deleted", id);
  return Ok();
}

// ---- handlers ----

void PagesAPI::listPages(http::ResponseWriter& w, http::Request& r) { writePageList(w, r, apply_.store()); }

void PagesAPI::getPage(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  respondPage(w, apply_.store(), 200, *id);
}

void PagesAPI::createPage(http::ResponseWriter& w, http::Request& r) {
  auto body = readBody(w, r);
  if (!body) return;
  int64_t id = 0;
  // The lambda hands out only the id; the page is read again through the main store once inTx has
  // succeeded.
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) -> Result<void> {
    auto p = applyCreatePage(a, *body);
    if (!p) return Fail(p.error());
    id = p->ID;
    return Ok();
  });
  if (!res) return respondErr(w, res.error());
  respondPage(w, apply_.store(), 201, id);
}

void PagesAPI::updatePage(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto body = readBody(w, r);
  if (!body) return;
  // The base time travels in the body and is compared with the stored UpdatedAt inside the
  // operation, so an edit based on an older state can be refused.
  const int64_t base = http::baseUpdatedAt(*body);
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) -> Result<void> {
    auto p = applyUpdatePage(a, *id, *body, base);
    return p ? Ok() : Fail(p.error());
  });
  if (!res) return respondErr(w, res.error());
  respondPage(w, apply_.store(), 200, *id);
}

void PagesAPI::deletePage(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) { return applyDeletePage(a, *id); });
  if (!res) return respondErr(w, res.error());
  w.WriteHeader(204);
}

void PagesAPI::setPageAssets(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto body = readBody(w, r);
  if (!body) return;
  std::vector<store::PageAsset> links;
  auto doc = JSONDoc::Parse(*body);
  if (auto d = fields::decodeValue(doc->Root(), links, ""); !d) return http::answerInvalidJSON(w, d.error());
  store::Store& st = apply_.store();
  // An unknown page is answered before the revision and the links are written. The revision's
  // result is dropped on purpose: failing to save one does not block the change.
  if (auto p = store::GetPage(st, *id); !p) return storeErr(w, p.error());
  (void)store::SaveRevision(st, "page", *id, authorOf(r), false);
  if (auto res = store::SetPageAssets(st, *id, links); !res) return storeErr(w, res.error());
  Change c{"page", "updated", *id, {}, {}, {}};
  apply_.notifyContent(r.Ctx(), {c});
  respondPage(w, st, 200, *id);
}

void PagesAPI::movePage(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  MoveInput in;
  if (!http::decode(w, r, in)) return;
  store::Store& st = apply_.store();
  auto page = store::GetPage(st, *id);
  if (!page) return storeErr(w, page.error());
  auto parent = store::GetPage(st, in.ParentID.value_or(0));
  if (!parent) return storeErr(w, parent.error());
  // A parent without a parent is a website root, so the page would land on the top level, where
  // reserved slugs are refused. Deeper down the same slug is allowed.
  if (!parent->ParentID && reservedSlug(page->Slug))
    return http::writeCode(w, 400, "page.slugReserved", "slug '" + page->Slug + "' is reserved on the top level",
                           "slug", page->Slug);
  // Here the parent is new and the language is left out; applyUpdatePage calls the same check the
  // other way round.
  if (auto l = pageLangErr(st, *id, std::nullopt, parent->ID); !l) return respondErr(w, l.error());
  // Paths must be read before MovePage. `page` was loaded before it too, so page->RootID below is
  // still the old website when the page moves to another one.
  std::optional<OldPaths> old;
  if (auto paths = subtreePaths(st, *id); paths) old = std::move(*paths);
  if (auto m = store::MovePage(st, *id, parent->ID, in.Index); !m) return storeErr(w, m.error());
  autoRedirect(st, *id, page->RootID, old);
  Change c{"page", "moved", *id, {}, {}, {}};
  apply_.notifyContent(r.Ctx(), {c});
  writePageList(w, r, st);
}

void PagesAPI::createSite(http::ResponseWriter& w, http::Request& r) {
  SiteInput in;
  if (!http::decode(w, r, in)) return;
  // The trimmed title is both checked and stored, so a title of blanks is refused.
  std::string title(TrimSpace(in.Title));
  if (title.empty()) return http::writeCode(w, 400, "common.titleRequired", "title required");
  store::Store& st = apply_.store();
  if (auto free = domainsFreeErr(st, in.Domains, 0); !free) return respondErr(w, free.error());
  auto site = store::CreateSite(st, title, in.Domains);
  if (!site) return storeErr(w, site.error());
  Change c{"page", "created", site->ID, {}, {}, {}};
  apply_.notifyContent(r.Ctx(), {c});
  http::writeJSON(w, 201, *site);
}

}  // namespace kr::server
