// DB: the one SQLite connection of the process and the statements run on it.
//
// The connection is guarded by one lock. An unbound statement takes the lock
// for the statement alone; a transaction takes it at begin and holds it until
// commit or rollback, so every statement of the process runs one after
// another. A thread that holds the lock (inside a transaction, or inside the
// row callback of a query) and asks for it again would wait for itself: such
// a call fails at once with ErrUnboundInTx and a log line instead.
//
// Group commit: a commit waits for a disk sync while holding the lock, and
// that sync, not the statements, is most of a write's turn. So a write unit
// (Tx::Unit, Tx::Turn) that ends while the first waiter in the queue is
// also a write unit does not commit: the transaction stays open, the next
// unit runs in a savepoint of it (its failure or rollback undoes only
// itself), and the unit that ends with no write unit first in the queue
// (a reader, any other turn, none) or as the group's 16th commits for all
// of them. Until then no member returns: each gets the one commit's
// outcome, so nothing a member wrote is reported, counted or seen by a
// reader before it is on disk. A caller must not hold across the end of a
// unit a lock that another unit takes while it holds the connection (that
// order deadlocks without groups too, when the other unit comes first).
//
// Thread-safety: DB and Querier may be used from any thread; a Querier bound
// to a transaction only from the thread that began it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kr::store {

// Errors of the database layer (plain, uncoded; compared with Is()).
extern const Error ErrNoRows;          // "sql: no rows in result set"
extern const Error ErrTxDone;          // "sql: transaction has already been committed or rolled back"
extern const Error ErrDBClosed;        // "sql: database is closed"
extern const Error ErrUnboundInTx;     // a call that would deadlock on the connection
extern const Error ErrConstraintUnique;  // cause of every UNIQUE / PRIMARY KEY violation
extern const Error ErrConstraint;        // cause of every other constraint violation

// Whether `e` is (or wraps) a UNIQUE or PRIMARY KEY violation.
bool IsUniqueViolation(const Error& e);

// One positional statement argument. Text and blob arguments are views: the
// bytes must outlive the call, which holds for arguments written in the call.
class Arg {
 public:
  enum class Kind { Null, Int, Real, Text, Blob };
  Arg() : kind_(Kind::Null) {}
  Arg(std::nullptr_t) : kind_(Kind::Null) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  Arg(bool v) : kind_(Kind::Int), i_(v ? 1 : 0) {}
  Arg(double v) : kind_(Kind::Real), d_(v) {}
  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  Arg(const char* s) : kind_(Kind::Text), s_(s) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}
  static Arg Blob(std::string_view b) {
    Arg a(b);
    a.kind_ = Kind::Blob;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

using ArgList = std::span<const Arg>;
inline ArgList Args(std::initializer_list<Arg> a) { return {a.begin(), a.size()}; }

// A row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  std::string_view Name(int col) const;
  // SQLite's storage class of the value: 1 int, 2 real, 3 text, 4 blob, 5 null.
  int Type(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  double Real(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string_view TextView(int col) const;  // also for blobs
  std::optional<int64_t> OptInt(int col) const;

 private:
  sqlite3_stmt* st_;
};

struct ExecResult {
  int64_t changes = 0;       // rows matched by an UPDATE / DELETE, inserted by an INSERT
  int64_t lastInsertId = 0;  // row id of the newest INSERT on the connection
};

// A non-owning callable reference for row callbacks (no allocation).
class RowFn {
 public:
  template <class F>
    requires(std::is_invocable_v<F&, const Row&> && !std::is_same_v<std::remove_cvref_t<F>, RowFn>)
  RowFn(F&& f) : obj_(&f), call_(&invoke<std::remove_reference_t<F>>) {}
  Result<void> operator()(const Row& r) const { return call_(obj_, r); }

 private:
  template <class F>
  static Result<void> invoke(void* o, const Row& r) {
    F& f = *static_cast<F*>(o);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
      f(r);
      return {};
    } else {
      return f(r);
    }
  }
  void* obj_;
  Result<void> (*call_)(void*, const Row&);
};

class DB;
struct TxState;
namespace internal {
struct DBImpl;
}
// The next savepoint number of a transaction (1, 2, ...; never reused).
int NextSavepointSeq(TxState* tx);

// Querier: the statements of one caller, on the plain connection (unbound) or
// on a transaction (bound). Cheap to copy.
class Querier {
 public:
  Querier(DB* db, TxState* tx) : db_(db), tx_(tx) {}

  Result<ExecResult> Exec(std::string_view sql, ArgList args) const;
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) const {
    return Exec(sql, Args(args));
  }
  // Calls fn for every row; the first error of fn stops the query and is returned.
  Result<void> Query(std::string_view sql, ArgList args, RowFn fn) const;
  Result<void> Query(std::string_view sql, std::initializer_list<Arg> args, RowFn fn) const {
    return Query(sql, Args(args), fn);
  }
  // Calls fn for the first row; ErrNoRows when there is none.
  Result<void> QueryRow(std::string_view sql, ArgList args, RowFn fn) const;
  Result<void> QueryRow(std::string_view sql, std::initializer_list<Arg> args, RowFn fn) const {
    return QueryRow(sql, Args(args), fn);
  }
  // One integer from the first column of the first row (COUNT(*) and the like).
  Result<int64_t> QueryInt(std::string_view sql, std::initializer_list<Arg> args = {}) const;
  // Several statements separated by semicolons, without arguments.
  Result<void> ExecScript(std::string_view sql) const;

  bool Bound() const { return tx_ != nullptr; }

 private:
  friend class Tx;
  DB* db_;
  TxState* tx_;
};

