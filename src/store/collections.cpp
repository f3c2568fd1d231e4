// Collections and their entries.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "store/collections.h"
#include "store/internal/library.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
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
    "COALESCE((SELECT n FROM collection_item_counts k WHERE k.collection_id = collections.id), 0) FROM collections";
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

// ---- Field indexes ----
// Each queryable schema field name has one expression index over every
// collection's entries, keyed by the field's value as the data grammar
// compares it: texts, booleans ("true", "false") and nothing ("<nil>") as
// their text forms, numbers as numbers, lists, maps and rows whose data is
// not JSON as NULL (which sends a query on that field the slow way). A sort
// or an equality on such a field then reads a range of the index instead
// of decoding every entry's data: at 100,000 entries a page by one text
// field took 185 ms, a lookup by one 54 ms.
constexpr std::string_view kFieldIndexPrefix = "items_field_";

// The field names a path can spell plainly (see pathOf) and whose values
// templates filter and sort by; long texts and structured fields are not
// indexed (their keys would be large and nobody sorts by them).
bool indexedType(std::string_view type) {
  return type == "text" || type == "number" || type == "date" || type == "select" || type == "boolean" ||
         type == "url" || type == "color" || type == "reference";
}

bool plainName(std::string_view field) {
  if (field.empty()) return false;
  for (char ch : field) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-')) return false;
  }
  return true;
}

// The key expression for a plain field name, spelled exactly as its index
// spells it (the planner matches the two by their text).
std::string fieldKey(std::string_view field) {
  const std::string p = "'$.\"" + std::string(field) + "\"'";
  return "(CASE WHEN json_valid(data) THEN CASE json_type(data, " + p +
         ") WHEN 'array' THEN NULL WHEN 'object' THEN NULL WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' "
         "ELSE COALESCE(json_extract(data, " + p + "), '<nil>') END END)";
}

// SQLite names compare without case, field names with it: a capital is
// written as '.' and its small letter, which no field name holds.
std::string fieldIndexName(std::string_view field) {
  std::string out(kFieldIndexPrefix);
  for (char ch : field) {
    if (ch >= 'A' && ch <= 'Z') {
      out += '.';
      ch = static_cast<char>(ch - 'A' + 'a');
    }
    out += ch;
  }
  return out;
}

}  // namespace

Result<void> lib::syncFieldIndexes(const Querier& q) {
  std::map<std::string, std::string> want;  // index name -> field
  auto r = q.Query("SELECT fields FROM collections", {}, [&](const Row& row) {
    auto doc = JSONDoc::Parse(row.TextView(0));
    if (!doc || doc->Root().kind() != JSONView::Kind::Array) return;
    for (size_t i = 0; i < doc->Root().Size(); ++i) {
      Field f;
      if (!Field::Fields().DecodeObject(doc->Root().Item(i), f, nullptr, "")) continue;
      if (indexedType(f.Type) && plainName(f.Name)) want.emplace(fieldIndexName(f.Name), f.Name);
    }
  });
  if (!r) return r;
  std::set<std::string> have;
  r = q.Query("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'collection_items'", {},
              [&](const Row& row) {
                if (row.TextView(0).starts_with(kFieldIndexPrefix)) have.insert(row.Text(0));
              });
  if (!r) return r;
  for (const auto& name : have) {
    if (want.contains(name)) continue;
    if (auto d = q.Exec("DROP INDEX \"" + name + "\""); !d) return Fail(d.error());
  }
  for (const auto& [name, field] : want) {
    if (have.contains(name)) continue;
    auto c = q.Exec("CREATE INDEX \"" + name + "\" ON collection_items(collection_id, " + fieldKey(field) + ", sort)");
    if (!c) return Fail(c.error());
  }
  return Ok();
}

namespace {

bool fieldIndexed(const Querier& q, std::string_view field) {
  if (!plainName(field)) return false;
  auto n = q.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?", {fieldIndexName(field)});
  return n && *n > 0;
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
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  auto r = insert.Exec((*unit)->Q(), c);
  if (!r) return Fail(r.error());
  if (auto ix = lib::syncFieldIndexes((*unit)->Q()); !ix) return ix;
  if (auto cm = (*unit)->Commit(); !cm) return cm;
  c.ID = r->lastInsertId;
  return Ok();
}

Result<void> UpdateCollection(Store& st, Collection& c) {
  static const auto update = RecordWrite<Collection>::Update("collections");
  c.Folder = std::string(TrimSpace(c.Folder));
  c.UpdatedAt = now();
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = affected(update.Exec((*unit)->Q(), c)); !r) return r;
  if (auto ix = lib::syncFieldIndexes((*unit)->Q()); !ix) return ix;
  return (*unit)->Commit();
}

