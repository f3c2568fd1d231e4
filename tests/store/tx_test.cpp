#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/errors.h"
#include "store/settings.h"
#include "support/full_disk.h"
#include "support/store_fixture.h"
#include "util/log.h"

namespace kr::store {
namespace {

class TxTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Q().Exec("CREATE TABLE t (v TEXT NOT NULL UNIQUE)"));
  }
  int64_t count() { return *Q().QueryInt("SELECT COUNT(*) FROM t"); }
  static Result<void> insert(Store& s, std::string_view v) {
    auto r = StoreTestAccess::db(s).Exec("INSERT INTO t (v) VALUES (?)", {v});
    if (!r) return Fail(r.error());
    return {};
  }
};

TEST_F(TxTest, CommitsOnSuccess) {
  auto r = store_->WithTx(Context::Background(), [](Store& s) -> Result<void> {
    EXPECT_TRUE(s.InTx());
    return insert(s, "a");
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(store_->InTx());
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, RollsBackOnErrorAndReturnsItUnchanged) {
  auto r = store_->WithTx(Context::Background(), [](Store& s) -> Result<void> {
    if (auto w = insert(s, "a"); !w) return w;
    return Fail(ErrNotFound);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  EXPECT_EQ(count(), 0);
}

TEST_F(TxTest, RollsBackOnException) {
  EXPECT_THROW((void)store_->WithTx(Context::Background(),
                                    [](Store& s) -> Result<void> {
                                      (void)insert(s, "a");
                                      throw std::runtime_error("boom");
                                    }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);
  // The connection is free again.
  ASSERT_TRUE(insert(*store_, "b"));
}

TEST_F(TxTest, NestedUnitsAreNumberedSavepoints) {
  auto r = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
    auto q = StoreTestAccess::db(s);
    (void)insert(s, "outer");
    auto first = s.WithTx(Context::Background(), [&](Store& in) -> Result<void> {
      EXPECT_TRUE(q.Exec("ROLLBACK TO kr_sp_1")) << "first savepoint is kr_sp_1";
      EXPECT_FALSE(q.Exec("ROLLBACK TO kr_sp_2"));
      (void)insert(in, "inner1");
      return Fail(Error::Plain("undo inner"));
    });
    EXPECT_FALSE(first);
    auto second = s.WithTx(Context::Background(), [&](Store& in) -> Result<void> {
      EXPECT_TRUE(q.Exec("ROLLBACK TO kr_sp_2")) << "numbers are never reused";
      return insert(in, "inner2");
    });
    EXPECT_TRUE(second);
    // A store-opened multi-row unit on the bound store shares the counter.
    auto unit = StoreTestAccess::begin(s);
    EXPECT_TRUE(unit);
    EXPECT_EQ((*unit)->Name(), "kr_sp_3");
    EXPECT_TRUE((*unit)->Commit());
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> rows;
  ASSERT_TRUE(Q().Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& row) { rows.push_back(row.Text(0)); }));
  EXPECT_EQ(rows, (std::vector<std::string>{"inner2", "outer"}));
}

TEST_F(TxTest, FinishedUnitRefusesSecondCommitOrRollback) {
  auto unit = StoreTestAccess::begin(*store_);
  ASSERT_TRUE(unit);
  ASSERT_TRUE((*unit)->Q().Exec("INSERT INTO t (v) VALUES ('x')"));
  ASSERT_TRUE((*unit)->Commit());
  auto again = (*unit)->Commit();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTxDone));
  auto rb = (*unit)->Rollback();
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().Is(ErrTxDone));
  EXPECT_EQ(count(), 1);
}

std::vector<std::string>* gLines = nullptr;
void captureLine(std::string_view line) { gLines->emplace_back(line); }

