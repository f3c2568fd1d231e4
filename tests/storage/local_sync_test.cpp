// The order of the local backend's writes: the file's bytes synced, the
// rename, then the directories whose entries changed synced, so that a power
// loss leaves either the old object or the whole new one; through a batch
// the same syncs come once each, at its Sync. This binary interposes the C
// library's fdatasync, fsync and renameat to record them.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage.h"
#include "storage/tracker.h"
#include "support/sync_calls.h"
#include "support/temp_dir.h"

namespace kr::storage {
namespace {

using test::sync_calls::recorded;

TEST(LocalDurability, PutSyncsTheFileThenRenamesThenSyncsTheDirectories) {
  kr::test::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  Local local(root + "/media");
  ASSERT_TRUE(std::filesystem::create_directory(root + "/media"));
  auto put = [&](std::string_view key) {
    BytesReader r("bytes");
    ASSERT_TRUE(local.Put(Context::Background(), key, r));
  };
  // New directories: each one's entry in its parent is synced too.
  EXPECT_EQ(recorded(root, [&] { put("2025/03/a.png"); }),
            (std::vector<std::string>{
                "fdatasync ./media/2025/03/a.png*tmp",
                "rename ./media/2025/03/a.png*tmp ./media/2025/03/a.png",
                "fsync ./media/2025/03",
                "fsync ./media/2025",
                "fsync ./media",
            }));
  EXPECT_EQ(recorded(root, [&] { put("2025/03/b.png"); }),
            (std::vector<std::string>{
                "fdatasync ./media/2025/03/b.png*tmp",
                "rename ./media/2025/03/b.png*tmp ./media/2025/03/b.png",
                "fsync ./media/2025/03",
            }));
  EXPECT_EQ(recorded(root, [&] { ASSERT_TRUE(local.Rename(Context::Background(), "2025/03/b.png", "x/b.png")); }),
            (std::vector<std::string>{
                "rename ./media/2025/03/b.png ./media/x/b.png",
                "fsync ./media/x",
                "fsync ./media",
                "fsync ./media/2025/03",
            }));
}

// Through the holder and the migration's tracker, as the running program
// reaches the local backend: the writes are complete at once, their syncs
// wait for the batch and come once each, files before directories, the
// deepest directory first.
TEST(LocalDurability, ABatchSyncsEachFileAndDirectoryOnceAtItsSync) {
  kr::test::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  auto local = std::make_shared<Local>(root + "/media");
  auto tracker = std::make_shared<Tracker>(local);
  Switchable media(tracker);
  const Context ctx = Context::Background();
  SyncBatch b;
  EXPECT_EQ(recorded(root, [&] {
              for (const char* key : {"2025/03/a.png", "2025/03/b.png", "x/c.png"}) {
                BytesReader r(key);
                ASSERT_TRUE(media.PutDeferred(ctx, key, r, b));
              }
            }),
            (std::vector<std::string>{
                "rename ./media/2025/03/a.png*tmp ./media/2025/03/a.png",
                "rename ./media/2025/03/b.png*tmp ./media/2025/03/b.png",
                "rename ./media/x/c.png*tmp ./media/x/c.png",
            }));
  EXPECT_EQ(ReadAll(ctx, media, "x/c.png").value_or(""), "x/c.png");
  EXPECT_TRUE(tracker->IsDirty("2025/03/a.png"));
  EXPECT_EQ(recorded(root, [&] { ASSERT_TRUE(b.Sync()); }),
            (std::vector<std::string>{
                "fdatasync ./media/2025/03/a.png",
                "fdatasync ./media/2025/03/b.png",
                "fdatasync ./media/x/c.png",
                "fsync ./media/2025/03",
                "fsync ./media/2025",
                "fsync ./media/x",
                "fsync ./media",
            }));
  EXPECT_TRUE(b.Empty());

  EXPECT_EQ(recorded(root, [&] {
              ASSERT_TRUE(media.RenameDeferred(ctx, "2025/03/b.png", "x/b.png", b));
              ASSERT_TRUE(b.Sync());
              ASSERT_TRUE(b.Sync());  // nothing left to do
            }),
            (std::vector<std::string>{
                "rename ./media/2025/03/b.png ./media/x/b.png",
                "fsync ./media/2025/03",
                "fsync ./media/x",
            }));
  EXPECT_TRUE(tracker->IsDirty("x/b.png"));

  // What was noted must still be there to be made durable.
  BytesReader r("gone");
  ASSERT_TRUE(media.PutDeferred(ctx, "gone.png", r, b));
  ASSERT_TRUE(media.Delete(ctx, "gone.png"));
  auto synced = b.Sync();
  ASSERT_FALSE(synced);
  EXPECT_TRUE(IsNotExist(synced.error())) << synced.error().Message();
}

}  // namespace
}  // namespace kr::storage
