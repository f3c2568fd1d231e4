// The page tree and website routes and the page apply operations.
#include "content/pages_api.h"
#include "content/errors.h"
#include "api/apply.h"
#include "api/author.h"
#include "api/body.h"

#include <mutex>
#include <vector>

#include "api/reply_helpers.h"
#include "http/http.h"
#include "blocks/blocks_clean.h"
#include "blocks/layouts.h"
#include "content/page_rules.h"
#include "api/errors.h"
#include "content/trash_api.h"
#include "store/assets.h"
#include "store/batchlog.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/pages_list.h"
#include "store/revisions.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::content {

// Serves pages and websites over HTTP and holds the page operations that run inside an apply
// transaction. The create, update and delete handlers for pages open that transaction with inTx
// and leave decoding over a record, checks, writes and the recorded change to the apply functions.
// setPageAssets and movePage write through the store directly and therefore call notifyContent
// themselves. Listings are built through list_, and last_, guarded by lastMu_, keeps the latest
// result so that the next rebuild can copy the JSON of unchanged pages.
std::unique_ptr<PagesAPI> PagesAPI::New(api::FamilyContext& c) {
  return std::make_unique<PagesAPI>(c.Apply);
}

std::span<const api::Route<PagesAPI>> PagesAPI::Routes() {
  using R = api::Route<PagesAPI>;
  // Static storage keeps the returned span valid after the call; a plain local array would leave
  // it dangling.
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/sites", api::Access::Write, "createSite", &PagesAPI::createSite),
      R::guarded("GET", "/api/v1/pages", api::Access::Read, "listPages", &PagesAPI::listPages),
      R::guarded("POST", "/api/v1/pages", api::Access::Write, "createPage", &PagesAPI::createPage),
      R::guarded("GET", "/api/v1/pages/{id}", api::Access::Read, "getPage", &PagesAPI::getPage),
      R::guarded("PUT", "/api/v1/pages/{id}", api::Access::Write, "updatePage", &PagesAPI::updatePage),
      R::guarded("DELETE", "/api/v1/pages/{id}", api::Access::Write, "deletePage", &PagesAPI::deletePage),
      R::guarded("PUT", "/api/v1/pages/{id}/assets", api::Access::Write, "setPageAssets", &PagesAPI::setPageAssets),
      R::guarded("POST", "/api/v1/pages/{id}/move", api::Access::Write, "movePage", &PagesAPI::movePage),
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
const FieldTable<SiteInput>& SiteInput::Fields() {
  static const FieldTable<SiteInput> t{{"title", &SiteInput::Title}, {"domains", &SiteInput::Domains}};
  return t;
}
struct MoveInput {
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

// The layout a create names; 0 when absent or not a whole number.
int64_t givenLayout(const api::Body& body) {
  LayoutInput in;
  return body.Into(in) ? in.LayoutID : 0;
}

// Whether an update replaces the asset list: `assets` given as a list (null
// is no list). The list itself is the one the record decode read.
bool assetsGiven(const api::Body& body) {
  // An empty list counts as given and reaches SetPageAssets as an empty list; without a list the
  // stored links are left alone.
  auto list = body.Member("assets");
  return list && list->kind() == JSONView::Kind::Array;
}

// Every asset a list links must exist. The store would refuse an unknown one
// only by its foreign key, which answers a client's mistake with a 500.
Result<void> assetsExist(store::Store& st, const std::vector<store::PageAsset>& links) {
  for (const store::PageAsset& l : links) {
    auto a = store::GetAsset(st, l.AssetID);
    if (a) continue;
    // Only a missing asset is the client's mistake; other store failures go back unchanged.
    if (!a.error().Is(store::ErrNotFound)) return Fail(a.error());
    return Fail(Error::Of(kAssetUnknown, "asset " + std::to_string(l.AssetID) + " does not exist",
                                 {{"asset_id", ParamInt(l.AssetID)}}));
  }
  return Ok();
}

// What a write never sets: ids, the tree position, computed and import
// fields. `from` is the stored page (or a fresh one on create).
void keepComputed(store::Page& p, const store::Page& from) {
  // Runs after the body was decoded over the whole record, so a client may send a page back as it
  // got it without these members taking effect. Assets, DefaultSite and, on create, ParentID are
  // reset too, so a caller that needs the given values must take them out first. A new field that
  // clients may not set has to be added here.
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

// For pages below a root: website settings sent for them are dropped silently instead of being
// refused.
void clearRootFields(store::Page& p) {
  p.Domains.clear();
  p.RobotsTxt.clear();
  p.NotFoundPageID = 0;
  p.FaviconFileID = 0;
}

Result<void> publishing(store::Page& p) {
  auto r = store::NormalizeSchedule(p.Published, p.PublishAt, p.UnpublishAt, NowUnix());
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> ogImageOK(store::Store& st, const store::Page& p) {
  // 0 means no image and passes without a lookup.
  if (p.OGImageFileID != 0 && !imageFile(st, p.OGImageFileID))
    return Fail(Error::Of(kOGImageNotImage));
  return Ok();
}

// Page i of the list `b` as its text holds it.
std::string_view listedPage(const PageListBodies& b, size_t i) {
  // Ends[i] is the offset just after page i, before the comma. In [{"a":1},{"b":2}] the ends are 8
  // and 16, so page 0 is the 7 characters from 1 and page 1 the 7 characters from 9.
  const size_t from = i == 0 ? 1 : b.Ends[i - 1] + 1;  // past "[" or ","
  return std::string_view(b.All).substr(from, b.Ends[i] - from);
}

// The page list and the roots alone (?roots=1) of a listing, encoded after
// its read has given the connection back. A page that the listing shares
// with the one of `before` is taken from that list as it stands: a write
// changes a few pages, and encoding every page again took most of the
// rebuild (25 ms of 38 at 10,000 pages). Each page is encoded once: the
// roots come first in the list, so their list is its head.
PageListBodies encodePageLists(std::shared_ptr<const store::PageListing> pages, const PageListBodies* before) {
  // Stays empty without an earlier list, which the loop reads as nothing to copy. Otherwise
  // same[i] is the index of page i in the earlier list, or npos when it has to be encoded.
  std::vector<size_t> same;
  if (before != nullptr && before->From) same = pages->Unchanged(*before->From);
  std::string room;
  // Reserves the earlier size plus a sixteenth, 1,700,000 bytes after a list of 1,600,000, so that
  // a slightly longer list fits without growing the buffer.
  if (before != nullptr) room.reserve(before->All.size() + before->All.size() / 16);
  JSONWriter w(std::move(room));
  PageListBodies b;
  b.Ends.reserve(pages->Size());
  store::PageListing::Reader rows(*pages);
  w.BeginArray();
  for (size_t i = 0; i < pages->Size(); ++i) {
    if (!same.empty() && same[i] != store::PageListing::npos) w.Raw(listedPage(*before, same[i]));
    else EncodeJSON(w, rows.At(i));
    // Has to be taken right after each page, copied or encoded, because the next rebuild cuts its
    // copies out of All at these offsets.
    b.Ends.push_back(w.str().size());
  }
  w.EndArray();
  b.All = w.Take();
  const size_t roots = pages->Roots();
  // Without roots only the opening bracket is kept, which gives "[]". With one root ending at 8,
  // the first 8 characters are kept and the closing bracket is added.
  const size_t rootsEnd = roots == 0 ? 1 : b.Ends[roots - 1];
  b.Roots.reserve(rootsEnd + 1);
  b.Roots.assign(b.All, 0, rootsEnd).push_back(']');
  // Moved last because pages is null afterwards. The kept listing is what the next rebuild
  // compares its pages with.
  b.From = std::move(pages);
  return b;
}

const std::string& listOf(const http::Request& r, const PageListBodies& b) {
  // Only the exact value "1" selects the roots. The result refers into b, so the caller must keep
  // b alive while using it.
  return r.Query("roots") == "1" ? b.Roots : b.All;
}

}  // namespace

http::Reply PageReply(store::Store& st, int status, const store::Page& p) {
  JSONWriter j;
  j.BeginObject();
  store::Page::Fields().encodeMembers(j, p);
  // Worked out from the page's HTML for each reply and written into the same JSON object, beside
  // the members of the record.
  j.Key("renders_blocks").Bool(blocks::RendersBlocks(st, p.HTML));
  j.EndObject();
  return http::Reply::JSON(status, j);
}

Result<http::Reply> PageReply(store::Store& st, int status, int64_t id) {
  auto p = store::GetPage(st, id);
  if (!p) return Fail(p.error());
  return PageReply(st, status, *p);
}

// ---- apply operations ----

Result<store::Page> applyCreatePage(api::ApplyCtx& a, const api::Body& body) {
  store::Page p;
  KR_TRY(body.Into(p));
  // The assets and the parent id are taken out before keepComputed, which would replace both with
  // the empty values of a fresh page.
  std::vector<store::PageAsset> assets = std::move(p.Assets);
  std::optional<int64_t> parentID = p.ParentID;
  keepComputed(p, store::Page{});
  p.ParentID = parentID;
  // A page without a parent is a website root, and those are made by createSite.
  if (!p.ParentID) return Fail(Error::Of(kParentRequired));
  clearRootFields(p);
  KR_TRY(publishing(p));
  // The layout supplies the HTML, so a body that brings its own HTML as well is refused. A snippet
  // that cannot be read and one that is no page layout get the same answer.
  if (int64_t layout = givenLayout(body); layout != 0) {
    if (!TrimSpace(p.HTML).empty())
      return Fail(Error::Of(kLayoutWithHTML));
    auto snip = store::GetSnippet(a.St, layout);
    if (!snip || !snip->PageLayout)
      return Fail(Error::Of(kLayoutUnknown, {{"id", ParamInt(layout)}}));
    p.HTML = blocks::layoutPageHTML(snip->Name);
  }
  auto parent = store::GetPage(a.St, *p.ParentID);
  if (!parent) return Fail(parent.error());
  // The parent is passed as non-null, which switches on the slug checks; whether the parent is a
  // root decides if reserved slugs are refused.
  KR_TRY(validatePage(p, &*parent));
  auto blocks = blocks::cleanPageBlocks(a.St, p.Blocks);
  if (!blocks) return Fail(blocks.error());
  p.Blocks = std::move(*blocks);
  KR_TRY(ogImageOK(a.St, p));
  KR_TRY(assetsExist(a.St, assets));
  // Fills in p.ID, which was reset above and which the asset links and the recorded change need,
  // so both must come after it.
  KR_TRY(store::CreatePage(a.St, p));
  if (!assets.empty())
    KR_TRY(store::SetPageAssets(a.St, p.ID, assets));
  a.content("page", "created", p.ID);
  return store::GetPage(a.St, p.ID);
}

Result<store::Page> applyUpdatePage(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base) {
  auto stored = store::GetPage(a.St, id);
  if (!stored) return Fail(stored.error());
  const store::Page& old = *stored;
  // The body is decoded over a copy of the stored page: members it leaves out keep their stored
  // values, and old stays untouched for the comparisons below.
  store::Page p = old;
  auto given = body.Into(p);
  if (!given) return Fail(given.error());
  // Empty means that the links stay as they are. The list has to be moved out here, before
  // keepComputed puts the stored one back.
  std::optional<std::vector<store::PageAsset>> assets;
  if (assetsGiven(body)) assets = std::move(p.Assets);
  KR_TRY(api::checkBase(base, old.UpdatedAt));
  // Must be read before keepComputed restores the stored flag. Only a change from off to on
  // counts; sending false changes nothing.
  const bool defaultOn = given->Has("default_site") && p.DefaultSite && !old.DefaultSite;
  keepComputed(p, old);

  // The manual switch drops a pending time that the write left as stored.
  if (p.Published && !old.Published && p.PublishAt == old.PublishAt) p.PublishAt = 0;
  // A published page with UnpublishAt 2000 that is switched off with that time unchanged gets 0.
  // If the same body sends 3000, the new time is kept. Both switches must run before publishing,
  // which works on the resulting times.
  if (!p.Published && old.Published && p.UnpublishAt == old.UnpublishAt) p.UnpublishAt = 0;
  KR_TRY(publishing(p));

  // Blocks are cleaned only when the body brings them, so an edit of the title alone does not
  // rewrite the stored ones.
  if (given->Has("blocks")) {
    auto blocks = blocks::cleanPageBlocks(a.St, p.Blocks);
    if (!blocks) return Fail(blocks.error());
    p.Blocks = std::move(*blocks);
  } else {
    p.Blocks = old.Blocks;
  }

  if (p.ParentID) {
    clearRootFields(p);
  } else {
    // The page's own id is passed along so that a website can keep the domains it already lists.
    KR_TRY(domainsFreeErr(a.St, p.Domains, id));
    if (p.NotFoundPageID != 0) {
      auto nf = store::GetPage(a.St, p.NotFoundPageID);
      // The page must belong to this website and not be its root: for root 5, a page 9 with RootID
      // 5 passes and 5 itself does not. A failed lookup gets the same answer.
      if (!nf || nf->RootID != id || nf->ID == id)
        return Fail(Error::Of(kNotFoundPageInvalid));
    }
    if (p.FaviconFileID != 0 && !imageFile(a.St, p.FaviconFileID))
      return Fail(Error::Of(kFaviconNotImage));
  }
  KR_TRY(ogImageOK(a.St, p));
  if (assets)
    KR_TRY(assetsExist(a.St, *assets));

  // Stays empty for a root, so validatePage receives null and skips the slug checks.
  std::optional<store::Page> parent;
  if (p.ParentID) {
    auto par = store::GetPage(a.St, *p.ParentID);
    if (!par) return Fail(par.error());
    parent = std::move(*par);
  }
  KR_TRY(validatePage(p, parent ? &*parent : nullptr));
  // Compared after validatePage has normalised the language, so another spelling of the same code
  // is not a change if both normalise alike.
  if (p.Lang != old.Lang)
    KR_TRY(pageLangErr(a.St, id, p.Lang, std::nullopt));

  // The old paths have to be read before UpdatePage. If that read fails, the update goes on
  // without redirects. The slug is already lowered here, so "News" over a stored "news" is no
  // change.
  std::optional<OldPaths> oldPaths;
  if (p.ParentID && p.Slug != old.Slug)
    if (auto paths = subtreePaths(a.St, id); paths) oldPaths = std::move(*paths);

  // Must come before UpdatePage: SaveRevision gets only the id, so what it can read is the page as
  // it is still stored.
  api::ignorable(a.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "page", id, a.Author, false); });
  KR_TRY(store::UpdatePage(a.St, p));
  autoRedirect(a.St, id, old.RootID, oldPaths);
  if (assets)
    KR_TRY(store::SetPageAssets(a.St, id, *assets));
  // Asking for the default site on a page below a root has no effect and gives no error.
  if (defaultOn && !p.ParentID)
    KR_TRY(store::SetDefaultSite(a.St, id));
  api::Change c{"page", "updated", id, {}, {}, {}};
  // True for an edit of the title alone; false once the slug, parent, published flag, catch-all
  // flag or language differs. Sending an asset list also makes it false, even when the list equals
  // the stored one.
  c.KeepsTree = p.Slug == old.Slug && p.ParentID == old.ParentID && p.Published == old.Published &&
                p.CatchAll == old.CatchAll && p.Lang == old.Lang && !assets;
  a.Fx.Content.push_back(std::move(c));
  return store::GetPage(a.St, id);
}

Result<void> applyDeletePage(api::ApplyCtx& a, int64_t id) {
  // Has to precede DeletePage, because it gets only the id and needs the page to be there still.
  // The pruning follows the delete so that it sees the store without the page.
  KR_TRY(api::toTrash(a.St, a.Author, "page", id));
  KR_TRY(store::DeletePage(a.St, id));
  api::ignorable(a.St, "translation groups", [](store::Store& sp) { return store::PruneTranslationGroups(sp); });
  api::ignorable(a.St, "revisions", [](store::Store& sp) { return store::PruneRevisions(sp); });
  a.content("page", "deleted", id);
  return Ok();
}

// ---- handlers ----

Result<std::shared_ptr<const PageListBodies>> PagesAPI::pageLists(store::Store& st) {
  // The shared pointer is copied under the lock and keeps the earlier lists alive during the
  // rebuild, even when another request replaces last_ meanwhile. The lock is released before the
  // slow part, so requests do not wait on it for reading or encoding.
  std::shared_ptr<const PageListBodies> before;
  {
    std::lock_guard lock(lastMu_);
    before = last_;
  }
  // A plain pointer into before, valid because before lives until the function returns.
  const store::PageListing* like = before ? before->From.get() : nullptr;
  auto made = list_.Get(st, [&](store::Store& bound) { return store::ReadPageListing(bound, like); },
                        [&](store::PageListing pages) {
                          return encodePageLists(std::make_shared<const store::PageListing>(std::move(pages)),
                                                 before.get());
                        });
  // A failed build leaves last_ as it was, so the next one can still copy from it.
  if (!made) return made;
  std::lock_guard lock(lastMu_);
  last_ = *made;
  return made;
}

void PagesAPI::listPages(http::ResponseWriter& w, http::Request& r) {
  auto bodies = pageLists(apply_.store());
  if (!bodies) return api::storeErr(w, bodies.error());
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  // Sends the shared text directly instead of copying it into a reply body; bodies holds it alive
  // until the writes are done.
  w.Write(listOf(r, **bodies));
  w.Write("\n");
}

Result<http::Reply> PagesAPI::getPage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  return PageReply(apply_.store(), 200, *id);
}