TEST_F(TxTest, UnboundCallInsideUnitFailsAtOnceWithLogLine) {
  std::vector<std::string> lines;
  gLines = &lines;
  log::SetSink(&captureLine);
  auto r = store_->WithTx(Context::Background(), [&](Store&) -> Result<void> {
    auto inner = store::Setting(*store_, "anything");  // the unbound store: would deadlock
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_TRUE(inner.error().Is(ErrUnboundInTx));
    }
    auto nested = store_->WithTx(Context::Background(), [](Store&) -> Result<void> { return {}; });
    EXPECT_FALSE(nested);
    return {};
  });
  log::SetSink(nullptr);
  gLines = nullptr;
  EXPECT_TRUE(r);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("store: refused"), std::string::npos);
}

TEST_F(TxTest, EndedContextFailsTheCommit) {
  Context ctx = Context::Background().WithCancel();
  auto r = store_->WithTx(ctx, [&](Store& s) -> Result<void> {
    (void)insert(s, "a");
    ctx.Cancel();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(count(), 0);
}

TEST_F(TxTest, AffectedAndNotFound) {
  ASSERT_TRUE(insert(*store_, "a"));
  auto q = Q();
  auto miss = StoreTestAccess::affected(q.Exec("UPDATE t SET v = 'z' WHERE v = 'nope'"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(SameError(miss.error(), ErrNotFound));
  // Writing the value a row already has still counts as a hit.
  EXPECT_TRUE(StoreTestAccess::affected(q.Exec("UPDATE t SET v = 'a' WHERE v = 'a'")));
  auto row = q.QueryRow("SELECT v FROM t WHERE v = 'nope'", {}, [](const Row&) {});
  ASSERT_FALSE(row);
  EXPECT_TRUE(SameError(StoreTestAccess::notFound(row.error()), ErrNotFound));
  auto dup = insert(*store_, "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_FALSE(SameError(StoreTestAccess::notFound(dup.error()), ErrNotFound));
}

// Statements prepared on the connection right now.
int preparedStatements(Store& st) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(st.RawDB().Handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(st.RawDB().Handle(), s)) {
    ++n;
  }
  return n;
}

TEST_F(TxTest, StatementCacheStaysBounded) {
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(Q().QueryInt("SELECT " + std::to_string(i) + " + 1"));
  }
  const int afterDistinct = preparedStatements(*store_);
  EXPECT_LE(afterDistinct, 200);
  // Savepoints are named anew for every unit; they take no place at all.
  ASSERT_TRUE(store_->WithTx(Context::Background(), [](Store& s) -> Result<void> {
    for (int i = 0; i < 500; ++i) {
      if (auto r = s.WithTx(Context::Background(), [&](Store& in) { return insert(in, std::to_string(i)); }); !r) {
        return r;
      }
    }
    return {};
  }));
  EXPECT_EQ(count(), 500);
  EXPECT_LE(preparedStatements(*store_), afterDistinct + 2);  // the insert, BEGIN/COMMIT reuse their slots
}

TEST_F(TxTest, StatementInUseSurvivesEvictionByNestedQueries) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(insert(*store_, "v" + std::to_string(i)));
  auto outer = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
    std::vector<std::string> seen;
    int n = 0;
    auto r = StoreTestAccess::db(s).Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& row) -> Result<void> {
      seen.push_back(row.Text(0));
      // Enough distinct statements to push the outer one out of any bound,
      // and the outer text again while it runs.
      for (int i = 0; i < 300; ++i) {
        if (auto q = StoreTestAccess::db(s).QueryInt("SELECT " + std::to_string(n++)); !q) return Fail(q.error());
      }
      return StoreTestAccess::db(s).Query("SELECT v FROM t ORDER BY v", {}, [](const Row&) {});
    });
    if (!r) return r;
    EXPECT_EQ(seen, (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4"}));
    return {};
  });
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_LE(preparedStatements(*store_), 200);
}

TEST_F(TxTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close());
  auto r = store::Setting(*store_, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDBClosed));
}

}  // namespace
}  // namespace kr::store

