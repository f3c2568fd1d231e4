// The translation routes of pages and entries.
#include "content/translations_api.h"
#include "content/errors.h"

#include "api/reply_helpers.h"
#include "collections/collection_ref.h"
#include "collections/collection_rules.h"
#include "http/http.h"
#include "render/translations.h"
#include "api/errors.h"
#include "api/languages.h"
#include "store/collections.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::content {

std::unique_ptr<TranslationsAPI> TranslationsAPI::New(api::FamilyContext& c) {
  return std::make_unique<TranslationsAPI>(c.Apply, c.Renderer);
}

std::span<const api::Route<TranslationsAPI>> TranslationsAPI::Routes() {
  using R = api::Route<TranslationsAPI>;
  using T = TranslationsAPI;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/pages/{id}/translations", api::Access::Read, "getPageTranslations",
                 &T::getPageTranslations),
      R::guarded("POST", "/api/v1/pages/{id}/translations", api::Access::Write, "linkPageTranslation",
                 &T::linkPageTranslation),
      R::guarded("DELETE", "/api/v1/pages/{id}/translations", api::Access::Write, "unlinkPageTranslation",
                 &T::unlinkPageTranslation),
      R::guarded("GET", "/api/v1/collections/{ref}/items/{id}/translations", api::Access::Read, "getItemTranslations",
                 &T::getItemTranslations),
      R::guarded("POST", "/api/v1/collections/{ref}/items/{id}/translations", api::Access::Write, "linkItemTranslation",
                 &T::linkItemTranslation),
      R::guarded("DELETE", "/api/v1/collections/{ref}/items/{id}/translations", api::Access::Write,
                 "unlinkItemTranslation", &T::unlinkItemTranslation),
  };
  return table;
}