Result<http::Reply> PagesAPI::createPage(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // Filled only when the apply function succeeds, so it may be dereferenced once res has been
  // checked. updatePage works the same way.
  std::optional<store::Page> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto p = applyCreatePage(a, *body);
    if (!p) return Fail(p.error());
    out = std::move(*p);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return PageReply(apply_.store(), 201, *out);
}

Result<http::Reply> PagesAPI::updatePage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::optional<store::Page> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto p = applyUpdatePage(a, *id, *body, body->BaseUpdatedAt());
    if (!p) return Fail(p.error());
    out = std::move(*p);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return PageReply(apply_.store(), 200, *out);
}

Result<http::Reply> PagesAPI::deletePage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) { return applyDeletePage(a, *id); });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> PagesAPI::setPageAssets(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::vector<store::PageAsset> links;
  // The body is the list itself, not an object with an assets member.
  if (auto d = fields::decodeValue(body->Root(), links, ""); !d) return Fail(api::invalidJSON(d.error()));
  store::Store& st = apply_.store();
  const std::string author = api::authorOf(r);
  // WithoutCancel detaches the write from the request's cancellation, so a client that disconnects
  // does not break off the transaction.
  auto res = st.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Only existence matters here: an unknown page ends the transaction with the store's error
    // before any link is checked.
    KR_TRY(store::GetPage(tx, *id));
    if (auto ok = assetsExist(tx, links); !ok) return ok;
    api::ignorable(tx, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "page", *id, author, false); });
    return store::SetPageAssets(tx, *id, links);
  });
  if (!res) return Fail(res.error());
  api::Change c{"page", "updated", *id, {}, {}, {}};
  // Reached only after the transaction has succeeded, so a refused change is not announced.
  apply_.notifyContent(r.Ctx(), {c});
  return PageReply(st, 200, *id);
}

