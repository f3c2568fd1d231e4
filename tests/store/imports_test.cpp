/*
 * Tests how pages, assets and files remember the source they were imported from, and how a later
 * local edit is told apart from the imported state. The hash tests pin the exact text fed to
 * SHA-256, because a hash kept from earlier matches only while that text stays the same. The
 * fixture tests create an object, record its source, save a change and read it back, for pages
 * through the listing too. Import profiles and the hosts of imported files come last, with raw SQL
 * setting up some rows.
 */
#include <gtest/gtest.h>

#include "store/assets.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/password.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "support/content_fixture.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using ImportsTest = ContentTest;

TEST(ContentHash, FedText) {
  EXPECT_EQ(Hash({"abc"}), "c67ae4df99a44c12a46b1a70ec0f3ef1");
  // The length prefix counts bytes: this letter takes two in UTF-8, so it goes in as 2, not 1. The
  // result is cut to the first 32 hex digits.
  EXPECT_EQ(Hash({"\xC3\xA4"}), Sha256Hex("2:\xC3\xA4|").substr(0, 32));
  EXPECT_EQ(Hash({}), Sha256Hex("").substr(0, 32));
  EXPECT_EQ(Hash({"abc", ""}), "9865f4822b5c9e55e3888637182ac70e");  // "3:abc|0:|"

  Page p;
  p.Title = "Start";
  p.HTML = "12345678";
  p.Assets = {{3, true, "", ""}, {5, false, "", ""}};
  const std::string h = ContentHash(p);
  // Eight fields are fed, unset ones as 0:|. The last is the asset list, id/inherit pairs joined
  // by commas: 6 + 1 + 7 = 14 bytes.
  EXPECT_EQ(h, Sha256Hex("5:Start|0:|0:|0:|8:12345678|0:|0:|14:3/true,5/false|").substr(0, 32));

  // Asset order and the inherit flag belong to the content. Parent, slug, published state and
  // blocks do not, so moving or publishing a page leaves its hash alone.
  Page swapped = p;
  std::swap(swapped.Assets[0], swapped.Assets[1]);
  Page flipped = p;
  flipped.Assets[1].Inherit = true;
  Page moved = p;
  moved.ParentID = 99;
  moved.Slug = "elsewhere";
  moved.Published = true;
  moved.Blocks = "[1]";
  EXPECT_NE(ContentHash(swapped), h);
  EXPECT_NE(ContentHash(flipped), h);
  EXPECT_EQ(ContentHash(moved), h);
}