Result<void> DeleteCollection(Store& st, int64_t id) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = affected((*unit)->Q().Exec("DELETE FROM collections WHERE id = ?", {id})); !r) return r;
  if (auto ix = lib::syncFieldIndexes((*unit)->Q()); !ix) return ix;
  return (*unit)->Commit();
}

Result<std::vector<Item>> ListItems(Store& st, int64_t collectionID, bool publishedOnly) {
  std::string sql(kItemSelect);
  sql += publishedOnly ? " WHERE collection_id = ? AND published = 1" : " WHERE collection_id = ?";
  sql += " ORDER BY sort, id";
  return lib::queryList<Item>(db(st), sql, Args({collectionID}), scanItem);
}

Result<std::vector<int64_t>> ListItemIDs(Store& st, int64_t collectionID, bool publishedOnly) {
  return lib::queryList<int64_t>(
      db(st),
      publishedOnly ? "SELECT id FROM collection_items WHERE collection_id = ? AND published = 1 ORDER BY sort, id"
                    : "SELECT id FROM collection_items WHERE collection_id = ? ORDER BY sort, id",
      Args({collectionID}), [](const Row& row) { return row.Int(0); });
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

Result<int64_t> CountItems(Store& st, int64_t collectionID, bool publishedOnly) {
  return db(st).QueryInt(publishedOnly ? "SELECT COUNT(*) FROM collection_items WHERE collection_id = ? AND published = 1"
                                       : "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?",
                         {collectionID});
}

namespace {

// Statement text and its numbered arguments (?N), the texts owned here.
class ItemSQL {
 public:
  std::string Text(std::string v) {
    texts_.push_back(std::move(v));
    return push(Arg(std::string_view(texts_.back())));
  }
  std::string Real(double v) { return push(Arg(v)); }
  std::string Int(int64_t v) { return push(Arg(v)); }
  ArgList Args() const { return args_; }

 private:
  std::string push(Arg a) {
    args_.push_back(a);
    return "?" + std::to_string(args_.size());
  }
  std::deque<std::string> texts_;
  std::vector<Arg> args_;
};

// The entry columns templates show under these names, over any data field.
std::optional<std::string_view> columnOf(std::string_view field) {
  if (field == "id") return "id";
  if (field == "_created") return "created_at";
  if (field == "_updated") return "updated_at";
  return std::nullopt;
}

// A JSON path for the field; none for names a path cannot spell plainly.
std::optional<std::string> pathOf(std::string_view field) {
  if (!plainName(field)) return std::nullopt;
  return "$.\"" + std::string(field) + "\"";
}

// The filter's number, as the grammar reads it: an optional '+', then what
// from_chars takes, whole.
std::optional<double> filterNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A condition every entry the filter keeps meets. Texts and booleans are
// decided exactly; numbers within a margin wider than any difference
// between two correct decodings of the same JSON number; lists and maps
// always pass. One CASE over the value's type, so that a row's data is
// decoded twice at most.
std::string narrowing(ItemSQL& sql, const ItemFilter& f) {
  if (columnOf(f.Field)) return "1";
  auto path = pathOf(f.Field);
  if (!path) return "1";
  const std::string p = sql.Text(*path);
  const std::string v = "json_extract(data, " + p + ")";
  const std::string val = sql.Text(f.Value);
  const auto num = filterNumber(f.Value);
  const double margin = num ? std::fabs(*num) * 1e-9 + 1e-300 : 0;
  auto lit = [](bool b) { return std::string(b ? "1" : "0"); };
  std::string text, number = "1";
  bool isTrue = false, isFalse = false, isNull = false, isMissing = false;
  if (f.Op.empty()) {
    text = v + " = " + val;
    isTrue = f.Value == "true";
    isFalse = f.Value == "false";
    isNull = isMissing = f.Value == "<nil>";
    if (num) number = v + " BETWEEN " + sql.Real(*num - margin) + " AND " + sql.Real(*num + margin);
  } else if (f.Op == "ne") {
    text = v + " <> " + val;
    isTrue = f.Value != "true";
    isFalse = f.Value != "false";
    isNull = f.Value != "<nil>";
    isMissing = true;
  } else {
    const std::string op = f.Op == "gt" ? ">" : f.Op == "lt" ? "<" : f.Op == "gte" ? ">=" : "<=";
    auto holds = [&f](std::string_view form) {
      const int c = form.compare(f.Value);
      if (f.Op == "gt") return c > 0;
      if (f.Op == "lt") return c < 0;
      if (f.Op == "gte") return c >= 0;
      return c <= 0;
    };
    text = "(" + v + " <> '' AND " + v + " " + op + " " + val + ")";
    isTrue = holds("true");
    isFalse = holds("false");
    const bool above = f.Op == "gt" || f.Op == "gte";
    if (num) number = v + " " + op + " " + sql.Real(above ? *num - margin : *num + margin);
  }
  return "CASE json_type(data, " + p + ") WHEN 'text' THEN " + text + " WHEN 'true' THEN " + lit(isTrue) +
         " WHEN 'false' THEN " + lit(isFalse) + " WHEN 'null' THEN " + lit(isNull) + " WHEN 'integer' THEN " +
         number + " WHEN 'real' THEN " + number + " WHEN 'array' THEN 1 WHEN 'object' THEN 1 ELSE " +
         lit(isMissing) + " END";
}


// The ORDER BY key that gives the sort's exact order over the entries the
// WHERE clause selects, or none: texts, booleans and nothing compare by
// their text forms, numbers that decode to distinct doubles numerically;
// a mix of both the grammar orders by a comparison no key can give.
Result<std::optional<std::string>> sortKey(const Querier& db, ItemSQL& sql, const ItemQuery& q,
                                           const std::string& where) {
  if (auto col = columnOf(q.SortField)) return std::optional<std::string>(std::string(*col));
  auto path = pathOf(q.SortField);
  if (!path) return std::optional<std::string>();
  const std::string p = sql.Text(*path);
  const std::string t = "json_type(data, " + p + ")", v = "json_extract(data, " + p + ")";
  int64_t all = 0, texts = 0, numbers = 0;
  auto r = db.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(t IS NULL OR t IN ('text', 'true', 'false', 'null')), 0), "
      "COALESCE(SUM(t IS 'real' OR (t IS 'integer' AND v > -9007199254740992 AND v < 9007199254740992)), 0) "
      "FROM (SELECT " + t + " AS t, " + v + " AS v FROM collection_items" + where + ")",
      sql.Args(), [&](const Row& row) {
        all = row.Int(0);
        texts = row.Int(1);
        numbers = row.Int(2);
      });
  if (!r) return Fail(r.error());
  if (all == texts)
    return std::optional<std::string>("CASE " + t + " WHEN 'text' THEN " + v +
                                      " WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' ELSE '<nil>' END");
  if (all == numbers) return std::optional<std::string>(v);
  return std::optional<std::string>();
}

