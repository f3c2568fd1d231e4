/*
 * Checks how CSS and JS assets are stored, linked to pages and snippets, and resolved for a page.
 * NewAsset creates the assets and SetPageAssets links them. Effective then reduces the result of
 * EffectiveAssets to ids, so that a test can compare both the selection and its order. Resolution
 * walks from the root of the site down to the page, so the order in which links and levels are set
 * up decides the expected lists.
 */
#include <gtest/gtest.h>

#include "store/assets.h"
#include "store/records_content.h"
#include "support/content_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class AssetsTest : public ContentTest {
 protected:
  int64_t NewAsset(const std::string& name, const std::string& kind = "css") {
    Asset a;
    a.Name = name;
    a.Kind = kind;
    // Content derived from the name lets a test recognise the loaded asset, as with "C{}" for C.
    a.Content = name + "{}";
    auto r = store::CreateAsset(*store_, a);
    EXPECT_TRUE(r) << r.error().Message();
    return a.ID;
  }
  // Without a value in o the page's stored links count. A value, even an empty list, stands in for
  // the page's own links and leaves those of its ancestors in force.
  std::vector<int64_t> Effective(int64_t page, const std::optional<std::vector<PageAsset>>& o = std::nullopt) {
    auto r = store::EffectiveAssets(*store_, page, o);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<int64_t> ids;
    if (r) {
      for (const auto& a : *r) ids.push_back(a.ID);
    }
    return ids;
  }
};

TEST_F(AssetsTest, CreateUpdateDeleteAndList) {
  Asset a;
  a.Name = "main";
  a.Kind = "css";
  a.Folder = "  Theme  ";
  a.Content = "body{}";
  ASSERT_TRUE(store::CreateAsset(*store_, a));
  // CreateAsset writes the trimmed folder back into the caller's record as well as into the table.
  EXPECT_EQ(a.Folder, "Theme");
  EXPECT_EQ(store::GetAsset(*store_, a.ID)->Folder, "Theme");

  // The kind is fixed at creation: the update succeeds and stores the new content, but the kind
  // stays "css".
  a.Kind = "js";
  a.Content = "p{}";
  ASSERT_TRUE(store::UpdateAsset(*store_, a));
  Asset got = *store::GetAsset(*store_, a.ID);
  EXPECT_EQ(got.Kind, "css");
  EXPECT_EQ(got.Content, "p{}");

  Asset bad;
  bad.Name = "x";
  bad.Kind = "html";
  EXPECT_FALSE(store::CreateAsset(*store_, bad));
  Asset ghost;
  ghost.ID = 999;
  EXPECT_TRUE(store::UpdateAsset(*store_, ghost).error().Is(ErrNotFound));
  EXPECT_TRUE(store::GetAsset(*store_, 999).error().Is(ErrNotFound));

  int64_t js = NewAsset("app", "js");
  int64_t root = Site();
  int64_t page = Child(root, "p");
  ASSERT_TRUE(store::SetPageAssets(*store_, root, {{a.ID, true, "", ""}}));
  ASSERT_TRUE(store::SetPageAssets(*store_, page, {{a.ID, false, "", ""}}));
  Exec("INSERT INTO snippets (name, content, created_at, updated_at) VALUES ('s', '', 1, 1)");
  // Relies on the snippet inserted above being the table's first, with id 1.
  Exec("INSERT INTO snippet_assets (snippet_id, asset_id, sort) VALUES (1, " + std::to_string(a.ID) + ", 0)");

  auto css = store::ListAssets(*store_, "css");
  ASSERT_TRUE(css);
  ASSERT_EQ(css->size(), 1u);
  std::vector<int64_t> pages = (*css)[0].PageIDs;
  // Sorted so that the check does not depend on the order of the page ids; the root was created
  // first and has the lower id.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<int64_t>{root, page}));
  EXPECT_EQ((*css)[0].SnippetIDs, std::vector<int64_t>{1});
  // Listings leave the content out, although "p{}" is stored.
  EXPECT_EQ((*css)[0].Content, "");
  // An empty kind means no filter, so the script is listed beside the stylesheet.
  auto all = store::ListAssets(*store_, "");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, js);
  std::string json = ToJSON((*all)[1]);
  EXPECT_EQ(json.find("page_ids"), std::string::npos);
  EXPECT_EQ(json.find("snippet_ids"), std::string::npos);
  EXPECT_EQ(json.find("hash"), std::string::npos);

  // Deleting an asset also removes its links from pages and snippets, so no page resolves to it
  // afterwards.
  ASSERT_TRUE(store::DeleteAsset(*store_, a.ID));
  EXPECT_TRUE(store::DeleteAsset(*store_, a.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(Get(page).Assets.empty());
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippet_assets"), 0);
  EXPECT_TRUE(Effective(page).empty());
}

TEST_F(AssetsTest, SetPageAssetsReplacesAtomically) {
  int64_t page = Child(Site(), "p");
  int64_t five = NewAsset("five");
  int64_t seven = NewAsset("seven");
  ASSERT_TRUE(
      store::SetPageAssets(*store_, page, {{five, true, "", ""}, {seven, false, "", ""}, {five, false, "", ""}}));
  // The second mention of five is dropped and the first keeps its Inherit flag, so two links
  // remain, and seven gets the zero-based sort 1.
  auto links = Get(page).Assets;
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].AssetID, five);
  EXPECT_TRUE(links[0].Inherit);
  EXPECT_EQ(links[0].Name, "five");
  EXPECT_EQ(links[1].AssetID, seven);
  EXPECT_EQ(*Q().QueryInt("SELECT sort FROM page_assets WHERE asset_id = " + std::to_string(seven)), 1);

  // The unknown id 4242 fails the whole call. The valid link before it must not be kept, nor the
  // two old links lost.
  EXPECT_FALSE(store::SetPageAssets(*store_, page, {{seven, true, "", ""}, {4242, true, "", ""}}));
  EXPECT_EQ(Get(page).Assets.size(), 2u);
  ASSERT_TRUE(store::SetPageAssets(*store_, page, {}));
  EXPECT_TRUE(Get(page).Assets.empty());
}

