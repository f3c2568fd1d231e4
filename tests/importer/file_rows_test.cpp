// The rows of downloaded files written in groups by the page tasks of a
// run: every task gets its own outcome, a bad row fails alone, and every
// row reported as written is in the store under the ID it was given.
#include <gtest/gtest.h>

#include <thread>

#include "importer/internal/file_rows.h"
#include "store/files.h"
#include "support/store_fixture.h"

namespace kr::importer {
namespace {

class FileRowsTest : public store::StoreTest {};

TEST_F(FileRowsTest, EachTaskGetsItsOwnOutcome) {
  store::File taken;
  taken.Name = taken.Path = "taken.gif";
  taken.Mime = "image/gif";
  ASSERT_TRUE(store::CreateFile(*store_, taken));

  // Tasks writing at once, so that rows share transactions; every fifth
  // row clashes with the stored path (unique) and must fail alone.
  constexpr int kTasks = 6, kRows = 40;
  std::vector<std::vector<store::File>> files(kTasks, std::vector<store::File>(kRows));
  std::vector<std::vector<bool>> ok(kTasks, std::vector<bool>(kRows));
  FileRows rows;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          store::File& f = files[t][i];
          f.Name = "f.gif";
          f.Path = i % 5 == 4 ? "taken.gif" : "t" + std::to_string(t) + "/" + std::to_string(i) + ".gif";
          f.Mime = "image/gif";
          ok[t][i] = static_cast<bool>(rows.create(*store_, f));
        }
      });
  }
  std::set<int64_t> ids;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kRows; ++i) {
      const store::File& f = files[t][i];
      SCOPED_TRACE(f.Path);
      ASSERT_EQ(ok[t][i], i % 5 != 4);
      if (!ok[t][i]) continue;
      EXPECT_TRUE(ids.insert(f.ID).second);
      auto got = store::GetFile(*store_, f.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Path, f.Path);
    }
  }
  auto count = Q().QueryInt("SELECT COUNT(*) FROM files", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1 + static_cast<int64_t>(ids.size()));
}

}  // namespace
}  // namespace kr::importer