const Error kScanStopped = Error::Plain("entry scan stopped");
constexpr size_t kScanChunk = 256;

// Loads the entries of `ids` a chunk at a time and hands them on in that
// order; false once `each` has answered false.
Result<bool> emitInOrder(const Querier& db, const std::vector<int64_t>& ids, const std::function<bool(Item&)>& each) {
  static const std::string byIDs = std::string(kItemSelect) + " WHERE id IN (SELECT value FROM json_each(?))";
  for (size_t at = 0; at < ids.size(); at += kScanChunk) {
    std::vector<int64_t> chunk(ids.begin() + static_cast<ptrdiff_t>(at),
                               ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kScanChunk)));
    const std::string list = lib::idsJSON(chunk);
    std::unordered_map<int64_t, Item> byID;
    auto r = db.Query(byIDs, {list}, [&](const Row& row) {
      Item it = scanItem(row);
      byID.emplace(it.ID, std::move(it));
    });
    if (!r) return Fail(r.error());
    for (int64_t id : chunk) {
      auto it = byID.find(id);
      if (it != byID.end() && !each(it->second)) return false;
    }
  }
  return true;
}

// Runs an id query in its order and hands on its entries as the ids come,
// a chunk at a time (the first small, since most callers want one page), so
// that a consumer that stops early stops the walk of the index too.
Result<void> emitAsListed(const Querier& db, const std::string& idQuery, const ArgList& args,
                          const std::function<bool(Item&)>& each) {
  std::vector<int64_t> ids;
  size_t want = 32;
  auto flush = [&]() -> Result<void> {
    auto more = emitInOrder(db, ids, each);
    if (!more) return Fail(more.error());
    ids.clear();
    want = kScanChunk;
    if (!*more) return Fail(kScanStopped);
    return Ok();
  };
  auto r = db.Query(idQuery, args, [&](const Row& row) -> Result<void> {
    ids.push_back(row.Int(0));
    return ids.size() < want ? Ok() : flush();
  });
  if (r && !ids.empty()) r = flush();
  if (!r && !r.error().Is(kScanStopped)) return r;
  return Ok();
}

