// ReadSnapshot: a value kept between writes is what the store holds after
// every commit, under writers and readers running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Each writer counts its own key up; once a write returned, no read may
// show less, and no reader may see a key go back.
TEST_F(ReadSnapshotTest, NoReadAfterAWriteReturnedMissesIt) {
  constexpr int kWriters = 3, kReaders = 4, kWrites = 60;
  ReadSnapshot<std::vector<int64_t>> snap;
  std::atomic<int64_t> returned[kWriters] = {};
  std::atomic<int> writing{kWriters};
  auto build = [](Store& st) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> out;
    for (int i = 0; i < kWriters; ++i) {
      auto v = counter(st, "w" + std::to_string(i));
      if (!v) return Fail(v.error());
      out.push_back(*v);
    }
    return out;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 1; n <= kWrites; ++n) {
        ASSERT_TRUE(SetSetting(*store_, "w" + std::to_string(i), std::to_string(n)));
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
  auto v = snap.Get(*store_, build);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, std::vector<int64_t>(kWriters, kWrites));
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
