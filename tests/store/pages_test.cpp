/*
 * Checks the page tree of the store by building small trees in a database, changing them through
 * store calls or direct SQL, and reading them back. The reads return stored columns together with
 * values worked out from the chain of parents: path, website root and effective language. Several
 * tests read the same page in more than one way, by id, in a listing or by resolving a path, and
 * require equal results. Direct SQL sets up states that the store calls under test would not
 * write, such as a loop of parents or import columns. Refused operations are checked by their
 * error and, in places, by what they left unchanged.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "store/assets.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/sites.h"
#include "support/content_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using PagesTest = ContentTest;

// The derived fields depend on the whole chain of parents, so the tree is three levels deep: a
// page, its parent and the root each contribute to what is read for team.
TEST_F(PagesTest, DerivedFieldsFollowTheTree) {
  int64_t root = Site();
  int64_t about = Child(root, "about");
  int64_t team = Child(about, "team");
  EXPECT_EQ(Get(root).Path, "/");
  EXPECT_EQ(Get(about).Path, "/about");
  Page t = Get(team);
  EXPECT_EQ(t.Path, "/about/team");
  for (int64_t id : {root, about, team}) EXPECT_EQ(Get(id).RootID, root);
  EXPECT_EQ(t.EffectiveLang, "de");

  // Only the root's row changes here, yet team two levels below then reads "en". A page without a
  // language of its own takes it from above.
  Exec("UPDATE pages SET lang = 'en' WHERE id = " + std::to_string(root));
  EXPECT_EQ(Get(team).EffectiveLang, "en");
  // Ancestors run from the root down and leave out the page itself. A root and an unknown id both
  // give an empty list, not an error.
  EXPECT_EQ(*store::Ancestors(*store_, team), (std::vector<int64_t>{root, about}));
  EXPECT_TRUE(store::Ancestors(*store_, root)->empty());
  EXPECT_TRUE(store::Ancestors(*store_, 9999)->empty());
  EXPECT_EQ(*store::RootOf(*store_, team), root);
  // An unknown id comes back as its own root, so a caller cannot use this result to tell whether
  // the page exists.
  EXPECT_EQ(*store::RootOf(*store_, 9999), 9999);

  auto kids = store::ChildPages(*store_, root, false);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].Path, "/about");
  EXPECT_EQ((*kids)[0].EffectiveLang, "en");
}

TEST_F(PagesTest, ChainsOfEveryDepthComplete) {
  // Short chains are read by joining their levels, longer ones walked:
  // both complete a page alike.
  int64_t root = Site();
  Exec("UPDATE pages SET lang = 'en' WHERE id = " + std::to_string(root));
  int64_t cur = root;
  std::string path;
  // Each round hangs one page below the last, so every depth from 1 to 9 is read once. At depth 3
  // the path is "/c1/c2/c3" and there are three ancestors: the root, c1 and c2.
  for (int depth = 1; depth <= 9; ++depth) {
    SCOPED_TRACE(depth);
    int64_t parent = cur;
    cur = Child(cur, "c" + std::to_string(depth));
    path += "/c" + std::to_string(depth);
    Page p = Get(cur);
    EXPECT_EQ(std::tie(p.Path, p.RootID, p.EffectiveLang), std::tie(path, root, "en"));
    EXPECT_EQ(store::Ancestors(*store_, cur)->size(), static_cast<size_t>(depth));
    // The list starts at the root, so its last entry is the direct parent.
    EXPECT_EQ(store::Ancestors(*store_, cur)->back(), parent);
    auto kids = store::ChildPages(*store_, parent, false);
    ASSERT_TRUE(kids);
    EXPECT_EQ(kids->back().Path, path);
  }
}

TEST_F(PagesTest, WalksStopAfter64Steps) {
  int64_t root = Site();
  int64_t cur = root, above = root;
  // After the loop cur is s69 and above is its parent s68; the pair is used again below to compare
  // a listing with a single read.
  for (int i = 0; i < 70; ++i) {
    above = cur;
    cur = Child(cur, "s" + std::to_string(i));
  }
  Page deep = Get(cur);
  std::string want;
  // The path is built from the page upwards and keeps the 64 slugs nearest to it. With 70 pages
  // below the root it therefore starts at s6 (70 - 64) and ends at s69, and s0 to s5 are missing.
  for (int i = 70 - 64; i < 70; ++i) want += "/s" + std::to_string(i);
  EXPECT_EQ(deep.Path, want);
  // Without the bound there would be 70 ancestors: the root and s0 to s68.
  EXPECT_EQ(store::Ancestors(*store_, cur)->size(), 64u);

  // A stored loop of parent links (which the store never writes itself)
  // must not hang any walk or the cycle check of a move.
  int64_t a = Child(root, "a");
  int64_t b = Child(a, "b");
  // Now a is below b and b below a, so a walk up from either never reaches the root and only the
  // step bound ends it.
  Exec("UPDATE pages SET parent_id = " + std::to_string(b) + " WHERE id = " + std::to_string(a));
  Page looped = Get(b);
  // Each step adds one slug with its slash, so 64 slashes mean that the walk went round the loop
  // until its bound.
  EXPECT_EQ(std::count(looped.Path.begin(), looped.Path.end(), '/'), 64);
  // Neither page in the loop has a language and no root is reached, so this is the value given
  // when the walk finds none.
  EXPECT_EQ(looped.EffectiveLang, "de");
  EXPECT_EQ(store::Ancestors(*store_, b)->size(), 64u);
  // Listings complete their children as a single read would, also where the
  // walks stop early.
  for (auto [parent, child] : {std::pair{above, cur}, std::pair{a, b}}) {
    SCOPED_TRACE(child);
    const Page one = Get(child);
    auto kids = store::ChildPages(*store_, parent, false);
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->size(), 1u);
    EXPECT_EQ(std::tie(kids->at(0).Path, kids->at(0).RootID), std::tie(one.Path, one.RootID));
    int listed = 0;
    ASSERT_TRUE(store::EachNavPage(*store_, parent, false, [&](const store::NavRow& n) {
      ++listed;
      // The listing hands on its strings as views, so the expected strings are wrapped as views
      // too. They are temporaries, which std::tie cannot bind, hence make_tuple.
      EXPECT_EQ(std::tie(n.Path, n.RootID, n.EffectiveLang),
                std::make_tuple(std::string_view(one.Path), one.RootID, std::string_view(one.EffectiveLang)));
    }));
    EXPECT_EQ(listed, 1);
  }
  int64_t other = Child(root, "other");
  // The page other is not part of the loop, but a walk up from b never arrives at a root. The move
  // is refused as a cycle rather than accepted below a parent whose chain has no end.
  auto mv = store::MovePage(*store_, other, b, 0);
  ASSERT_FALSE(mv);
  EXPECT_TRUE(mv.error().Is(ErrPageCycle));
  // These calls have to return with a result despite the loop; the values themselves are not
  // compared.
  EXPECT_TRUE(store::ListPages(*store_));
  EXPECT_TRUE(store::LangRoot(*store_, b));
  EXPECT_TRUE(store::PageLangConflict(*store_, b, "en", std::nullopt));
}

TEST_F(PagesTest, CreateChecksAndSortOrder) {
  int64_t root = Site();
  int64_t a = Child(root, "a");
  int64_t b = Child(root, "b");
  // A new page goes behind its siblings, and the first child of a parent gets 1, not 0. A move, in
  // contrast, numbers the children from 0.
  EXPECT_EQ(Get(a).Sort, 1);
  EXPECT_EQ(Get(b).Sort, 2);

  Page dup;
  dup.ParentID = root;
  dup.Slug = "a";
  auto r = store::CreatePage(*store_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSlugTaken));
  dup.Slug = "A";  // slugs compare exactly
  EXPECT_TRUE(store::CreatePage(*store_, dup));

  Page noParent;
  noParent.Slug = "x";
  r = store::CreatePage(*store_, noParent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRootPage));
  // A refused create leaves the caller's page without an id.
  EXPECT_EQ(noParent.ID, 0);
}

TEST_F(PagesTest, MoveRenumbersAndRefuses) {
  int64_t root = Site();
  int64_t p = Child(root, "p");
  int64_t a = Child(p, "a");
  int64_t b = Child(p, "b");
  int64_t c = Child(root, "c");
  // Position 0 puts c in front. The new siblings are renumbered to match, so a and b, created with
  // 1 and 2 in that order, follow c's 0.
  ASSERT_TRUE(store::MovePage(*store_, c, p, 0));
  EXPECT_EQ(Get(c).Sort, 0);
  EXPECT_EQ(Get(a).Sort, 1);
  EXPECT_EQ(Get(b).Sort, 2);
  EXPECT_EQ(Get(c).Path, "/p/c");

  // A position below zero or past the last sibling puts the page at the end instead of failing.
  for (int64_t pos : {int64_t{-1}, int64_t{99}}) {
    SCOPED_TRACE(pos);
    ASSERT_TRUE(store::MovePage(*store_, a, p, pos));
    auto kids = store::ChildPages(*store_, p, false);
    ASSERT_TRUE(kids);
    EXPECT_EQ(kids->back().ID, a);
  }

  // This makes the chain p, a, g, so that moving p below g is a cycle two levels down and not just
  // a page under its own child.
  int64_t grand = Child(a, "g");
  int64_t rootB = Site("B");
  Child(p, "dupe");
  int64_t dupe = Child(root, "dupe");
  struct Case {
    int64_t page, parent;
    const Error* want;
  };
  // In order: a page below itself, a page below its own descendant, a website root below another
  // root, a slug already used under the new parent, an unknown page and an unknown parent.
  const Case cases[] = {
      {a, a, &ErrPageCycle},      {p, grand, &ErrPageCycle},   {root, rootB, &ErrRootPage},
      {dupe, p, &ErrSlugTaken},   {9999, p, &ErrNotFound},     {a, 9999, &ErrNotFound},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.want->Code());
    auto r = store::MovePage(*store_, cs.page, cs.parent, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*cs.want)) << r.error().Message();
  }
  // The refused move left the page where it was.
  EXPECT_EQ(Get(dupe).Path, "/dupe");
  // Moving within the same parent keeps passing the slug check.
  EXPECT_TRUE(store::MovePage(*store_, b, p, 0));
}

TEST_F(PagesTest, UpdateWritesEditableColumns) {
  int64_t root = Site();
  int64_t a = Child(root, "a");
  Child(root, "b");

  Page r = Get(root);
  // A root has no slug, and an update drops one that is passed in instead of reporting an error.
  r.Slug = "ignored";
  r.Domains = "Example.COM, www.example.com";
  ASSERT_TRUE(store::UpdatePage(*store_, r));
  EXPECT_EQ(Get(root).Slug, "");
  // Domains are normalized on writing: lower case, blanks trimmed, and the comma-separated list
  // stored with one name per line.
  EXPECT_EQ(Get(root).Domains, "example.com\nwww.example.com");

  Page p = Get(a);
  p.Slug = "b";
  auto u = store::UpdatePage(*store_, p);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrSlugTaken));

  // The refused update changed only the error, so the same page object is given a free slug and
  // written again.
  p.Slug = "a2";
  p.Title = "New";
  // Blocks that are an empty array and a source that is JSON null both count as "nothing set",
  // whatever blanks surround the array.
  p.Blocks = " [] ";
  p.SitemapSource = "null";
  p.TranslationGroup = "not-written-here";
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  Page got = Get(a);
  EXPECT_EQ(got.Title, "New");
  EXPECT_EQ(got.Blocks, "[]");
  EXPECT_EQ(got.SitemapSource, "");
  EXPECT_EQ(got.TranslationGroup, "");
  // The stored columns are asked directly because a read hides the difference: empty blocks are
  // stored as '' but read back as "[]".
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM pages WHERE blocks = '' AND sitemap_source = '' AND id = " +
                          std::to_string(a)),
            1);
  std::string json = ToJSON(got);
  // In the JSON an empty sitemap source is left out, while empty blocks still appear as an array.
  // The source hash is not given out at all.
  EXPECT_EQ(json.find("sitemap_source"), std::string::npos);
  EXPECT_NE(json.find("\"blocks\":[]"), std::string::npos);
  EXPECT_EQ(json.find("source_hash"), std::string::npos);

  p.Blocks = R"([{"type":"hero"}])";
  p.SitemapSource = R"({"priority":0.5})";
  ASSERT_TRUE(store::UpdatePage(*store_, p));
  json = ToJSON(Get(a));
  // Both values are placed in the JSON as they are, not as quoted strings. The search text also
  // fixes the order, with blocks directly after sitemap_source.
  EXPECT_NE(json.find(R"("sitemap_source":{"priority":0.5},"blocks":[{"type":"hero"}])"), std::string::npos) << json;

  Page missing;
  missing.ID = 9999;
  u = store::UpdatePage(*store_, missing);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(ErrNotFound));
}

TEST_F(PagesTest, WritesLeaveTheColumnsOfOtherOperations) {
  // A create writes no website settings, translation group or import
  // bookkeeping; an update moves nothing and keeps creation and import.
  int64_t root = Site();
  int64_t other = Child(root, "other");
  // Nearly every field filled here belongs to another operation and must not reach the row. The
  // share image is the exception that a create does write.
  Page p;
  p.ParentID = root;
  p.Slug = "x";
  p.Domains = "example.com";
  p.DefaultSite = true;
  p.NotFoundPageID = other;
  p.FaviconFileID = 7;
  p.RobotsTxt = "robots";
  p.TranslationGroup = "group";
  p.SourceURL = "https://example.com/x";
  p.SourceHash = p.ImportedHash = "hash";
  p.ImportRoot = root;
  p.OGImageFileID = 8;
  ASSERT_TRUE(store::CreatePage(*store_, p));
  const std::string cols =
      "SELECT domains, default_site, notfound_page_id, favicon_file_id, robots_txt, translation_group, source_url,"
      " source_hash, imported_hash, import_root, og_image_file_id, parent_id, sort, created_at FROM pages WHERE id = ";
  // Joins the columns with "|" so that a whole row compares as one string. It reads p.ID when
  // called, so it works only once the create has set the id.
  auto row = [&] {
    std::string out;
    auto r = Q().QueryRow(cols + std::to_string(p.ID), {}, [&](const Row& rw) {
      for (int c = 0; c < rw.Columns(); ++c) out += rw.Text(c) + "|";
    });
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  };
  const Page stored = Get(p.ID);
  // From the left: empty domains, three zeros up to the favicon, five empty texts from robots_txt
  // to imported_hash, import_root 0, and then the share image 8 as it was passed in.
  EXPECT_EQ(row(), "|0|0|0||||||0|8|" + std::to_string(root) + "|" + std::to_string(stored.Sort) + "|" +
                       std::to_string(stored.CreatedAt) + "|");

  // The columns get values of their own first; on empty columns an update that cleared them would
  // go unnoticed.
  Exec("UPDATE pages SET translation_group = 'g', source_url = 'u', source_hash = 'h', imported_hash = 'i',"
       " import_root = 1, default_site = 1 WHERE id = " +
       std::to_string(p.ID));
  const std::string before = row();
  Page u = Get(p.ID);
  u.ParentID = other;
  u.Sort = 99;
  u.CreatedAt = 1;
  u.TranslationGroup = u.SourceURL = "changed";
  u.SourceHash = u.ImportedHash = "changed";
  u.ImportRoot = 5;
  u.DefaultSite = false;
  ASSERT_TRUE(store::UpdatePage(*store_, u));
  // The update succeeds and ignores the changed fields without an error, including parent, sort
  // and creation time.
  EXPECT_EQ(row(), before);

  // These website settings, which the create above left out, are written by an update, here even
  // for a page that has a parent.
  u.Domains = "example.org";
  u.NotFoundPageID = other;
  u.RobotsTxt = "r";
  ASSERT_TRUE(store::UpdatePage(*store_, u));
  Page got = Get(p.ID);
  EXPECT_EQ(std::tie(got.Domains, got.NotFoundPageID, got.RobotsTxt), std::tie("example.org", other, "r"));
}

TEST_F(PagesTest, ResolvePath) {
  int64_t root = Site();
  // The last two arguments are the published flag and the catch-all flag. The nested catch-all
  // 2024 shows which of two catch-all pages on a path answers.
  int64_t blog = Child(root, "blog", true, true);
  int64_t y2024 = Child(blog, "2024", true, true);
  int64_t post = Child(blog, "post", false);
  int64_t hidden = Child(root, "hidden", false);
  int64_t visible = Child(hidden, "visible");
  int64_t about = Child(root, "about");

  struct Case {
    const char* path;
    bool publishedOnly;
    int64_t want;  // 0: ErrNotFound
    std::vector<std::string> rest;
  };
  // Empty segments are skipped and slugs compare exactly. Where no child matches, the deepest
  // catch-all reached takes the remaining segments: "/blog/2024/x" gives 2024 with {"x"},
  // "/blog/2023/x" gives blog with {"2023", "x"}. Under the flag an unpublished page is no match
  // itself, so "/blog/post" falls back to blog, but it does not block a published page below it,
  // as "/hidden/visible" shows.
  const Case cases[] = {
      {"/", true, root, {}},
      {"/about", true, about, {}},
      {"//about//", true, about, {}},
      {"/About", true, 0, {}},
      {"/blog/2023/x", true, blog, {"2023", "x"}},
      {"/blog/2024/x", true, y2024, {"x"}},
      {"/blog/post", true, blog, {"post"}},
      {"/blog/post", false, post, {}},
      {"/hidden/visible", true, visible, {}},
      {"/hidden", true, 0, {}},
      {"/hidden", false, hidden, {}},
      {"/nope", true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.publishedOnly ? " published" : " all"));
    auto r = store::ResolvePath(*store_, root, c.path, c.publishedOnly);
    if (c.want == 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotFound));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Found.ID, c.want);
    EXPECT_EQ(r->Rest, c.rest);
  }

  // An unpublished catch-all root answers nothing under the flag.
  Exec("UPDATE pages SET published = 0, catch_all = 1 WHERE id = " + std::to_string(root));
  EXPECT_TRUE(store::ResolvePath(*store_, root, "/", true).error().Is(ErrNotFound));
  EXPECT_TRUE(store::ResolvePath(*store_, root, "/zzz", true).error().Is(ErrNotFound));
  // Without the flag the same root takes the unknown path as a catch-all.
  EXPECT_EQ(store::ResolvePath(*store_, root, "/zzz", false)->Found.ID, root);
  EXPECT_TRUE(store::ResolvePath(*store_, about, "/", false).error().Is(ErrNotFound));  // not a root
}

// A resolved page is completed from the walk down its path: it must read
// exactly as the page read by its id, also where languages are inherited
// and past the depth where the page index's walks stop.
TEST_F(PagesTest, ResolvedPagesReadAsTheirOwnRead) {
  int64_t root = Site();
  int64_t blog = Child(root, "blog", true, true);
  Child(blog, "2024", true, true);
  Child(blog, "post", false);
  int64_t hidden = Child(root, "hidden", false);
  Child(hidden, "visible");
  // The three pages cover a language set on the page itself (en), one inherited from the parent
  // (about) and one that overrides the inherited one (team).
  int64_t en = Child(root, "en", true, false, "en");
  int64_t about = Child(en, "about");
  Child(about, "team", true, false, "fr");
  Asset css;
  css.Name = "site.css";
  css.Kind = "css";
  ASSERT_TRUE(store::CreateAsset(*store_, css));
  ASSERT_TRUE(store::SetPageAssets(*store_, about, {{css.ID, true, "", ""}}));
  // The large fields and the description are filled so that the JSON comparison would notice a
  // resolve that leaves them out.
  Exec("UPDATE pages SET html = '<p>x</p>', head = '<meta>', description = 'd' WHERE id = " + std::to_string(about));
  int64_t cur = Child(root, "deep", true, false, "it");
  std::string deep = "/deep";
  std::vector<std::string> deepPaths;
  // Only the paths from d60 on are kept, to lie on both sides of the bound of 64. The page d63 has
  // 64 slugs in its path, counting deep; d64 has 65 and is the first whose read by id drops one.
  for (int i = 1; i <= 68; ++i) {
    cur = Child(cur, "d" + std::to_string(i));
    deep += "/d" + std::to_string(i);
    if (i >= 60) deepPaths.push_back(deep);
  }

  std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},           {"/en", true},           {"/en/about", true}, {"/en/about/", true},
      {"//en//about", true}, {"/en/about/team", true}, {"/blog/2023/x", true}, {"/blog/2024/x/", true},
      {"/blog/post", true},  {"/blog/post", false},    {"/hidden/visible", true}, {"/hidden", false},
  };
  for (const auto& d : deepPaths) cases.emplace_back(d, true);
  for (const auto& [path, publishedOnly] : cases) {
    SCOPED_TRACE(path + (publishedOnly ? " published" : " all"));
    auto whole = store::ResolvePath(*store_, root, path, publishedOnly);
    auto toRender = store::ResolvePageToRender(*store_, root, path, publishedOnly);
    ASSERT_TRUE(whole) << whole.error().Message();
    ASSERT_TRUE(toRender) << toRender.error().Message();
    Page want = Get(whole->Found.ID);
    // Resolving does not promise the local-change flag, so it is taken out of the comparison.
    want.LocalModified = false;
    EXPECT_EQ(ToJSON(whole->Found), ToJSON(want));
    // The order matters: the full resolve is compared with its asset links first, and only then
    // are they removed for the render variant, which comes without them.
    want.Assets.clear();
    EXPECT_EQ(ToJSON(toRender->Found), ToJSON(want));
    EXPECT_EQ(toRender->Rest, whole->Rest);
  }
  // Makes sure that the comparison above covered a page that really has a link.
  EXPECT_EQ(store::ResolvePath(*store_, root, "/en/about", true)->Found.Assets.size(), 1u);
  EXPECT_TRUE(store::ResolvePageToRender(*store_, root, "/hidden", true).error().Is(ErrNotFound));
  EXPECT_TRUE(store::ResolvePageToRender(*store_, blog, "/", false).error().Is(ErrNotFound));  // not a root
}

TEST_F(PagesTest, ListsLeaveOutLargeFields) {
  int64_t root = Site();
  int64_t a = Child(root, "a");
  int64_t draft = Child(root, "draft", false);
  // The draft has a publish time but is still unpublished. The published-only listing below leaves
  // it out, so it goes by the flag and not by the time.
  Exec("UPDATE pages SET publish_at = 1, head = 'H', blocks = '[1]' WHERE id = " + std::to_string(draft));
  Exec("UPDATE pages SET head = 'H', blocks = '[1]' WHERE id = " + std::to_string(a));
  Exec("INSERT INTO assets (name, kind, created_at, updated_at) VALUES ('s', 'css', 1, 1)");
  // The asset was inserted by SQL and is linked as id 1, which holds only while it is the first
  // asset in the test's database.
  ASSERT_TRUE(store::SetPageAssets(*store_, a, {{1, true, "", ""}}));

  auto kids = store::ChildPages(*store_, root, true);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].ID, a);
  // A listing of children keeps the head but leaves out the body, the blocks and the asset links.
  EXPECT_EQ((*kids)[0].Head, "H");
  EXPECT_EQ((*kids)[0].HTML, "");
  EXPECT_EQ((*kids)[0].Blocks, "");
  EXPECT_TRUE((*kids)[0].Assets.empty());

  // The navigation listing reads fewer columns; what it hands on matches.
  struct Listed {
    int64_t id;
    std::optional<int64_t> parent;
    std::string slug, title, description, metaTitle, lang, path, effectiveLang;
    bool noIndex, noFollow, hidden;
    int64_t created, updated, root;
    bool operator==(const Listed&) const = default;
  };
  // Runs whichever listing it is given and copies each row into strings of its own, since the rows
  // carry only views.
  auto nav = [&](auto each) {
    std::vector<Listed> out;
    auto r = each([&](const store::NavRow& n) {
      out.push_back({n.ID, n.ParentID, std::string(n.Slug), std::string(n.Title), std::string(n.Description),
                     std::string(n.MetaTitle), std::string(n.Lang), std::string(n.Path), std::string(n.EffectiveLang),
                     n.NoIndex, n.NoFollow, n.HideInNav, n.CreatedAt, n.UpdatedAt, n.RootID});
    });
    EXPECT_TRUE(r);
    return out;
  };
  auto navOf = [&](int64_t parent, bool publishedOnly) {
    return nav([&](const store::NavFn& fn) { return store::EachNavPage(*store_, parent, publishedOnly, fn); });
  };
  auto asListed = [](const std::vector<Page>& pages) {
    std::vector<Listed> out;
    for (const Page& k : pages) {
      out.push_back({k.ID, k.ParentID, k.Slug, k.Title, k.Description, k.MetaTitle, k.Lang, k.Path, k.EffectiveLang,
                     k.NoIndex, k.NoFollow, k.HideInNav, k.CreatedAt, k.UpdatedAt, k.RootID});
    }
    return out;
  };
  EXPECT_EQ(navOf(root, true), asListed(*kids));
  EXPECT_EQ(navOf(root, false).size(), 2u);

  // Below a page read before, the same children completed from it, also
  // further down the tree.
  int64_t x = Child(a, "x");
  // Gives x a language to inherit, so the completion from the parent has more than the path to get
  // right.
  Exec("UPDATE pages SET lang = 'fr' WHERE id = " + std::to_string(a));
  for (int64_t parent : {root, a}) {
    SCOPED_TRACE(parent);
    auto of = nav([&](const store::NavFn& fn) {
      return store::EachNavPageOf(*store_, *store::GetPage(*store_, parent), false, fn);
    });
    EXPECT_EQ(of, navOf(parent, false));
    EXPECT_EQ(of, asListed(*store::ChildPages(*store_, parent, false)));
  }
  EXPECT_EQ(navOf(a, false).at(0).path, "/a/x");
  EXPECT_EQ(navOf(a, false).at(0).effectiveLang, "fr");
  // Takes x away again so that the complete listing below holds just the four pages named there.
  Exec("DELETE FROM pages WHERE id = " + std::to_string(x));

  int64_t root2 = Site("Two");
  auto all = store::ListPages(*store_);
  ASSERT_TRUE(all);
  std::vector<int64_t> order;
  for (const auto& p : *all) order.push_back(p.ID);
  // Pages come level by level, so both roots stand before the children of the first one.
  EXPECT_EQ(order, (std::vector<int64_t>{root, root2, a, draft}));
  const Page& la = (*all)[2];
  EXPECT_EQ(la.Head, "");
  EXPECT_EQ(la.Blocks, "");
  // Unlike the listing of children, this one carries the asset links but no head.
  ASSERT_EQ(la.Assets.size(), 1u);
  EXPECT_EQ(la.Assets[0].Name, "s");
  EXPECT_EQ(la.Path, "/a");
  // The outlines are the same pages in the same order, without links and
  // local-change flags.
  auto outlines = store::ListPageOutlines(*store_);
  ASSERT_TRUE(outlines);
  ASSERT_EQ(outlines->size(), all->size());
  for (size_t i = 0; i < all->size(); ++i) {
    SCOPED_TRACE(i);
    Page want = (*all)[i];
    want.Assets.clear();
    want.LocalModified = false;
    EXPECT_EQ(ToJSON((*outlines)[i]), ToJSON(want));
    auto one = store::GetPageOutline(*store_, want.ID);
    ASSERT_TRUE(one);
    EXPECT_EQ(ToJSON(*one), ToJSON(want));
  }
  EXPECT_TRUE(store::GetPageOutline(*store_, 999999).error().Is(ErrNotFound));

  auto found = store::FindChildPage(*store_, root, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Head, "H");
  EXPECT_EQ(found->Assets.size(), 1u);
  EXPECT_TRUE(store::FindChildPage(*store_, root, "zz").error().Is(ErrNotFound));
}

// The second call finds a root already there and must not add another.
TEST_F(PagesTest, DeleteTakesSubtreeAndEnsureRoot) {
  ASSERT_TRUE(store::EnsureRootPage(*store_));
  ASSERT_TRUE(store::EnsureRootPage(*store_));
  auto roots = store::RootPages(*store_);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Title, "Startseite");
  EXPECT_TRUE((*roots)[0].Published);
  EXPECT_EQ((*roots)[0].HTML, "<main>\n  <h1>{{ page.title }}</h1>\n  <p>Welcome to KorvaneCMS.</p>\n</main>\n");

  int64_t root = (*roots)[0].ID;
  Child(Child(root, "a"), "b");
  ASSERT_TRUE(store::DeletePage(*store_, root));
  // The whole table is counted, so a child or grandchild left behind would show up.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM pages"), 0);
  auto again = store::DeletePage(*store_, root);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound));
}

TEST_F(PagesTest, OperationsJoinTheCallersTransaction) {
  int64_t root = Site();
  int64_t a = Child(root, "a");
  int64_t b = Child(root, "b");
  auto r = store_->WithTx(Context::Background(), [&](Store& tx) -> Result<void> {
    if (auto m = store::MovePage(tx, b, a, 0); !m) return m;
    // The move has succeeded at this point; returning an error makes the surrounding transaction
    // roll back.
    return Fail(Error::Plain("abort"));
  });
  ASSERT_FALSE(r);
  // Had the move committed on its own, the path would now be "/a/b".
  EXPECT_EQ(Get(b).Path, "/b");
}

}  // namespace
}  // namespace kr::store