namespace {

struct PageLink {
  // Stays 0 when the body has no page_id, which the handler rejects as a missing target.
  int64_t PageID = 0;
  bool Move = false;
  static const FieldTable<PageLink>& Fields();
};
const FieldTable<PageLink>& PageLink::Fields() {
  static const FieldTable<PageLink> t{{"page_id", &PageLink::PageID}, {"move", &PageLink::Move}};
  return t;
}

struct ItemLink {
  std::string Collection;  // the JSON text of any value
  int64_t ItemID = 0;
  bool Move = false;
  static const FieldTable<ItemLink>& Fields();
};
const FieldTable<ItemLink>& ItemLink::Fields() {
  // Kept as raw JSON so that the collection may be given as a number or as a string; otherRef
  // turns both into a plain reference.
  static const FieldTable<ItemLink> t{
      {"collection", &ItemLink::Collection, kRaw}, {"item_id", &ItemLink::ItemID}, {"move", &ItemLink::Move}};
  return t;
}

// An empty language counts as the default one, so such a page conflicts with a page that names the
// default language outright.
std::string effectiveLang(const store::Page& p) { return p.EffectiveLang.empty() ? std::string(store::kDefaultLang) : p.EffectiveLang; }

Error sameLang(std::string_view what, const std::string& lang) {
  return Error::Of(kSameLang,
                     "the " + std::string(what) + " has the same language (" + lang + ") as this " + std::string(what),
                     {{"lang", ParamText(lang)}});
}

Error alreadyLinked(std::string_view what, const std::string& title) {
  return Error::Of(kAlreadyLinked,
                     std::string(what) + " " + Quote(title) + " is already linked with other translations (use " +
                         Quote("move") + ": true to move it)",
                     {{"title", ParamText(title)}});
}

// The other entry's collection as the body names it: its JSON text trimmed
// of white space, then of quotes; empty or "null" means the path's.
std::string_view otherRef(std::string_view raw) {
  // `"news"` with its quotes becomes news, and 7 stays 7. The result is a view into `raw`, which
  // must outlive it.
  std::string_view s = TrimSpace(raw);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s == "null" ? std::string_view() : s;
}

Result<http::Reply> listReply(const Result<std::vector<render::Translation>>& list) {
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

// The group B joins: A's, or a fresh one when A has none.
Result<std::string> groupOrNew(const std::string& own) {
  if (!own.empty()) return own;
  return store::NewTranslationGroup();
}

}  // namespace

Error noLang(const store::Collection& c) {
  return Error::Of(kNoLang,
                    "collection " + Quote(c.Name) + " has no language – set the language of its items first",
                    {{"collection", ParamText(c.Name)}});
}

// ---- pages ----

Result<http::Reply> TranslationsAPI::pageTranslations(int64_t id) {
  // The link and unlink handlers also answer through this, after their transaction, so the page is
  // loaded anew and shows its changed group.
  auto page = store::GetPage(apply_.store(), id);
  if (!page) return Fail(page.error());
  return listReply(render::PageTranslations(renderer_, *page));
}

Result<http::Reply> TranslationsAPI::getPageTranslations(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  return pageTranslations(*id);
}

Result<http::Reply> TranslationsAPI::linkPageTranslation(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  PageLink in;
  KR_TRY(api::decodeBody(r, in));
  if (in.PageID == 0) return Fail(Error::Of(kTargetRequired, "page_id required"));
  // Both pages are read inside the transaction, so the checks below and the write rest on the same
  // state.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto pa = store::GetPage(a.St, *id);
    if (!pa) return Fail(pa.error());
    auto pb = store::GetPage(a.St, in.PageID);
    if (!pb) return Fail(pb.error());
    const std::string& own = pa->TranslationGroup;
    // Already linked: success without a write or an event. Two empty groups are equal too but mean
    // two unlinked pages, hence the test for empty.
    if (!own.empty() && own == pb->TranslationGroup) return Ok();
    const std::string langB = effectiveLang(*pb);
    // A group holds one page per language, so two pages of the same language cannot be linked.
    if (effectiveLang(*pa) == langB) return Fail(sameLang("page", langB));
    // A page that already has a group is taken out of it only when the body says so with "move".
    if (!pb->TranslationGroup.empty() && !in.Move) return Fail(alreadyLinked("page", pb->Title));
    // The language of B must also be free among the pages already linked with A: if A is English
    // and its group has a German page, another German page is refused.
    auto members = store::PageGroupMembers(a.St, own);
    if (!members) return Fail(members.error());
    for (const store::Page& m : *members)
      if (m.ID != pb->ID && effectiveLang(m) == langB) return Fail(api::langTaken(langB));
    // A's group wins. With A in g1 and B moved from g2, both end in g1; with neither in a group,
    // both get a new one. A is written as well because in the second case it has no group yet.
    auto group = groupOrNew(own);
    if (!group) return Fail(group.error());
    KR_TRY(store::SetPageGroups(a.St, *group, {pa->ID, pb->ID}));
    a.content("page", "updated", pa->ID);
    a.content("page", "updated", pb->ID);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return pageTranslations(*id);
}

Result<http::Reply> TranslationsAPI::unlinkPageTranslation(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // The empty group detaches this page alone; the write names no other member, so the rest keep
    // their group.
    KR_TRY(store::SetPageGroups(a.St, "", {*id}));
    a.content("page", "updated", *id);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return pageTranslations(*id);
}

// ---- entries ----

Result<std::pair<store::Collection, store::Item>> TranslationsAPI::itemForTranslations(http::Request& r) {
  // Resolves the path to a collection and an entry looked up within it, so an entry's number alone
  // is not enough. This reads outside any transaction; handlers that write must read again
  // whatever their checks depend on.
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto c = collections::collectionRef(apply_.store(), r.PathValue("ref"));
  if (!c) return Fail(c.error());
  auto item = store::GetItem(apply_.store(), c->ID, *id);
  if (!item) return Fail(item.error());
  return std::pair{std::move(*c), std::move(*item)};
}

Result<http::Reply> TranslationsAPI::itemTranslations(int64_t id) {
  // The ID alone is enough here, because the callers have already matched the entry with the
  // collection in the path.
  auto item = store::GetItemByID(apply_.store(), id);
  if (!item) return Fail(item.error());
  return listReply(render::ItemTranslations(renderer_, *item));
}

Result<http::Reply> TranslationsAPI::getItemTranslations(http::Request& r) {
  auto path = itemForTranslations(r);
  if (!path) return Fail(path.error());
  return itemTranslations(path->second.ID);
}

Result<http::Reply> TranslationsAPI::linkItemTranslation(http::Request& r) {
  auto path = itemForTranslations(r);
  if (!path) return Fail(path.error());
  const store::Collection& ca = path->first;
  const store::Item& itemA = path->second;
  ItemLink in;
  KR_TRY(api::decodeBody(r, in));
  if (in.ItemID == 0) return Fail(Error::Of(kTargetRequired, "item_id required"));
  // Starts as a copy of the path's collection, which stands unless the body names another; `ca`
  // must stay as it is for the comparisons below.
  store::Collection cb = ca;
  if (std::string_view ref = otherRef(in.Collection); !ref.empty()) {
    auto other = collections::collectionRef(apply_.store(), ref);
    if (!other) return Fail(other.error());
    cb = std::move(*other);
  }
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // Both entries are read inside the transaction; the copy from the path was read earlier and
    // its group may have changed since.
    auto ia = store::GetItem(a.St, ca.ID, itemA.ID);
    if (!ia) return Fail(ia.error());
    auto ib = store::GetItem(a.St, cb.ID, in.ItemID);
    if (!ib) return Fail(ib.error());
    // An entry has no language of its own here, it takes that of its collection. Without one on
    // both sides the comparisons below would mean nothing.
    if (ca.Lang.empty()) return Fail(noLang(ca));
    if (cb.Lang.empty()) return Fail(noLang(cb));
    const std::string& own = ia->TranslationGroup;
    // As with pages, a shared group ends the work successfully, and it does so before the
    // languages are compared.
    if (!own.empty() && own == ib->TranslationGroup) return Ok();
    // Two entries of one collection that share no group yet therefore end here.
    if (ca.Lang == cb.Lang) return Fail(sameLang("item", cb.Lang));
    if (!ib->TranslationGroup.empty() && !in.Move) return Fail(alreadyLinked("item", render::ItemTitle(&cb, *ib)));
    auto members = store::ItemGroupMembers(a.St, own);
    if (!members) return Fail(members.error());
    // The members may come from several collections, so the language of each is looked up by its
    // collection ID.
    collections::CollectionLangs langs(a.St);
    for (const store::Item& m : *members)
      if (m.ID != ib->ID && langs.of(m.CollectionID) == cb.Lang) return Fail(api::langTaken(cb.Lang));
    auto group = groupOrNew(own);
    if (!group) return Fail(group.error());
    // Both entries are written, since A may have just been given a fresh group.
    KR_TRY(store::SetItemGroups(a.St, *group, {ia->ID, ib->ID}));
    a.content("item", "updated", ia->ID);
    a.content("item", "updated", ib->ID);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return itemTranslations(itemA.ID);
}

Result<http::Reply> TranslationsAPI::unlinkItemTranslation(http::Request& r) {
  auto path = itemForTranslations(r);
  if (!path) return Fail(path.error());
  const store::Collection& ca = path->first;
  const store::Item& itemA = path->second;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    KR_TRY(store::SetItemGroups(a.St, "", {itemA.ID}));
    // The change is built by hand so that it carries the collection's slug, which is already at
    // hand from the path.
    api::Change c;
    c.Kind = "item";
    c.Action = "updated";
    c.ID = itemA.ID;
    c.Collection = ca.Slug;
    a.Fx.Content.push_back(std::move(c));
    return Ok();
  });
  if (!res) return Fail(res.error());
  // Answers with the list as it stands after the entry has left its group.
  return itemTranslations(itemA.ID);
}

}  // namespace kr::content
