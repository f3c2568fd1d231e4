// The page listing read as cells and completed after the read, and the rows
// it shares with an earlier listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "store/assets.h"
#include "store/imports.h"
#include "store/languages.h"
#include "store/pages_list.h"
#include "store/sites.h"
#include "support/content_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class PageListingTest : public ContentTest {
 protected:
  // Two websites: one in "en" with about/team (team in "fr"), a page
  // linking a stylesheet and an imported page; the other with one page.
  // Each call makes them anew beside the ones made before.
  void Build() {
    root = Site("One");
    Exec("UPDATE pages SET lang = 'en' WHERE id = " + std::to_string(root));
    about = Child(root, "about");
    team = Child(about, "team", true, false, "fr");
    styled = Child(root, "styled");
    imported = Child(root, "imported");
    other = Site("Two");
    away = Child(other, "away");
    css = Asset{};
    css.Name = "site" + std::to_string(root) + ".css";
    css.Kind = "css";
    ASSERT_TRUE(CreateAsset(*store_, css));
    ASSERT_TRUE(SetPageAssets(*store_, styled, {PageAsset{css.ID, true, "", ""}}));
    Exec("UPDATE pages SET html = '<p>kept</p>', head = '<title>t</title>' WHERE id = " + std::to_string(imported));
    ASSERT_TRUE(MarkPageImported(*store_, imported, "https://old.example/x", "h", root));
    Exec("UPDATE pages SET sitemap_source = '{\"type\":\"workflow\",\"path\":\"x\",\"column\":\"slug\"}', "
         "description = 'caf\xc3\xa9 <b>' WHERE id = " + std::to_string(away));
    ASSERT_TRUE(SetDefaultSite(*store_, root));
  }

  PageListing read() {
    auto l = ReadPageListing(*store_);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : PageListing{};
  }

  // The listing's pages as their JSON, in order.
  static std::vector<std::string> encoded(const PageListing& l) {
    std::vector<std::string> out;
    l.Each([&](const Page& p) { out.push_back(ToJSON(p)); });
    return out;
  }

  int64_t root = 0, about = 0, team = 0, styled = 0, imported = 0, other = 0, away = 0;
  Asset css;
};

TEST_F(PageListingTest, PagesComeAsGetPageHasThemInListOrder) {
  Build();
  Exec("UPDATE pages SET html = '<p>edited</p>' WHERE id = " + std::to_string(imported));
  PageListing l = read();
  std::vector<int64_t> order;
  l.Each([&](const Page& p) {
    SCOPED_TRACE(p.Path);
    order.push_back(p.ID);
    Page want = Get(p.ID);
    want.HTML.clear();
    want.Head.clear();
    want.Blocks.clear();
    EXPECT_EQ(ToJSON(p), ToJSON(want));
  });
  EXPECT_EQ(order, (std::vector<int64_t>{root, other, about, styled, imported, team, away}));
  EXPECT_EQ(l.Roots(), 2u);
  ASSERT_TRUE(Get(imported).LocalModified) << "the fixture's imported page is edited";

  // The flags: the same pages completed alike, with only the walks' fields.
  auto flags = ReadPageFlags(*store_);
  ASSERT_TRUE(flags);
  std::vector<Page> full;
  l.Each([&](const Page& p) { full.push_back(p); });
  size_t i = 0;
  flags->Each([&](const Page& p) {
    ASSERT_LT(i, full.size());
    const Page& f = full[i++];
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(std::tie(p.ID, p.ParentID, p.Path, p.RootID, p.EffectiveLang, p.Slug, p.Title, p.TranslationGroup),
              std::tie(f.ID, f.ParentID, f.Path, f.RootID, f.EffectiveLang, f.Slug, f.Title, f.TranslationGroup));
    EXPECT_EQ(std::tie(p.Published, p.CatchAll, p.SitemapExclude, p.NoIndex, p.NotFoundPageID, p.UpdatedAt),
              std::tie(f.Published, f.CatchAll, f.SitemapExclude, f.NoIndex, f.NotFoundPageID, f.UpdatedAt));
    EXPECT_TRUE(p.Description.empty() && p.SitemapSource.empty() && p.Assets.empty() && !p.LocalModified);
  });
  EXPECT_EQ(i, full.size());
}

TEST_F(PageListingTest, UnchangedRowsAreTheOnesAWriteLeftAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<const int64_t*> changed;  // of the pages made for the case
  };
  auto set = [this](std::string what, const int64_t* id) {
    return [this, what, id] { Exec("UPDATE pages SET " + what + " WHERE id = " + std::to_string(*id)); };
  };
  // The pages each write makes anew: the ones it changed, and all below a
  // page whose place in the tree it changed.
  const Case cases[] = {
      {"nothing", [] {}, {}},
      {"a title", set("title = 'T'", &team), {&team}},
      {"a flag, the time left as it was", set("nofollow = 1", &team), {&team}},
      {"a new page", [&] { Child(about, "new"); }, {}},
      {"a parent's slug", set("slug = 'us'", &about), {&about, &team}},
      {"a parent's language", set("lang = 'it'", &about), {&about, &team}},
      {"the root's language", set("lang = 'it'", &root), {&root, &about, &team, &styled, &imported}},
      {"a move to the other website", [&] { ASSERT_TRUE(MovePage(*store_, about, other, 0)); }, {&about, &team}},
      {"an asset's name",
       [&] {
         css.Name += ".renamed";
         ASSERT_TRUE(UpdateAsset(*store_, css));
       },
       {&styled}},
      {"a link", [&] { ASSERT_TRUE(SetPageAssets(*store_, team, {PageAsset{css.ID, false, "", ""}})); }, {&team}},
      {"the default website", [&] { ASSERT_TRUE(SetDefaultSite(*store_, other)); }, {&root, &other}},
      {"an imported page's body", set("html = '<p>edited</p>'", &imported), {&imported}},
      {"a deleted subtree", [&] { ASSERT_TRUE(DeletePage(*store_, about)); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    PageListing before = read();
    c.write();
    PageListing after = read();
    const std::vector<size_t> same = after.Unchanged(before);
    ASSERT_EQ(same.size(), after.Size());
    const std::vector<std::string> was = encoded(before), is = encoded(after);
    std::set<int64_t> beforeIDs;
    before.Each([&](const Page& p) { beforeIDs.insert(p.ID); });
    std::vector<int64_t> ids;
    after.Each([&](const Page& p) { ids.push_back(p.ID); });
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const bool fresh = !beforeIDs.contains(ids[i]) ||
                         std::ranges::any_of(c.changed, [&](const int64_t* id) { return *id == ids[i]; });
      EXPECT_EQ(same[i] == PageListing::npos, fresh);
      // A row found unchanged gives exactly the page it gave before.
      if (same[i] != PageListing::npos) {
        EXPECT_EQ(is[i], was[same[i]]);
      }
    }
  }
}

TEST_F(PageListingTest, AStoredLoopOfParentsEndsTheWalks) {
  Build();
  // A loop written past the store's checks: the walk up stops at its bound
  // in both listings alike, and a change inside it is still found.
  const std::string a = std::to_string(about), t = std::to_string(team);
  Exec("UPDATE pages SET parent_id = " + t + " WHERE id = " + a);
  PageListing before = read();
  Exec("UPDATE pages SET title = 'T' WHERE id = " + t);
  PageListing after = read();
  const std::vector<size_t> same = after.Unchanged(before);
  std::vector<int64_t> ids;
  after.Each([&](const Page& p) { ids.push_back(p.ID); });
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(same[i] == PageListing::npos, ids[i] == team) << ids[i];
}

}  // namespace
}  // namespace kr::store
