// StorageAPI: which backend holds the media, and moving them. It owns the
// stored setting "storage", activates the chosen backend in the media
// service's switchable holder (the S3 backend behind a disk cache in a fresh
// generation directory), retires a replaced backend 120 s after the swap,
// tests a stored S3 backend that could not be reached at start again on
// the same timer, counts the media for the view, and runs one live
// migration at a time between local files and S3 buckets.
//
// Routes: GET/PUT /api/v1/storage, POST /api/v1/storage/check and
// GET/POST/DELETE /api/v1/storage/migrate, all at write level.
//
// Owned by Server; handlers run on any request thread. Locks: switchMu_
// makes changes of the setting and the active backend take turns (a PUT holds
// it whole, its connection check included; a migration's start and its
// switch hold it); it comes before the migration's write gate (see
// storage/tracker.h), which comes before mu_ (the start error, the active
// cache directory, the media count) and the migration's own mutex, both held
// only briefly, never across network or disk work. The destructor is the
// stop: it ends a running migration, its cleanup of the old objects
// included, waits for it, and runs the pending retirements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apierr/error.h"
#include "api/family.h"
#include "http/reply.h"
#include "storage/s3.h"
#include "storage/settings.h"
#include "storage/storage.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::secrets {
class SecretKeeper;
}
namespace kr::storage {
class Tracker;
}

namespace kr::server {
struct StorageTestAccess;
}  // namespace kr::server

namespace kr::medialib {

// The state of the last migration of the process, as served.
struct MigrationState {
  std::string Status;  // "idle", "running", "done", "failed", "canceled"
  std::string Phase;   // "check", "scan", "copy", "verify", "switch", "cleanup"
  std::string From, To;
  bool DeleteOld = false;
  int64_t TotalFiles = 0, TotalBytes = 0, DoneFiles = 0, DoneBytes = 0, SkippedFiles = 0, VerifiedFiles = 0,
          ChangedFiles = 0, DeletedFiles = 0, CleanupErrors = 0;
  // Why the cleanup was left out, when it was (the old objects remain).
  std::string CleanupSkipped;
  std::string Error, ErrorCode;
  std::string ErrorParams;  // a JSON object, "" when none
  int64_t StartedAt = 0, FinishedAt = 0;

  // Status "failed" with the error's text, code and params.
  void fail(const kr::Error& e);
  static const FieldTable<MigrationState>& Fields();
};

class StorageAPI : public api::Family {
 public:
  // Runs fn once, `after` from now.
  using Timer = std::function<void(std::chrono::nanoseconds after, std::function<void()> fn)>;

  struct Options {
    std::string DataDir;          // cache directories under DataDir/cache/media
    int64_t MediaCacheBytes = 0;  // the process default of the disk cache; 0: none
    bool EncryptionFromEnv = false;
    std::function<void()> PurgePages;  // empties the page cache after a migration's switch
    Timer After;                       // empty: a timer thread of the object's own
    storage::S3Options S3;             // options of every S3 backend built here
    // Called as a migration enters each phase ("check" ... "cleanup") and,
    // with "drained", once the writes in flight before the tracker went in
    // have ended; tests hold a run there.
    std::function<void(std::string_view phase)> OnPhase;
    // The media count's walk limit and how long a count is kept.
    std::chrono::milliseconds UsageWalkLimit = std::chrono::seconds(20);
    std::chrono::seconds UsageMaxAge = std::chrono::seconds(60);
    // The connection test at start (it delays the start by at most this
    // when the server does not answer), and the waits before the next
    // tests while the stored S3 backend cannot be reached (doubling up to
    // the second).
    std::chrono::milliseconds StartCheckLimit = std::chrono::seconds(5);
    std::chrono::milliseconds RetryFirst = std::chrono::seconds(5);
    std::chrono::milliseconds RetryMax = std::chrono::minutes(5);
  };

  // `media` is the media service's holder; what it holds now is the local
  // backend that migrations to local write into. All must outlive this.
  StorageAPI(store::Store& st, storage::Switchable& media, secrets::SecretKeeper& secrets, Options opts);
  ~StorageAPI();
  StorageAPI(const StorageAPI&) = delete;
  StorageAPI& operator=(const StorageAPI&) = delete;

  // Built from what every family may use.
  static std::unique_ptr<StorageAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<StorageAPI>> Routes();

  // Activates the stored S3 backend (reusing the newest cache directory)
  // once a connection test passes. On failure the local backend stays, the
  // error shows in the view and media writes are kept locally and noted;
  // when the test failed, it is tried again with growing waits, and the
  // backend that is activated at last (by that, or by a PUT) gets the noted
  // writes first, so that nothing written meanwhile is lost.
  Result<void> InitStorage();
  bool migrationRunning() const;
  MigrationState snapshot() const;

