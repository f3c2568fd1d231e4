// Collections and their entries.
#include <string>

#include "store/collections.h"
#include "store/library_internal.h"
#include "store/records_library.h"
#include "store/store_internal.h"
#include "store/writes_internal.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

const std::set<std::string, std::less<>>& FieldTypes() {
  static const std::set<std::string, std::less<>> types = {
      "text",   "textarea", "html",  "markdown", "number",  "boolean",   "date",       "image",  "file",
      "select", "url",      "color", "form",     "booking", "reference", "references", "blocks",
  };
  return types;
}

namespace {
// No feed is stored as "".
std::string feedColumn(const std::optional<CollectionFeed>& f) { return f ? ToJSON(*f) : std::string(); }
}  // namespace

template <>
struct WriteTable<Collection> {
  static const FieldTable<Collection>& Get() { return Collection::Table(); }
};

const FieldTable<Field>& Field::Fields() {
  static const FieldTable<Field> t{
      {"name", &Field::Name},
      {"label", &Field::Label},
      {"type", &Field::Type},
      {"required", &Field::Required},
      {"options", &Field::Options, kOmitEmpty},
      {"collection", &Field::Collection, kOmitEmpty},
      {"no_facet", &Field::NoFacet, kOmitEmpty},
  };
  return t;
}

const FieldTable<CollectionFeed>& CollectionFeed::Fields() {
  static const FieldTable<CollectionFeed> t{
      {"enabled", &CollectionFeed::Enabled},
      {"title", &CollectionFeed::Title, kOmitEmpty},
      {"description", &CollectionFeed::Description, kOmitEmpty},
      {"title_field", &CollectionFeed::TitleField},
      {"date_field", &CollectionFeed::DateField, kOmitEmpty},
      {"summary_field", &CollectionFeed::SummaryField, kOmitEmpty},
      {"content_field", &CollectionFeed::ContentField, kOmitEmpty},
      {"image_field", &CollectionFeed::ImageField, kOmitEmpty},
      {"limit", &CollectionFeed::Limit, kOmitEmpty},
  };
  return t;
}

const FieldTable<Collection>& Collection::Table() {
  static const FieldTable<Collection> t{
      {"id", &Collection::ID, kRowID},
      {"slug", &Collection::Slug},
      {"name", &Collection::Name},
      {"folder", &Collection::Folder},
      {"fields", &Collection::Fields},
      {"public_api", &Collection::PublicAPI},
      {"live", &Collection::Live},
      {"singleton", &Collection::Singleton},
      {"detail_page_id", &Collection::DetailPageID},
      {"detail_field", &Collection::DetailField},
      {"lang", &Collection::Lang},
      {"search_exclude", &Collection::SearchExclude},
      // The column holds "" for no feed, which the row mapping cannot tell
      // from a zero feed: scanCollection reads it.
      {"feed", &Collection::Feed, kNoScan, feedColumn},
      {"created_at", &Collection::CreatedAt, kNoUpdate},
      {"updated_at", &Collection::UpdatedAt},
      {"item_count", &Collection::ItemCount, kDerived},
  };
  return t;
}

const FieldTable<Item>& Item::Fields() {
  static const FieldTable<Item> t{
      {"id", &Item::ID, kRowID},
      {"collection_id", &Item::CollectionID, kKey},
      {"data", &Item::Data, kRaw},
      {"sort", &Item::Sort, kNoUpdate},  // ReorderItems
      {"published", &Item::Published},
      {"publish_at", &Item::PublishAt},
      {"unpublish_at", &Item::UnpublishAt},
      {"translation_group", &Item::TranslationGroup, kNoWrite},  // the translation operations
      {"created_at", &Item::CreatedAt, kNoUpdate},
      {"updated_at", &Item::UpdatedAt},
  };
  return t;
}

std::string FeedTitle(const Collection& c, std::string_view siteTitle) {
  if (c.Feed && !c.Feed->Title.empty()) return c.Feed->Title;
  if (!siteTitle.empty()) return c.Name + " \u2013 " + std::string(siteTitle);
  return c.Name;
}