TEST_F(AssetsTest, EffectiveAssetsAlongAncestors) {
  int64_t root = Site();
  int64_t parent = Child(root, "parent");
  int64_t page = Child(parent, "page");
  int64_t A = NewAsset("A"), B = NewAsset("B"), C = NewAsset("C", "js"), D = NewAsset("D");
  ASSERT_TRUE(store::SetPageAssets(*store_, root, {{A, true, "", ""}, {B, false, "", ""}}));
  ASSERT_TRUE(store::SetPageAssets(*store_, parent, {{C, true, "", ""}, {A, true, "", ""}}));
  ASSERT_TRUE(store::SetPageAssets(*store_, page, {{D, false, "", ""}, {C, true, "", ""}}));

  // A comes from the root and C from the parent, while B stops at the root because it is not
  // inherited. The repeats of A and C further down add nothing: an asset keeps its first position.
  EXPECT_EQ(Effective(page), (std::vector<int64_t>{A, C, D}));
  // A page's own links count whether or not they are inherited, so B applies on the root itself.
  EXPECT_EQ(Effective(root), (std::vector<int64_t>{A, B}));
  // The empty override removes D, and C remains because the parent passes it on.
  EXPECT_EQ(Effective(page, std::vector<PageAsset>{}), (std::vector<int64_t>{A, C}));
  EXPECT_EQ(Effective(page, std::vector<PageAsset>{{B, false, "", ""}}), (std::vector<int64_t>{A, C, B}));
  auto full = store::EffectiveAssets(*store_, page, std::nullopt);
  EXPECT_EQ(full->at(1).Content, "C{}");
  // Within a level the links keep their loading order, not the ids' order.
  ASSERT_TRUE(store::SetPageAssets(*store_, parent, {{C, true, "", ""}, {B, true, "", ""}}));
  // B now arrives through the parent, after C although its id is lower, and D as the page's own
  // link stays last.
  EXPECT_EQ(Effective(page), (std::vector<int64_t>{A, C, B, D}));
  std::vector<int64_t> own;
  for (const auto& l : Get(parent).Assets) own.push_back(l.AssetID);
  EXPECT_EQ(own, (std::vector<int64_t>{C, B}));

  // A page under another site shares no ancestors with the links above; having none is an empty
  // result, not an error.
  int64_t lonely = Child(Site("Other"), "x");
  auto none = store::EffectiveAssets(*store_, lonely, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kr::store