// What an indexed field holds across a collection's entries, read from its
// index by a few probes of one row each (a superset of any narrowed set).
struct FieldShape {
  bool indexed = false;
  bool lists = false;    // a list, a map, or data that is not JSON: a NULL key
  bool numbers = false;
  bool texts = false;    // texts, booleans and nothing
  bool wide = false;     // a number at or beyond 2^53 either way
};

Result<FieldShape> shapeOf(const Querier& db, int64_t collectionID, std::string_view field) {
  FieldShape s;
  if (columnOf(field) || !fieldIndexed(db, field)) return s;
  s.indexed = true;
  const std::string k = fieldKey(field);
  bool low = false, high = false;
  const std::pair<std::string, bool*> probes[] = {
      {k + " IS NULL", &s.lists},
      {k + " < ''", &s.numbers},
      {k + " >= ''", &s.texts},
      {k + " <= -9007199254740992", &low},
      {"(" + k + " >= 9007199254740992 AND " + k + " < '')", &high},
  };
  for (const auto& [cond, out] : probes) {
    auto n = db.QueryInt("SELECT EXISTS (SELECT 1 FROM collection_items WHERE collection_id = ? AND " + cond + ")",
                         {collectionID});
    if (!n) return Fail(n.error());
    *out = *n != 0;
  }
  s.wide = low || high;
  return s;
}

// The field's key orders its entries exactly as the grammar does: no list
// or map, and either texts only or numbers only, each a distinct double.
bool keyOrders(const FieldShape& s) { return s.indexed && !s.lists && !(s.numbers && (s.texts || s.wide)); }

// Ranges of the field's index that together hold every entry the filter
// keeps, or none where the key cannot tell (ne, lists or maps in the
// field). Texts compare as texts; numbers within the same margin as the
// scan's narrowing, or all of them when the value is no finite number.
std::optional<std::vector<std::string>> keyRanges(ItemSQL& sql, const ItemFilter& f, const FieldShape& s) {
  if (!s.indexed || s.lists || f.Op == "ne") return std::nullopt;
  const std::string k = fieldKey(f.Field);
  const auto num = filterNumber(f.Value);
  const double margin = num ? std::fabs(*num) * 1e-9 + 1e-300 : 0;
  std::vector<std::string> out;
  if (f.Op.empty()) {
    out.push_back(k + " = " + sql.Text(f.Value));
    if (s.numbers)
      out.push_back(num ? k + " BETWEEN " + sql.Real(*num - margin) + " AND " + sql.Real(*num + margin) : k + " < ''");
    return out;
  }
  const std::string op = f.Op == "gt" ? ">" : f.Op == "lt" ? "<" : f.Op == "gte" ? ">=" : "<=";
  // An empty text never passes a comparison; '' is below every text and above every number.
  out.push_back("(" + k + " > '' AND " + k + " " + op + " " + sql.Text(f.Value) + ")");
  if (s.numbers) {
    const bool above = f.Op == "gt" || f.Op == "gte";
    out.push_back(num ? "(" + k + " " + op + " " + sql.Real(above ? *num - margin : *num + margin) + " AND " + k +
                            " < '')"
                      : k + " < ''");
  }
  return out;
}

using Shapes = std::unordered_map<std::string, FieldShape>;

Result<const FieldShape*> shapeFor(const Querier& db, Shapes& shapes, int64_t collectionID, const std::string& field) {
  if (auto it = shapes.find(field); it != shapes.end()) return &it->second;
  auto s = shapeOf(db, collectionID, field);
  if (!s) return Fail(s.error());
  return &shapes.emplace(field, *s).first->second;
}

// The WHERE clause of a query: an index range where a field's key decides
// the filter, the scan's narrowing elsewhere.
Result<std::string> whereOf(const Querier& db, ItemSQL& sql, Shapes& shapes, const ItemQuery& q) {
  const std::string cid = sql.Int(q.CollectionID);
  std::string w = " WHERE collection_id = " + cid;
  if (q.PublishedOnly) w += " AND published = 1";
  for (const auto& f : q.Filters) {
    auto shape = shapeFor(db, shapes, q.CollectionID, f.Field);
    if (!shape) return Fail(shape.error());
    auto ranges = keyRanges(sql, f, **shape);
    if (!ranges) {
      w += " AND (" + narrowing(sql, f) + ")";
    } else if (ranges->size() == 1) {
      w += " AND " + ranges->front();
    } else {
      w += " AND id IN (";
      for (size_t i = 0; i < ranges->size(); ++i)
        w += (i ? " UNION ALL " : "") + std::string("SELECT id FROM collection_items WHERE collection_id = ") + cid +
             " AND " + (*ranges)[i];
      w += ")";
    }
  }
  return w;
}

}  // namespace

