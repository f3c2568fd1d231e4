// Store: the one handle of the data store. All persistent state but media
// lives in one SQLite database behind it.
//
// The handle only opens, closes and scopes transactions. The operations on
// the data are free functions declared in the header of their domain
// (pages.h, sites.h, snippets.h, collections.h, accounts.h, ...), each taking
// the handle first: GetPage(st, id).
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
// Lists are never absent; a single-row read without a row and an update or
// delete by key without a row give ErrNotFound.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/db.h"
#include "store/errors.h"
#include "util/context.h"

namespace kr::store {

// The number of migrations of this build: the schema version.
inline constexpr int kSchemaVersion = 55;

class Store {
 public:
  // Hooks fixed for the life of the handle.
  struct Options {
    // Seal and open stored secrets (sync tokens, signing secrets). Without
    // them, writing a secret that needs sealing fails and a sealed one reads
    // as empty.
    std::function<Result<std::string>(std::string_view)> SecretSeal, SecretOpen;
    // Called once, with the store still at version `from`, before the first
    // pending migration that rebuilds tables of a database made earlier (the
    // program writes a backup there). An error stops the migration.
    std::function<Result<void>(Store&, int from, int to)> BeforeRebuild;
  };

  // Opens or creates the database file and migrates it to kSchemaVersion.
  // Failures come back as "migrate: <cause>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts = {});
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

  // The options given at Open; a bound Store shares its handle's.
  const Options& GetOptions() const { return *opts_; }

  // The raw database, for statements outside any transaction (bundles, the
  // health probe). Never use it from inside a unit of work.
  DB& RawDB() { return *db_; }

 private:
  friend struct StoreCore;  // the module's own operations (internal/store.h)
  Store() = default;
  Store(const Store&) = default;

  std::shared_ptr<DB> db_;
  std::shared_ptr<const Options> opts_;
  TxState* tx_ = nullptr;
};

}  // namespace kr::store
