/*
 * Checks the scans that read site content back out of the store: the text cells of a table,
 * gathered into one string or handed over row by row, and the file ids that pages use as images.
 * The tests build their rows through the store's create and update calls and then compare the
 * scans with exact values. The two text scans are also held against each other for each table in
 * kContentTables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/redirects.h"
#include "store/snippets.h"
#include "store/usage.h"
#include "support/content_fixture.h"

namespace kr::store {
namespace {

using UsageTest = ContentTest;

TEST_F(UsageTest, ContentTextIsEveryTextCellOfEveryRow) {
  int64_t root = Site();
  for (auto [source, target] : {std::pair{"/a", "/b"}, std::pair{"/c", "/d"}}) {
    Redirect r;
    r.RootID = root;
    r.Source = source;
    r.Target = target;
    ASSERT_TRUE(store::CreateRedirect(*store_, r));
  }
  // A blob is read as its bytes; numbers are no text.
  Exec("UPDATE redirects SET target = CAST('/blob' AS BLOB) WHERE source = '/c'");
  // Starts non-empty to show that the scan appends and keeps what the caller already had. Each
  // cell then ends in a newline, so two redirects give four lines after this one.
  std::string text = "before\n";
  ASSERT_TRUE(store::AppendContentText(*store_, ContentTable::Redirects, text));
  EXPECT_EQ(text, "before\n/a\n/b\n/c\n/blob\n");
}

TEST_F(UsageTest, ContentRowsCarryTheirIDTitleTextAndPageImages) {
  int64_t root = Site("Home");
  Page p = Get(Child(root, "about"));
  p.Title = "About";
  p.HTML = "{{ file(4) }}";
  p.OGImageFileID = 9;
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  Page site = Get(root);
  site.FaviconFileID = 7;
  ASSERT_TRUE(store::UpdatePage(*store_, site));
  Snippet s;
  s.Name = "parts/footer";
  s.Content = "footer text";
  ASSERT_TRUE(store::CreateSnippet(*store_, s));
  Redirect r;
  r.RootID = root;
  r.Source = "/old";
  r.Target = "/about";
  ASSERT_TRUE(store::CreateRedirect(*store_, r));

  struct Seen {
    int64_t id;
    std::string title;
    std::string text;
    int64_t favicon, og;
  };
  auto rows = [&](ContentTable t) {
    std::vector<Seen> out;
    // Title and text are copied into owned strings, because the rows are compared after the scan
    // has ended.
    auto res = store::EachContentRow(*store_, t, [&](const ContentRow& row) {
      out.push_back({row.ID, std::string(row.Title), std::string(row.Text), row.FaviconFileID, row.OGImageFileID});
    });
    EXPECT_TRUE(res) << res.error().Message();
    return out;
  };
  auto pages = rows(ContentTable::Pages);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].id, root);
  EXPECT_EQ(pages[0].title, "Home");
  // Zero stands for an image that isn't set: the root has only an icon, the child only a preview
  // image.
  EXPECT_EQ(std::make_pair(pages[0].favicon, pages[0].og), std::make_pair(int64_t{7}, int64_t{0}));
  EXPECT_EQ(pages[1].id, p.ID);
  EXPECT_EQ(pages[1].title, "About");
  EXPECT_NE(pages[1].text.find("{{ file(4) }}\n"), std::string::npos) << pages[1].text;
  EXPECT_EQ(std::make_pair(pages[1].favicon, pages[1].og), std::make_pair(int64_t{0}, int64_t{9}));

  auto snippets = rows(ContentTable::Snippets);
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0].id, s.ID);
  EXPECT_EQ(snippets[0].title, "parts/footer");
  EXPECT_NE(snippets[0].text.find("footer text\n"), std::string::npos);
  auto redirects = rows(ContentTable::Redirects);
  ASSERT_EQ(redirects.size(), 1u);
  EXPECT_EQ(redirects[0].title, "");  // no column names it
  EXPECT_EQ(redirects[0].text, "/old\n/about\n");

  // Row by row or a table at a time, the scan reads the same text.
  for (ContentTable t : kContentTables) {
    SCOPED_TRACE(static_cast<int>(t));
    std::string whole, joined;
    ASSERT_TRUE(store::AppendContentText(*store_, t, whole));
    // Joining with no separator works because each row's text already ends in a newline. An empty
    // table gives an empty string both ways.
    for (const auto& row : rows(t)) joined += row.text;
    EXPECT_EQ(joined, whole);
  }
}

TEST_F(UsageTest, PageImageFileIDsAreTheIconsAndPreviewImagesOnce) {
  int64_t root = Site();
  Page site = Get(root);
  site.FaviconFileID = 7;
  site.OGImageFileID = 3;
  ASSERT_TRUE(store::UpdatePage(*store_, site));
  // 7 repeats the root's icon, 0 is unset and 12 is new. With the root's own 3 and 7 the result is
  // 3, 7, 12: ascending, without the zero and with 7 once.
  for (int64_t og : {int64_t{7}, int64_t{0}, int64_t{12}}) {
    Page p = Get(Child(root, "p" + std::to_string(og)));
    p.OGImageFileID = og;
    ASSERT_TRUE(store::UpdatePage(*store_, p));
  }
  auto ids = store::PageImageFileIDs(*store_);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<int64_t>{3, 7, 12}));
}

}  // namespace
}  // namespace kr::store