 private:
  friend struct server::StorageTestAccess;

  Result<http::Reply> getStorage(http::Request& r);
  Result<http::Reply> putStorage(http::Request& r);
  Result<http::Reply> checkStorage(http::Request& r);
  Result<http::Reply> migrationStatus(http::Request& r);
  Result<http::Reply> startMigration(http::Request& r);
  Result<http::Reply> cancelMigration(http::Request& r);

  // ---- settings and activation ----
  Result<storage::StorageSettings> storageConfig();
  Result<void> saveStorageConfig(const storage::StorageSettings& s);
  Result<storage::S3Config> withSecret(storage::S3Config cfg, const storage::StorageSettings& cur);
  Result<std::shared_ptr<storage::Storage>> newRemote(const storage::S3Config& cfg);
  int64_t cacheBytes(const storage::StorageSettings& s) const;
  std::pair<std::shared_ptr<storage::Storage>, std::string> cached(std::shared_ptr<storage::Storage> s, bool reuse,
                                                                   const storage::StorageSettings& set);
  std::string newestCacheDir();
  void switchStorage(std::shared_ptr<storage::Storage> next, std::string dir,
                     std::shared_ptr<storage::Storage> previous);
  // switchStorage after the writes kept locally since the start are carried
  // over to `next` (switchMu_ held); on a failure nothing is switched.
  Result<void> activate(std::shared_ptr<storage::Storage> next, std::string dir,
                        std::shared_ptr<storage::Storage> previous);
  void keepLocal(Error why);
  void retryLater(std::chrono::milliseconds wait);
  void retryStart(std::chrono::milliseconds wait);
  void after(std::chrono::nanoseconds d, std::function<void()> fn);
  std::string activeType() const;
  void clearStartErr();

  // ---- the view ----
  struct mediaUsage {
    int64_t Files = 0, Bytes = 0;
    bool Partial = false;
    std::chrono::steady_clock::time_point at;
  };
  mediaUsage usage(const Context& ctx);
  void resetMediaUsage();
  Result<std::string> storageView(const Context& ctx);
  Result<http::Reply> viewReply(const Context& ctx);

  // ---- migration ----
  struct runArgs {
    std::shared_ptr<storage::Storage> target;
    bool deleteOld = false;
    storage::StorageSettings current, next;
  };
  struct copiedObj {
    std::string key;
    int64_t size = 0;
  };
  void runMigration(Context ctx, runArgs a);
  Result<void> migrate(const Context& ctx, const runArgs& a, const std::shared_ptr<storage::Storage>& old,
                       const std::shared_ptr<storage::Tracker>& tr);
  Result<void> copyObjects(const Context& ctx, storage::Storage& old, storage::Storage& target,
                           const std::vector<copiedObj>& list);
  Result<void> verifyObjects(const Context& ctx, storage::Storage& target, const std::vector<copiedObj>& list,
                             const storage::Tracker& tr);
  Result<int64_t> replayDirty(const Context& ctx, storage::Storage& old, storage::Storage& target,
                              const std::vector<std::string>& keys);
  void cleanup(const Context& ctx, storage::Storage& old, storage::Storage& target,
               const std::vector<copiedObj>& list, const storage::Tracker& tr);
  void update(const std::function<void(MigrationState&)>& fn);
  void phase(std::string_view p);
  void timerLoop();

  store::Store& store_;
  storage::Switchable& media_;
  const std::shared_ptr<storage::Storage> localMedia_;
  secrets::SecretKeeper& secrets_;
  const Options opts_;

  // Ended by the destructor: the runs and their cleanups stop with it.
  const Context stop_ = Context::Background().WithCancel();
  std::mutex switchMu_;    // one change of the setting and the active backend at a time
  mutable std::mutex mu_;  // storageMu: the three below
  std::optional<Error> startErr_;
  // In front of the local backend while the stored S3 backend is not
  // active after the start: the writes since then (guarded by switchMu_).
  std::shared_ptr<storage::Tracker> held_;
  std::string activeCacheDir_;
  std::optional<mediaUsage> usage_;

  mutable std::mutex mmu_;  // the migration job: state, cancel
  MigrationState state_;
  std::optional<Context> cancel_;
  std::thread run_;

  // The own timer, when opts_.After is empty.
  std::mutex tmu_;
  std::condition_variable tcv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace kr::medialib
