// The one scan that decides whether a media file or a CSS/JS asset is in use
// ("when in doubt, used"): the cleanup list, the usage lookup's `used` flag
// and the guarded file deletion all follow it.
//
// It reads every text of the content tables, the assets in use, the site
// icons and preview images, the image and file fields of entries and the
// image and file parameters of every block tree, on the store's plain
// connection outside any transaction, holding the whole text in memory. It
// sees nothing outside the database, nor revisions or trash entries.
//
// Thread-safety: stateless; any thread. Failure: a store error ends the scan
// and is returned; so is the context's error between passes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::medialib {

// The extension of a key or file name: from the last "." after the last "/"
// to the end; empty when there is none.
std::string_view FileExt(std::string_view key);
// The key without its extension: every variant and twin key starts with it.
std::string_view MediaStem(std::string_view key);

// The template calls that name ids: file(N) and image(N), asset_url(N).
enum class CallPattern { File, Asset };
// Adds the id of every match in `text`; ids that do not fit are skipped.
void addIDs(CallPattern p, std::string_view text, std::set<int64_t>& ids);

// The id held by an image or file field or parameter: an integral part of a
// number, or a text that trims to a base-10 integer; above 0.
std::optional<int64_t> HeldFileID(std::string_view json);

struct CleanupFile {
  int64_t ID = 0;
  std::string Name;
  std::string Path;
  std::string URL;
  std::string Mime;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::optional<int64_t> FolderID;
  bool Imported = false;
  static const FieldTable<CleanupFile>& Fields();
};

struct CleanupAsset {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  bool Imported = false;
  static const FieldTable<CleanupAsset>& Fields();
};

struct CleanupResult {
  std::vector<CleanupFile> Files;    // newest first
  std::vector<CleanupAsset> Assets;  // by kind, then name
  int64_t FilesBytes = 0;
  static const FieldTable<CleanupResult>& Fields();
};

// The files and assets nothing uses. `ctx` is checked between passes.
Result<CleanupResult> findUnused(store::Store& st, const Context& ctx);

// The answer of a failed scan: a request that was cancelled between passes
// gets 503 common.canceled (not logged); anything else is a store failure.
Error ScanError(const Error& e);

// The context's error once it is cancelled or past its deadline.
Result<void> StillWanted(const Context& ctx);

}  // namespace kr::medialib