TEST_F(ImportsTest, LocalEditDetection) {
  int64_t root = Site();
  int64_t page = Child(root, "p");
  EXPECT_FALSE(Get(page).LocalModified);
  // Moving created_at back makes the save that follows land later than creation, even when the
  // test runs within one tick of the clock.
  Exec("UPDATE pages SET created_at = created_at - 10 WHERE id = " + std::to_string(page));
  Page p = Get(page);
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  EXPECT_TRUE(Get(page).LocalModified);

  // Marking the page imported makes its present content the baseline and clears the flag. The flag
  // does not rest on the hash given here: srchash is no content hash, yet the page counts as
  // unmodified.
  ASSERT_TRUE(store::MarkPageImported(*store_, page, "https://src.test/p", "srchash", root));
  p = Get(page);
  EXPECT_FALSE(p.LocalModified);
  EXPECT_EQ(p.SourceURL, "https://src.test/p");
  EXPECT_EQ(p.SourceHash, "srchash");
  EXPECT_EQ(p.ImportRoot, root);
  EXPECT_NE(ToJSON(p).find("\"local_modified\":false"), std::string::npos);

  // The slug is outside the content hash, so a rename is no local edit; the title is inside it.
  p.Slug = "renamed";
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  EXPECT_FALSE(Get(page).LocalModified);
  p.Title = "edited";
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  EXPECT_TRUE(Get(page).LocalModified);
  // The listing reads bodies only for imported pages; its flag must agree
  // with the full read whichever field the edit touched.
  auto listed = [&](int64_t id) {
    auto all = store::ListPages(*store_);
    for (const auto& lp : *all)
      if (lp.ID == id) return lp.LocalModified;
    ADD_FAILURE() << "page " << id << " not listed";
    return false;
  };
  EXPECT_TRUE(listed(page));
  // Putting the imported title back clears the flag, since the comparison is by content and not by
  // the time of the last save.
  p.Title = "p";
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  EXPECT_FALSE(Get(page).LocalModified);
  EXPECT_FALSE(listed(page));
  for (auto field : {&Page::HTML, &Page::Head}) {
    std::string was = p.*field;
    p.*field = "<p>edited</p>";
    ASSERT_TRUE(store::UpdatePage(*store_, p));
    EXPECT_TRUE(listed(page));
    p.*field = was;
    ASSERT_TRUE(store::UpdatePage(*store_, p));
    EXPECT_FALSE(listed(page));
  }
  int64_t plain = Child(root, "plain");
  EXPECT_FALSE(listed(plain));
  Exec("UPDATE pages SET created_at = created_at - 10 WHERE id = " + std::to_string(plain));
  Page q = Get(plain);
  q.HTML = "<p>edited</p>";
  ASSERT_TRUE(store::UpdatePage(*store_, q));
  EXPECT_TRUE(listed(plain));
  EXPECT_TRUE(store::MarkPageImported(*store_, 9999, "u", "h", root).error().Is(ErrNotFound));

  Asset a;
  a.Name = "s";
  a.Kind = "css";
  a.Content = "orig";
  ASSERT_TRUE(store::CreateAsset(*store_, a));
  EXPECT_FALSE(store::GetAsset(*store_, a.ID)->LocallyModified());
  // From here on the asset is measured against the imported text: changed differs from orig, and
  // saving orig again clears the flag.
  ASSERT_TRUE(store::SetAssetSource(*store_, a.ID, "https://src.test/s.css", "h", "orig"));
  a.Content = "changed";
  ASSERT_TRUE(store::UpdateAsset(*store_, a));
  EXPECT_TRUE(store::GetAsset(*store_, a.ID)->LocallyModified());
  a.Content = "orig";
  ASSERT_TRUE(store::UpdateAsset(*store_, a));
  EXPECT_FALSE(store::GetAsset(*store_, a.ID)->LocallyModified());
  EXPECT_EQ(store::FindAssetBySource(*store_, "https://src.test/s.css")->ID, a.ID);
  EXPECT_TRUE(store::FindAssetBySource(*store_, "https://src.test/none").error().Is(ErrNotFound));
  EXPECT_TRUE(store::SetAssetSource(*store_, 999, "u", "h", "c").error().Is(ErrNotFound));
}

TEST_F(ImportsTest, FindPageBySourceTellsTargetsApart) {
  int64_t root = Site();
  int64_t t1 = Child(root, "t1");
  int64_t t2 = Child(root, "t2");
  int64_t a = Child(t1, "a");
  int64_t b = Child(t2, "a");
  int64_t c = Child(t1, "c");
  for (auto [id, target] : {std::pair{a, t1}, std::pair{b, t2}, std::pair{c, t1}}) {
    ASSERT_TRUE(store::MarkPageImported(*store_, id, "https://src.test/a", "", target));
  }
  // The target must match exactly. For t1 both a and c qualify and the earlier page a wins; root
  // gets nothing although all three pages lie below it.
  EXPECT_EQ(store::FindPageBySource(*store_, "https://src.test/a", t2)->ID, b);
  EXPECT_EQ(store::FindPageBySource(*store_, "https://src.test/a", t1)->ID, a);
  EXPECT_TRUE(store::FindPageBySource(*store_, "https://src.test/a", root).error().Is(ErrNotFound));
}

