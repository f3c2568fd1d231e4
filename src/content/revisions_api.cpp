// The revision routes and the restore of each kind.
#include "content/revisions_api.h"
#include "content/errors.h"
#include "access/errors.h"
#include "api/author.h"
#include "api/body.h"
#include "api/restore.h"

#include <charconv>

#include "apierr/not_built.h"
#include "api/reply_helpers.h"
#include "api/route.h"
#include "http/http.h"
#include "api/principal.h"
#include "blocks/layouts.h"
#include "content/page_rules.h"
#include "content/pages_api.h"
#include "content/snippets_api.h"
#include "api/errors.h"
#include "store/assets.h"
#include "store/blocks.h"
#include "store/errors.h"
#include "store/files.h"
#include "store/pages.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/log.h"

namespace kr::content {

// Lists and shows stored revisions and writes an old one back over the current record. A restore
// loads the revision, picks the handler for its kind, decodes the saved data and copies chosen
// fields onto a copy of the current record, so fields that are not copied keep their present
// value. Inside one transaction the state about to be replaced is first saved as a revision and
// the record is then updated. Change notices go out after the transaction has succeeded, followed
// by an answer read fresh from the store. Kinds not handled here go to the restorer set by Link,
// if it accepts them.
std::unique_ptr<RevisionsAPI> RevisionsAPI::New(api::FamilyContext& c) {
  return std::make_unique<RevisionsAPI>(c.Apply);
}

// The table is static, so the returned span stays valid. Reading needs only Read access here; the
// handlers narrow that further by revision kind through revisionReadable.
std::span<const api::Route<RevisionsAPI>> RevisionsAPI::Routes() {
  using R = api::Route<RevisionsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/revisions", api::Access::Read, "listRevisions", &RevisionsAPI::listRevisions),
      R::guarded("GET", "/api/v1/revisions/{id}", api::Access::Read, "getRevision", &RevisionsAPI::getRevision),
      R::guarded("POST", "/api/v1/revisions/{id}/restore", api::Access::Write, "restoreRevision",
                 &RevisionsAPI::restoreRevision),
  };
  return table;
}

// restoreRevision tests restorer_ for null, so the kinds handled in this class can be restored
// without one.
void RevisionsAPI::Link(api::FamilyContext& c) { restorer_ = c.Objects.Find<api::KindRestorer>(); }

namespace {

// Workflow and custom-node revisions: sessions and write tokens only.
bool revisionReadable(const http::Request& r, std::string_view kind) {
  // Other kinds pass at once. For these two, a token without write permission is refused, while a
  // principal without a token passes. A request with no principal passes too, so this adds to the
  // route's access check and does not replace it.
  if (kind != "workflow" && kind != "flownode") return true;
  const api::Principal* p = api::PrincipalIn(r.Ctx());
  return p == nullptr || !p->Token || p->Token->CanWrite;
}

// Revision data that does not decode into its record is a fault of the row
// (logged, answered 500).
template <HasFieldTable T>
Result<T> decodeRevision(const store::Revision& rev) {
  T rec{};
  if (auto d = DecodeJSON(rev.Data, rec); !d)
    return Fail(Error::Plain(Format("revision {}: {}", rev.ID, d.error().Message())));
  return rec;
}

// SaveRevision gets only the kind and id and not the record, so this must run before the update,
// or the replaced state would be lost. The outcome goes to api::ignorable and callers get no
// result, so they carry on either way.
void forcedRevision(store::Store& st, std::string_view kind, int64_t id, const std::string& author) {
  api::ignorable(st, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, kind, id, author, true); });
}

bool fileExists(store::Store& st, int64_t id) { return id != 0 && store::GetFile(st, id).has_value(); }

// A missing schema becomes "null", so that adding or removing one also shows up when two texts are
// compared.
std::string schemaJSON(const store::Snippet& s) {
  if (!s.Schema) return "null";
  return ToJSON(*s.Schema);
}

}  // namespace

