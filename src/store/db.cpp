// The SQLite connection: its lock, the statement cache, binding and
// stepping, transactions and savepoints.
#include "store/db.h"

#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/errors.h"
#include "util/log.h"

namespace kr::store {

const Error ErrNoRows = Error::Plain("sql: no rows in result set");
const Error ErrTxDone = Error::Plain("sql: transaction has already been committed or rolled back");
const Error ErrDBClosed = Error::Plain("sql: database is closed");
const Error ErrUnboundInTx = Error::Plain(
    "store: call on the unbound store from a thread that holds the connection (inside a transaction "
    "or a row callback); use the transaction-bound store");
const Error ErrConstraintUnique = Error::Plain("UNIQUE constraint failed");
const Error ErrConstraint = Error::Plain("constraint failed");

bool IsUniqueViolation(const Error& e) { return e.Is(ErrConstraintUnique); }

struct TxState {
  DB* db = nullptr;
  Context ctx = Context::Background();
  std::thread::id owner;
  int spSeq = 0;  // savepoint counter shared by every nested unit
  bool turn = false;     // Tx::Turn: statements that keep what they wrote
  bool shares = false;   // a write unit (Tx::Unit, Tx::Turn): may share its commit
  bool grouped = false;  // runs in a savepoint of a group's transaction
  // Set once the transaction was rolled back under the unit (SQLite does
  // so on a full disk or an I/O error): later statements would run on
  // their own, outside it, so they fail with this.
  std::optional<Error> lost;
  std::vector<std::string> turnSavepoints;  // opened by a turn's statements, still open
};

int NextSavepointSeq(TxState* tx) { return ++tx->spSeq; }

namespace {
struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// A prepared statement kept for reuse; `users` counts the Stmt guards
// running it right now (a row callback may run the same text again).
struct CachedStmt {
  std::string sql;
  sqlite3_stmt* st = nullptr;
  int users = 0;
};

// The statement cache: the most recently used statements, newest first,
// and an index into them by text (whose keys view the entries' own text).
// Bounded, since callers build statements with a variable number of
// parameters; an entry in use is never evicted, so the cache may exceed
// the bound by the depth of nested queries until they end.
struct StmtCache {
  static constexpr size_t kMax = 128;
  using List = std::list<CachedStmt>;
  List lru;
  std::unordered_map<std::string_view, List::iterator, SvHash, std::equal_to<>> index;

  // Drops idle entries from the old end until the bound holds again.
  void trim() {
    for (auto it = lru.end(); lru.size() > kMax && it != lru.begin();) {
      --it;
      if (it->users > 0) continue;
      index.erase(it->sql);
      sqlite3_finalize(it->st);
      it = lru.erase(it);
    }
  }
  void clear() {
    for (auto& e : lru) sqlite3_finalize(e.st);
    index.clear();
    lru.clear();
  }
};

namespace {

// The connection lock. Turns at the connection are a few microseconds, but
// a write's commit holds it for a disk sync, and dozens of request threads
// may queue for it. Waiters queue in arrival order and sleep on a word of
// their own; only the first of them spins, for a short while, so that the
// usual short turn passes without a sleep. An unlock frees the lock and
// wakes the first waiter to spin for it; a thread that arrives then may
// take the lock before it, which keeps the lock busy while the woken
// thread gets a core (handing every turn over directly left the lock idle
// a fifth of the time on a busy machine). But once the first waiter has
// waited kStarve, an unlock hands the lock to it directly and newcomers
// queue behind: a waiter used to lose every hand-over to spinning
// newcomers, so a writer or a reader could wait through any number of
// turns. A wait can be bounded (the health probe's) and may go to the head
// of the queue.
//
// `state_` is 0 free, 1 held; the queue, `waiters_` and `headSince_` change
// under `qmu_`. An unlock frees the lock before it looks for waiters, and a
// waiter is counted before it looks at the lock, so that one of them always
// sees the other.
class ConnMutex {
 public:
  ConnMutex() = default;
  ConnMutex(const ConnMutex&) = delete;
  ConnMutex& operator=(const ConnMutex&) = delete;
  // `unit`: the waiter is a write unit, which a group may take in.
  void lock(bool unit) {
    if (!mayBarge() || !tryTake()) (void)wait(nullptr, false, unit);
  }
  void unlock() {
    if (waiters_.load() > 0 && now() - headSince_.load(std::memory_order_relaxed) > kStarve.count()) {
      std::lock_guard g(qmu_);
      if (Waiter* next = head_) {
        // Handed over: the lock stays held, for `next`.
        unlink(next);
        grant(next, kGranted);
        if (head_) grant(head_, kSpinning);
        return;
      }
    }
    state_.store(0);
    if (waiters_.load() == 0) return;
    std::lock_guard g(qmu_);
    if (head_) grant(head_, kSpinning);
  }
  // Whether the lock was taken before `deadline` (steady clock); `first`
  // queues the wait ahead of every other.
  bool lockUntil(std::chrono::steady_clock::time_point deadline, bool first) {
    if (mayBarge() && tryTake()) return true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    // steady_clock is CLOCK_MONOTONIC in libstdc++, the clock of FUTEX_WAIT_BITSET.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return wait(&ts, first, false);
  }
  // Hands the held lock straight to the first waiter when it is a write
  // unit, for a group; false, the lock still the caller's, otherwise. The
  // lock is never free in between, so no newcomer (a reader) gets in.
  bool handToUnit() {
    if (waiters_.load() == 0) return false;
    std::lock_guard g(qmu_);
    Waiter* next = head_;
    if (!next || !next->unit) return false;
    unlink(next);
    grant(next, kGranted);
    if (head_) grant(head_, kSpinning);
    return true;
  }