TEST_F(ImportsTest, ProfilesAndFileHosts) {
  int64_t root = Site();
  ImportProfile p;
  p.RootID = root;
  p.Base = "https://src.test";
  p.DownloadHosts = std::vector<std::string>{"cdn.test"};
  ASSERT_TRUE(store::SaveImportProfile(*store_, p));
  EXPECT_GT(p.UpdatedAt, 0);
  p.DownloadHosts = std::vector<std::string>{"a.test", "b.test"};
  ASSERT_TRUE(store::SaveImportProfile(*store_, p));
  auto got = store::GetImportProfile(*store_, root, "https://src.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DownloadHosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(ToJSON(*got).find("\"download_hosts\":[\"a.test\",\"b.test\"]") != std::string::npos, true);

  // An absent list comes back as no value. Stored JSON of the wrong shape, here an object, reads
  // the same way instead of failing.
  p.DownloadHosts.reset();
  ASSERT_TRUE(store::SaveImportProfile(*store_, p));
  EXPECT_FALSE(store::GetImportProfile(*store_, root, "https://src.test")->DownloadHosts.has_value());
  Exec("UPDATE import_profiles SET download_hosts = '{\"no\":1}'");
  EXPECT_FALSE(store::GetImportProfile(*store_, root, "https://src.test")->DownloadHosts.has_value());
  EXPECT_TRUE(store::GetImportProfile(*store_, root, "https://other.test").error().Is(ErrNotFound));

  // Both folders have the same name, but one is nested in the other. That nested.test is missing
  // from the result shows that only the top-level folder is read.
  Exec("INSERT INTO folders (id, parent_id, name) VALUES (1, NULL, 'Import src.test'), (2, 1, 'Import src.test')");
  Exec("INSERT INTO files (folder_id, name, path, mime, size, created_at, source_url) VALUES"
       " (1, 'a', 'p/a', 'image/png', 1, 1, 'https://CDN.Src.TEST/a.png'),"
       " (1, 'b', 'p/b', 'image/png', 1, 1, 'http://cdn.src.test:8080/b.png'),"
       " (1, 'c', 'p/c', 'image/png', 1, 1, 'not a url'),"
       " (1, 'd', 'p/d', 'image/png', 1, 1, 'https://[2001:db8::1]/d.png'),"
       " (1, 'e', 'p/e', 'image/png', 1, 1, ''),"
       " (2, 'f', 'p/f', 'image/png', 1, 1, 'https://nested.test/f.png')");
  // Hosts come back in lower case, without port or IPv6 brackets, and once each: the first two
  // URLs both give cdn.src.test. The malformed and the empty source add nothing.
  auto hosts = store::FileHostsForFolder(*store_, "Import src.test");
  ASSERT_TRUE(hosts);
  ASSERT_TRUE(hosts->has_value());
  std::vector<std::string> h = **hosts;
  std::sort(h.begin(), h.end());
  EXPECT_EQ(h, (std::vector<std::string>{"2001:db8::1", "cdn.src.test"}));
  auto none = store::FileHostsForFolder(*store_, "Import nowhere.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto file = store::FindFileBySource(*store_, "https://CDN.Src.TEST/a.png");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Name, "a");
  EXPECT_TRUE(store::FindFileBySource(*store_, "https://cdn.src.test/a.png").error().Is(ErrNotFound));
  // UpdateFileContent finds the row by ID and writes type, size and source hash but not the name,
  // which is still a afterwards.
  file->Mime = "image/webp";
  file->Size = 77;
  file->Name = "not written";
  file->SourceHash = "h2";
  ASSERT_TRUE(store::UpdateFileContent(*store_, *file));
  auto updated = store::GetFile(*store_, file->ID);
  EXPECT_EQ(updated->Mime, "image/webp");
  EXPECT_EQ(updated->Size, 77);
  EXPECT_EQ(updated->Name, "a");
  EXPECT_EQ(updated->SourceHash, "h2");
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM files WHERE variants = '[]' AND id = " + std::to_string(file->ID)), 1);
  File ghost;
  ghost.ID = 999;
  EXPECT_TRUE(store::UpdateFileContent(*store_, ghost).error().Is(ErrNotFound));

  ASSERT_TRUE(store::SetFileETag(*store_, 1, "\"abc\""));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM files WHERE source_etag = '\"abc\"'"), 1);
  // Unlike UpdateFileContent, setting an ETag for an id without a row succeeds.
  EXPECT_TRUE(store::SetFileETag(*store_, 999, "x"));
}

}  // namespace
}  // namespace kr::store