Result<void> ScanItems(Store& st, const ItemQuery& q, bool& sorted, const std::function<bool(Item&)>& each) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  const Querier db = (*unit)->Q();
  ItemSQL sql;
  Shapes shapes;
  auto where = whereOf(db, sql, shapes, q);
  if (!where) return Fail(where.error());
  std::optional<std::string> key;
  bool indexOrder = false;
  if (!q.SortField.empty()) {
    auto shape = shapeFor(db, shapes, q.CollectionID, q.SortField);
    if (!shape) return Fail(shape.error());
    if (keyOrders(**shape)) {
      key = fieldKey(q.SortField);
      indexOrder = true;
    } else {
      auto k = sortKey(db, sql, q, *where);
      if (!k) return Fail(k.error());
      key = std::move(*k);
    }
  }
  sorted = q.SortField.empty() || key.has_value();
  if (key) {
    const std::string ids =
        "SELECT id FROM collection_items" + *where + " ORDER BY " + *key + (q.Desc ? " DESC" : "") + ", sort, id";
    if (indexOrder) {
      // The index walk gives the order: entries come as it reaches them.
      if (auto e = emitAsListed(db, ids, sql.Args(), each); !e) return e;
      return (*unit)->Commit();
    }
    // Ids first: the sorter then holds a key and an id per entry, not its data.
    std::vector<int64_t> all;
    auto r = db.Query(ids, sql.Args(), [&](const Row& row) { all.push_back(row.Int(0)); });
    if (!r) return Fail(r.error());
    if (auto e = emitInOrder(db, all, each); !e) return Fail(e.error());
    return (*unit)->Commit();
  }
  auto r = db.Query(std::string(kItemSelect) + *where + " ORDER BY sort, id", sql.Args(), [&](const Row& row) -> Result<void> {
    Item it = scanItem(row);
    if (!each(it)) return Fail(kScanStopped);
    return Ok();
  });
  if (!r && !r.error().Is(kScanStopped)) return Fail(r.error());
  return (*unit)->Commit();
}

Result<void> EachItemText(Store& st, int64_t collectionID, bool publishedOnly, std::string_view field,
                          const ItemTextFn& fn) {
  ItemSQL sql;
  const std::string where = " WHERE collection_id = " + sql.Int(collectionID) + (publishedOnly ? " AND published = 1" : "");
  std::string text = "NULL";
  if (auto path = pathOf(field)) {
    const std::string p = sql.Text(*path);
    text = "CASE json_type(data, " + p + ") WHEN 'text' THEN json_extract(data, " + p + ") END";
  } else if (!field.empty()) {
    return Fail(Error::Plain("entry field " + std::string(field) + ": no plain JSON path"));
  }
  return db(st).Query("SELECT id, created_at, " + text + " FROM collection_items" + where + " ORDER BY sort, id",
                      sql.Args(), [&](const Row& row) {
                        fn(row.Int(0), row.Int(1),
                           row.IsNull(2) ? std::nullopt : std::optional<std::string_view>(row.TextView(2)));
                      });
}

