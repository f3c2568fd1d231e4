// Media: turns uploaded bytes into stored media-library files. It picks a
// dated storage key with a random part, detects the MIME type and the pixel
// size, writes resized variants of JPEG and PNG images and WebP twins on
// demand, replaces and removes a file's objects, and builds public URLs and
// srcset texts. It works only through the Storage contract, so it behaves the
// same over every backend.
//
// One Media exists in the process; every user shares it. Its storage is a
// Switchable (the backend given at construction is wrapped in one unless it
// already is one), so the backend can be replaced while it serves.
//
// Limits: 64 MiB per stored file ("upload.tooLarge"); full decodes at most
// 100,000,000 pixels ("image has too many pixels") and at most two at a time
// in the whole process (a waiter gives up when its context ends), each
// holding its turn until what it made from the pixels (variants, a twin) is
// encoded; WebP twins at most kMaxTwinPixels (a larger source's twin is made
// once at that size, its aspect kept).
//
// Failures: storage errors of a file's own bytes are returned unchanged;
// variants that cannot be made are left out silently; an unreadable header
// leaves the size at 0x0. Remove never fails.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "storage/storage.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::media {

class LaterVariants;

// "upload.tooLarge": "file too large (max 64 MB)", param max 64.
extern const Error ErrTooLarge;
// "image has too many pixels".
extern const Error ErrTooManyPixels;

inline constexpr int64_t kMaxFileBytes = 64 << 20;
inline constexpr int64_t kMaxPixels = 100'000'000;
// 4096 x 4096: encoding the twin of a 100-megapixel source took 12 s and
// 270 MB beyond its pixels; this size takes a sixth of that.
inline constexpr int64_t kMaxTwinPixels = 4096 * 4096;
inline constexpr int kVariantWidths[] = {320, 640, 960, 1280, 1920};

// Maps a storage key to the URL written into pages.
using URLFor = std::function<std::string(std::string_view key)>;

class Media {
 public:
  // Told about the key of a private upload before its bytes exist (Register)
  // and when a stored upload failed so the key is no longer pending (Done).
  struct PrivateHooks {
    std::function<void(std::string_view key)> Register;
    std::function<void(std::string_view key)> Done;
  };

  // Told about each new key of SaveFile (the file's and each variant's)
  // before its bytes are written, so that what a crash leaves before the
  // file's row exists can be found; an error refuses that write.
  using NoteNewKey = std::function<Result<void>(std::string_view key)>;

  explicit Media(std::shared_ptr<storage::Storage> backend, NoteNewKey noteNew = {});
  ~Media();

  // Installs the private-path hooks (empty hooks: private uploads are stored
  // without registration). Safe to call while the service is in use.
  void SetPrivateHooks(PrivateHooks hooks);

  // The storage every user of the service shares.
  storage::Switchable& Storage() const { return *storage_; }

  // ---- Uploads ----

