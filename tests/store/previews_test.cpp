#include <gtest/gtest.h>

#include "store/pages.h"
#include "store/previews.h"
#include "support/content_fixture.h"
#include "util/time.h"

namespace kr::store {
namespace {

using PreviewsTest = ContentTest;

TEST_F(PreviewsTest, CreateFindListDelete) {
  int64_t root = Site();
  int64_t page = Child(root, "p");
  auto a = store::CreatePreviewLink(*store_, page, "editor", 86400);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Token.size(), 36u);
  EXPECT_EQ(a->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->ExpiresAt, a->CreatedAt + 86400);
  auto b = store::CreatePreviewLink(*store_, page, "editor", 86400);
  ASSERT_TRUE(b);
  EXPECT_NE(a->Token, b->Token);

  auto found = store::PreviewLinkByToken(*store_, a->Token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, a->ID);
  EXPECT_EQ(found->Author, "editor");

  auto list = store::PreviewLinks(*store_, page);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b->ID);  // same second: higher id first

  ASSERT_TRUE(store::DeletePreviewLink(*store_, a->ID));
  EXPECT_TRUE(store::DeletePreviewLink(*store_, a->ID).error().Is(ErrNotFound));
  EXPECT_TRUE(store::PreviewLinkByToken(*store_, a->Token).error().Is(ErrNotFound));
  EXPECT_TRUE(store::PreviewLinkByToken(*store_, "").error().Is(ErrNotFound));
}

TEST_F(PreviewsTest, ExpiredAndOrphanedLinksAreRefusedAndCleaned) {
  int64_t root = Site();
  int64_t page = Child(root, "p");
  int64_t other = Child(root, "o");
  auto zero = store::CreatePreviewLink(*store_, page, "x", 0);  // expires this very second
  ASSERT_TRUE(zero);
  EXPECT_TRUE(store::PreviewLinkByToken(*store_, zero->Token).error().Is(ErrNotFound));
  const int64_t t = NowUnix();
  Exec("INSERT INTO preview_links (page_id, token, author, created_at, expires_at) VALUES (" + std::to_string(other) +
       ", 'old', '', 1, " + std::to_string(t - 5) + "), (4242, 'gone', '', " + std::to_string(t) + ", " +
       std::to_string(t + 999) + ")");
  EXPECT_TRUE(store::PreviewLinkByToken(*store_, "gone").error().Is(ErrNotFound));
  ASSERT_TRUE(store::PreviewLinks(*store_, page));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM preview_links"), 0);
}

// Page ids are handed out again after a delete: a link must never open the
// page that later takes its page's id.
TEST_F(PreviewsTest, LinksDoNotOutliveTheirPage) {
  int64_t root = Site();
  int64_t parent = Child(root, "parent");
  int64_t kid = Child(parent, "kid");
  auto link = store::CreatePreviewLink(*store_, kid, "x", 3600);
  ASSERT_TRUE(link);
  ASSERT_TRUE(store::DeletePage(*store_, parent));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM preview_links"), 0);

  // A page removed behind the store's back (a raw delete), and a newer page
  // under its id (a bundle import brings the ids of its instance): the link
  // is older than the page and is refused.
  int64_t victim = Child(root, "victim");
  auto stale = store::CreatePreviewLink(*store_, victim, "x", 3600);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(store::PreviewLinkByToken(*store_, stale->Token));
  const int64_t born = *Q().QueryInt("SELECT created_at FROM pages WHERE id = ?", {victim});
  Exec("DELETE FROM pages WHERE id = " + std::to_string(victim));
  const int64_t reused = victim;
  Exec("INSERT INTO pages (id, parent_id, slug, title, created_at, updated_at) VALUES (" + std::to_string(reused) +
       ", " + std::to_string(root) + ", 'newcomer', 'newcomer', " + std::to_string(born + 100) + ", 0)");  // later
  EXPECT_TRUE(store::PreviewLinkByToken(*store_, stale->Token).error().Is(ErrNotFound));
  EXPECT_TRUE(store::PreviewLinks(*store_, reused)->empty());
}

}  // namespace
}  // namespace kr::store