Result<http::Reply> RevisionsAPI::listRevisions(http::Request& r) {
  const std::string kind = r.Query("kind");
  const std::string idText = r.Query("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  // The whole text must be a number that fits: "12x" stops before the end, and a value too large
  // for int64_t sets ec.
  if (!store::RevisionKinds().contains(kind) || idText.empty() || ec != std::errc() ||
      end != idText.data() + idText.size())
    return Fail(Error::Of(kRevisionKindIDRequired));
  if (!revisionReadable(r, kind)) return Fail(access::ErrTokenReadOnly);
  auto list = store::ListRevisions(apply_.store(), kind, id);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> RevisionsAPI::getRevision(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto rev = store::GetRevision(apply_.store(), *id);
  if (!rev) return Fail(rev.error());
  // The kind is known only once the revision is loaded, so this check has to follow the read.
  if (!revisionReadable(r, rev->Kind)) return Fail(access::ErrTokenReadOnly);
  return http::Reply::Value(200, *rev);
}

Result<http::Reply> RevisionsAPI::restoreRevision(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto rev = store::GetRevision(apply_.store(), *id);
  if (!rev) return Fail(rev.error());
  const std::string& kind = rev->Kind;
  if (kind == "page") return restorePage(r, *rev);
  if (kind == "snippet") return restoreSnippet(r, *rev);
  if (kind == "asset") return restoreAsset(r, *rev);
  if (kind == "globalblock") return restoreGlobalBlock(r, *rev);
  // Asked only after the four kinds above, so a restorer cannot take those over. Workflow kinds
  // that nobody restores get their own error, distinct from that of an unknown kind.
  if (restorer_ != nullptr && restorer_->Restores(kind)) return restorer_->restoreKind(r, *rev);
  if (kind == "workflow" || kind == "flownode")
    return Fail(Error::Of(kNotBuilt, "workflow restores is not built yet", {{"feature", ParamText("workflow restores")}}));
  return Fail(Error::Of(kRevisionUnknownKind));
}

Result<http::Reply> RevisionsAPI::restorePage(http::Request& r, const store::Revision& rev) {
  store::Store& st = apply_.store();
  auto cur = store::GetPage(st, rev.ObjectID);
  if (!cur) return Fail(cur.error());
  auto old = decodeRevision<store::Page>(rev);
  if (!old) return Fail(old.error());
  // Starts from the current page, so whatever is not copied below stays as it is now.
  store::Page p = *cur;
  // hasKey tells a revision saved without a language from one with an empty value; without the key
  // the current language stays.
  if (api::hasKey(rev.Data, "lang") && old->Lang != cur->Lang) {
    if (auto l = pageLangErr(st, p.ID, old->Lang, std::nullopt); !l) {
      forcedRevision(st, "page", p.ID, api::authorOf(r));
      return Fail(l.error());
    }
    p.Lang = old->Lang;
  }
  p.Title = old->Title;
  p.HTML = old->HTML;
  p.Head = old->Head;
  p.Description = old->Description;
  p.MetaTitle = old->MetaTitle;
  p.HTMLAttrs = old->HTMLAttrs;
  p.BodyAttrs = old->BodyAttrs;
  p.CatchAll = old->CatchAll;
  p.NoCache = old->NoCache;
  p.SitemapExclude = old->SitemapExclude;
  p.NoIndex = old->NoIndex;
  p.NoFollow = old->NoFollow;
  p.HideInNav = old->HideInNav;
  // An empty source or empty blocks in the revision do not clear the current ones.
  if (!old->SitemapSource.empty()) p.SitemapSource = old->SitemapSource;
  if (!old->Blocks.empty()) p.Blocks = old->Blocks;
  // The file may have been deleted since the revision was saved; the reference is then set to 0
  // instead of pointing nowhere.
  p.OGImageFileID = fileExists(st, old->OGImageFileID) ? old->OGImageFileID : 0;
  // These settings are restored only for a page without a parent. The 404 page must still exist,
  // belong to this website and not be the page itself; otherwise the setting becomes 0.
  if (!p.ParentID) {
    p.RobotsTxt = old->RobotsTxt;
    p.NotFoundPageID = 0;
    if (old->NotFoundPageID != 0 && old->NotFoundPageID != p.ID) {
      auto nf = store::GetPage(st, old->NotFoundPageID);
      if (nf && nf->RootID == p.ID) p.NotFoundPageID = old->NotFoundPageID;
    }
    p.FaviconFileID = fileExists(st, old->FaviconFileID) ? old->FaviconFileID : 0;
  }
  std::vector<store::PageAsset> links;
  // Links to assets that no longer exist are dropped; the rest keep their order.
  for (const store::PageAsset& l : old->Assets)
    if (store::GetAsset(st, l.AssetID)) links.push_back(l);

  const std::string author = api::authorOf(r);
  // WithoutCancel detaches the write from the request, so a client that disconnects does not abort
  // it. The page and its asset links change together or not at all.
  auto res = st.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    forcedRevision(tx, "page", p.ID, author);
    if (auto u = store::UpdatePage(tx, p); !u) return u;
    return store::SetPageAssets(tx, p.ID, links);
  });
  if (!res) return Fail(res.error());
  apply_.notifyContent(r.Ctx(), {api::Change{"page", "updated", p.ID, {}, {}, {}}});
  return PageReply(st, 200, p.ID);
}