namespace kr::store {
namespace {

// The probe's ping waits for a held connection only until its deadline, and
// answers once the connection is free; it never blocks another thread's unit.
TEST_F(TxTest, PingWaitsForTheConnectionOnlyUntilItsDeadline) {
  using clock = std::chrono::steady_clock;
  auto free = store_->RawDB().PingUntil(clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(*free);

  {
    HeldConnection held(*store_);
    const auto t0 = clock::now();
    auto ping = store_->RawDB().PingUntil(t0 + std::chrono::milliseconds(30));
    EXPECT_FALSE(ping.has_value());
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(30));
  }
  auto after = store_->RawDB().PingUntil(clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);

  // From inside a unit it fails at once instead of waiting for itself.
  EXPECT_TRUE(store_->WithTx(Context::Background(), [&](Store&) -> Result<void> {
    auto self = store_->RawDB().PingUntil(clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(self.has_value() && !*self && self->error().Is(ErrUnboundInTx));
    return {};
  }));
}

}  // namespace
}  // namespace kr::store

namespace kr::store {
namespace {

// Under a crowd of units and probes the connection has one holder at a time
// and every waiter gets its turn: sleepers are woken even when a spinning
// waiter takes the lock before them, and probes that give up leave no one
// asleep.
TEST_F(TxTest, CrowdedConnectionHasOneHolderAndWakesEveryWaiter) {
  using clock = std::chrono::steady_clock;
  constexpr int kThreads = 8, kUnits = 300;
  int inside = 0, total = 0;  // plain ints: only the holder touches them
  std::atomic<bool> overlap{false}, done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kUnits; ++i) {
        auto r = store_->WithTx(Context::Background(), [&](Store&) -> Result<void> {
          if (++inside != 1) overlap = true;
          ++total;
          // Some turns are long enough that the waiters behind them sleep.
          if ((i + t) % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          --inside;
          return {};
        });
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  std::thread prober([&] {
    while (!done) (void)store_->RawDB().PingUntil(clock::now() + std::chrono::microseconds(50));
  });
  for (auto& w : workers) w.join();
  done = true;
  prober.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(total, kThreads * kUnits);
  auto after = store_->RawDB().PingUntil(clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

// A database at its page limit refuses a write as a disk without space
// would: one coded error whatever runs the statement, noted for the health
// probe until a write commits again.
TEST_F(TxTest, FullDatabaseRefusesWritesWithTheNoSpaceError) {
  ASSERT_TRUE(insert(*store_, "small"));
  auto pages = Q().QueryInt("PRAGMA page_count");
  ASSERT_TRUE(pages);
  ASSERT_TRUE(Q().QueryInt("PRAGMA max_page_count = " + std::to_string(*pages)));
  EXPECT_FALSE(store_->RawDB().NoSpaceSince());
  const std::string big(256 << 10, 'x');  // needs pages the file may not grow by
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
  } cases[] = {
      {"unbound statement", [&] { return insert(*store_, big); }},
      {"in a unit of work",
       [&] { return store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, big); }); }},
      {"script", [&] { return Q().ExecScript("INSERT INTO t (v) VALUES (hex(zeroblob(200000)))"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::steady_clock::now();
    auto r = c.write();
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNoSpace)) << r.error().Message();
    EXPECT_EQ(r.error().Code(), "common.noSpace");
    EXPECT_EQ(r.error().Row()->HTTPStatus(), 507);
    auto since = store_->RawDB().NoSpaceSince();
    ASSERT_TRUE(since);
    EXPECT_GE(*since, before);
  }
  // Reads go on, and so do writes once there is room again.
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(store_->RawDB().NoSpaceSince());
  ASSERT_TRUE(Q().QueryInt("PRAGMA max_page_count = 1000000"));
  ASSERT_TRUE(insert(*store_, big));
  EXPECT_FALSE(store_->RawDB().NoSpaceSince());
  EXPECT_EQ(count(), 2);
}

// The disk itself full: SQLite's SQLITE_FULL, or an I/O error whose system
// error is ENOSPC (a write the page cache spilled mid-statement). A commit
// the disk refused counts as none: the store stays noted as refusing.
TEST_F(TxTest, FullDiskRefusesWritesWithTheNoSpaceError) {
  using test::FullDisk;
  FullDisk::Scope disk;
  Reopen({});
  ASSERT_TRUE(Q().Exec("PRAGMA cache_size = 2"));
  const std::string big(256 << 10, 'x');
  struct Case {
    const char* name;
    FullDisk::Fault fault;
    std::string value;
  } cases[] = {
      {"full, at the commit", FullDisk::Fault::Full, "small"},
      {"full, spilling", FullDisk::Fault::Full, big},
      {"I/O error, spilling", FullDisk::Fault::IOError, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullDisk::Set(c.fault);
    auto r = insert(*store_, c.value);
    FullDisk::Set(FullDisk::Fault::None);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNoSpace)) << r.error().Message();
    EXPECT_TRUE(store_->RawDB().NoSpaceSince());
  }
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(insert(*store_, "after"));
  EXPECT_FALSE(store_->RawDB().NoSpaceSince());
}

}  // namespace
}  // namespace kr::store

