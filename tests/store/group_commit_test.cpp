// Write units queued behind each other share one commit: each keeps its own
// outcome, nothing is seen or counted before the commit is on disk, and a
// commit the disk refuses fails every unit of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "store/activity.h"
#include "store/errors.h"
#include "store/snapshot.h"
#include "support/full_disk.h"
#include "support/store_fixture.h"

namespace kr::store {
namespace {

class GroupCommitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Q().Exec("CREATE TABLE t (v TEXT NOT NULL UNIQUE)"));
    // An empty log, so that its commit frames are this test's commits.
    ASSERT_TRUE(Q().Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  static Result<void> insert(Store& s, std::string_view v) {
    auto r = StoreTestAccess::db(s).Exec("INSERT INTO t (v) VALUES (?)", {v});
    if (!r) return Fail(r.error());
    return {};
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    EXPECT_TRUE(Q().Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& r) { out.push_back(r.Text(0)); }));
    return out;
  }
  // The real commits on disk since the log was emptied: the commit frames
  // of the write-ahead log (a frame's second word is nonzero on the last
  // frame of a commit; frames of an older pass carry other salts).
  int diskCommits() {
    std::ifstream f(dir_.File("korvane.db") + "-wal", std::ios::binary);
    const std::string wal((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto word = [&](size_t at) {
      return uint32_t(uint8_t(wal[at])) << 24 | uint32_t(uint8_t(wal[at + 1])) << 16 |
             uint32_t(uint8_t(wal[at + 2])) << 8 | uint32_t(uint8_t(wal[at + 3]));
    };
    if (wal.size() < 32) return 0;
    const size_t frame = 24 + word(8);
    int n = 0;
    for (size_t at = 32; at + frame <= wal.size(); at += frame) {
      if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;
      if (word(at + 4) != 0) ++n;
    }
    return n;
  }
};

// A unit that writes and holds the connection until Release, on a thread of
// its own; the units queued meanwhile join its commit.
class WritingUnit {
 public:
  WritingUnit(Store& st, std::string v) {
    thread_ = std::thread([&st, v, this] {
      result_ = st.WithTx(Context::Background(), [&](Store& s) -> Result<void> {
        auto r = StoreTestAccess::db(s).Exec("INSERT INTO t (v) VALUES (?)", {v});
        inTx_.count_down();
        release_.wait();
        if (!r) return Fail(r.error());
        return {};
      });
    });
    inTx_.wait();
  }
  Result<void> Release() {
    release_.count_down();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~WritingUnit() { (void)Release(); }

 private:
  std::latch inTx_{1}, release_{1};
  Result<void> result_;
  std::thread thread_;
};

TEST_F(GroupCommitTest, QueuedUnitsShareOneCommitAndEachSeesItsOwnRows) {
  const uint64_t before = store_->RawDB().Commits();
  constexpr int kQueued = 4;
  std::vector<std::thread> units;
  std::vector<Result<void>> results(kQueued);
  WritingUnit first(*store_, "first");
  for (int i = 0; i < kQueued; ++i)
    units.push_back(StartQueued([&, i] {
      const std::string mine = "unit " + std::to_string(i);
      results[i] = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
        KR_TRY(insert(s, mine));
        auto n = StoreTestAccess::db(s).QueryInt("SELECT COUNT(*) FROM t WHERE v = ?", {mine});
        EXPECT_TRUE(n && *n == 1) << mine;
        return {};
      });
    }));
  EXPECT_TRUE(first.Release());
  for (auto& u : units) u.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rows(), (std::vector<std::string>{"first", "unit 0", "unit 1", "unit 2", "unit 3"}));
  EXPECT_EQ(diskCommits(), 1);
  // Callers count units, not disk commits.
  EXPECT_EQ(store_->RawDB().Commits(), before + kQueued + 1);
}

// Rolled back, failed at a statement, or a turn whose middle statement
// fails: each undoes what it would undo alone, and the others keep theirs.
TEST_F(GroupCommitTest, FailedUnitInAGroupUndoesOnlyItself) {
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    bool ok;
  };
  const Case cases[] = {
      {"rolled back",
       [&] {
         return store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
           KR_TRY(insert(s, "undone"));
           return Fail(ErrNotFound);
         });
       },
       false},
      {"unique violation",
       [&] { return store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, "first"); }); }, false},
      {"kept", [&] { return store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, "kept"); }); },
       true},
      {"turn",
       [&]() -> Result<void> {
         auto turn = Tx::Turn(store_->RawDB(), Context::Background());
         if (!turn) return Fail(turn.error());
         EXPECT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('turn 1')"));
         EXPECT_FALSE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('kept')"));
         EXPECT_TRUE((*turn)->Q().Exec("INSERT INTO t (v) VALUES ('turn 2')"));
         return (*turn)->Commit();
       },
       true},
  };
  std::vector<std::thread> units;
  std::vector<Result<void>> results(std::size(cases));
  WritingUnit first(*store_, "first");
  for (size_t i = 0; i < std::size(cases); ++i) units.push_back(StartQueued([&, i] { results[i] = cases[i].run(); }));
  EXPECT_TRUE(first.Release());
  for (auto& u : units) u.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(bool(results[i]), cases[i].ok);
  }
  EXPECT_TRUE(SameError(results[0].error(), ErrNotFound));
  EXPECT_TRUE(IsUniqueViolation(results[1].error()));
  EXPECT_EQ(rows(), (std::vector<std::string>{"first", "kept", "turn 1", "turn 2"}));
  EXPECT_EQ(diskCommits(), 1);
}

