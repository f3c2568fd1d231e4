// Snippets, their CSS/JS links and the assets a page gathers through them.
#include <algorithm>

#include "util/strings.h"
#include "store/assets.h"
#include "store/internal/content.h"
#include "store/records_content.h"
#include "store/records_material.h"
#include "store/snippets.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

// ---- Field tables ----

const FieldTable<SnippetAsset>& SnippetAsset::Fields() {
  static const FieldTable<SnippetAsset> t{
      {"asset_id", &SnippetAsset::AssetID},
      {"name", &SnippetAsset::Name, kOmitEmpty},
      {"kind", &SnippetAsset::Kind, kOmitEmpty},
  };
  return t;
}

const FieldTable<BlockParam>& BlockParam::Fields() {
  static const FieldTable<BlockParam> t{
      {&BlockParam::Field},
      {"default", &BlockParam::Default, kRaw | kOmitEmpty},
      {"design", &BlockParam::Design, kOmitEmpty},
  };
  return t;
}

const FieldTable<BlockSlot>& BlockSlot::Fields() {
  static const FieldTable<BlockSlot> t{
      {"name", &BlockSlot::Name},
      {"label", &BlockSlot::Label},
      {"allow", &BlockSlot::Allow, kOmitEmpty},
      {"max", &BlockSlot::Max, kOmitEmpty},
  };
  return t;
}

const FieldTable<BlockSchema>& BlockSchema::Fields() {
  static const FieldTable<BlockSchema> t{
      {"block", &BlockSchema::Block},
      {"label", &BlockSchema::Label},
      {"description", &BlockSchema::Description},
      {"icon", &BlockSchema::Icon},
      {"category", &BlockSchema::Category},
      {"params", &BlockSchema::Params},
      {"slots", &BlockSchema::Slots},
  };
  return t;
}

const FieldTable<PageLayout>& PageLayout::Fields() {
  static const FieldTable<PageLayout> t{
      {"label", &PageLayout::Label},
      {"description", &PageLayout::Description},
      {"default", &PageLayout::Default},
  };
  return t;
}

namespace {
// An absent mark is stored as "".
template <class Mark>
std::string markText(const std::optional<Mark>& m) {
  return m ? ToJSON(*m) : std::string();
}
}  // namespace

// The schema and page_layout columns hold '' for an absent mark; scanSnippet
// reads them (and every other column, by position).
const FieldTable<Snippet>& Snippet::Fields() {
  static const FieldTable<Snippet> t{
      {"id", &Snippet::ID, kRowID},
      {"name", &Snippet::Name},
      {"description", &Snippet::Description},
      {"folder", &Snippet::Folder},
      {"content", &Snippet::Content},
      {"created_at", &Snippet::CreatedAt, kNoUpdate},
      {"updated_at", &Snippet::UpdatedAt},
      {"assets", &Snippet::Assets, kOmitEmpty | kDerived},
      {"schema", &Snippet::Schema, kNoScan, markText<BlockSchema>},
      {"page_layout", &Snippet::PageLayout, kNoScan, markText<::kr::store::PageLayout>},
  };
  return t;
}