namespace {

// The entries of the collection whose key in the field's index can only be
// a text of the data (the index writes booleans as 'true' and 'false' and
// no value as '<nil>', which a text may be too), with that text, by id.
Result<std::vector<std::pair<int64_t, std::string>>> indexedTexts(const Querier& q, int64_t collectionID,
                                                                  std::string_view field) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto r = q.Query("SELECT id, " + fieldKey(field) + " FROM collection_items INDEXED BY \"" + fieldIndexName(field) +
                       "\" WHERE collection_id = ?",
                   {collectionID}, [&](const Row& row) {
                     if (row.Type(1) != 3) return;  // numbers; NULL for lists, maps and broken data
                     const std::string_view k = row.TextView(1);
                     if (k != "true" && k != "false" && k != "<nil>") out.emplace_back(row.Int(0), k);
                   });
  if (!r) return Fail(r.error());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

Result<void> EachItemKey(Store& st, int64_t collectionID, std::string_view field,
                         const std::function<bool(const ItemKey&)>& fn) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  const Querier q = (*unit)->Q();
  ItemSQL sql;
  const std::string where = " WHERE collection_id = " + sql.Int(collectionID) + " AND published = 1";
  const auto path = pathOf(field);
  // Measured at 90,000 entries of 200 bytes: decoding each entry's data in
  // the database took 90 ms of a 130 ms listing, reading the field's keys
  // from its index 20.
  std::vector<std::pair<int64_t, std::string>> keys;
  const bool indexed = path && fieldIndexed(q, field);
  if (indexed) {
    auto got = indexedTexts(q, collectionID, field);
    if (!got) return Fail(got.error());
    keys = std::move(*got);
  }
  std::string type = "NULL", text = "NULL";
  if (path && !indexed) {
    const std::string p = sql.Text(*path);
    type = "CASE WHEN json_valid(data) THEN json_type(data, " + p + ") END";
    text = "CASE WHEN json_valid(data) AND json_type(data, " + p + ") = 'text' THEN json_extract(data, " + p + ") END";
  }
  const std::string select = "SELECT id, updated_at, translation_group, " + type + ", " + text +
                             ", data FROM collection_items" + where + " ORDER BY sort, id";
  ItemKey k;
  auto r = q.Query(select, sql.Args(), [&](const Row& row) -> Result<void> {
    k.ID = row.Int(0);
    k.UpdatedAt = row.Int(1);
    k.TranslationGroup = row.TextView(2);
    k.Text.reset();
    k.Data = {};
    if (indexed) {
      auto at = std::lower_bound(keys.begin(), keys.end(), k.ID, [](const auto& e, int64_t id) { return e.first < id; });
      if (at != keys.end() && at->first == k.ID)
        k.Text = at->second;
      else
        k.Data = row.TextView(5);
    } else if (!path) {
      k.Data = row.TextView(5);
    } else if (!row.IsNull(3)) {
      const std::string_view t = row.TextView(3);
      if (t == "text")
        k.Text = row.TextView(4);
      else if (t != "null")
        k.Data = row.TextView(5);
    }
    if (!fn(k)) return Fail(kScanStopped);
    return Ok();
  });
  if (!r && !r.error().Is(kScanStopped)) return Fail(r.error());
  return (*unit)->Commit();
}

namespace {

// The least text above every text that starts with `s`; none when no text is.
std::optional<std::string> prefixEnd(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

}  // namespace

Result<void> EachItemTrimmedTo(Store& st, int64_t collectionID, std::string_view field, std::string_view text,
                               std::string_view trim, const std::function<bool(Item&)>& each) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  const Querier db = (*unit)->Q();
  auto shape = shapeOf(db, collectionID, field);
  if (!shape) return Fail(shape.error());
  ItemSQL sql;
  const std::string cid = sql.Int(collectionID);
  std::string where = " WHERE collection_id = " + cid + " AND published = 1";
  if (shape->indexed && !shape->lists && !text.empty()) {
    const std::string k = fieldKey(field);
    std::vector<std::string> ranges;
    auto startsWith = [&](std::string prefix) {
      std::string r = k + " >= " + sql.Text(prefix);
      if (auto end = prefixEnd(std::move(prefix))) r += " AND " + k + " < " + sql.Text(*end);
      ranges.push_back(std::move(r));
    };
    startsWith(std::string(text));
    for (char c : trim) startsWith(std::string(1, c));
    if (shape->numbers) ranges.push_back(k + " < ''");
    where += " AND id IN (";
    for (size_t i = 0; i < ranges.size(); ++i)
      where += (i ? " UNION ALL " : "") + std::string("SELECT id FROM collection_items WHERE collection_id = ") + cid +
               " AND " + ranges[i];
    where += ")";
  }
  auto r = db.Query(std::string(kItemSelect) + where + " ORDER BY sort, id", sql.Args(), [&](const Row& row) -> Result<void> {
    Item it = scanItem(row);
    if (!each(it)) return Fail(kScanStopped);
    return Ok();
  });
  if (!r && !r.error().Is(kScanStopped)) return Fail(r.error());
  return (*unit)->Commit();
}

Result<void> EachItemByID(Store& st, const std::vector<int64_t>& ids, const std::function<bool(Item&)>& each) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = emitInOrder((*unit)->Q(), ids, each); !r) return Fail(r.error());
  return (*unit)->Commit();
}

}  // namespace kr::store