namespace kr::store {
namespace {

// Waiters take the connection in the order they came, and once the first
// has waited a while (a millisecond), the holder that lets go and asks
// again at once queues behind them: it used to take the lock back before a
// woken sleeper ran, so a reader or writer could wait through any number
// of turns.
TEST_F(TxTest, WaitersTakeTheConnectionInArrivalOrder) {
  constexpr int kWaiters = 4;
  HeldConnection held(*store_);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.push_back(StartQueued([&, i] {
      EXPECT_TRUE(Q().Exec("INSERT INTO t (v) VALUES (?)", {"waiter " + std::to_string(i)}));
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the while
  held.Release([&] { EXPECT_TRUE(Q().Exec("INSERT INTO t (v) VALUES ('holder again')")); });
  for (auto& w : waiters) w.join();
  std::vector<std::string> order;
  ASSERT_TRUE(Q().Query("SELECT v FROM t ORDER BY rowid", {}, [&](const Row& r) { order.push_back(r.Text(0)); }));
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 0", "waiter 1", "waiter 2", "waiter 3", "holder again"}));
}

}  // namespace
}  // namespace kr::store

namespace kr::store {
namespace {

// A turn holds the connection for several statements without a
// transaction: each has committed when it ends, however it ends, and
// another thread's statement waits for the end.
TEST_F(TxTest, TurnHoldsTheConnectionForStatementsThatCommitByThemselves) {
  std::thread waiter;
  {
    auto turn = Tx::Turn(store_->RawDB(), Context::Background());
    ASSERT_TRUE(turn);
    ASSERT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('a')"));
    // Left open by the turn's end, which undoes it.
    ASSERT_TRUE((*turn)->Q().Exec("SAVEPOINT open"));
    ASSERT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('in savepoint')"));
    waiter = StartQueued([&] { EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM t WHERE v = 'b'"), 1); });
    ASSERT_TRUE((*turn)->Q().Exec("RELEASE open"));
    ASSERT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('b')"));
    ASSERT_TRUE((*turn)->Q().Exec("SAVEPOINT never_released"));
    ASSERT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('c')"));
    // The store ends the turn's transaction, never a statement of it.
    EXPECT_FALSE((*turn)->Q().Exec("COMMIT"));
    EXPECT_FALSE((*turn)->Q().Exec("rollback"));
    EXPECT_TRUE((*turn)->Rollback());
  }
  waiter.join();
  std::vector<std::string> rows;
  ASSERT_TRUE(Q().Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& r) { rows.push_back(r.Text(0)); }));
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "in savepoint"}));
}

}  // namespace
}  // namespace kr::store
