// Import bookkeeping: content hashes, local-edit detection, lookups by
// origin and the download hosts remembered per import.
#include <boost/url/parse.hpp>

#include "store/assets.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/password.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::store {

// Root and base together are the key, so one root can have a profile for each base. The upsert in
// SaveImportProfile follows this table, while GetImportProfile lists its columns by hand and must
// be changed along with it.
const FieldTable<ImportProfile>& ImportProfile::Fields() {
  static const FieldTable<ImportProfile> t{
      {"root_id", &ImportProfile::RootID, kKey},
      {"base", &ImportProfile::Base, kKey},
      {"download_hosts", &ImportProfile::DownloadHosts},
      {"updated_at", &ImportProfile::UpdatedAt},
  };
  return t;
}

// Each part goes in as length, colon, text and bar, so moving text between parts changes the
// digest: {"ab", "c"} gives "2:ab|1:c|" and {"a", "bc"} gives "1:a|2:bc|". Stored hashes depend on
// this form; after a change to it, unedited content would look edited.
std::string Hash(const std::vector<std::string_view>& parts) {
  // Digested part by part: copying a page's body into one string cost four
  // times the digest itself.
  std::vector<std::string> heads;
  // Needed for correctness, not only speed: fed holds views into these strings, and a reallocation
  // could move short ones and leave the views dangling.
  heads.reserve(parts.size());
  std::vector<std::string_view> fed;
  fed.reserve(parts.size() * 3);
  for (auto p : parts) {
    heads.push_back(std::to_string(p.size()) + ':');
    fed.push_back(heads.back());
    fed.push_back(p);
    fed.push_back("|");
  }
  // Keeps 32 of the 64 hex digits, which is 128 bits.
  return HexLower(Sha256(fed)).substr(0, 32);
}

// Covers the page's texts and its asset links in their order, so relinking or reordering assets
// counts as a change like an edit of the body.
std::string ContentHash(const Page& p) {
  std::string links;
  for (const auto& a : p.Assets) {
    if (!links.empty()) links += ',';
    links += Format("{}/{}", a.AssetID, a.Inherit);
  }
  return Hash({p.Title, p.Description, p.MetaTitle, p.Head, p.HTML, p.HTMLAttrs, p.BodyAttrs, links});
}

bool Page::LocallyModified() const {
  // Without a stored hash the times decide: created and updated at 100 is unmodified, updated at
  // 105 is modified.
  if (ImportedHash.empty()) return CreatedAt < UpdatedAt;
  // Compares content, not times, so an edit that was undone no longer counts.
  return ContentHash(*this) != ImportedHash;
}

bool Asset::LocallyModified() const {
  // Unlike a page, an asset without a hash counts as unmodified; there is no fallback to times.
  if (ImportedHash.empty()) return false;
  return Hash({Content}) != ImportedHash;
}

// The same URL imported under another root is not found. Among several matches the lowest id wins.
Result<Page> FindPageBySource(Store& st, std::string_view sourceURL, int64_t importRoot) {
  auto id = db(st).QueryInt("SELECT id FROM pages WHERE source_url = ? AND import_root = ? ORDER BY id LIMIT 1",
                            {sourceURL, importRoot});
  if (!id) return Fail(notFound(id.error()));
  return GetPage(st, *id);
}

Result<void> MarkPageImported(Store& st, int64_t id, std::string_view sourceURL, std::string_view sourceHash,
                              int64_t importRoot) {
  // The hash is made from the page as read back, so its content and asset links must be saved
  // before this call; a later save that changes them would make the page look locally modified.
  auto p = GetPage(st, id);
  if (!p) return Fail(p.error());
  return affected(
      db(st).Exec("UPDATE pages SET source_url = ?, source_hash = ?, imported_hash = ?, import_root = ? WHERE id = ?",
                  {sourceURL, sourceHash, ContentHash(*p), importRoot, id}));
}

// Not limited to one import root, unlike the search for pages.
Result<Asset> FindAssetBySource(Store& st, std::string_view sourceURL) {
  auto id = db(st).QueryInt("SELECT id FROM assets WHERE source_url = ? ORDER BY id LIMIT 1", {sourceURL});
  if (!id) return Fail(notFound(id.error()));
  return GetAsset(st, *id);
}

Result<void> SetAssetSource(Store& st, int64_t id, std::string_view sourceURL, std::string_view sourceHash,
                            std::string_view content) {
  // The content is only hashed here, not stored. It must equal what the asset holds, or
  // LocallyModified reports an edit at once.
  return affected(db(st).Exec("UPDATE assets SET source_url = ?, source_hash = ?, imported_hash = ? WHERE id = ?",
                              {sourceURL, sourceHash, Hash({content}), id}));
}

Result<File> FindFileBySource(Store& st, std::string_view sourceURL) {
  auto id = db(st).QueryInt("SELECT id FROM files WHERE source_url = ? ORDER BY id LIMIT 1", {sourceURL});
  if (!id) return Fail(notFound(id.error()));
  return GetFile(st, *id);
}

Result<void> UpdateFileContent(Store& st, const File& f) {
  // Not a record write: the file's media and import columns only.
  return affected(db(st).Exec(
      "UPDATE files SET mime = ?, size = ?, width = ?, height = ?, variants = ?, source_url = ?, source_hash = ?,"
      " source_etag = ? WHERE id = ?",
      {f.Mime, f.Size, f.Width, f.Height, ToJSON(f.Variants), f.SourceURL, f.SourceHash, f.SourceETag, f.ID}));
}

Result<void> SetFileETag(Store& st, int64_t fileID, std::string_view etag) {
  auto r = db(st).Exec("UPDATE files SET source_etag = ? WHERE id = ?", {etag, fileID});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> SaveImportProfile(Store& st, ImportProfile& p) {
  static const auto upsert = RecordWrite<ImportProfile>::Upsert("import_profiles");
  // Set on the caller's object before the write, so it has changed even when the write fails.
  p.UpdatedAt = now();
  auto r = upsert.Exec(db(st), p);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ImportProfile> GetImportProfile(Store& st, int64_t rootID, std::string_view base) {
  ImportProfile p;
  auto r = db(st).QueryRow(
      "SELECT root_id, base, download_hosts, updated_at FROM import_profiles WHERE root_id = ? AND base = ?",
      {rootID, base}, [&](const Row& row) { ScanRow(row, p); });
  if (!r) return Fail(notFound(r.error()));
  return p;
}

Result<std::optional<std::vector<std::string>>> FileHostsForFolder(Store& st, std::string_view folder) {
  std::vector<std::string> urls;
  auto r = db(st).Query(
      "SELECT DISTINCT f.source_url FROM files f JOIN folders d ON d.id = f.folder_id"
      " WHERE d.parent_id IS NULL AND d.name = ? AND f.source_url != ''",
      {folder}, [&](const Row& row) { urls.push_back(row.Text(0)); });
  if (!r) return Fail(r.error());
  std::vector<std::string> hosts;
  for (const auto& u : urls) {
    auto parsed = boost::urls::parse_uri(u);
    // URLs that do not parse or have no authority are passed over and do not fail the call.
    if (!parsed || !parsed->has_authority()) continue;
    std::string host = LowerASCII(parsed->host_address());
    if (host.empty()) continue;
    // The query removes only duplicate URLs, and many files can share a host. The list keeps the
    // order of first appearance.
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  // Callers get either no value or a list with at least one host, not an empty list.
  if (hosts.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(hosts));
}

}  // namespace kr::store