 private:
  // A waiter's word: kSpinning while it may spin (or is about to), kAsleep
  // while it sleeps, kGranted once the lock was handed to it.
  static constexpr uint32_t kSpinning = 0, kAsleep = 1, kGranted = 2;
  struct Waiter {
    std::atomic<uint32_t> word{kSpinning};
    bool unit = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  // Long enough for a run of reading turns, short against a commit's disk
  // sync (a spinner would only take the core from the holder).
  static constexpr auto kSpin = std::chrono::microseconds(30);
  // How long the first waiter may lose the lock to newcomers.
  static constexpr std::chrono::nanoseconds kStarve = std::chrono::milliseconds(1);

  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Whether a thread not in the queue may take the lock: not while the
  // first waiter has waited kStarve.
  bool mayBarge() const {
    return waiters_.load(std::memory_order_relaxed) == 0 ||
           now() - headSince_.load(std::memory_order_relaxed) <= kStarve.count();
  }
  bool tryTake() {
    int free = 0;
    return state_.compare_exchange_strong(free, 1);
  }
  // Wakes `w` to spin, or hands it the lock. Under qmu_.
  static void grant(Waiter* w, uint32_t to) {
    uint32_t was = w->word.load();
    if (to == kSpinning && was != kAsleep) return;
    was = w->word.exchange(to);
    if (was == kAsleep) futex(&w->word, FUTEX_WAKE_PRIVATE, 0, nullptr);
  }
  // Takes `w` out of the queue; a new first waiter starts its wait for
  // kStarve now. Under qmu_.
  void unlink(Waiter* w) {
    const bool wasFirst = head_ == w;
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    waiters_.fetch_sub(1);
    if (wasFirst && head_) headSince_.store(now(), std::memory_order_relaxed);
  }
  void enqueue(Waiter& me, bool first) {
    if (!head_ || !first) {
      me.prev = tail_;
      (tail_ ? tail_->next : head_) = &me;
      tail_ = &me;
    } else {
      me.next = head_;
      head_->prev = &me;
      head_ = &me;
    }
    if (head_ == &me) headSince_.store(now(), std::memory_order_relaxed);
    // Counted before the caller looks at the lock again.
    waiters_.fetch_add(1);
    if (head_ != &me) me.word.store(kAsleep, std::memory_order_relaxed);
  }
  // Takes the lock for a queued waiter that found it free; false when
  // someone was quicker. Under qmu_ (so no hand-over is under way).
  bool takeQueued(Waiter& me) {
    if (me.word.load(std::memory_order_acquire) == kGranted) return true;
    if (!tryTake()) return false;
    const bool wasFirst = head_ == &me;
    unlink(&me);
    if (wasFirst && head_) grant(head_, kSpinning);
    return true;
  }
  bool wait(const timespec* deadline, bool first, bool unit) {
    Waiter me;
    me.unit = unit;
    {
      std::lock_guard g(qmu_);
      if (mayBarge() && tryTake()) return true;
      enqueue(me, first);
      if (takeQueued(me)) return true;
    }
    for (;;) {
      uint32_t w = me.word.load(std::memory_order_acquire);
      if (w == kGranted) return true;
      if (w == kSpinning) {
        if (spin(me, deadline)) return true;
        uint32_t spinning = kSpinning;
        if (!me.word.compare_exchange_strong(spinning, kAsleep)) continue;
        // Going to sleep: one more look, since an unlock that found this
        // thread spinning woke no one.
        if (state_.load() == 0) {
          std::lock_guard g(qmu_);
          if (takeQueued(me)) return true;
        }
      }
      if (futex(&me.word, FUTEX_WAIT_BITSET_PRIVATE, kAsleep, deadline) == -1 && errno == ETIMEDOUT) {
        std::lock_guard g(qmu_);
        if (me.word.load(std::memory_order_acquire) == kGranted) return true;
        const bool wasFirst = head_ == &me;
        unlink(&me);
        if (wasFirst && head_) grant(head_, kSpinning);
        return false;
      }
    }
  }
  // Spins until the lock is handed over or found free and taken, for kSpin
  // at most (and not past the deadline); whether it was.
  bool spin(Waiter& me, const timespec* deadline) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + kSpin;
    if (deadline) {
      clock::time_point d{std::chrono::seconds(deadline->tv_sec) + std::chrono::nanoseconds(deadline->tv_nsec)};
      until = std::min(until, d);
    }
    for (int i = 1;; ++i) {
      if (me.word.load(std::memory_order_acquire) == kGranted) return true;
      if (state_.load(std::memory_order_relaxed) == 0) {
        std::lock_guard g(qmu_);
        if (takeQueued(me)) return true;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
      if (i % 64 == 0 && clock::now() >= until) return false;
    }
  }
  static long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* deadline) {
    // Waits while the word is `val` (until woken or the deadline), or wakes it.
    return syscall(SYS_futex, word, op, op == FUTEX_WAKE_PRIVATE ? 1 : val, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<int> state_{0};
  std::atomic<int> waiters_{0};
  std::atomic<int64_t> headSince_{0};  // when the first waiter became first
  std::mutex qmu_;
  Waiter* head_ = nullptr;  // under qmu_
  Waiter* tail_ = nullptr;
};

// The units that share one commit. Built and changed only by the holder of
// the connection; the members that handed it on wait for `state`.
struct CommitGroup {
  static constexpr int kOpen = 0, kCommitted = 1, kFailed = 2;
  int units = 0;
  // What the group's commit will count: the units that wrote, and per
  // watch the units that changed its tables.
  uint64_t commits = 0;
  std::array<uint64_t, DB::kMaxWatches> watchCommits{};
  std::optional<Error> lost;  // the transaction was rolled back under a member
  std::optional<Error> err;   // the outcome, before state leaves kOpen
  std::atomic<int> state{kOpen};
};

}  // namespace

struct internal::DBImpl {
  ConnMutex mu;
  // When a health probe last had the connection. A probe's wait is short
  // (it asks again), and behind a long queue it would end before its turn
  // and report a working database as down: it goes to the head of the
  // queue, at most every 100 ms, so that a flood of probes cannot hold the
  // others off.
  std::atomic<int64_t> lastProbeTurn{0};  // steady clock, nanoseconds
  std::atomic<std::thread::id> holder{};
  // Set by the commit hook and counted when the holder lets go of the
  // connection: after the commit's disk sync, so that a reader who keeps
  // an answer from before the write never waits for that sync.
  bool committed = false;
  std::atomic<uint64_t> commits{0};
  std::atomic<uint64_t> diskCommits{0};
  // Watched tables (DB::WatchTables): names and count change under the
  // connection lock only; `changed` marks the watches whose tables the open
  // write transaction has changed, counted with the commit.
  struct Watch {
    std::vector<std::string> tables;
    std::atomic<uint64_t> commits{0};
  };
  std::array<Watch, DB::kMaxWatches> watches;
  std::atomic<int> nWatches{0};
  uint32_t changed = 0;
  // The newest write refused for want of space (steady clock, nanoseconds;
  // 0: none yet) and the commit count then: a commit since means the store
  // takes writes again.
  std::atomic<int64_t> noSpaceAt{0};
  std::atomic<uint64_t> noSpaceCommits{0};
  bool closed = false;
  StmtCache cache;
  // The open group, when the transaction on the connection is one (only
  // its members hold the connection then), and whether the holder's unit
  // has run a statement that writes. Both the holder's alone.
  std::shared_ptr<CommitGroup> group;
  bool unitWrote = false;
};

namespace {

// A full disk or quota, or the database's page limit: SQLITE_FULL, or an
// I/O error whose system error says so (SQLite records it for a write
// inside a statement, such as a spill of the page cache, not at a commit).
bool noSpace(sqlite3* db, int ext) {
  if ((ext & 0xff) == SQLITE_FULL) return true;
  if ((ext & 0xff) != SQLITE_IOERR || !db) return false;
  const int e = sqlite3_system_errno(db);
  return e == ENOSPC || e == EDQUOT;
}

Error sqlErr(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if (noSpace(db, ext)) return ErrNoSpace;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::WithCause(std::move(msg), ErrConstraintUnique);
  }
  if ((ext & 0xff) == SQLITE_CONSTRAINT) return Error::WithCause(std::move(msg), ErrConstraint);
  return Error::Plain(std::move(msg));
}

// sqlErr of a statement run under the connection lock, noting a write
// refused for want of space for the health probe. A COMMIT refused so has
// run the commit hook, but committed nothing.
Error stepErr(internal::DBImpl& impl, sqlite3* db, int rc) {
  Error e = sqlErr(db, rc);
  if (SameError(e, ErrNoSpace)) {
    impl.committed = false;
    impl.noSpaceCommits.store(impl.commits.load(std::memory_order_acquire), std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    impl.noSpaceAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_release);
  }
  return e;
}

void countCommit(internal::DBImpl& impl) {
  if (!impl.committed) return;
  impl.committed = false;
  impl.diskCommits.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; impl.changed != 0; ++i, impl.changed >>= 1)
    if (impl.changed & 1) impl.watches[i].commits.fetch_add(1, std::memory_order_release);
  impl.commits.fetch_add(1, std::memory_order_release);
}

// The update hook: marks the watches of a changed table. Runs for every row
// a write changes, so it only compares names.
void rowChanged(void* p, int, const char*, const char* table, sqlite3_int64) {
  auto& impl = *static_cast<internal::DBImpl*>(p);
  const int n = impl.nWatches.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (impl.changed & (1u << i)) continue;
    for (const auto& t : impl.watches[i].tables)
      if (t == table) {
        impl.changed |= 1u << i;
        break;
      }
  }
}

// Holds the connection lock for one unbound statement.
class ConnLock {
 public:
  explicit ConnLock(internal::DBImpl& impl) : impl_(impl) {}
  Result<void> Acquire() { return acquire(false); }
  // Acquire for a write unit, which a group may take in.
  Result<void> AcquireForUnit() { return acquire(true); }
  // Acquire, waiting for the lock until `deadline` at most; false when it
  // stayed held (nothing is held then).
  Result<bool> AcquireUntil(std::chrono::steady_clock::time_point deadline) {
    if (impl_.holder.load() == std::this_thread::get_id()) {
      log::Line("store: refused a call on the unbound store from a thread that holds the connection (inside a unit of work)");
      return Fail(ErrUnboundInTx);
    }
    using clock = std::chrono::steady_clock;
    auto nowNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count(); };
    const bool first = nowNs() - impl_.lastProbeTurn.load(std::memory_order_relaxed) > 100'000'000;
    if (!impl_.mu.lockUntil(deadline, first)) return false;
    impl_.lastProbeTurn.store(nowNs(), std::memory_order_relaxed);
    KR_TRY(taken());
    return true;
  }
  // Keeps the lock held past this guard's life (a transaction releases it).
  void Detach() { held_ = false; }
  void Release() {
    if (!held_) return;
    held_ = false;
    countCommit(impl_);
    impl_.holder.store(std::thread::id{});
    impl_.mu.unlock();
  }
  ~ConnLock() { Release(); }

