// The new files of a run made durable and given their rows in groups by the
// page tasks: every file gets its own outcome, a bad row or a file that
// cannot be synced fails alone, and no row is committed before its file's
// bytes and directory entry are durable. This binary interposes the C
// library's syncs to record them (and to make chosen ones fail).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "importer/internal/file_rows.h"
#include "store/files.h"
#include "support/store_fixture.h"
#include "support/sync_calls.h"

namespace kr::importer {
namespace {

namespace sc = test::sync_calls;

class FileRowsTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    rows_.emplace(store_.get(), [this](const PendingFile& p) {
      ++settled_;
      if (p.err) ++failed_;
    });
  }
  std::optional<FileRows> rows_;
  std::atomic<int> settled_{0}, failed_{0};
};

store::File row(std::string path) {
  store::File f;
  f.Name = "f.gif";
  f.Path = std::move(path);
  f.Mime = "image/gif";
  return f;
}

TEST_F(FileRowsTest, EachFileGetsItsOwnOutcome) {
  store::File taken = row("taken.gif");
  ASSERT_TRUE(store::CreateFile(*store_, taken));

  // Tasks adding and flushing at once, so that files share groups; every
  // fifth row clashes with the stored path (unique) and must fail alone.
  constexpr int kTasks = 6, kRows = 40;
  std::vector<std::vector<std::shared_ptr<PendingFile>>> added(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          const std::string path = i % 5 == 4 ? "taken.gif" : "t" + std::to_string(t) + "/" + std::to_string(i) + ".gif";
          added[t].push_back(rows_->add(row(path), storage::SyncBatch()));
          if (i % 3 == 0) rows_->flush();
        }
      });
  }
  rows_->drain();
  std::set<int64_t> ids;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kRows; ++i) {
      const PendingFile& p = *added[t][i];
      SCOPED_TRACE(p.file.Path);
      auto out = rows_->outcome(p);
      ASSERT_TRUE(out);
      ASSERT_EQ(static_cast<bool>(*out), i % 5 != 4);
      if (!*out) continue;
      EXPECT_TRUE(ids.insert(p.file.ID).second);
      auto got = store::GetFile(*store_, p.file.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Path, p.file.Path);
    }
  }
  EXPECT_EQ(settled_, kTasks * kRows);
  EXPECT_EQ(failed_, kTasks * kRows / 5);
  auto count = Q().QueryInt("SELECT COUNT(*) FROM files", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1 + static_cast<int64_t>(ids.size()));
}

// Three files stored with their durability deferred: nothing is synced
// until the queue is written, then every file's bytes and its directory
// are synced before the database's log is (the rows' commit), and a file
// whose sync fails is failed alone, its row never written.
TEST_F(FileRowsTest, RowsCommitOnlyAfterTheirFilesAreDurable) {
  const std::string root = std::filesystem::canonical(dir_.Path()).string();
  storage::Local local(root + "/media");
  std::vector<std::shared_ptr<PendingFile>> added;
  auto events = sc::recorded(root, [&] {
    for (std::string name : {"a.gif", "lost.gif", "c.gif"}) {
      storage::SyncBatch b;
      storage::BytesReader r("GIF89a");
      ASSERT_TRUE(local.PutDeferred(Context::Background(), "2025/03/" + name, r, b));
      added.push_back(rows_->add(row("2025/03/" + name), b));
    }
    sc::record("queued");
    {
      std::lock_guard lock(sc::mu);
      sc::failOn = "lost.gif";
    }
    rows_->drain();
    std::lock_guard lock(sc::mu);
    sc::failOn.clear();
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "rename ./media/2025/03/a.gif*tmp ./media/2025/03/a.gif");
  auto at = [&](const std::string& e) {
    return static_cast<size_t>(std::find(events.begin(), events.end(), e) - events.begin());
  };
  const size_t queued = at("queued");
  ASSERT_LT(queued, events.size());
  for (size_t i = 0; i < queued; ++i) EXPECT_EQ(events[i].rfind("rename ", 0), 0u) << events[i];
  size_t commit = events.size();
  for (size_t i = queued; i < events.size(); ++i)
    if (events[i].find("korvane.db") != std::string::npos) commit = std::min(commit, i);
  ASSERT_LT(commit, events.size()) << "no commit recorded";
  for (std::string e : {"fdatasync ./media/2025/03/a.gif", "fdatasync ./media/2025/03/c.gif", "fsync ./media/2025/03",
                        "fsync ./media/2025", "fsync ./media"}) {
    SCOPED_TRACE(e);
    EXPECT_GT(at(e), queued);
    EXPECT_LT(at(e), commit);
  }

  ASSERT_TRUE(rows_->outcome(*added[0]).value());
  ASSERT_FALSE(rows_->outcome(*added[1]).value());
  ASSERT_TRUE(rows_->outcome(*added[2]).value());
  EXPECT_EQ(failed_, 1);
  auto paths = Q().QueryInt("SELECT COUNT(*) FROM files WHERE path IN ('2025/03/a.gif', '2025/03/c.gif')", {});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, 2);
  auto lost = Q().QueryInt("SELECT COUNT(*) FROM files WHERE path = '2025/03/lost.gif'", {});
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, 0);
}

}  // namespace
}  // namespace kr::importer
