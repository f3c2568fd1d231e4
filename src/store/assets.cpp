// Shared CSS/JS assets, the links of pages to them, and the effective asset
// list of a page.
#include <algorithm>
#include <charconv>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "store/assets.h"
#include "store/internal/content.h"
#include "store/internal/library.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

const FieldTable<Asset>& Asset::Fields() {
  static const FieldTable<Asset> t{
      {"id", &Asset::ID, kRowID},
      {"name", &Asset::Name},
      {"kind", &Asset::Kind, kNoUpdate},
      {"folder", &Asset::Folder},
      {"content", &Asset::Content},
      {"created_at", &Asset::CreatedAt, kNoUpdate},
      {"updated_at", &Asset::UpdatedAt},
      {"page_ids", &Asset::PageIDs, kDerived | kOmitEmpty},
      {"snippet_ids", &Asset::SnippetIDs, kDerived | kOmitEmpty},
      // Import bookkeeping (SetAssetSource).
      {"source_url", &Asset::SourceURL, kNoWrite},
      {"source_hash", &Asset::SourceHash, kNoJSON | kNoWrite},
      {"imported_hash", &Asset::ImportedHash, kNoJSON | kNoWrite},
  };
  return t;
}

namespace {

// "3,5,x,7" -> 3, 5, 7: parts that are not decimal integers are skipped.
std::vector<int64_t> parseIDList(std::string_view text) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i <= text.size() && !text.empty()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) out.push_back(v);
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<Asset>> ListAssets(Store& st, std::string_view kind) {
  std::string sql =
      "SELECT a.id, a.name, a.kind, a.folder, a.created_at, a.updated_at,"
      " (SELECT group_concat(page_id) FROM page_assets WHERE asset_id = a.id),"
      " (SELECT group_concat(snippet_id) FROM snippet_assets WHERE asset_id = a.id)"
      " FROM assets a ";
  sql += kind.empty() ? "WHERE ? = '' " : "WHERE a.kind = ? ";
  sql += "ORDER BY a.kind, a.name";
  std::vector<Asset> out;
  auto r = db(st).Query(sql, {kind}, [&](const Row& row) {
    Asset a = ScanRow<Asset>(row);
    a.PageIDs = parseIDList(row.TextView(6));
    a.SnippetIDs = parseIDList(row.TextView(7));
    out.push_back(std::move(a));
  });
  if (!r) return Fail(r.error());
  return out;
}

const std::string& assetColumns() {
  static const std::string cols = [] {
    std::string out;
    for (const auto& f : Asset::Fields().Entries()) {
      if (f.Column().empty()) continue;
      if (!out.empty()) out += ", ";
      out += "a." + f.Column();
    }
    return out;
  }();
  return cols;
}

void appendInPlaceOrder(std::vector<PlacedAsset>& placed, std::unordered_set<int64_t>& taken, std::vector<Asset>& out) {
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedAsset& a, const PlacedAsset& b) {
    return std::tie(a.level, a.sort) < std::tie(b.level, b.sort);
  });
  for (auto& p : placed) {
    if (taken.insert(p.asset.ID).second) out.push_back(std::move(p.asset));
  }
}

Result<Asset> GetAsset(Store& st, int64_t id) {
  Asset a;
  auto r = db(st).QueryRow("SELECT " + assetColumns() + " FROM assets a WHERE a.id = ?", {id},
                           [&](const Row& row) { ScanRow(row, a); });
  if (!r) return Fail(notFound(r.error()));
  return a;
}

Result<void> CreateAsset(Store& st, Asset& a) {
  a.Folder = std::string(TrimSpace(a.Folder));
  static const auto insert = RecordWrite<Asset>::Insert("assets");
  a.CreatedAt = a.UpdatedAt = now();
  auto r = insert.Exec(db(st), a);
  if (!r) return Fail(r.error());
  a.ID = r->lastInsertId;
  return Ok();
}

Result<void> UpdateAsset(Store& st, Asset& a) {
  a.Folder = std::string(TrimSpace(a.Folder));
  static const auto update = RecordWrite<Asset>::Update("assets");
  a.UpdatedAt = now();
  return affected(update.Exec(db(st), a));
}

Result<void> DeleteAsset(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM assets WHERE id = ?", {id}));
}

Result<void> SetPageAssets(Store& st, int64_t pageID, const std::vector<PageAsset>& links) {
  auto unit = beginCtx(st, Context::Background());
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  KR_TRY(q.Exec("DELETE FROM page_assets WHERE page_id = ?", {pageID}));
  for (size_t i = 0; i < links.size(); ++i) {
    // Not a record write: a link row (PageAsset is the link joined with its asset).
    auto r = q.Exec("INSERT OR IGNORE INTO page_assets (page_id, asset_id, sort, inherit) VALUES (?, ?, ?, ?)",
                    {pageID, links[i].AssetID, static_cast<int64_t>(i), links[i].Inherit});
    if (!r) return Fail(r.error());
  }
  return (*unit)->Commit();
}

Result<std::vector<Asset>> EffectiveAssets(Store& st, int64_t pageID,
                                           const std::optional<std::vector<PageAsset>>& override) {
  // The links of the page and its ancestors with their assets in one read,
  // the root's first: a level's inherited links come before those below it.
  // The chain leads the join (CROSS JOIN keeps it first), so that it is
  // walked as it is read instead of being stored in a temporary table.
  // With an override the page's own level is left out here and comes from
  // the override instead.
  static const std::string sql =
      "WITH RECURSIVE up(id, parent_id, n) AS (SELECT id, parent_id, 0 FROM pages WHERE id = ?1"
      " UNION ALL SELECT p.id, p.parent_id, up.n + 1 FROM pages p JOIN up ON p.id = up.parent_id"
      " WHERE up.n < ?2)"
      " SELECT " + assetColumns() + ", up.n AS up_n, pa.sort AS link_sort FROM up"
      " CROSS JOIN page_assets pa ON pa.page_id = up.id JOIN assets a ON a.id = pa.asset_id"
      " WHERE (up.n > 0 AND pa.inherit) OR (up.n = 0 AND NOT ?3)";
  std::vector<PlacedAsset> placed;
  auto r = db(st).Query(sql, {pageID, kMaxDepth, override.has_value()}, [&](const Row& row) {
    const int cols = row.Columns();
    // The root's level first: the deepest up the chain.
    placed.push_back({-row.Int(cols - 2), row.Int(cols - 1), ScanRow<Asset>(row)});
  });
  if (!r) return Fail(r.error());
  std::vector<Asset> out;
  std::unordered_set<int64_t> taken;
  appendInPlaceOrder(placed, taken, out);
  if (!override) return out;
  std::vector<int64_t> ids;
  for (const auto& l : *override) {
    if (taken.insert(l.AssetID).second) ids.push_back(l.AssetID);
  }
  if (ids.empty()) return out;
  std::unordered_map<int64_t, Asset> own;
  auto o = db(st).Query("SELECT " + assetColumns() + " FROM assets a WHERE a.id IN (SELECT value FROM json_each(?))",
                        {lib::idsJSON(ids)}, [&](const Row& row) {
                          Asset a = ScanRow<Asset>(row);
                          own.emplace(a.ID, std::move(a));
                        });
  if (!o) return Fail(o.error());
  for (int64_t id : ids) {
    // An override naming an asset deleted meanwhile passes it over.
    if (auto it = own.find(id); it != own.end()) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace kr::store