 private:
  Result<void> acquire(bool unit) {
    if (impl_.holder.load() == std::this_thread::get_id()) {
      log::Line("store: refused a call on the unbound store from a thread that holds the connection (inside a unit of work)");
      return Fail(ErrUnboundInTx);
    }
    impl_.mu.lock(unit);
    return taken();
  }
  Result<void> taken() {
    if (impl_.closed) {
      impl_.mu.unlock();
      return Fail(ErrDBClosed);
    }
    impl_.holder.store(std::this_thread::get_id());
    held_ = true;
    return {};
  }
  internal::DBImpl& impl_;
  bool held_ = false;
};

// Savepoint statements carry a name that is never reused, so caching them
// would only fill the cache.
bool oneOff(std::string_view sql) {
  return sql.starts_with("SAVEPOINT ") || sql.starts_with("RELEASE ") || sql.starts_with("ROLLBACK TO ");
}

// A prepared statement from the cache, or a one-off (a savepoint statement,
// or a text whose cached statement is in use further up the stack); reset
// on release.
class Stmt {
 public:
  Stmt(internal::DBImpl& impl, sqlite3* db) : impl_(impl), db_(db) {}
  ~Stmt() {
    if (!st_) return;
    if (!cached_) {
      sqlite3_finalize(st_);
      return;
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    --entry_->users;
  }
  Result<void> Prepare(std::string_view sql) {
    StmtCache& cache = impl_.cache;
    auto it = cache.index.find(sql);
    if (it != cache.index.end() && it->second->users == 0) {
      cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
      use(it->second);
      return {};
    }
    const bool cacheIt = it == cache.index.end() && !oneOff(sql);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cacheIt ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
    if (rc != SQLITE_OK) return Fail(sqlErr(db_, rc));
    if (!st) return Fail(Error::Plain("sql: empty statement"));
    st_ = st;
    if (!cacheIt) return {};
    cache.lru.push_front(CachedStmt{std::string(sql), st, 0});
    cache.index.emplace(cache.lru.front().sql, cache.lru.begin());
    use(cache.lru.begin());
    cache.trim();
    return {};
  }
  Result<void> Bind(ArgList args) {
    int n = sqlite3_bind_parameter_count(st_);
    if (static_cast<int>(args.size()) < n) {
      return Fail(Error::Plain("sql: expected " + std::to_string(n) + " arguments, got " +
                               std::to_string(args.size())));
    }
    for (int i = 0; i < n; ++i) {
      const Arg& a = args[i];
      int rc = SQLITE_OK;
      switch (a.kind()) {
        case Arg::Kind::Null: rc = sqlite3_bind_null(st_, i + 1); break;
        case Arg::Kind::Int: rc = sqlite3_bind_int64(st_, i + 1, a.i()); break;
        case Arg::Kind::Real: rc = sqlite3_bind_double(st_, i + 1, a.d()); break;
        case Arg::Kind::Text:
          // An empty view may have no data, which SQLite would bind as NULL.
          rc = sqlite3_bind_text64(st_, i + 1, a.s().data() ? a.s().data() : "", a.s().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case Arg::Kind::Blob:
          rc = sqlite3_bind_blob64(st_, i + 1, a.s().data(), a.s().size(), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return Fail(sqlErr(db_, rc));
    }
    return {};
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  void use(StmtCache::List::iterator e) {
    ++e->users;
    entry_ = e;
    st_ = e->st;
    cached_ = true;
  }

  internal::DBImpl& impl_;
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  bool cached_ = false;
  StmtCache::List::iterator entry_;
};

}  // namespace

// ---- Row ----

int Row::Columns() const { return sqlite3_column_count(st_); }
std::string_view Row::Name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? std::string_view(n) : std::string_view();
}
int Row::Type(int col) const { return sqlite3_column_type(st_, col); }
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string_view Row::TextView(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// ---- DB ----

Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  // SQLite's memory statistics take a process-wide mutex on every allocation
  // it makes, a few dozen per statement; nothing here reads them. Set before
  // the library initialises (a later call is refused and changes nothing).
  static const int noMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemStatus;
  std::shared_ptr<DB> db(new DB());
  db->impl_ = std::make_unique<internal::DBImpl>();
  int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlErr(db->db_, rc);
    sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    return Fail(e);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 5000);
  // Only write transactions reach the hook, and only the lock holder commits.
  sqlite3_commit_hook(
      db->db_,
      [](void* impl) {
        static_cast<internal::DBImpl*>(impl)->committed = true;
        return 0;
      },
      db->impl_.get());
  sqlite3_rollback_hook(
      db->db_, [](void* impl) { static_cast<internal::DBImpl*>(impl)->changed = 0; }, db->impl_.get());
  sqlite3_update_hook(db->db_, rowChanged, db->impl_.get());
  // Foreign keys and the journal must hold before the first real statement.
  // The page cache is the process's only cache of the database, since every
  // request shares this one connection: SQLite's 2 MB default is smaller
  // than what one site search reads (about 4 MB over 10,000 documents), and
  // a read that does not fit misses every page on every run, each one a
  // system call (measured: some 950 reads per search, 15 to 20 % of its time).
  // The cache takes memory only as pages are read, up to 64 MiB.
  char* err = nullptr;
  rc = sqlite3_exec(db->db_,
                    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                    " PRAGMA cache_size = -65536;",
                    nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = Error::Plain(err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    return Fail(e);
  }
  return db;
}

DB::~DB() { (void)Close(); }

// The holder's own group is only the holder's to read.
uint64_t DB::Commits() const {
  const uint64_t n = impl_->commits.load(std::memory_order_acquire);
  if (impl_->holder.load(std::memory_order_relaxed) != std::this_thread::get_id() || !impl_->group) return n;
  return n + impl_->group->commits;
}

Result<int> DB::WatchTables(std::vector<std::string> tables) {
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  ConnLock lock(*impl_);
  KR_TRY(lock.Acquire());
  const int n = impl_->nWatches.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (impl_->watches[i].tables == tables) return i;
  if (n == kMaxWatches) return -1;
  impl_->watches[n].tables = std::move(tables);
  impl_->nWatches.store(n + 1, std::memory_order_release);
  return n;
}

uint64_t DB::DiskCommits() const { return impl_->diskCommits.load(std::memory_order_relaxed); }

uint64_t DB::TableCommits(int watch) const {
  if (watch < 0 || watch >= impl_->nWatches.load(std::memory_order_acquire)) return Commits();
  const uint64_t n = impl_->watches[watch].commits.load(std::memory_order_acquire);
  if (impl_->holder.load(std::memory_order_relaxed) != std::this_thread::get_id() || !impl_->group) return n;
  return n + impl_->group->watchCommits[watch];
}

std::optional<std::chrono::steady_clock::time_point> DB::NoSpaceSince() const {
  const int64_t at = impl_->noSpaceAt.load(std::memory_order_acquire);
  if (at == 0 || impl_->commits.load(std::memory_order_acquire) != impl_->noSpaceCommits.load(std::memory_order_relaxed))
    return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
}

Result<void> DB::Close() {
  if (!impl_) return {};
  ConnLock lock(*impl_);
  if (auto r = lock.Acquire(); !r) return r;
  impl_->cache.clear();
  int rc = db_ ? sqlite3_close_v2(db_) : SQLITE_OK;
  db_ = nullptr;
  impl_->closed = true;
  if (rc != SQLITE_OK) return Fail(Error::Plain(sqlite3_errstr(rc)));
  return {};
}

// ---- Querier ----

namespace {

// Consumes keyword `kw` (upper case) at the start of `s`, after blanks.
bool keyword(std::string_view& s, std::string_view kw) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (s.size() - i < kw.size()) return false;
  for (size_t k = 0; k < kw.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != kw[k]) return false;
  const size_t end = i + kw.size();
  if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) return false;
  s.remove_prefix(end);
  return true;
}

// A savepoint name as SQLite compares it: unquoted, case-folded.
std::string savepointName(std::string_view s) {
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '"' ||
                        s.front() == '`' || s.front() == '[' || s.front() == '\''))
    s.remove_prefix(1);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';' || s.back() == '"' ||
                        s.back() == '`' || s.back() == ']' || s.back() == '\''))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A turn's statements run in a transaction the store ends: one that would
