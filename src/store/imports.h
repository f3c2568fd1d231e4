// Bookkeeping of site imports: where pages, assets and files came from and what was stored then.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

Result<Page> FindPageBySource(Store& st, std::string_view sourceURL, int64_t importRoot);
// Records the origin of a page and fingerprints it as now stored.
Result<void> MarkPageImported(Store& st, int64_t id, std::string_view sourceURL, std::string_view sourceHash,
                              int64_t importRoot);
Result<Asset> FindAssetBySource(Store& st, std::string_view sourceURL);
Result<void> SetAssetSource(Store& st, int64_t id, std::string_view sourceURL, std::string_view sourceHash,
                            std::string_view content);
// The file with exactly that source URL (the lowest id), whole.
Result<File> FindFileBySource(Store& st, std::string_view sourceURL);
// After a file's bytes were replaced in place: writes mime, size, width,
// height, variants and the source fields; name, key, folder, alt and the
// private flag stay.
Result<void> UpdateFileContent(Store& st, const File& f);
// Writes a file's entity tag; a missing file is no error.
Result<void> SetFileETag(Store& st, int64_t fileID, std::string_view etag);
Result<void> SaveImportProfile(Store& st, ImportProfile& p);
Result<ImportProfile> GetImportProfile(Store& st, int64_t rootID, std::string_view base);
// Distinct lower-case hosts of the source URLs of files directly in the
// top-level folder `folder`; absent when none.
Result<std::optional<std::vector<std::string>>> FileHostsForFolder(Store& st, std::string_view folder);

}  // namespace kr::store