namespace {

constexpr std::string_view kCollectionSelect =
    "SELECT id, slug, name, folder, fields, public_api, live, singleton, detail_page_id, detail_field, lang, "
    "search_exclude, created_at, updated_at, feed, "
    "(SELECT COUNT(*) FROM collection_items i WHERE i.collection_id = collections.id) FROM collections";
constexpr int kFeedCol = 14;
constexpr int kCountCol = 15;

Collection scanCollection(const Row& row) {
  Collection c;
  Collection::Table().Scan(row, c);
  if (auto feed = row.TextView(kFeedCol); !feed.empty()) {
    c.Feed.emplace();
    CollectionFeed parsed;
    if (CollectionFeed::Fields().Decode(feed, parsed)) *c.Feed = std::move(parsed);
  }
  c.ItemCount = row.Int(kCountCol);
  return c;
}

constexpr std::string_view kItemSelect =
    "SELECT id, collection_id, data, sort, published, publish_at, unpublish_at, translation_group, created_at, "
    "updated_at FROM collection_items";

Item scanItem(const Row& row) {
  Item it;
  ScanRow(row, it);
  it.Data = lib::objectOr(it.Data, "{}");
  return it;
}

Result<ExecResult> insertItem(const Querier& q, const Item& it) {
  static const auto insert = RecordWrite<Item>::Insert("collection_items");
  return insert.Exec(q, it);
}

// Entry data must be a JSON object: it is stored as one and read back as one.
Result<void> checkData(const Item& it) {
  auto doc = JSONDoc::Parse(it.Data);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object)
    return Fail(Error::Plain("collection entry data is not a JSON object"));
  return Ok();
}

