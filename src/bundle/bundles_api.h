// BundlesAPI: the routes of site bundles and backups, the one import
// procedure every bundle import goes through (uploads, pulls from a peer,
// the first-run demo install), the backup files in the data directory and
// the nightly backup. Made at start, it first removes what an unfinished
// upload, transfer, demo install, backup (.part) or import (staged media)
// left behind.
//
// Bundle imports and website imports keep apart: a bundle import holds the
// bundle lock and, through the import job manager it needs among the
// shared objects, holds off every new import job; it is refused while a
// website import job runs (HoldImports).
//
// Thread-safety: handlers run on any request thread. Imports are serialised
// by the bundle lock (only ever tried); downloads, listings and backups take
// no lock. nightlyBackup is called by the one maintenance loop only (its day
// needs no lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/accounts.h"
#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "bundle/bundle.h"

namespace kr::accounts {
struct DemoHooks;
}
namespace kr::importer {
class Manager;
}

namespace kr::bundle {

// One file of the backups directory.
struct BackupInfo {
  std::string Name;
  std::string Type;  // "nightly" (auto-) or "import" (backup-)
  bool Media = false;
  int64_t Size = 0;
  int64_t CreatedAt = 0;  // modification time, Unix seconds
  std::string Tag;        // not serialised
};

class BundlesAPI : public api::Family {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::unique_ptr<BundlesAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<BundlesAPI>> Routes();
  explicit BundlesAPI(api::FamilyContext& c);
  ~BundlesAPI() override;

  // ---- For the server core and transfers ----
  // The bundle lock with import jobs held off, for as long as it lives.
  class ImportHold {
   public:
    ImportHold(ImportHold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ImportHold& operator=(ImportHold&&) = delete;
    ~ImportHold();

   private:
    friend class BundlesAPI;
    explicit ImportHold(BundlesAPI* owner) : owner_(owner) {}
    BundlesAPI* owner_;
  };
  // Takes the bundle lock without waiting and holds off new import jobs:
  // bundle.importRunning while another bundle import runs,
  // bundle.websiteImportRunning while a website import job runs.
  Result<ImportHold> HoldImports();
  // Imports the bundle file at `path`. The caller has HoldImports(). Always
  // empties the data-source cache and rebuilds the private-file set; on
  // success announces the change.
  Result<ImportResult> importBundle(const Context& ctx, const std::string& path, bool keepItems, bool liveFromBundle,
                                     bool backup);
  // The import backup (media, no tag, now); pruned by the import's success.
  Result<std::string> writeBackup(const Context& ctx);
  // keep 0: no pruning.
  Result<std::string> writeBackupFile(const Context& ctx, std::string_view prefix, bool withMedia, size_t keep,
                                      std::string_view tag, std::chrono::system_clock::time_point at);
  Result<std::vector<BackupInfo>> listBackupFiles() const;
  // Writes the nightly backup when it is due (from 03:00 local time, once a
  // day, when the content changed); the file's name or "".
  Result<std::string> nightlyBackup(const Context& ctx, std::chrono::system_clock::time_point pass);
  // The demo install of first-run setup.
  Result<access::DemoResult> installDemo(const Context& ctx, std::string_view bundle, const std::string& baseURL);
  Result<bool> instanceEmpty(const Context& ctx);
  // The transfer form of data-source headers for this instance's key.
  const Secrets& TransferSecrets() const { return secrets_; }

 private:
  friend struct BundleTestAccess;

  Result<http::Reply> bundleInfo(http::Request& r);
  void bundleExport(http::ResponseWriter& w, http::Request& r);
  void bundleImport(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> listBackups(http::Request& r);
  void getBackup(http::ResponseWriter& w, http::Request& r);

  // At start: removes what an unfinished run left (see above).
  void sweepLeftovers(const Context& ctx);
  std::string backupsDir() const;
  std::string tmpDir() const;
  storage::Storage* media() const;
  Result<int64_t> rebaseDemoSources(const std::string& baseURL);
  // Import backups of failed tries (see keepFailedApart) and pruning.
  void keepFailedApart(const std::string& name);
  void dropFailedTries(const std::string& except = "");
  bool failedTry(const std::string& name) const;
  void pruneBackups(std::string_view kind, size_t keep);

  api::FamilyContext& c_;
  ImportGate gate_;
  importer::Manager& jobs_;
  Secrets secrets_;
  std::mutex unreadableMu_;
  std::set<std::string> unreadable_;  // data source id/header already logged
  Clock now_;
  std::string nightlyDay_;
  // The embedded demo bundle (replaced by tests).
  std::function<std::string_view()> demo_;
  std::unique_ptr<accounts::DemoHooks> hooks_;
};

}  // namespace kr::bundle
