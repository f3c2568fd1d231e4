// Revisions: the skip rules and the cap, the routes, and restores that
// come back whole or not at all.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "store/revisions.h"
#include "store/snippets.h"

namespace kr::content {
namespace {

class RevisionsTest : public ContentFamilyTest {
 protected:
  // Takes the kind as the store spells it ("page" here). The tests compare this count before and
  // after a write to see whether the write stored a revision.
  size_t revisions(const std::string& kind, int64_t id) { return store::ListRevisions(*store_, kind, id)->size(); }
  // Moves created_at of every stored revision back, whatever record it belongs to, so the time
  // rule can be tested without sleeping. The shift is relative, and repeated calls add up: age(30)
  // followed by age(120) leaves the oldest revision 150 seconds old.
  void age(int64_t seconds) { exec("UPDATE revisions SET created_at = created_at - " + std::to_string(seconds)); }
  // Changes the title and nothing else. The title is spliced into the JSON unescaped, so it must
  // hold no quotes or backslashes. Extra headers in h are how a test writes under another author
  // label.
  Answer put(int64_t id, const std::string& title, std::vector<std::pair<std::string, std::string>> h = {}) {
    return call("PUT", "/api/v1/pages/" + std::to_string(id), R"({"title":")" + title + R"("})", std::move(h));
  }
};

TEST_F(RevisionsTest, SkipRulesAndTheCap) {
  int64_t id = page(site(), "p");
  // A revision holds the state that a write replaces, so this first update stores title "p" and
  // the count goes from 0 to 1.
  ASSERT_EQ(put(id, "one").status, 200);
  EXPECT_EQ(revisions("page", id), 1u);
  age(30);
  ASSERT_EQ(put(id, "two").status, 200);
  EXPECT_EQ(revisions("page", id), 1u) << "same author within 120 s";
  // The newest revision is still about 30 seconds old here, so the time rule alone would skip this
  // write; the different author label is what makes it count.
  ASSERT_EQ(put(id, "three", {{"X-KR-On-Behalf-Of", "Other"}}).status, 200);
  EXPECT_EQ(revisions("page", id), 2u) << "another author label";
  // The revision stored under "Other" is now at least 120 seconds old, which shows that the
  // boundary itself already counts as outside the window.
  age(120);
  ASSERT_EQ(put(id, "four", {{"X-KR-On-Behalf-Of", "Other"}}).status, 200);
  EXPECT_EQ(revisions("page", id), 3u) << "same author after 120 s";
  age(1000);
  // The title does not change, yet a revision is stored: the state being replaced ("four") is
  // compared with the newest revision ("three"), not with the incoming title.
  ASSERT_EQ(put(id, "four").status, 200);
  EXPECT_EQ(revisions("page", id), 4u);
  age(1000);
  // Now the newest revision already holds "four", the same as the state being replaced, so the
  // write is skipped although 1000 seconds have passed.
  ASSERT_EQ(put(id, "four").status, 200);
  EXPECT_EQ(revisions("page", id), 4u) << "unchanged but for updated_at";

  // Ageing before each write rules out the time rule, and a new title each round keeps the content
  // different. Together with the four revisions already there the writes go past 100, so the count
  // below can hold only if surplus ones are dropped.
  for (int i = 0; i < 101; ++i) {
    age(1000);
    ASSERT_EQ(put(id, "v" + std::to_string(i)).status, 200);
  }
  EXPECT_EQ(revisions("page", id), 100u);
}

TEST_F(RevisionsTest, ListAndReadCheckKindAndCaller) {
  int64_t id = page(site(), "p");
  ASSERT_EQ(put(id, "x").status, 200);
  auto revs = store::ListRevisions(*store_, "page", id);
  ASSERT_EQ(revs->size(), 1u);
  struct Case {
    std::string target;
    bool readToken;
    int status;
    const char* code;
  };
  // An empty code means that only the status is checked. Unknown kinds and ids that are not
  // numbers are refused with the same code, while a known kind with no revisions still answers
  // 200. The two tokens are mixed because a read token may list page revisions but not those of a
  // workflow.
  const Case cases[] = {
      {"/api/v1/revisions?kind=page&id=" + std::to_string(id), true, 200, ""},
      {"/api/v1/revisions?kind=globalblock&id=1", false, 200, ""},
      {"/api/v1/revisions?kind=block&id=1", false, 400, "revision.kindIDRequired"},
      {"/api/v1/revisions?kind=page&id=x", false, 400, "revision.kindIDRequired"},
      {"/api/v1/revisions?kind=workflow&id=1", true, 403, "auth.tokenReadOnly"},
      {"/api/v1/revisions?kind=flownode&id=1", false, 200, ""},
      {"/api/v1/revisions/" + std::to_string((*revs)[0].ID), true, 200, ""},
      {"/api/v1/revisions/999999", false, 404, "common.notFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = serve("GET", c.target, {bearer(c.readToken ? readToken_ : writeToken_)});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.code) {
      EXPECT_EQ(a.code(), c.code);
    }
  }
  // The single revision was stored by the update to "x", so reading it gives the title from before
  // that update.
  Answer one = serve("GET", "/api/v1/revisions/" + std::to_string((*revs)[0].ID), {bearer(readToken_)});
  EXPECT_EQ(member(member(one.body, "data"), "title"), R"("p")");
}

TEST_F(RevisionsTest, RestoreBringsBackEachKind) {
  int64_t root = site();
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css","content":"a{}"})");
  const int64_t assetID = num(css.body, "id");
  int64_t id = page(root, "p", R"(,"html":"<p>old</p>")");
  // The html and the asset link change in one request, so the one revision stored holds the old
  // html and no links at all.
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(id),
                 R"({"html":"<p>new</p>","assets":[{"asset_id":)" + std::to_string(assetID) + "}]}")
                .status,
            200);
  auto revs = store::ListRevisions(*store_, "page", id);
  ASSERT_EQ(revs->size(), 1u);
  // Drops the events of the setup, so that the list checked after the restore holds nothing but
  // the restore's own.
  clearEvents();
  Answer back = call("POST", "/api/v1/revisions/" + std::to_string((*revs)[0].ID) + "/restore");
  ASSERT_EQ(back.status, 200) << back.body;
  // The helper returns the raw JSON text of a member, so the escaped angle brackets and the quotes
  // are part of the expected value.
  EXPECT_EQ(member(back.body, "html"), R"("\u003cp\u003eold\u003c/p\u003e")");
  EXPECT_EQ(member(back.body, "assets"), "<absent>") << "a revision without links clears them";
  // No age() call comes between the update and the restore, so this also shows that a restore
  // stores the replaced state within 120 seconds of the last revision.
  EXPECT_EQ(revisions("page", id), 2u) << "the replaced state is kept";
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed page updated"});

  // An asset: only the content comes back.
  ASSERT_EQ(call("PUT", "/api/v1/assets/" + std::to_string(assetID), R"({"content":"b{}","name":"renamed"})").status, 200);
  // This revision holds content "a{}" and name "main"; the name checked below stays "renamed"
  // because the restore leaves it alone.
  auto assetRevs = store::ListRevisions(*store_, "asset", assetID);
  ASSERT_EQ(assetRevs->size(), 1u);
  Answer asset = call("POST", "/api/v1/revisions/" + std::to_string((*assetRevs)[0].ID) + "/restore");
  ASSERT_EQ(asset.status, 200) << asset.body;
  EXPECT_EQ(member(asset.body, "content"), R"("a{}")");
  EXPECT_EQ(member(asset.body, "name"), R"("renamed")");

  // A snippet whose revision has no schema loses the block schema it has now.
  Answer snip = call("POST", "/api/v1/snippets", R"({"name":" cards/teaser ","content":"one"})");
  ASSERT_EQ(snip.status, 201) << snip.body;
  EXPECT_EQ(member(snip.body, "name"), R"("cards/teaser")");
  const int64_t sid = num(snip.body, "id");
  ASSERT_EQ(call("PUT", "/api/v1/snippets/" + std::to_string(sid), R"({"content":"two"})").status, 200);
  // Written by SQL so that the schema appears without a further revision or event. The stored
  // revision then still describes the snippet from before it was a block type.
  exec("UPDATE snippets SET schema = '{\"block\":true,\"label\":\"Teaser\"}' WHERE id = " + std::to_string(sid));
  auto snipRevs = store::ListRevisions(*store_, "snippet", sid);
  ASSERT_EQ(snipRevs->size(), 1u);
  clearEvents();
  Answer restored = call("POST", "/api/v1/revisions/" + std::to_string((*snipRevs)[0].ID) + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(member(restored.body, "content"), R"("one")");
  EXPECT_EQ(member(restored.body, "schema"), "null");
  // Taking the schema away removes a block type, so the restore announces a schema change after
  // the content change.
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed snippet updated", "schema.changed block_type updated"}));
}