// begin or end a transaction itself is refused.
Result<void> turnAllows(std::string_view sql) {
  std::string_view s = sql;
  const bool ends = keyword(s, "ROLLBACK") ? (keyword(s, "TRANSACTION"), !keyword(s, "TO"))
                                            : keyword(s, "BEGIN") || keyword(s, "COMMIT") || keyword(s, "END");
  if (ends) return Fail(Error::Plain("store: a turn's statement may not begin or end a transaction"));
  return {};
}

// Notes the savepoints a turn's statement opened or closed, so that the
// turn's end can undo one left open.
void trackTurnSavepoints(TxState& tx, std::string_view sql) {
  auto& open = tx.turnSavepoints;
  std::string_view s = sql;
  if (keyword(s, "SAVEPOINT")) {
    open.push_back(savepointName(s));
    return;
  }
  const bool release = keyword(s, "RELEASE");
  if (!release && !(keyword(s, "ROLLBACK") && (keyword(s, "TRANSACTION"), keyword(s, "TO")))) return;
  keyword(s, "SAVEPOINT");
  const std::string name = savepointName(s);
  for (size_t i = open.size(); i-- > 0;)
    if (open[i] == name) {
      // RELEASE ends the savepoint and those inside it; ROLLBACK TO keeps it open.
      open.resize(release ? i : i + 1);
      return;
    }
}