  // Stores an upload (at most 64 MiB read from `r`) under a new key
  // year/month/stem-hex.ext (8 hex digits, 24 when private) and returns a
  // new, unsaved File with Name, Path, Mime, Size, Width, Height, Variants.
  Result<store::File> SaveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate);
  // The same, with the durability of the file and its variants left to
  // b.Sync(): the objects are complete and readable on return, but a row
  // naming them may be committed only after b.Sync() succeeded.
  Result<store::File> SaveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate,
                               storage::SyncBatch& b);
  // A public upload whose variants are left for later (MakeVariants): its
  // File has none, and its durability is left to b as above. For imports,
  // whose runs should not wait for decodes and encodes.
  Result<store::File> SaveFileLater(const Context& ctx, std::string_view name, storage::Reader& r,
                                    storage::SyncBatch& b);
  Result<store::File> Save(const Context& ctx, std::string_view name, storage::Reader& r) {
    return SaveFile(ctx, name, r, false);
  }
  // New bytes for an existing file under the same key; on success `file`'s
  // Mime, Size, Width, Height and Variants describe them. On failure neither
  // `file` nor its stored objects change.
  Result<void> Replace(const Context& ctx, store::File& file, std::string_view data);
  // The same with the variants left for later: `file` has none on success.
  // The old variants' objects that PlannedVariants names again stay until
  // MakeVariants writes them anew (a page naming them keeps an image).
  Result<void> ReplaceLater(const Context& ctx, store::File& file, std::string_view data);

  // ---- Variants made later ----

  // The variants SaveFile would make of a file of its Mime, Width, Height
  // and Path: the keys and sizes MakeVariants writes when it succeeds.
  static std::vector<store::Variant> PlannedVariants(const store::File& file);
  // Makes the variants of a stored file from its object, as SaveFile does
  // (empty when the bytes do not decode). Fails when the object cannot be
  // read, or no longer holds the bytes `file` describes (size or pixel
  // size differ: they were replaced). Serialised with Replace of the same
  // key, so that the objects written are those of the current bytes.
  Result<std::vector<store::Variant>> MakeVariants(const Context& ctx, const store::File& file);
  // The background maker of the variants left for later (LaterVariants
  // over `st`), started once the media storage is active; a second call
  // replaces the first one's. Stop it before `st` closes: it writes rows.
  struct LaterOptions {
    // Called before each file's variants are made (tests: a slow maker).
    std::function<void(const store::File&)> BeforeMake;
  };
  void StartLaterVariants(store::Store& st, LaterOptions opts = {});
  // False when the file it was making was not done by the deadline.
  bool StopLaterVariants(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Asks for the variants of the row `fileID` left without them; without a
  // running maker, the next start finds the row.
  void QueueVariants(int64_t fileID);
  // Holds the maker off its next file until as many Releases came: an
  // import run holds it while it runs, so that the variants come after it.
  void HoldLaterVariants();
  void ReleaseLaterVariants();
  // Deletes the file's object, its variants and all their WebP twins,
  // ignoring every error and the caller's cancellation.
  void Remove(const Context& ctx, const store::File& file);

  // ---- URLs ----

  // "/media/" + key, unescaped.
  static std::string URL(std::string_view key);
  // "u1 320w, u2 640w, full 1000w" over the variants then the file itself;
  // empty without variants.
  static std::string SrcsetURL(const store::File& file, const URLFor& urlFor);
  // The same over the WebP twins; empty unless JPEG or PNG; without variants
  // the twin's URL alone.
  static std::string WebPSrcsetURL(const store::File& file, const URLFor& urlFor);
  // The keys a requested key may stand for: itself, the source of a WebP
  // twin, the original of a variant.
  static std::vector<std::string> OriginalPath(std::string_view key);

  // ---- WebP twins and variant resolution ----

  // Whether `key` is a twin key: ".webp" after ".jpg", ".jpeg" or ".png" (any
  // letter case).
  static bool IsTwinKey(std::string_view key);
  // Makes sure the twin at `key` exists and is not older than its source.
  // false without error: not a twin key, no source, source not decodable.
  // An error: reading the source, encoding or storing the twin failed.
  Result<bool> EnsureWebP(const Context& ctx, std::string_view key);
  // The key to serve for a wanted width (0: none) and format ("webp").
  std::string Resolve(const Context& ctx, std::string_view key, int64_t width, std::string_view format);

 private:
  // b: where the durability of the writes is left (nullptr: each write is
  // durable on return).
  enum class When { Now, Later };
  Result<store::File> saveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate,
                               storage::SyncBatch* b, When variants);
  Result<void> replace(const Context& ctx, store::File& file, std::string_view data, When variants);
  Result<void> put(const Context& ctx, std::string_view key, std::string_view data, storage::SyncBatch* b);
  // file's Width and Height are as shown; `orientation` (EXIF) turns the
  // decoded pixels to match them.
  std::vector<store::Variant> makeVariants(const Context& ctx, std::string_view data, const store::File& file,
                                           int orientation, std::string_view dir, std::string_view stemHex,
                                           std::string_view ext, storage::SyncBatch* b);
  void removeTwins(const Context& ctx, const store::File& file);

  std::shared_ptr<storage::Switchable> storage_;
  const NoteNewKey noteNew_;
  std::atomic<std::shared_ptr<const PrivateHooks>> hooks_;
  std::mutex laterMu_;
  std::unique_ptr<LaterVariants> later_;  // under laterMu_
  int laterHolds_ = 0;                    // under laterMu_
};

}  // namespace kr::media
