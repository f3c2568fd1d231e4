// Snapshot: a thread's kept copy never hides a newer value.
#include "util/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kr {
namespace {

TEST(SnapshotTest, LoadSeesEveryStoreOnEveryThread) {
  Snapshot<const int> s;
  EXPECT_EQ(s.Load(), nullptr);
  s.Store(std::make_shared<const int>(1));
  EXPECT_EQ(*s.Load(), 1);
  EXPECT_EQ(*s.Load(), 1);  // the kept copy
  s.Store(std::make_shared<const int>(2));
  EXPECT_EQ(*s.Load(), 2);
  std::thread([&] { EXPECT_EQ(*s.Load(), 2); }).join();
  s.Store(nullptr);
  EXPECT_EQ(s.Load(), nullptr);
}

TEST(SnapshotTest, TwoSnapshotsAndOneAtAFormerAddressStayApart) {
  Snapshot<const int> a(std::make_shared<const int>(1)), b(std::make_shared<const int>(2));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*a.Load(), 1);
    EXPECT_EQ(*b.Load(), 2);
  }
  // A snapshot made where another lived must not answer with the copy this
  // thread kept of the old one.
  std::optional<Snapshot<const int>> slot;
  slot.emplace(std::make_shared<const int>(10));
  EXPECT_EQ(*slot->Load(), 10);
  slot.reset();
  slot.emplace(std::make_shared<const int>(20));
  EXPECT_EQ(*slot->Load(), 20);
  slot.reset();
  slot.emplace();
  EXPECT_EQ(slot->Load(), nullptr);
}

// A thread that read a value once must not keep it alive once it is
// replaced: each thread holding its last superseded page list ran the
// server's memory up by one list per thread.
TEST(SnapshotTest, AReplacedValueIsFreedThoughThreadsReadIt) {
  Snapshot<const int> s(std::make_shared<const int>(1));
  std::weak_ptr<const int> first = s.Load();
  std::thread([&] { EXPECT_EQ(*s.Load(), 1); }).join();
  std::atomic<int> phase{0};
  std::thread reader([&] {
    EXPECT_EQ(*s.Load(), 1);
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
  });
  while (phase.load() != 1) std::this_thread::yield();
  s.Store(std::make_shared<const int>(2));
  EXPECT_TRUE(first.expired());
  phase.store(2);
  reader.join();
  EXPECT_EQ(*s.Load(), 2);
}

TEST(SnapshotTest, ReadersNeverGoBackAfterSeeingANewerValue) {
  Snapshot<const int> s(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> regressions{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        int v = *s.Load();
        if (v < last) regressions.fetch_add(1);
        last = v;
      }
      EXPECT_EQ(*s.Load(), 2000);
    });
  }
  for (int i = 1; i <= 2000; ++i) s.Store(std::make_shared<const int>(i));
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(regressions.load(), 0);
}

}  // namespace
}  // namespace kr
