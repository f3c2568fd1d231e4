// Store: the one handle of the data store. All persistent state but media
// lives in one SQLite database behind it.
//
// The Store from Open is unbound: each operation runs on the shared
// connection and commits by itself. WithTx hands the function a Store bound
// to a transaction; every operation called on that bound Store joins the
// transaction, and a nested WithTx (or a multi-row operation) becomes a
// savepoint kr_sp_1, kr_sp_2, ... of it.
//
// Thread-safety: the unbound Store may be used from any number of threads;
// its statements are serialised on the one connection. A bound Store belongs
// to the thread running the WithTx function and is valid only until WithTx
// returns. Inside a unit, calling the unbound Store on the same thread would
// wait for the connection the unit holds: it fails at once with
// ErrUnboundInTx instead.
//
// Errors: catalogue errors (errors.h) come back unwrapped; everything else is
// the database's own error (IsUniqueViolation tells constraint clashes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/records.h"
#include "util/context.h"

namespace kr::store {

// The number of migrations of this build: the schema version.
inline constexpr int kSchemaVersion = 46;

class Store {
 public:
  // Opens or creates the database file and migrates it to kSchemaVersion.
  // Failures come back as "migrate: <cause>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  // Closes the database; afterwards every operation fails.
  Result<void> Close();

  using TxFn = std::function<Result<void>(Store&)>;
  // Runs fn with a transaction-bound Store (a savepoint when this Store is
  // already bound). Commits when fn succeeds; rolls back when it returns an
  // error (returned unchanged) or throws (the exception propagates).
  Result<void> WithTx(const Context& ctx, const TxFn& fn);
  bool InTx() const { return tx_ != nullptr; }

  static constexpr int SchemaVersion() { return kSchemaVersion; }

  // The raw database, for statements outside any transaction (bundles, the
  // health probe). Never use it from inside a unit of work.
  DB& RawDB() { return *db_; }

  // Seal and open stored secrets; installed by the server core after Open.
  std::function<Result<std::string>(std::string_view)> SecretSeal;
  std::function<Result<std::string>(std::string_view)> SecretOpen;

  // ---- Settings ----
  // The value of `key`; the empty text when the key was never written.
  Result<std::string> Setting(std::string_view key);
  Result<void> SetSetting(std::string_view key, std::string_view value);
  // Number of API tokens with write access.
  Result<int64_t> WriteTokenCount();

  // ---- Batch log and due schedules ----
  Result<BatchLog> GetBatchLog(std::string_view key);
  // Sets CreatedAt to now when 0; an existing key fails with the database's
  // primary-key violation.
  Result<void> SaveBatchLog(BatchLog& b);
  // Removes entries strictly older than `cutoff`; returns how many.
  Result<int64_t> PruneBatchLog(int64_t cutoff);
  // Pages, then entries, whose publish or unpublish time has come.
  Result<std::vector<ScheduledRef>> DueSchedules(int64_t now);

  // ---- Record operations, one fragment per group of domains, each
  // implemented in the .cpp files of this directory named for its domains.
#include "store/ops_content.inc"      // pages, websites, languages, previews, redirects, assets, import
#include "store/ops_material.inc"     // snippets, layouts, blocks, global blocks, pens
#include "store/ops_library.inc"      // collections, sources, connections, files, history, activity
#include "store/ops_accounts.inc"     // accounts, sign-on, workflows, search, statistics, countries

 private:
  friend struct StoreTestAccess;  // tests reach the internal unit machinery
  Store() = default;
  Store(const Store&) = default;

  Result<void> migrate();

  // The querier of this Store: its transaction when bound, else the connection.
  Querier db() const { return Querier(db_.get(), tx_); }
  // Opens a unit of work: a transaction (unbound) or the next savepoint.
  Result<std::unique_ptr<Tx>> begin() { return beginCtx(Context::Background()); }
  Result<std::unique_ptr<Tx>> beginCtx(const Context& ctx);

  static int64_t now();
  // ErrNotFound when an UPDATE or DELETE by key hit no row.
  static Result<void> affected(const Result<ExecResult>& r);
  // ErrNotFound for the no-rows result of a single-row read; others unchanged.
  static Error notFound(const Error& e);

  std::shared_ptr<DB> db_;
  TxState* tx_ = nullptr;
};

// Settles a schedule at write time: due times flip the published state and
// are cleared; a future publish time keeps the row unpublished. Fails with
// ErrUnpublishBeforePublish when a pending unpublish is not after the publish.
Result<void> NormalizeSchedule(bool& published, int64_t& publishAt, int64_t& unpublishAt, int64_t now);

// Language tags (also used by the migrations' backfill).
struct LangTag {
  std::string tag;
  bool valid;
};
LangTag NormalizeLang(std::string_view s);
std::string LangFromAttrs(std::string_view attrs);

}  // namespace kr::store
