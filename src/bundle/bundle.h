// Site bundles: the whole content of an instance in one ZIP file, the same
// bytes for download, upload, backup and transfer to a peer instance.
//
// A bundle holds manifest.json, one entry tables/<name>.json per table of
// Tables (a JSON array of row objects, rowid order, keys sorted) and, unless
// it was written without storage, every media object as media/<key>
// (stored, with the object's modification time). Sealed header values of
// data sources travel opened (Secrets) and are sealed again on import, so
// that a bundle moves between instances with different keys.
//
// Writing: Export, Stats, Fingerprint, ContentFingerprint. Reading: Archive
// (a ZIP file opened for random access), ReadManifest, Import. Every refusal
// of a bad bundle is a coded error for which IsInvalidBundle holds (answered
// 400); everything else is a plain failure (500).
//
// Thread-safety: the functions take no lock of their own. Exports and
// fingerprints may run at any time (one read-only transaction each); the
// caller serialises imports (ImportGate).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "storage/storage.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::bundle {

// The 16 tables, in the order of writing, hashing and inserting (deleting
// runs backwards).
inline constexpr std::array<std::string_view, 16> kTables = {
    "pages",       "redirects",        "assets",         "page_assets",   "snippets",   "snippet_assets",
    "folders",     "files",            "collections",    "collection_items", "remote_sources", "import_profiles",
    "workflows",   "flow_nodes",       "pens",           "global_blocks"};

inline constexpr std::string_view kFormat = "korvanecms-bundle";
inline constexpr int64_t kFormatVersion = 1;
// The suffix of media objects being imported: never a media key.
inline constexpr std::string_view kStagingSuffix = ".kr-import";

struct Manifest {
  std::string Format;
  int64_t Version = 0;
  int64_t Schema = 0;
  int64_t CreatedAt = 0;
  std::string Commit;                      // omitted when empty
  std::map<std::string, int64_t> Counts;  // table to rows
  int64_t MediaFiles = 0;
  int64_t MediaBytes = 0;
  bool NoMedia = false;  // omitted when false
};
// Compact JSON in the key order of the format.
std::string EncodeManifest(const Manifest& m);

// Opens and seals the header values of data sources for the transfer form.
// Without them the stored text travels as it is. A value that cannot be
// opened (its key was changed or lost) travels empty, and Unreadable, when
// set, hears of it (data source id, header name, why).
struct Secrets {
  std::function<Result<std::string>(std::string_view name, std::string_view stored)> Open;
  std::function<Result<std::string>(std::string_view name, std::string_view plain)> Seal;
  std::function<void(int64_t source, std::string_view name, const Error& why)> Unreadable;
};

// ---- Writing ----

// Receives the archive's bytes; false ends the export (the client went away).
using Sink = std::function<bool(std::string_view)>;

struct ExportOptions {
  storage::Storage* Media = nullptr;  // absent: a bundle without media
  std::string Commit;
  const Secrets* Secret = nullptr;
  // The manifest's created_at; 0: now.
  int64_t Now = 0;
  // Where the tables' entries wait (an unnamed file) while the archive goes
  // out; empty: /tmp.
  std::string SpoolDir;
};

// Writes the bundle as a stream (data descriptors, Zip64 where needed). A
// context that ends before a media entry ends the export with its error,
// without the central directory.
Result<Manifest> Export(const Context& ctx, store::Store& st, const ExportOptions& opts, const Sink& out);

// A bundle written to a file of its own in `Dir` (made 0700), named
// "<Prefix>-<local time of At>-<ms>[-Tag].krb", through a ".part" file
// renamed into place (removed on failure). Returns the file's name.
struct BackupFileOptions {
  std::string Dir;
  std::string Prefix;
  std::string Tag;
  std::chrono::system_clock::time_point At;
  ExportOptions Export;  // its SpoolDir is Dir
};
Result<std::string> WriteBackupFile(const Context& ctx, store::Store& st, BackupFileOptions o);
// "backup-20261005-172236-467[-tag].krb" at local time `t`.
std::string BackupName(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view tag);

struct Counts {
  std::map<std::string, int64_t> Tables;
  int64_t MediaFiles = 0;
  int64_t MediaBytes = 0;
};
// Row counts (not one snapshot) and the media figures.
Result<Counts> Stats(const Context& ctx, store::Store& st, storage::Storage* media);

// SHA-256 over every row of the 16 tables (64 lowercase hex characters).
Result<std::string> Fingerprint(const Context& ctx, store::Store& st, const Secrets* secret = nullptr);
// As Fingerprint without entries of live collections and redirect hits:
// what a running site does not change by itself.
Result<std::string> ContentFingerprint(const Context& ctx, store::Store& st, const Secrets* secret = nullptr);

// ---- Reading ----

// Random-access bytes of an archive.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t Size() const = 0;
  // Reads exactly n bytes at off, or fails.
  virtual Result<void> ReadAt(int64_t off, char* buf, size_t n) = 0;
};
std::unique_ptr<Source> MemorySource(std::string data);
Result<std::unique_ptr<Source>> FileSource(const std::string& path);

struct Entry {
  std::string Name;
  uint16_t Method = 0;  // 0 stored, 8 deflate
  uint32_t CRC = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;  // declared uncompressed size
  uint64_t Offset = 0;  // of the local header
  uint64_t DataOffset = 0;  // of the data, past the local header
};