const BlockSlot* BlockSchema::Slot(std::string_view name) const {
  for (const auto& s : Slots) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// ---- Rows ----

namespace {

// The columns of a snippet row; scanSnippet reads them by position.
const std::string& snippetColumns() {
  static const std::string cols = "id, name, description, folder, content, created_at, updated_at, schema, page_layout";
  return cols;
}

// A mark stored as JSON text; absent when the text is empty or does not decode.
template <class Mark>
std::optional<Mark> scanMark(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Mark m{};
  if (!DecodeJSON(text, m)) return std::nullopt;
  return m;
}

// Measured: matching the columns by name through the field table took a
// third of a page render's snippet reads.
Snippet scanSnippet(const Row& r) {
  Snippet s;
  s.ID = r.Int(0);
  s.Name = r.TextView(1);
  s.Description = r.TextView(2);
  s.Folder = r.TextView(3);
  s.Content = r.TextView(4);
  s.CreatedAt = r.Int(5);
  s.UpdatedAt = r.Int(6);
  s.Schema = scanMark<BlockSchema>(r.TextView(7));
  s.PageLayout = scanMark<PageLayout>(r.TextView(8));
  return s;
}

using LinkMap = std::map<int64_t, std::vector<SnippetAsset>>;

// The links of one snippet, or of all with id 0, in loading order.
Result<LinkMap> snippetAssets(const Querier& q, int64_t snippetID) {
  LinkMap out;
  std::string sql =
      "SELECT sa.snippet_id, sa.asset_id, a.name, a.kind FROM snippet_assets sa"
      " JOIN assets a ON a.id = sa.asset_id";
  if (snippetID != 0) sql += " WHERE sa.snippet_id = ?";
  sql += " ORDER BY sa.snippet_id, sa.sort";
  // The snippet id (first column) picks the list; the rest is the link.
  auto fill = [&](const Row& row) { out[row.Int(0)].push_back(ScanRow<SnippetAsset>(row)); };
  auto r = snippetID != 0 ? q.Query(sql, {snippetID}, fill) : q.Query(sql, {}, fill);
  if (!r) return Fail(r.error());
  return out;
}

std::string derivedFolder(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(name.substr(0, slash));
}

}  // namespace

// ---- Operations ----

Result<std::vector<Snippet>> ListSnippets(Store& st) {
  std::vector<Snippet> out;
  auto r = db(st).Query("SELECT " + snippetColumns() + " FROM snippets ORDER BY name", {},
                        [&](const Row& row) { out.push_back(scanSnippet(row)); });
  if (!r) return Fail(r.error());
  auto links = snippetAssets(db(st), 0);
  if (!links) return Fail(links.error());
  for (auto& s : out) {
    auto it = links->find(s.ID);
    s.Assets = it != links->end() ? std::move(it->second) : std::vector<SnippetAsset>{};
  }
  return out;
}

Result<Snippet> GetSnippet(Store& st, int64_t id) {
  Snippet s;
  auto r = db(st).QueryRow("SELECT " + snippetColumns() + " FROM snippets WHERE id = ?", {id},
                           [&](const Row& row) { s = scanSnippet(row); });
  if (!r) return Fail(notFound(r.error()));
  auto links = snippetAssets(db(st), id);
  if (!links) return Fail(links.error());
  auto it = links->find(id);
  s.Assets = it != links->end() ? std::move(it->second) : std::vector<SnippetAsset>{};
  return s;
}

namespace {

const std::string& byNameSelect() {
  static const std::string sql = "SELECT " + snippetColumns() + " FROM snippets WHERE name = ?";
  return sql;
}

}  // namespace

Result<Snippet> GetSnippetByName(Store& st, std::string_view name) {
  Snippet s;
  auto r = db(st).QueryRow(byNameSelect(), {name}, [&](const Row& row) { s = scanSnippet(row); });
  if (!r) return Fail(notFound(r.error()));
  return s;
}

Result<void> SnippetTextsByName(Store& st, const std::vector<std::string>& names, const SnippetTextFn& fn) {
  // Measured: joining the list to the snippets costs less than asking
  // whether each is IN the list (which builds a temporary table of the
  // names) or one lookup per name (each statement has a fixed cost); the
  // loader needs only the texts.
  static const std::string sql = "SELECT s.name, s.content FROM json_each(?) j JOIN snippets s ON s.name = j.value";
  if (names.empty()) return Ok();
  JSONWriter list;
  list.BeginArray();
  for (auto n = names.begin(); n != names.end(); ++n) {
    // A repeated name would join its snippet again.
    if (std::find(names.begin(), n, *n) == n) list.String(*n);
  }
  list.EndArray();
  return db(st).Query(sql, {list.str()}, [&](const Row& row) { fn(row.TextView(0), row.TextView(1)); });
}

Result<void> CreateSnippet(Store& st, Snippet& s) {
  s.Folder = std::string(TrimSpace(s.Folder));
  if (s.Folder.empty()) s.Folder = derivedFolder(s.Name);
  static const auto insert = RecordWrite<Snippet>::Insert("snippets");
  s.CreatedAt = s.UpdatedAt = now();
  auto r = insert.Exec(db(st), s);
  if (!r) return Fail(r.error());
  s.ID = r->lastInsertId;
  return {};
}

Result<void> UpdateSnippet(Store& st, Snippet& s) {
  s.Folder = std::string(TrimSpace(s.Folder));
  static const auto update = RecordWrite<Snippet>::Update("snippets");
  s.UpdatedAt = now();
  return affected(update.Exec(db(st), s));
}

Result<void> DeleteSnippet(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM snippets WHERE id = ?", {id}));
}

Result<void> SetSnippetAssets(Store& st, int64_t snippetID, const std::vector<SnippetAsset>& links) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  KR_TRY(q.Exec("DELETE FROM snippet_assets WHERE snippet_id = ?", {snippetID}));
  for (size_t i = 0; i < links.size(); ++i) {
    // Not a record write: a link row. Selecting the row from assets skips
    // unknown ids; the key drops repeats.
    auto r = q.Exec(
        "INSERT OR IGNORE INTO snippet_assets (snippet_id, asset_id, sort) SELECT ?, id, ? FROM assets WHERE id = ?",
        {snippetID, static_cast<int64_t>(i), links[i].AssetID});
    if (!r) return Fail(r.error());
  }
  return (*t)->Commit();
}

Result<std::vector<Asset>> SnippetsAssets(Store& st, const std::vector<std::string>& names) {
  std::vector<Asset> out;
  if (names.empty()) return out;
  static const std::string sql = "SELECT " + assetColumns() +
                                 ", j.key AS list_place, sa.sort AS link_sort FROM json_each(?) j"
                                 " JOIN snippets s ON s.name = j.value JOIN snippet_assets sa ON sa.snippet_id = s.id"
                                 " JOIN assets a ON a.id = sa.asset_id";
  JSONWriter list;
  fields::encodeValue(list, names);
  // Every snippet's links in one read: by the snippet's place in the list,
  // then in its loading order.
  std::vector<PlacedAsset> placed;
  auto r = db(st).Query(sql, {list.str()}, [&](const Row& row) {
    const int cols = row.Columns();
    placed.push_back({row.Int(cols - 2), row.Int(cols - 1), ScanRow<Asset>(row)});
  });
  if (!r) return Fail(r.error());
  std::unordered_set<int64_t> taken;
  appendInPlaceOrder(placed, taken, out);
  return out;
}

}  // namespace kr::store
