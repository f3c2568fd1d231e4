// The media library: folders and the files in them.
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

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// ---- Folders ----
// Every folder, flat, ordered by name (byte order).
Result<std::vector<Folder>> ListFolders(Store& st);
Result<void> CreateFolder(Store& st, Folder& f);
// The top-level folder named exactly `name` (lowest id), created when none.
Result<Folder> FindOrCreateFolder(Store& st, std::string_view name);
Result<void> RenameFolder(Store& st, int64_t id, std::string_view name);
// Moves under `parent` (top level when absent); ErrFolderCycle when the new
// parent is the folder itself, lies below it, or has over 200 ancestors.
Result<void> MoveFolder(Store& st, int64_t id, std::optional<int64_t> parent);
// Deletes the folder and every folder below it; their files move to the top.
Result<void> DeleteFolder(Store& st, int64_t id);

// ---- Files ----
// Newest first. Unless `all`, only the files of `folderID` (top level when
// absent); a non-empty search text is matched with LIKE against name and alt.
Result<std::vector<File>> ListFiles(Store& st, std::optional<int64_t> folderID, bool all, std::string_view search);
Result<File> GetFile(Store& st, int64_t id);
// The file whose own storage key is exactly `path`.
Result<File> FileByPath(Store& st, std::string_view path);
// Sets CreatedAt = now; writes ID back.
Result<void> CreateFile(Store& st, File& f);
Result<void> UpdateFileMeta(Store& st, int64_t id, std::string_view name, std::string_view alt,
                            std::optional<int64_t> folderID);
Result<void> SetFilePrivate(Store& st, int64_t id, bool priv);
// After new bytes: sets mime, size, width, height and variants of f.ID.
Result<void> UpdateFileMedia(Store& st, const File& f);
// Storage keys of every private file.
Result<std::vector<std::string>> PrivateFilePaths(Store& st);
// The public file of folder `folderID` whose downloaded bytes hash to
// `sourceHash` (the lowest id); not found for an empty hash.
Result<File> FindFileByContent(Store& st, int64_t folderID, std::string_view sourceHash);
// Ids above `afterID`, ascending, at most `limit`, of the downloaded JPEG
// and PNG files that should have resized variants and have none yet (their
// variants are made after the download).
Result<std::vector<int64_t>> FilesLackingVariants(Store& st, int64_t afterID, int limit);
// Writes `variants` into f.ID's row while the row still describes the bytes
// they were made from (path, size, width, height as in `f`) and has none;
// false when it no longer did (its bytes were replaced meanwhile).
Result<bool> SetLaterVariants(Store& st, const File& f, const std::vector<Variant>& variants);
Result<void> DeleteFile(Store& st, int64_t id);

}  // namespace kr::store