// Checks that a bound statement may run now: the transaction is this thread's,
// its context has not ended and the transaction is still there.
Result<void> boundReady(TxState* tx, std::string_view sql) {
  if (tx->owner != std::this_thread::get_id()) {
    return Fail(Error::Plain("store: transaction used from another thread"));
  }
  if (auto e = tx->ctx.Err()) return Fail(*e);
  if (tx->lost) return Fail(*tx->lost);
  if (tx->turn) return turnAllows(sql);
  return {};
}

// After a failed statement of a unit: SQLite rolls the whole transaction
// back on some failures (a full disk, an I/O error), which undoes every
// unit of its group too.
void noteLost(internal::DBImpl& impl, sqlite3* db, TxState& tx, const Error& e) {
  if (tx.lost || !sqlite3_get_autocommit(db)) return;
  tx.lost = e;
  if (tx.grouped && impl.group && !impl.group->lost) impl.group->lost = e;
}

template <class R>
R boundDone(internal::DBImpl& impl, sqlite3* db, TxState* tx, std::string_view sql, R r) {
  if (!r) {
    noteLost(impl, db, *tx, r.error());
  } else if (tx->turn) {
    trackTurnSavepoints(*tx, sql);
  }
  return r;
}

Result<ExecResult> execOn(internal::DBImpl& impl, sqlite3* db, std::string_view sql, ArgList args) {
  Stmt st(impl, db);
  KR_TRY(st.Prepare(sql));
  KR_TRY(st.Bind(args));
  if (!sqlite3_stmt_readonly(st.get())) impl.unitWrote = true;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(stepErr(impl, db, rc));
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

Result<void> queryOn(internal::DBImpl& impl, sqlite3* db, std::string_view sql, ArgList args, RowFn fn,
                     bool firstOnly) {
  Stmt st(impl, db);
  if (auto r = st.Prepare(sql); !r) return r;
  if (auto r = st.Bind(args); !r) return r;
  if (!sqlite3_stmt_readonly(st.get())) impl.unitWrote = true;
  bool any = false;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    any = true;
    Row row(st.get());
    if (auto r = fn(row); !r) return r;
    if (firstOnly) return {};
  }
  if (rc != SQLITE_DONE) return Fail(stepErr(impl, db, rc));
  if (firstOnly && !any) return Fail(ErrNoRows);
  return {};
}

}  // namespace