// What an archive may hold and unpack to, all checked from its directory
// before anything is unpacked. Honest tables deflate 2 to 40 times (JSON
// rows alike but for their ids reach about 37), stored media about once; a
// deflate stream of zeros reaches 1,000, and entries that share one stream
// any ratio at all.
inline constexpr uint64_t kMaxUnpacked = uint64_t(64) << 30;
inline constexpr uint64_t kMaxArchiveRatio = 100;
inline constexpr uint64_t kArchiveRatioFloor = uint64_t(16) << 20;
inline constexpr uint64_t kMaxEntries = uint64_t(1) << 20;
inline constexpr uint64_t kMaxDirectory = uint64_t(256) << 20;
// What an entry takes on disk once unpacked: its bytes in whole blocks, so
// that many tiny entries count as what they take, not as a few bytes.
inline constexpr uint64_t kDiskBlock = 4096;
inline uint64_t DiskBytes(const Entry& e) { return (std::max<uint64_t>(e.Size, 1) + kDiskBlock - 1) / kDiskBlock * kDiskBlock; }

struct ArchiveLimits {
  uint64_t MaxUnpacked = kMaxUnpacked;  // declared sizes of all entries together
  // All entries together unpack to at most MaxRatio times the archive's
  // size, or to RatioFloor, whichever is more.
  uint64_t MaxRatio = kMaxArchiveRatio;
  uint64_t RatioFloor = kArchiveRatioFloor;
  uint64_t MaxEntries = kMaxEntries;
  uint64_t MaxDirectory = kMaxDirectory;  // bytes of the central directory
};

// A ZIP archive read through its central directory.
class Archive {
 public:
  // Fails (plain error) when the bytes are no ZIP archive. A directory of
  // too many entries, of two entries with one name or of entries that share
  // bytes opens with no entries and its refusal, which ReadManifest returns.
  static Result<Archive> Open(std::unique_ptr<Source> src, const ArchiveLimits& limits = {});
  const std::vector<Entry>& Entries() const { return entries_; }
  const std::optional<Error>& Refusal() const { return refusal_; }
  const ArchiveLimits& Limits() const { return limits_; }
  int64_t Bytes() const { return src_->Size(); }
  // The first entry of that name, or nullptr.
  const Entry* Find(std::string_view name) const;
  // The entry's content; the last read fails when the bytes do not match
  // the declared size and CRC-32. An entry declared or found larger than
  // `limit` fails with ErrEntryTooLarge.
  Result<std::unique_ptr<storage::Reader>> OpenEntry(const Entry& e, uint64_t limit) const;
  // The whole content of an entry of at most `limit` bytes.
  Result<std::string> ReadAll(const Entry& e, uint64_t limit) const;

 private:
  std::shared_ptr<Source> src_;
  std::vector<Entry> entries_;
  ArchiveLimits limits_;
  std::optional<Error> refusal_;
};

// "entry is larger than allowed"
extern const Error ErrEntryTooLarge;
// Whether `e` refuses a bad bundle (any reader code: bundle.tooLarge, ...).
bool IsInvalidBundle(const Error& e);

inline constexpr uint64_t kMaxEntry = uint64_t(1) << 30;
inline constexpr uint64_t kMaxManifest = uint64_t(1) << 20;
// An entry that unpacks to more than kMaxRatio times its packed size is no
// content but a bomb; small entries (tables of alike rows) may go further.
inline constexpr uint64_t kMaxRatio = 100;
inline constexpr uint64_t kRatioFloor = uint64_t(64) << 20;

// Validates the archive's layout (Archive::Refusal), its unpacked size
// against its limits (bundle.tooLarge, bundle.ratioTooHigh), its entries'
// sizes and ratios (bundle.entryTooLarge) and its manifest against the
// local schema.
Result<Manifest> ReadManifest(const Archive& a, int64_t localSchema);

struct ImportResult {
  Manifest Read;  // the bundle's manifest as read
  std::map<std::string, int64_t> Imported;
  int64_t KeptItems = 0;
  int64_t DroppedItems = 0;
  int64_t LiveKept = 0;
  int64_t NotFoundKept = 0;
  std::vector<int64_t> DomainsKept;  // null in JSON when empty
  int64_t MediaWritten = 0;
  int64_t MediaSkipped = 0;
  int64_t MediaRemoved = 0;
  std::string Backup;  // omitted when empty
};
std::string EncodeResult(const ImportResult& r);

struct ImportOptions {
  storage::Storage* Media = nullptr;  // absent: local media untouched
  bool KeepItems = false;
  bool LiveFromBundle = false;
  const Secrets* Secret = nullptr;
  // Bytes free where the rows and the staged media go; absent (or failing):
  // no check. The import is refused (bundle.noSpace) before its first write
  // when what it would write does not fit.
  std::function<Result<uint64_t>()> FreeSpace;
  // Runs once the whole bundle has been checked (every row on trial in the
  // database), before its first change: the backup. Its failure ends the
  // import with that error.
  std::function<Result<void>()> BeforeChanges;
  // Runs inside the transaction once every row is in, before the commit
  // (for tests that stop the process there).
  std::function<void()> BeforeCommit;
};

// Makes the content equal to the bundle's: the 16 tables replaced in one
// transaction (nothing changes when it fails), media staged before it (and
// made durable together before it begins) and moved into place after it,
// media the bundle lacks deleted unless the recycle bin needs them.
Result<ImportResult> Import(const Context& ctx, store::Store& st, const Archive& a, const ImportOptions& opts);

// ---- The bundle lock ----

// Serialises every bundle import (upload, pull, demo install); taken only
// without waiting. BundlesAPI::HoldImports takes it and holds off website
// imports meanwhile.
class ImportGate {
 public:
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace kr::bundle