class DB {
 public:
  // Opens or creates the database file with foreign keys on, the WAL journal,
  // synchronous FULL and a 5000 ms busy timeout, all set before any other
  // statement runs.
  static Result<std::shared_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; later calls fail with ErrDBClosed.
  Result<void> Close();

  // The plain connection, for raw SQL outside any transaction.
  Querier Plain() { return Querier(this, nullptr); }

  // Runs "SELECT 1" on the connection once it is free, waiting for it until
  // `deadline` at the latest; nothing when it stayed held (by a transaction
  // or a statement) until then. For the health probe, whose wait must end.
  std::optional<Result<void>> PingUntil(std::chrono::steady_clock::time_point deadline);

  // Raw handle for registering extensions; only while no one else uses it.
  sqlite3* Handle() { return db_; }

  // How many write units have committed on the connection (the writes of
  // one Tx::Turn count as one; each unit of a group counts, at the group's
  // commit). A commit counts once it is done and before the writer's call
  // returns, so a value read under the connection lock names exactly what
  // a read there sees: inside a group, the holder's count includes the
  // units before it, which its reads see and which commit with it or fail
  // it.
  uint64_t Commits() const;
  // How many commits reached the disk: the units of a group share one.
  uint64_t DiskCommits() const;

  // A watch on a few tables, for values that read only those: WatchTables
  // gives its number (the same one for the same tables), TableCommits how
  // many committed write transactions have changed a row of any of them,
  // counted as Commits is. Row changes are seen through SQLite's update hook,
  // so writes by every caller, triggers and foreign-key actions count. A
  // transaction rolled back only to a savepoint may count once too often,
  // never too seldom. SQLite erases a table whole, past the hook, on a
  // DELETE without WHERE when no trigger or foreign key involves the table:
  // watch only tables a foreign key names, or delete their rows by WHERE.
  // WatchTables takes a turn at the connection; at most
  // kMaxWatches differ, beyond that it gives -1, whose count is Commits.
  static constexpr int kMaxWatches = 8;
  Result<int> WatchTables(std::vector<std::string> tables);
  uint64_t TableCommits(int watch) const;

  // When the newest write refused for want of space (ErrNoSpace) failed,
  // unless a write has committed since; nothing then. For the health probe.
  std::optional<std::chrono::steady_clock::time_point> NoSpaceSince() const;

 private:
  DB() = default;
  friend class Querier;
  friend class Tx;
  sqlite3* db_ = nullptr;
  std::unique_ptr<internal::DBImpl> impl_;  // lock, statement cache (db.cpp)
};

// Tx: a unit of work: a real transaction, or a savepoint inside one. Holds
// the connection lock when it is a real transaction. Destroying an unfinished
// Tx rolls it back, so every early return undoes the unit.
class Tx {
 public:
  // Begins a transaction of its own on `db` bound to `ctx` (statements and
  // the commit fail once ctx ends). It shares no commit: for reads whose
  // results are used even when it is rolled back, and for units that set
  // what holds for the whole transaction (PRAGMA defer_foreign_keys).
  static Result<std::unique_ptr<Tx>> Begin(DB& db, const Context& ctx);
  // Begins a write unit: as Begin, but its commit may be shared with the
  // units queued behind it (see the top of this file). Commit returns
  // once that commit is on disk, with its outcome. Its statements may see
  // what the units before it in the group wrote, which is committed with
  // it or not at all.
  static Result<std::unique_ptr<Tx>> Unit(DB& db, const Context& ctx);
  // Takes the connection for a run of statements that keep what they
  // wrote however a later one fails: one wait for the connection where
  // each statement would wait anew. A write unit whose statements run in
  // one transaction (or a savepoint of a group), so that they share one
  // commit; a statement may not begin or end a transaction itself, and
  // a savepoint one left open is rolled back. Commit and Rollback both
  // commit what ran, and report that commit's failure.
  static Result<std::unique_ptr<Tx>> Turn(DB& db, const Context& ctx);
  // Opens savepoint `name` in the transaction of `outer`.
  static Result<std::unique_ptr<Tx>> Savepoint(const Querier& outer, std::string name);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Querier Q() const;
  Result<void> Commit();
  Result<void> Rollback();
  const std::string& Name() const { return sp_; }  // savepoint name, "" for a transaction
  bool Done() const { return done_; }
  TxState* State() const { return state_; }

 private:
  Tx() = default;
  enum class Kind { Own, Unit, Turn };
  static Result<std::unique_ptr<Tx>> start(DB& db, const Context& ctx, Kind kind);
  // The end of a real transaction: `keep` commits (or joins the group's
  // commit), else rolls back.
  Result<void> finish(bool keep);
  DB* db_ = nullptr;
  TxState* state_ = nullptr;  // owned when sp_ is empty
  std::string sp_;
  bool done_ = false;
};

}  // namespace kr::store