// A reader queued between writers runs after the commit of the units
// before it and before the units behind it: it sees committed rows only.
TEST_F(GroupCommitTest, ReaderQueuedBetweenWritersSeesOnlyCommittedRows) {
  std::vector<std::string> seen;
  int commitsSeen = -1;
  std::thread writer, reader, later;
  {
    WritingUnit first(*store_, "a");
    writer = StartQueued([&] { EXPECT_TRUE(store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, "b"); })); });
    reader = StartQueued([&] {
      EXPECT_TRUE(Q().Query("SELECT v FROM t ORDER BY v", {}, [&](const Row& r) {
        // The connection is the reader's here: no commit can land.
        if (seen.empty()) commitsSeen = diskCommits();
        seen.push_back(r.Text(0));
      }));
    });
    later = StartQueued([&] { EXPECT_TRUE(store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, "c"); })); });
    EXPECT_TRUE(first.Release());
  }
  writer.join();
  reader.join();
  later.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(commitsSeen, 1);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(diskCommits(), 2);
}

// A disk that refuses the group's commit fails every unit of it, none is
// counted, and the next write starts afresh. So does a failure that takes
// the transaction with it in the middle of a group (an I/O error on a
// spill of the page cache), for the units before it too.
TEST_F(GroupCommitTest, RefusedCommitFailsEveryUnitOfTheGroup) {
  using test::FullDisk;
  FullDisk::Scope disk;
  Reopen({});
  ASSERT_TRUE(Q().Exec("CREATE TABLE IF NOT EXISTS t (v TEXT NOT NULL UNIQUE)"));
  const std::string big(256 << 10, 'x');
  struct Case {
    const char* name;
    FullDisk::Fault fault;
    std::string queued;  // the value the second unit writes
  } cases[] = {
      {"the commit refused", FullDisk::Fault::Full, "small"},
      {"an I/O error in a later unit", FullDisk::Fault::IOError, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = store_->RawDB().Commits();
    Result<void> second, third;
    std::thread t2, t3;
    {
      WritingUnit first(*store_, "first");
      t2 = StartQueued([&] {
        second = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
          // A tiny page cache makes a big row spill to the disk at once.
          if (c.queued.size() > 100) {
            EXPECT_TRUE(StoreTestAccess::db(s).Exec("PRAGMA cache_size = 2"));
          }
          return insert(s, c.queued);
        });
      });
      t3 = StartQueued([&] {
        // A turn (the activity row's) reports the refused commit too.
        Activity a;
        a.At = 1;
        a.Author = "ann";
        a.Action = "created";
        a.Kind = "page";
        third = AddActivity(*store_, a);
      });
      FullDisk::Set(c.fault);
      auto r = first.Release();
      ASSERT_FALSE(r);
      EXPECT_TRUE(SameError(r.error(), ErrNoSpace)) << r.error().Message();
    }
    t2.join();
    t3.join();
    FullDisk::Set(FullDisk::Fault::None);
    ASSERT_TRUE(Q().Exec("PRAGMA cache_size = -65536"));
    for (const Result<void>* r : {&second, &third}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(SameError(r->error(), ErrNoSpace)) << r->error().Message();
    }
    EXPECT_EQ(store_->RawDB().Commits(), before);
    EXPECT_TRUE(store_->RawDB().NoSpaceSince());
    EXPECT_EQ(rows(), std::vector<std::string>{});
    EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM activity_log"), 0);
    ASSERT_TRUE(insert(*store_, "after"));
    EXPECT_EQ(rows(), std::vector<std::string>{"after"});
    ASSERT_TRUE(Q().Exec("DELETE FROM t"));
  }
}

// A kept value built inside a group holds the writes of the units before
// it: it stays kept after their commit, and a later unit's write drops it.
TEST_F(GroupCommitTest, SnapshotBuiltInAGroupIsKeptUntilALaterWrite) {
  ReadSnapshot<int64_t> snap({"t"});
  int builds = 0;
  auto get = [&] {
    auto v = snap.Get(*store_, [&](Store& s) {
      ++builds;
      return StoreTestAccess::db(s).QueryInt("SELECT COUNT(*) FROM t");
    });
    EXPECT_TRUE(v) << v.error().Message();
    return v ? **v : -1;
  };
  ASSERT_EQ(get(), 0);
  struct Case {
    const char* name;
    bool laterWrite;  // a unit behind the build writes the table too
    int64_t inGroup, after;
  } cases[] = {
      {"the build last", false, 2, 2},
      {"a write after the build", true, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A write outside the group drops the kept value, so that the build queues.
    ASSERT_TRUE(insert(*store_, std::string("before ") + c.name));
    int64_t inGroup = -1;
    std::thread builder, writer;
    const int buildsBefore = builds;
    {
      WritingUnit first(*store_, std::string("first ") + c.name);
      builder = StartQueued([&] { inGroup = get(); });
      if (c.laterWrite) {
        writer = StartQueued(
            [&] { EXPECT_TRUE(store_->WithTx(Context::Background(), [&](Store& s) { return insert(s, "later"); })); });
      }
      EXPECT_TRUE(first.Release());
    }
    builder.join();
    if (writer.joinable()) writer.join();
    EXPECT_EQ(inGroup, c.inGroup);
    EXPECT_EQ(get(), c.after);
    EXPECT_EQ(get(), c.after);
    EXPECT_EQ(builds, buildsBefore + (c.laterWrite ? 2 : 1));
  }
}

}  // namespace
}  // namespace kr::store