Result<http::Reply> PagesAPI::movePage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  MoveInput in;
  KR_TRY(api::decodeBody(r, in));
  store::Store& st = apply_.store();
  auto page = store::GetPage(st, *id);
  if (!page) return Fail(page.error());
  auto parent = store::GetPage(st, in.ParentID.value_or(0));
  if (!parent) return Fail(parent.error());
  // The stored slug needs this check because a page deeper in the tree may be called "media" and
  // would now arrive directly below a root.
  if (!parent->ParentID && ReservedSlug(page->Slug))
    return Fail(Error::Of(kSlugReserved, "slug '" + page->Slug + "' is reserved on the top level",
                          {{"slug", ParamText(page->Slug)}}));
  // The page's own language stays as it is, hence the nullopt. The new parent is passed because
  // the move can change the effective language.
  KR_TRY(pageLangErr(st, *id, std::nullopt, parent->ID));
  std::optional<OldPaths> old;
  // Read before MovePage, while the old paths still exist. A failure costs only the redirects, not
  // the move.
  if (auto paths = subtreePaths(st, *id); paths) old = std::move(*paths);
  KR_TRY(store::MovePage(st, *id, parent->ID, in.Index));
  // page was read before the move, so its RootID still names the old website; autoRedirect uses it
  // to skip moves between websites.
  autoRedirect(st, *id, page->RootID, old);
  api::Change c{"page", "moved", *id, {}, {}, {}};
  apply_.notifyContent(r.Ctx(), {c});
  // Built after the move, so the reply shows the new order; ?roots=1 is honoured here too.
  auto bodies = pageLists(st);
  if (!bodies) return Fail(bodies.error());
  http::Reply out;
  out.Body = listOf(r, **bodies);
  return out;
}

Result<http::Reply> PagesAPI::createSite(http::Request& r) {
  SiteInput in;
  KR_TRY(api::decodeBody(r, in));
  std::string title(TrimSpace(in.Title));
  if (title.empty()) return Fail(Error::Of(kTitleRequired));
  // The domain check and the create are one transaction: two websites made
  // at once cannot both take a domain.
  std::optional<store::Page> site;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // There is no page yet, so 0 is passed as the own id.
    if (auto free = domainsFreeErr(a.St, in.Domains, 0); !free) return free;
    auto made = store::CreateSite(a.St, title, in.Domains);
    if (!made) return Fail(made.error());
    site = std::move(*made);
    a.content("page", "created", site->ID);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(201, *site);
}

}  // namespace kr::content
