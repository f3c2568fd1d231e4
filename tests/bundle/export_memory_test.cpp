// What an export and a fingerprint hold: a row and a piece of the archive,
// never the tables, however large they are.
#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/bundle_instance.h"
#include "support/resident.h"

namespace kr::bundle {
namespace export_memory_test {
namespace {

TEST(BundleExportMemory, TablesAreNotHeldWhileTheArchiveGoesOutOrIsHashed) {
  testing::Instance b;
  b.sql("PRAGMA cache_size = -1024");
  // 24 pages of 1 MiB of text each, and a data source whose header is
  // opened after them.
  b.sql("BEGIN; INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'Home', 1, 1);"
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
        "INSERT INTO pages (id, parent_id, slug, title, html, created_at, updated_at) "
        "SELECT i, 1, 'p' || i, 'P', hex(randomblob(524288)), 1, 1 FROM n;"
        "INSERT INTO remote_sources (id, slug, name, url, headers, created_at, updated_at) "
        "VALUES (1, 's', 'S', 'http://example.test/', '{\"X-Key\":\"sealed\"}', 1, 1); COMMIT;");
  constexpr int64_t kTables = int64_t(24) << 20;
  const int64_t base = test::AllocatedBytes();
  int64_t most = 0;
  Secrets secret;
  secret.Open = [&](std::string_view, std::string_view stored) -> Result<std::string> {
    most = std::max(most, test::AllocatedBytes() - base);
    return std::string(stored);
  };

  ExportOptions o;
  o.Secret = &secret;
  o.SpoolDir = b.dir.Path().string();
  int64_t bytes = 0;
  auto m = Export(Context::Background(), *b.st, o, [&](std::string_view piece) {
    most = std::max(most, test::AllocatedBytes() - base);
    bytes += int64_t(piece.size());
    return true;
  });
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Counts.at("pages"), 25);
  EXPECT_GT(bytes, kTables / 4);  // hex text deflates about twice
  EXPECT_LT(most, kTables / 3) << "bytes held while the archive went out";

  most = 0;
  auto fp = Fingerprint(Context::Background(), *b.st, &secret);
  ASSERT_TRUE(fp);
  EXPECT_LT(most, kTables / 3) << "bytes held while the tables were hashed";
}

}  // namespace
}  // namespace export_memory_test
}  // namespace kr::bundle