Result<ExecResult> Querier::Exec(std::string_view sql, ArgList args) const {
  if (tx_) {
    KR_TRY(boundReady(tx_, sql));
    return boundDone(*db_->impl_, db_->db_, tx_, sql, execOn(*db_->impl_, db_->db_, sql, args));
  }
  ConnLock lock(*db_->impl_);
  KR_TRY(lock.Acquire());
  return execOn(*db_->impl_, db_->db_, sql, args);
}

Result<void> Querier::Query(std::string_view sql, ArgList args, RowFn fn) const {
  if (tx_) {
    if (auto r = boundReady(tx_, sql); !r) return r;
    return boundDone(*db_->impl_, db_->db_, tx_, sql, queryOn(*db_->impl_, db_->db_, sql, args, fn, false));
  }
  ConnLock lock(*db_->impl_);
  if (auto r = lock.Acquire(); !r) return r;
  return queryOn(*db_->impl_, db_->db_, sql, args, fn, false);
}

Result<void> Querier::QueryRow(std::string_view sql, ArgList args, RowFn fn) const {
  if (tx_) {
    if (auto r = boundReady(tx_, sql); !r) return r;
    return boundDone(*db_->impl_, db_->db_, tx_, sql, queryOn(*db_->impl_, db_->db_, sql, args, fn, true));
  }
  ConnLock lock(*db_->impl_);
  if (auto r = lock.Acquire(); !r) return r;
  return queryOn(*db_->impl_, db_->db_, sql, args, fn, true);
}

Result<int64_t> Querier::QueryInt(std::string_view sql, std::initializer_list<Arg> args) const {
  int64_t v = 0;
  auto r = QueryRow(sql, Args(args), [&](const Row& row) { v = row.Int(0); });
  if (!r) return Fail(r.error());
  return v;
}

Result<void> Querier::ExecScript(std::string_view sql) const {
  std::string text(sql);
  auto run = [&]() -> Result<void> {
    char* err = nullptr;
    int rc = sqlite3_exec(db_->db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Error e = err ? stepErr(*db_->impl_, db_->db_, rc) : Error::Plain(sqlite3_errstr(rc));
      sqlite3_free(err);
      return Fail(e);
    }
    return {};
  };
  if (tx_) {
    if (auto r = boundReady(tx_, ""); !r) return r;
    // A script's statements are not looked at one by one.
    if (tx_->turn) return Fail(Error::Plain("store: a turn runs single statements, not scripts"));
    db_->impl_->unitWrote = true;
    auto r = run();
    if (!r) noteLost(*db_->impl_, db_->db_, *tx_, r.error());
    return r;
  }
  ConnLock lock(*db_->impl_);
  if (auto r = lock.Acquire(); !r) return r;
  return run();
}

std::optional<Result<void>> DB::PingUntil(std::chrono::steady_clock::time_point deadline) {
  ConnLock lock(*impl_);
  auto got = lock.AcquireUntil(deadline);
  if (!got) return Fail(got.error());
  if (!*got) return std::nullopt;
  int64_t one = 0;
  auto r = queryOn(*impl_, db_, "SELECT 1", {}, [&](const Row& row) { one = row.Int(0); }, true);
  if (!r) return r;
  if (one != 1) return Fail(Error::Plain("sql: SELECT 1 answered " + std::to_string(one)));
  return Result<void>{};
}