Result<http::Reply> RevisionsAPI::restoreSnippet(http::Request& r, const store::Revision& rev) {
  store::Store& st = apply_.store();
  auto cur = store::GetSnippet(st, rev.ObjectID);
  if (!cur) return Fail(cur.error());
  auto old = decodeRevision<store::Snippet>(rev);
  if (!old) return Fail(old.error());
  const bool wasBlock = cur->IsBlock();
  // Both values are taken before the write, as they are compared with the new state to decide
  // which schema notices to send.
  const std::string schemaBefore = schemaJSON(*cur);
  const std::string keyBefore = blocks::layoutsKey(st);

  store::Snippet s = *cur;
  s.Content = old->Content;
  s.Description = old->Description;
  if (api::hasKey(rev.Data, "schema")) s.Schema = old->Schema;
  if (api::hasKey(rev.Data, "page_layout")) s.PageLayout = old->PageLayout;
  const std::string author = api::authorOf(r);
  std::string keyAfter;
  auto res = st.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    forcedRevision(tx, "snippet", s.ID, author);
    if (auto u = store::UpdateSnippet(tx, s); !u) return u;
    // A revision without an asset list leaves the current links alone, whereas an empty list
    // replaces them with nothing.
    if (old->Assets)
      if (auto a = store::SetSnippetAssets(tx, s.ID, *old->Assets); !a) return a;
    // Read through `tx`, so it reflects the update just made in this transaction.
    keyAfter = blocks::layoutsKey(tx);
    return Ok();
  });
  if (!res) return Fail(res.error());
  apply_.notifyContent(r.Ctx(), {api::Change{"snippet", "updated", s.ID, {}, {}, {}}});
  std::vector<api::Change> schema;
  // Checks both the old and the new state, so a snippet that becomes a block or stops being one is
  // announced too.
  if ((wasBlock || s.IsBlock()) && schemaJSON(s) != schemaBefore)
    schema.push_back(api::Change{"block_type", "updated", s.ID, {}, {}, s.Name});
  if (keyAfter != keyBefore) schema.push_back(api::Change{"page_layout", "updated", 0, {}, {}, {}});
  apply_.notifySchema(r.Ctx(), std::move(schema));
  auto back = store::GetSnippet(st, s.ID);
  if (!back) return Fail(back.error());
  return http::Reply::Value(200, *back);
}

namespace {

// The restores that copy a few fields back and answer the record: read the
// current record, decode the revision, keep the replaced state, write.
template <class T, class Get, class Update, class Copy>
Result<http::Reply> restoreRecord(http::Request& r, api::Applier& apply, const store::Revision& rev,
                                  std::string_view changeKind, Get get, Update update, Copy copy) {
  store::Store& st = apply.store();
  auto cur = get(st, rev.ObjectID);
  if (!cur) return Fail(cur.error());
  auto old = decodeRevision<T>(rev);
  if (!old) return Fail(old.error());
  // `copy` overwrites only the fields its caller chose; the id and the rest come from the current
  // record.
  T rec = *cur;
  copy(rec, *old);
  const std::string author = api::authorOf(r);
  auto res = st.WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Revisions are stored under rev.Kind, while the notice below uses changeKind; the two differ
    // for global blocks ("globalblock" and "global_block").
    forcedRevision(tx, rev.Kind, rec.ID, author);
    return update(tx, rec);
  });
  if (!res) return Fail(res.error());
  apply.notifyContent(r.Ctx(), {api::Change{std::string(changeKind), "updated", rec.ID, {}, {}, {}}});
  auto back = get(st, rec.ID);
  if (!back) return Fail(back.error());
  return http::Reply::Value(200, *back);
}

}  // namespace

// Only the content goes back; the asset's other fields keep their current values.
Result<http::Reply> RevisionsAPI::restoreAsset(http::Request& r, const store::Revision& rev) {
  return restoreRecord<store::Asset>(
      r, apply_, rev, "asset", [](store::Store& st, int64_t id) { return store::GetAsset(st, id); },
      [](store::Store& st, store::Asset& a) { return store::UpdateAsset(st, a); },
      [](store::Asset& a, const store::Asset& old) { a.Content = old.Content; });
}

Result<http::Reply> RevisionsAPI::restoreGlobalBlock(http::Request& r, const store::Revision& rev) {
  return restoreRecord<store::GlobalBlock>(
      r, apply_, rev, "global_block", [](store::Store& st, int64_t id) { return store::GetGlobalBlock(st, id); },
      [](store::Store& st, store::GlobalBlock& g) { return store::UpdateGlobalBlock(st, g); },
      [](store::GlobalBlock& g, const store::GlobalBlock& old) {
        // Blocks are copied even when empty, unlike in restorePage.
        g.Blocks = old.Blocks;
        g.Description = old.Description;
      });
}

}  // namespace kr::content