TEST_F(RevisionsTest, AFailingAssetLinkLeavesNothingHalfRestored) {
  int64_t id = page(site(), "p", R"(,"html":"<p>old</p>")");
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css"})");
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(id) + "/assets",
                 "[{\"asset_id\":" + std::to_string(num(css.body, "id")) + "}]")
                .status,
            200);
  // Linking the asset may itself have stored a revision. Ageing whatever is there keeps the
  // 120-second rule from skipping the one for the html update.
  age(1000);
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(id), R"({"html":"<p>new</p>"})").status, 200);
  auto revs = store::ListRevisions(*store_, "page", id);
  ASSERT_FALSE(revs->empty());
  const size_t before = revs->size();
  // Makes every insert into page_assets fail. The restored revision must hold an asset link for
  // this to fire, which is why the asset was linked before the html changed.
  exec("CREATE TRIGGER fail_links BEFORE INSERT ON page_assets BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  Answer a = call("POST", "/api/v1/revisions/" + std::to_string((*revs)[0].ID) + "/restore");
  EXPECT_EQ(a.status, 500);
  exec("DROP TRIGGER fail_links");
  // The failed restore must undo both of its other effects: the page keeps its new html, and the
  // revision count is what it was before.
  EXPECT_NE(get("/api/v1/pages/" + std::to_string(id)).find("new"), std::string::npos);
  EXPECT_EQ(revisions("page", id), before);
}

}  // namespace
}  // namespace kr::content