// ---- Tx ----

Result<std::unique_ptr<Tx>> Tx::Begin(DB& db, const Context& ctx) { return start(db, ctx, Kind::Own); }
Result<std::unique_ptr<Tx>> Tx::Unit(DB& db, const Context& ctx) { return start(db, ctx, Kind::Unit); }
Result<std::unique_ptr<Tx>> Tx::Turn(DB& db, const Context& ctx) { return start(db, ctx, Kind::Turn); }

namespace {

// The savepoint of each unit after the first in a group; the names of the
// units' own savepoints (kr_sp_N) and of a turn's statements nest in it.
constexpr std::string_view kGroupSavepoint = "kr_group";
// A group ends at this many units: its first member waits for every later
// one. (A bound of time would be checked only as a unit ends, which no more
// bounds a long unit than the count does.)
constexpr int kMaxGroupUnits = 16;

void releaseConn(internal::DBImpl& impl) {
  countCommit(impl);
  impl.holder.store(std::thread::id{});
  impl.mu.unlock();
}

// Adds what the unit that just ended wrote to what the group's commit will
// count, as a commit of its own would have counted it.
void foldUnit(internal::DBImpl& impl, CommitGroup& g) {
  if (impl.unitWrote) ++g.commits;
  for (int i = 0; impl.changed != 0; ++i, impl.changed >>= 1)
    if (impl.changed & 1) ++g.watchCommits[i];
}

// Hands the connection to the write unit first in the queue, which runs
// in the group; false (the connection still held) when there is none.
bool handOn(internal::DBImpl& impl, CommitGroup& g) {
  if (g.lost || g.units >= kMaxGroupUnits) return false;
  const auto me = impl.holder.load();
  impl.holder.store(std::thread::id{});
  if (impl.mu.handToUnit()) return true;
  impl.holder.store(me);
  return false;
}

Result<void> awaitGroup(const CommitGroup& g) {
  int state;
  while ((state = g.state.load(std::memory_order_acquire)) == CommitGroup::kOpen)
    g.state.wait(CommitGroup::kOpen, std::memory_order_acquire);
  if (state == CommitGroup::kFailed) return Fail(*g.err);
  return {};
}

// Commits the group's transaction (or finds it lost), counts it, tells the
// members that wait and lets go of the connection.
void endGroup(internal::DBImpl& impl, sqlite3* db) {
  std::shared_ptr<CommitGroup> g = std::move(impl.group);
  impl.group = nullptr;
  if (g->lost) {
    g->err = *g->lost;
  } else if (auto r = execOn(impl, db, "COMMIT", {}); !r) {
    g->err = r.error();
  }
  if (g->err) {
    if (!sqlite3_get_autocommit(db)) (void)execOn(impl, db, "ROLLBACK", {});
  } else {
    for (int i = 0; i < DB::kMaxWatches; ++i)
      if (g->watchCommits[i]) impl.watches[i].commits.fetch_add(g->watchCommits[i], std::memory_order_release);
    impl.commits.fetch_add(g->commits, std::memory_order_release);
    impl.diskCommits.fetch_add(1, std::memory_order_relaxed);
  }
  // The commit hook's mark: counted above, unit by unit.
  impl.committed = false;
  impl.changed = 0;
  g->state.store(g->err ? CommitGroup::kFailed : CommitGroup::kCommitted, std::memory_order_release);
  g->state.notify_all();
  impl.holder.store(std::thread::id{});
  impl.mu.unlock();
}

// Undoes what a turn's statements left open in savepoints of their own.
void closeTurnSavepoints(internal::DBImpl& impl, sqlite3* db, TxState& s) {
  if (s.turnSavepoints.empty()) return;
  const std::string outer = s.turnSavepoints.front();
  s.turnSavepoints.clear();
  auto r = execOn(impl, db, "ROLLBACK TO \"" + outer + "\"", {});
  if (r) r = execOn(impl, db, "RELEASE \"" + outer + "\"", {});
  if (!r) noteLost(impl, db, s, r.error());
}

// Ends the savepoint of a unit in a group: kept (released) or undone.
// The unit's own failure, if releasing it failed.
Result<void> endGroupedUnit(internal::DBImpl& impl, sqlite3* db, TxState& s, bool keep) {
  const std::string sp(kGroupSavepoint);
  Result<void> own;
  if (keep) {
    if (auto r = execOn(impl, db, "RELEASE " + sp, {}); r) {
      foldUnit(impl, *impl.group);
      return {};
    } else {
      own = Fail(r.error());
      noteLost(impl, db, s, r.error());
    }
  }
  if (!s.lost) {
    auto r = execOn(impl, db, "ROLLBACK TO " + sp, {});
    if (r) r = execOn(impl, db, "RELEASE " + sp, {});
    if (!r) noteLost(impl, db, s, r.error());
  }
  // Its rows are undone: nothing of it to count.
  impl.changed = 0;
  return own;
}

}  // namespace

