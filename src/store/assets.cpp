// Shared CSS/JS assets, the links of pages to them, and the effective asset
// list of a page.
#include <charconv>
#include <unordered_set>

#include "store/assets.h"
#include "store/content_internal.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/store_internal.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

const FieldTable<Asset>& Asset::Fields() {
  static const FieldTable<Asset> t{
      {"id", &Asset::ID},
      {"name", &Asset::Name},
      {"kind", &Asset::Kind},
      {"folder", &Asset::Folder},
      {"content", &Asset::Content},
      {"created_at", &Asset::CreatedAt},
      {"updated_at", &Asset::UpdatedAt},
      {"page_ids", &Asset::PageIDs, kDerived | kOmitEmpty},
      {"snippet_ids", &Asset::SnippetIDs, kDerived | kOmitEmpty},
      {"source_url", &Asset::SourceURL},
      {"source_hash", &Asset::SourceHash, kNoJson},
      {"imported_hash", &Asset::ImportedHash, kNoJson},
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

Result<Asset> GetAsset(Store& st, int64_t id) {
  Asset a;
  auto r = db(st).QueryRow(
      "SELECT id, name, kind, folder, content, created_at, updated_at, source_url, source_hash, imported_hash"
      " FROM assets WHERE id = ?",
      {id}, [&](const Row& row) { ScanRow(row, a); });
  if (!r) return Fail(notFound(r.error()));
  return a;
}

Result<void> CreateAsset(Store& st, Asset& a) {
  a.Folder = std::string(TrimSpace(a.Folder));
  const int64_t t = now();
  auto r =
      db(st).Exec("INSERT INTO assets (name, kind, folder, content, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                  {a.Name, a.Kind, a.Folder, a.Content, t, t});
  if (!r) return Fail(r.error());
  a.ID = r->lastInsertId;
  a.CreatedAt = a.UpdatedAt = t;
  return Ok();
}

Result<void> UpdateAsset(Store& st, Asset& a) {
  a.Folder = std::string(TrimSpace(a.Folder));
  a.UpdatedAt = now();
  return affected(db(st).Exec("UPDATE assets SET name = ?, folder = ?, content = ?, updated_at = ? WHERE id = ?",
                              {a.Name, a.Folder, a.Content, a.UpdatedAt, a.ID}));
}

Result<void> DeleteAsset(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM assets WHERE id = ?", {id}));
}

Result<void> SetPageAssets(Store& st, int64_t pageID, const std::vector<PageAsset>& links) {
  auto unit = beginCtx(st, Context::Background());
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  if (auto r = q.Exec("DELETE FROM page_assets WHERE page_id = ?", {pageID}); !r) return Fail(r.error());
  for (size_t i = 0; i < links.size(); ++i) {
    auto r = q.Exec("INSERT OR IGNORE INTO page_assets (page_id, asset_id, sort, inherit) VALUES (?, ?, ?, ?)",
                    {pageID, links[i].AssetID, static_cast<int64_t>(i), links[i].Inherit});
    if (!r) return Fail(r.error());
  }
  return (*unit)->Commit();
}

Result<std::vector<Asset>> EffectiveAssets(Store& st, int64_t pageID,
                                           const std::optional<std::vector<PageAsset>>& override) {
  auto levels = Ancestors(st, pageID);
  if (!levels) return Fail(levels.error());
  levels->push_back(pageID);

  std::vector<int64_t> ids;
  std::unordered_set<int64_t> taken;
  auto take = [&](const std::vector<PageAsset>& links, bool own) {
    for (const auto& l : links) {
      if ((own || l.Inherit) && taken.insert(l.AssetID).second) ids.push_back(l.AssetID);
    }
  };
  for (int64_t level : *levels) {
    const bool own = level == pageID;
    if (own && override) {
      take(*override, true);
      continue;
    }
    auto links = pageAssets(db(st), level);
    if (!links) return Fail(links.error());
    take(*links, own);
  }

  std::vector<Asset> out;
  for (int64_t id : ids) {
    auto a = GetAsset(st, id);
    if (!a) {
      if (a.error().Is(ErrNotFound)) continue;  // deleted meanwhile
      return Fail(a.error());
    }
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace kr::store
