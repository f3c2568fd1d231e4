#include <gtest/gtest.h>

#include "content_helpers.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class AssetsTest : public ContentTest {
 protected:
  int64_t NewAsset(const std::string& name, const std::string& kind = "css") {
    Asset a;
    a.Name = name;
    a.Kind = kind;
    a.Content = name + "{}";
    auto r = store_->CreateAsset(a);
    EXPECT_TRUE(r) << r.error().Message();
    return a.ID;
  }
  std::vector<int64_t> Effective(int64_t page, const std::optional<std::vector<PageAsset>>& o = std::nullopt) {
    auto r = store_->EffectiveAssets(page, o);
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
  ASSERT_TRUE(store_->CreateAsset(a));
  EXPECT_EQ(a.Folder, "Theme");
  EXPECT_EQ(store_->GetAsset(a.ID)->Folder, "Theme");

  a.Kind = "js";
  a.Content = "p{}";
  ASSERT_TRUE(store_->UpdateAsset(a));
  Asset got = *store_->GetAsset(a.ID);
  EXPECT_EQ(got.Kind, "css");
  EXPECT_EQ(got.Content, "p{}");

  Asset bad;
  bad.Name = "x";
  bad.Kind = "html";
  EXPECT_FALSE(store_->CreateAsset(bad));
  Asset ghost;
  ghost.ID = 999;
  EXPECT_TRUE(store_->UpdateAsset(ghost).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetAsset(999).error().Is(ErrNotFound));

  int64_t js = NewAsset("app", "js");
  int64_t root = Site();
  int64_t page = Child(root, "p");
  ASSERT_TRUE(store_->SetPageAssets(root, {{a.ID, true, "", ""}}));
  ASSERT_TRUE(store_->SetPageAssets(page, {{a.ID, false, "", ""}}));
  Exec("INSERT INTO snippets (name, content, created_at, updated_at) VALUES ('s', '', 1, 1)");
  Exec("INSERT INTO snippet_assets (snippet_id, asset_id, sort) VALUES (1, " + std::to_string(a.ID) + ", 0)");

  auto css = store_->ListAssets("css");
  ASSERT_TRUE(css);
  ASSERT_EQ(css->size(), 1u);
  std::vector<int64_t> pages = (*css)[0].PageIDs;
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<int64_t>{root, page}));
  EXPECT_EQ((*css)[0].SnippetIDs, std::vector<int64_t>{1});
  EXPECT_EQ((*css)[0].Content, "");
  auto all = store_->ListAssets("");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, js);
  std::string json = ToJson((*all)[1]);
  EXPECT_EQ(json.find("page_ids"), std::string::npos);
  EXPECT_EQ(json.find("snippet_ids"), std::string::npos);
  EXPECT_EQ(json.find("hash"), std::string::npos);

  ASSERT_TRUE(store_->DeleteAsset(a.ID));
  EXPECT_TRUE(store_->DeleteAsset(a.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(Get(page).Assets.empty());
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM snippet_assets"), 0);
  EXPECT_TRUE(Effective(page).empty());
}

TEST_F(AssetsTest, SetPageAssetsReplacesAtomically) {
  int64_t page = Child(Site(), "p");
  int64_t five = NewAsset("five");
  int64_t seven = NewAsset("seven");
  ASSERT_TRUE(store_->SetPageAssets(page, {{five, true, "", ""}, {seven, false, "", ""}, {five, false, "", ""}}));
  auto links = Get(page).Assets;
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].AssetID, five);
  EXPECT_TRUE(links[0].Inherit);
  EXPECT_EQ(links[0].Name, "five");
  EXPECT_EQ(links[1].AssetID, seven);
  EXPECT_EQ(*Q().QueryInt("SELECT sort FROM page_assets WHERE asset_id = " + std::to_string(seven)), 1);

  EXPECT_FALSE(store_->SetPageAssets(page, {{seven, true, "", ""}, {4242, true, "", ""}}));
  EXPECT_EQ(Get(page).Assets.size(), 2u);
  ASSERT_TRUE(store_->SetPageAssets(page, {}));
  EXPECT_TRUE(Get(page).Assets.empty());
}

TEST_F(AssetsTest, EffectiveAssetsAlongAncestors) {
  int64_t root = Site();
  int64_t parent = Child(root, "parent");
  int64_t page = Child(parent, "page");
  int64_t A = NewAsset("A"), B = NewAsset("B"), C = NewAsset("C", "js"), D = NewAsset("D");
  ASSERT_TRUE(store_->SetPageAssets(root, {{A, true, "", ""}, {B, false, "", ""}}));
  ASSERT_TRUE(store_->SetPageAssets(parent, {{C, true, "", ""}, {A, true, "", ""}}));
  ASSERT_TRUE(store_->SetPageAssets(page, {{D, false, "", ""}, {C, true, "", ""}}));

  EXPECT_EQ(Effective(page), (std::vector<int64_t>{A, C, D}));
  EXPECT_EQ(Effective(root), (std::vector<int64_t>{A, B}));
  EXPECT_EQ(Effective(page, std::vector<PageAsset>{}), (std::vector<int64_t>{A, C}));
  EXPECT_EQ(Effective(page, std::vector<PageAsset>{{B, false, "", ""}}), (std::vector<int64_t>{A, C, B}));
  auto full = store_->EffectiveAssets(page, std::nullopt);
  EXPECT_EQ(full->at(1).Content, "C{}");

  int64_t lonely = Child(Site("Other"), "x");
  auto none = store_->EffectiveAssets(lonely, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kr::store
