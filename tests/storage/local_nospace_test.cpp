// The local backend on a full disk: a write that fails with ENOSPC is the
// one coded no-space error, and leaves neither the object nor its
// temporary file. /dev/full stands in for the disk: every write to it fails
// with ENOSPC.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "storage/errors.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace kr::storage {
namespace {

TEST(LocalNoSpace, AWriteOnAFullDiskIsTheNoSpaceErrorAndLeavesNothing) {
  kr::test::TempDir tmp;
  const std::string root = tmp.Path().string() + "/media";
  Local full(root, Local::Options{[] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }});
  SyncBatch batch;
  struct Case {
    const char* name;
    std::function<Result<void>(Reader&)> put;
  } cases[] = {
      {"Put", [&](Reader& r) { return full.Put(Context::Background(), "2025/03/a.png", r); }},
      {"PutDeferred", [&](Reader& r) { return full.PutDeferred(Context::Background(), "2025/03/a.png", r, batch); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r("the bytes");
    auto put = c.put(r);
    ASSERT_FALSE(put);
    EXPECT_TRUE(SameError(put.error(), ErrNoSpace)) << put.error().Message();
    EXPECT_EQ(put.error().Code(), "common.noSpace");
    EXPECT_EQ(put.error().Row()->HTTPStatus(), 507);
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
  }
  // The same directory takes the object once the disk has room.
  Local local(root);
  BytesReader r("the bytes");
  ASSERT_TRUE(local.Put(Context::Background(), "2025/03/a.png", r));
  EXPECT_EQ(ReadAll(Context::Background(), local, "2025/03/a.png").value_or(""), "the bytes");
}

}  // namespace
}  // namespace kr::storage
