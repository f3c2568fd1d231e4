// ReadSnapshot: a value kept between writes is what the store holds after
// every commit, under writers and readers running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/settings.h"
#include "store/snapshot.h"
#include "support/store_fixture.h"

namespace kr::store {
namespace {

using ReadSnapshotTest = StoreTest;

// The stored value of `key` as a number (0 when unset).
Result<int64_t> counter(Store& st, const std::string& key) {
  auto v = Setting(st, key);
  if (!v) return Fail(v.error());
  return v->empty() ? 0 : std::stoll(*v);
}

TEST_F(ReadSnapshotTest, KeptUntilAWriteCommits) {
  ReadSnapshot<int64_t> snap;
  int builds = 0;
  auto read = [&] {
    auto v = snap.Get(*store_, [&](Store& st) {
      ++builds;
      return counter(st, "n");
    });
    EXPECT_TRUE(v) << v.error().Message();
    return v ? **v : -1;
  };
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(builds, 1);

  // Any commit, of this key or another table's row, drops it.
  ASSERT_TRUE(SetSetting(*store_, "n", "5"));
  EXPECT_EQ(read(), 5);
  EXPECT_EQ(builds, 2);
  ASSERT_TRUE(SetSetting(*store_, "other", "x"));
  EXPECT_EQ(read(), 5);
  EXPECT_EQ(builds, 3);

  // A unit sees its own uncommitted write, and what it read is not kept:
  // after the rollback the store's value is given again.
  auto r = store_->WithTx(Context::Background(), [&](Store& bound) -> Result<void> {
    if (auto s = SetSetting(bound, "n", "6"); !s) return s;
    auto v = snap.Get(bound, [&](Store& st) { return counter(st, "n"); });
    EXPECT_TRUE(v && **v == 6);
    return Fail(Error::Plain("roll back"));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(read(), 5);
  EXPECT_EQ(builds, 3);

  // A failed build is not kept either.
  snap.Drop();
  auto failed = snap.Get(*store_, [](Store&) -> Result<int64_t> { return Fail(Error::Plain("broken")); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(read(), 5);
  EXPECT_EQ(builds, 4);
}

// A snapshot of a few tables: only a committed change to one of their rows
// drops it, by whatever statement made it.
TEST_F(ReadSnapshotTest, WatchedTablesOnlyCommitsThatChangedThemDropIt) {
  Querier q = store_->RawDB().Plain();
  ASSERT_TRUE(q.ExecScript(
      "CREATE TABLE w_parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE w_rows (id INTEGER PRIMARY KEY, p INTEGER REFERENCES w_parent(id) ON DELETE CASCADE, v INTEGER);"
      "CREATE TABLE w_other (id INTEGER PRIMARY KEY, v INTEGER);"
      "CREATE TABLE w_feeds (v INTEGER);"
      "CREATE TRIGGER w_feeds_in AFTER INSERT ON w_feeds BEGIN INSERT INTO w_rows (v) VALUES (NEW.v); END;"
      "INSERT INTO w_parent (id) VALUES (1);"));
  ReadSnapshot<int64_t> snap({"w_rows"});
  int builds = 0;
  auto read = [&] {
    auto v = snap.Get(*store_, [&](Store& st) {
      ++builds;
      return db(st).QueryInt("SELECT count(*) FROM w_rows");
    });
    EXPECT_TRUE(v) << v.error().Message();
    return v ? **v : -1;
  };
  auto inTx = [&](auto&& fn) {
    return store_->WithTx(Context::Background(), [&](Store& bound) -> Result<void> { return fn(db(bound)); });
  };
  auto fail = [](const Querier&) -> Result<void> { return Fail(Error::Plain("roll back")); };
  ASSERT_EQ(read(), 0);

  struct Case {
    const char* what;
    std::function<bool()> write;
    int64_t rows;  // what the next read shows
    bool rebuilt;
  };
  const Case cases[] = {
      {"another table", [&] { return q.Exec("INSERT INTO w_other (v) VALUES (1)").has_value(); }, 0, false},
      {"insert", [&] { return q.Exec("INSERT INTO w_rows (id, p, v) VALUES (1, 1, 1)").has_value(); }, 1, true},
      {"update", [&] { return q.Exec("UPDATE w_rows SET v = 2").has_value(); }, 1, true},
      {"an update that changes no row", [&] { return q.Exec("UPDATE w_rows SET v = 3 WHERE id = 99").has_value(); }, 1,
       false},
      {"a trigger", [&] { return q.Exec("INSERT INTO w_feeds (v) VALUES (5)").has_value(); }, 2, true},
      {"a rolled-back unit",
       [&] {
         return !inTx([&](const Querier& b) -> Result<void> {
           KR_TRY(b.Exec("INSERT INTO w_rows (v) VALUES (9)"));
           return fail(b);
         });
       },
       2, false},
      {"another table after a rolled-back unit", [&] { return q.Exec("UPDATE w_other SET v = 4").has_value(); }, 2,
       false},
      // A statement that fails inside a unit undoes only itself.
      {"a unit whose later statement failed",
       [&] {
         return inTx([&](const Querier& b) -> Result<void> {
                  KR_TRY(b.Exec("INSERT INTO w_rows (v) VALUES (7)"));
                  EXPECT_FALSE(b.Exec("INSERT INTO w_rows (id, v) VALUES (1, 0)"));
                  return b.Exec("INSERT INTO w_other (v) VALUES (1)").has_value() ? Result<void>{} : fail(b);
                }).has_value();
       },
       3, true},
      {"a delete cascaded from another table", [&] { return q.Exec("DELETE FROM w_parent").has_value(); }, 2, true},
      {"a delete of every row", [&] { return q.Exec("DELETE FROM w_rows").has_value(); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write());
    const int before = builds;
    EXPECT_EQ(read(), c.rows);
    EXPECT_EQ(builds - before, c.rebuilt ? 1 : 0);
  }

  // The same tables share one watch; an unwatched snapshot still goes with any commit.
  auto a = store_->RawDB().WatchTables({"w_rows", "w_other"});
  auto b = store_->RawDB().WatchTables({"w_other", "w_rows", "w_rows"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ReadSnapshot<int64_t> any;
  int anyBuilds = 0;
  auto readAny = [&] {
    return any.Get(*store_, [&](Store&) -> Result<int64_t> { return ++anyBuilds; }).has_value();
  };
  ASSERT_TRUE(readAny());
  ASSERT_TRUE(q.Exec("INSERT INTO w_other (v) VALUES (1)"));
  ASSERT_TRUE(readAny());
  EXPECT_EQ(anyBuilds, 2);
}

// Each writer counts its own key up; once a write returned, no read may
// show less, and no reader may see a key go back. The same for a snapshot
// of the settings table while another writer commits to a table it does not
// read, so that the kept value outlives commits.
void noReadMissesAWrite(Store& store, bool watched) {
  constexpr int kWriters = 3, kReaders = 4, kWrites = 60;
  auto made = watched ? std::make_unique<ReadSnapshot<std::vector<int64_t>>>(std::vector<std::string>{"settings"})
                      : std::make_unique<ReadSnapshot<std::vector<int64_t>>>();
  auto& snap = *made;
  Store* store_ = &store;
  std::atomic<int64_t> returned[kWriters] = {};
  std::atomic<int> writing{kWriters};
  std::atomic<bool> done{false};
  std::thread other;
  if (watched) {
    ASSERT_TRUE(store.RawDB().Plain().Exec("CREATE TABLE IF NOT EXISTS noise (v INTEGER)"));
    other = std::thread([&] {
      while (!done.load()) ASSERT_TRUE(store.RawDB().Plain().Exec("INSERT INTO noise (v) VALUES (1)"));
    });
  }
  const std::string key = watched ? "v" : "w";  // each run counts from 0
  auto build = [&](Store& st) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> out;
    for (int i = 0; i < kWriters; ++i) {
      auto v = counter(st, key + std::to_string(i));
      if (!v) return Fail(v.error());
      out.push_back(*v);
    }
    return out;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 1; n <= kWrites; ++n) {
        ASSERT_TRUE(SetSetting(*store_, key + std::to_string(i), std::to_string(n)));
        returned[i].store(n);
        // The writer's own next read sees its write.
        auto v = snap.Get(*store_, build);
        ASSERT_TRUE(v);
        EXPECT_GE((**v)[i], n);
      }
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::vector<int64_t> last(kWriters, 0);
      do {
        int64_t before[kWriters];
        for (int i = 0; i < kWriters; ++i) before[i] = returned[i].load();
        auto v = snap.Get(*store_, build);
        ASSERT_TRUE(v) << v.error().Message();
        for (int i = 0; i < kWriters; ++i) {
          EXPECT_GE((**v)[i], before[i]) << "writer " << i;
          EXPECT_GE((**v)[i], last[i]) << "writer " << i << " went back";
          last[i] = (**v)[i];
        }
      } while (writing.load() > 0);
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  if (other.joinable()) other.join();
  auto v = snap.Get(*store_, build);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, std::vector<int64_t>(kWriters, kWrites));
}

TEST_F(ReadSnapshotTest, NoReadAfterAWriteReturnedMissesIt) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "any commit");
    noReadMissesAWrite(*store_, watched);
  }
}

// The shaping step runs after the read turn: a write commits meanwhile (it
// would wait for the connection forever otherwise), the caller gets what
// was read, and the next read takes the write.
TEST_F(ReadSnapshotTest, ShapingLeavesTheConnectionToWriters) {
  ReadSnapshot<std::string> snap;
  ASSERT_TRUE(SetSetting(*store_, "n", "1"));
  auto read = [](Store& st) { return counter(st, "n"); };
  bool first = true;
  auto shape = [&](int64_t n) {
    if (first) {
      first = false;
      auto wrote = std::async(std::launch::async, [&] { return SetSetting(*store_, "n", "2").has_value(); });
      EXPECT_EQ(wrote.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the write waited for the shaping";
      EXPECT_TRUE(wrote.get());
    }
    return "n=" + std::to_string(n);
  };
  auto v = snap.Get(*store_, read, shape);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(**v, "n=1");
  auto next = snap.Get(*store_, read, shape);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(**next, "n=2");
}

}  // namespace
}  // namespace kr::store