// The largest sort of the collection's entries; absent when it has none.
Result<std::optional<int64_t>> maxSort(const Querier& q, int64_t collectionID) {
  std::optional<int64_t> out;
  auto r = q.QueryRow("SELECT MAX(sort) FROM collection_items WHERE collection_id = ?", {collectionID},
                      [&](const Row& row) { out = row.OptInt(0); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace

Result<std::vector<Collection>> ListCollections(Store& st) {
  return lib::queryList<Collection>(db(st), std::string(kCollectionSelect) + " ORDER BY name", {}, scanCollection);
}

Result<Collection> GetCollection(Store& st, int64_t id) {
  return lib::queryOne<Collection>(db(st), std::string(kCollectionSelect) + " WHERE id = ?", Args({id}),
                                   scanCollection);
}

Result<Collection> GetCollectionBySlug(Store& st, std::string_view slug) {
  return lib::queryOne<Collection>(db(st), std::string(kCollectionSelect) + " WHERE slug = ?", Args({slug}),
                                   scanCollection);
}

Result<void> CreateCollection(Store& st, Collection& c) {
  static const auto insert = RecordWrite<Collection>::Insert("collections");
  c.Folder = std::string(TrimSpace(c.Folder));
  c.CreatedAt = c.UpdatedAt = now();
  auto r = insert.Exec(db(st), c);
  if (!r) return Fail(r.error());
  c.ID = r->lastInsertId;
  return Ok();
}

Result<void> UpdateCollection(Store& st, Collection& c) {
  static const auto update = RecordWrite<Collection>::Update("collections");
  c.Folder = std::string(TrimSpace(c.Folder));
  c.UpdatedAt = now();
  return affected(update.Exec(db(st), c));
}

Result<void> DeleteCollection(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM collections WHERE id = ?", {id}));
}

Result<std::vector<Item>> ListItems(Store& st, int64_t collectionID, bool publishedOnly) {
  std::string sql(kItemSelect);
  sql += publishedOnly ? " WHERE collection_id = ? AND published = 1" : " WHERE collection_id = ?";
  sql += " ORDER BY sort, id";
  return lib::queryList<Item>(db(st), sql, Args({collectionID}), scanItem);
}

Result<Item> GetItem(Store& st, int64_t collectionID, int64_t id) {
  return lib::queryOne<Item>(db(st), std::string(kItemSelect) + " WHERE collection_id = ? AND id = ?",
                             Args({collectionID, id}), scanItem);
}

Result<void> CreateItem(Store& st, Item& it) {
  if (auto r = checkData(it); !r) return r;
  // A failed read keeps the caller's sort, as an empty collection does.
  if (auto m = maxSort(db(st), it.CollectionID); m && *m) it.Sort = **m + 1;
  it.CreatedAt = it.UpdatedAt = now();
  auto r = insertItem(db(st), it);
  if (!r) return Fail(r.error());
  it.ID = r->lastInsertId;
  return Ok();
}

Result<void> CreateItems(Store& st, int64_t collectionID, std::vector<Item>& items) {
  std::vector<Item> none;
  return ApplyImport(st, collectionID, items, none, {}, false);
}

Result<void> ApplyImport(Store& st, int64_t collectionID, std::vector<Item>& inserts, std::vector<Item>& updates,
                         const std::vector<int64_t>& deleteIDs, bool replace) {
  for (const auto* list : {&inserts, &updates})
    for (const auto& it : *list)
      if (auto r = checkData(it); !r) return r;
  auto unit = beginCtx(st, Context::Background());
  if (!unit) return Fail(unit.error());
  const Querier q = (*unit)->Q();
  const int64_t t = now();

  for (auto& u : updates) {
    // Not a record write: an import sets an entry's data and state and keeps its publishing times.
    auto r = affected(
        q.Exec("UPDATE collection_items SET data = ?, published = ?, updated_at = ? WHERE collection_id = ? AND id = ?",
               {u.Data, u.Published, t, collectionID, u.ID}));
    if (!r) return r;
    u.CollectionID = collectionID;
    u.UpdatedAt = t;
  }
  // Replace keeps what this call wrote: the updated entries as well as the
  // inserted ones, so that an entry matched by key is never lost.
  std::vector<int64_t> kept;
  kept.reserve(updates.size() + inserts.size());
  for (const auto& u : updates) kept.push_back(u.ID);

  auto top = maxSort(q, collectionID);
  if (!top) return Fail(top.error());
  int64_t next = *top ? **top + 1 : 0;
  for (auto& it : inserts) {
    it.CollectionID = collectionID;
    it.Sort = next++;
    it.CreatedAt = it.UpdatedAt = t;
    auto r = insertItem(q, it);
    if (!r) return Fail(r.error());
    it.ID = r->lastInsertId;
    kept.push_back(it.ID);
  }

  if (replace) {
    const std::string keep = lib::idsJSON(kept);
    auto r =
        q.Exec("DELETE FROM collection_items WHERE collection_id = ? AND id NOT IN (SELECT value FROM json_each(?))",
               {collectionID, keep});
    if (!r) return Fail(r.error());
  }
  for (int64_t id : deleteIDs) {
    auto r = q.Exec("DELETE FROM collection_items WHERE collection_id = ? AND id = ?", {collectionID, id});
    if (!r) return Fail(r.error());
  }
  return (*unit)->Commit();
}

Result<void> UpdateItem(Store& st, Item& it) {
  if (auto r = checkData(it); !r) return r;
  static const auto update = RecordWrite<Item>::Update("collection_items");
  it.UpdatedAt = now();
  return affected(update.Exec(db(st), it));
}

Result<void> ReorderItems(Store& st, int64_t collectionID, const std::vector<int64_t>& ids) {
  auto unit = beginCtx(st, Context::Background());
  if (!unit) return Fail(unit.error());
  const Querier q = (*unit)->Q();
  for (size_t p = 0; p < ids.size(); ++p) {
    auto r = q.Exec("UPDATE collection_items SET sort = ? WHERE collection_id = ? AND id = ?",
                    {static_cast<int64_t>(p), collectionID, ids[p]});
    if (!r) return Fail(r.error());
  }
  return (*unit)->Commit();
}

Result<void> DeleteItem(Store& st, int64_t collectionID, int64_t id) {
  return affected(db(st).Exec("DELETE FROM collection_items WHERE collection_id = ? AND id = ?", {collectionID, id}));
}

}  // namespace kr::store