Result<std::unique_ptr<Tx>> Tx::start(DB& db, const Context& ctx, Kind kind) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto& impl = *db.impl_;
  // Made before the turn at the connection, which is kept for the database.
  std::unique_ptr<Tx> t(new Tx());
  t->db_ = &db;
  t->state_ = new TxState();
  t->state_->db = &db;
  t->state_->ctx = ctx;
  t->state_->owner = std::this_thread::get_id();
  t->state_->turn = kind == Kind::Turn;
  t->state_->shares = kind != Kind::Own;
  ConnLock lock(impl);
  if (auto r = kind == Kind::Own ? lock.Acquire() : lock.AcquireForUnit(); !r) {
    delete t->state_;
    t->state_ = nullptr;
    t->done_ = true;
    return Fail(r.error());
  }
  impl.unitWrote = false;
  if (impl.group) {
    // Handed the connection by a unit of a group: this one is its next.
    lock.Detach();
    t->state_->grouped = true;
    ++impl.group->units;
    if (auto r = execOn(impl, db.db_, "SAVEPOINT " + std::string(kGroupSavepoint), {}); !r) {
      if (sqlite3_get_autocommit(db.db_) && !impl.group->lost) impl.group->lost = r.error();
      t->state_->lost = r.error();  // nothing of its own to end
      (void)t->finish(false);
      delete t->state_;
      t->state_ = nullptr;
      t->done_ = true;
      return Fail(r.error());
    }
    return t;
  }
  auto r = execOn(impl, db.db_, "BEGIN", {});
  if (!r) {
    delete t->state_;
    t->state_ = nullptr;
    t->done_ = true;
    return Fail(r.error());  // the guard releases the connection
  }
  lock.Detach();
  return t;
}

Result<std::unique_ptr<Tx>> Tx::Savepoint(const Querier& outer, std::string name) {
  if (!outer.Bound()) return Fail(Error::Plain("store: savepoint outside a transaction"));
  KR_TRY(outer.Exec("SAVEPOINT " + name));
  std::unique_ptr<Tx> t(new Tx());
  t->db_ = outer.db_;
  t->state_ = outer.tx_;
  t->sp_ = std::move(name);
  return t;
}

Querier Tx::Q() const { return Querier(db_, state_); }

Result<void> Tx::finish(bool keep) {
  auto& impl = *db_->impl_;
  sqlite3* db = db_->db_;
  TxState& s = *state_;
  const bool asked = keep;
  Result<void> own;
  if (s.turn) {
    // What a turn ran is kept however it ends.
    keep = true;
    closeTurnSavepoints(impl, db, s);
  } else if (auto e = s.ctx.Err(); keep && e) {
    keep = false;
    own = Fail(*e);
  }
  if (s.lost) {
    keep = false;
    if (asked || s.turn) own = Fail(*s.lost);
  }

  if (s.grouped) {
    if (!s.lost) {
      if (auto r = endGroupedUnit(impl, db, s, keep); !r) {
        keep = false;
        own = r;
      }
    }
    // Kept past the hand-over, when others change impl.group.
    const std::shared_ptr<CommitGroup> g = impl.group;
    if (!handOn(impl, *g)) endGroup(impl, db);
    return keep ? awaitGroup(*g) : own;
  }

  if (!keep) {
    if (!sqlite3_get_autocommit(db))
      if (auto r = execOn(impl, db, "ROLLBACK", {}); !r && own) own = Fail(r.error());
    releaseConn(impl);
    return own;
  }
  // A write unit that wrote may start a group with the write units queued
  // behind it (one that wrote nothing has no disk sync to share).
  if (s.shares && impl.unitWrote && !sqlite3_get_autocommit(db)) {
    auto g = std::make_shared<CommitGroup>();
    g->units = 1;
    const uint32_t changed = impl.changed;
    foldUnit(impl, *g);
    impl.group = g;
    if (handOn(impl, *g)) return awaitGroup(*g);
    impl.group = nullptr;
    impl.changed = changed;
  }
  Result<void> result;
  if (auto r = execOn(impl, db, "COMMIT", {}); !r) {
    // A failed COMMIT can leave the transaction open; end it.
    if (!sqlite3_get_autocommit(db)) (void)execOn(impl, db, "ROLLBACK", {});
    result = Fail(r.error());
  }
  releaseConn(impl);
  return result;
}

Result<void> Tx::Commit() {
  if (done_) return Fail(ErrTxDone);
  done_ = true;
  auto& impl = *db_->impl_;
  if (!sp_.empty()) {
    // Statements of a savepoint run on the enclosing transaction, which keeps
    // its own context.
    const std::string sql = "RELEASE " + sp_;
    auto r = boundDone(impl, db_->db_, state_, sql, execOn(impl, db_->db_, sql, {}));
    if (!r) return Fail(r.error());
    return {};
  }
  Result<void> result = finish(true);
  delete state_;
  state_ = nullptr;
  return result;
}

Result<void> Tx::Rollback() {
  if (done_) return Fail(ErrTxDone);
  done_ = true;
  auto& impl = *db_->impl_;
  if (!sp_.empty()) {
    std::string sql = "ROLLBACK TO " + sp_;
    auto r = boundDone(impl, db_->db_, state_, sql, execOn(impl, db_->db_, sql, {}));
    if (!r) return Fail(r.error());
    sql = "RELEASE " + sp_;
    auto r2 = boundDone(impl, db_->db_, state_, sql, execOn(impl, db_->db_, sql, {}));
    if (!r2) return Fail(r2.error());
    return {};
  }
  Result<void> result = finish(false);
  delete state_;
  state_ = nullptr;
  return result;
}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

}  // namespace kr::store
