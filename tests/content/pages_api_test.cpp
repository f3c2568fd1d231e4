// The page and website routes: the page rules, publishing, root-only fields,
// domains, moves and the automatic redirects.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "store/trash.h"
#include "util/fields.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::content {
namespace {

// Drives the page and website routes through requests and checks both the answers and what they
// leave in the store. The tests build websites with site() and pages with page(), whose last
// argument is a piece of JSON starting with a comma that adds members to the body. Requests then
// go through call() or get(), and member() yields a value as raw JSON, so expected strings carry
// their own quotes. Where an answer cannot prove the effect, the tests read the store directly or
// set a state with exec().
class PagesAPITest : public ContentFamilyTest {
 protected:
  std::string pagePath(int64_t id) { return "/api/v1/pages/" + std::to_string(id); }
};

TEST_F(PagesAPITest, CreateReadUpdateDelete) {
  int64_t root = site("Main");
  // The upper-case "EN" is sent on purpose: the read below expects "en", so the language is
  // normalised on its way in.
  int64_t id = page(root, "about", R"(,"html":"<main></main>","lang":"EN")");
  std::string body = get(pagePath(id));
  EXPECT_EQ(member(body, "path"), R"("/about")");
  EXPECT_EQ(member(body, "lang"), R"("en")");
  EXPECT_EQ(num(body, "root_id"), root);

  // Both values are padded and the slug has a capital: the title is trimmed but keeps its case,
  // while " About-2 " becomes "about-2".
  Answer up = call("PUT", pagePath(id), R"({"title":"  About us  ","slug":" About-2 "})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(member(up.body, "title"), R"("About us")");
  EXPECT_EQ(member(up.body, "slug"), R"("about-2")");

  // The filter is switched on by the value 1 alone. With roots=true the whole list comes back,
  // child pages included, as the second request shows.
  Answer list = call("GET", "/api/v1/pages?roots=1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("about-2"), std::string::npos);
  EXPECT_NE(call("GET", "/api/v1/pages?roots=true").body.find("about-2"), std::string::npos);

  EXPECT_EQ(call("DELETE", pagePath(id)).status, 204);
  EXPECT_EQ(call("GET", pagePath(id)).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/pages/x").code(), "common.invalidParam");
  // Four events for two creates, one update and one delete: the website counts as a created page,
  // and the reads, the 404 and the bad id announce nothing.
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed page created", "content.changed page created",
                                                   "content.changed page updated", "content.changed page deleted"}));
}

TEST_F(PagesAPITest, PageRulesRefuseBadInput) {
  int64_t root = site();
  int64_t top = page(root, "top");
  // The block type "box" has to exist with a slot "in"; otherwise the deep tree below would be
  // refused for its unknown type before its depth could matter.
  ASSERT_EQ(call("POST", "/api/v1/snippets", R"({"name":"box","schema":{"block":true,"slots":[{"name":"in"}]}})").status, 201);
  std::string deepTree = "[]";
  // Each round wraps the tree so far in one more box: "[]" becomes
  // [{"type":"box","slots":{"in":[]}}], and after 40 rounds there are 40 boxes inside one another.
  for (int i = 0; i < 40; ++i) deepTree = R"([{"type":"box","slots":{"in":)" + deepTree + "}}]";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // The cases run in order on one store. Slug "b" is first refused for its block type and then
  // accepted with an empty tree, so the refusal must not leave a page holding the slug. "api" is
  // refused under the website but accepted under "top", which shows that reserved slugs matter on
  // the top level only.
  const Case cases[] = {
      {"no parent", R"({"slug":"x","title":"x"})", 400, "page.parentRequired"},
      {"no title", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"x","title":"  "})", 400, "common.titleRequired"},
      {"bad slug", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"-x","title":"x"})", 400, "page.slugInvalid"},
      {"empty slug", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"","title":"x"})", 400, "page.slugInvalid"},
      {"reserved on top", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"API","title":"x"})", 400, "page.slugReserved"},
      {"reserved deeper is fine", "{\"parent_id\":" + std::to_string(top) + R"(,"slug":"api","title":"x"})", 201, ""},
      {"taken slug", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"top","title":"x"})", 409, "page.slugTaken"},
      {"missing parent", R"({"parent_id":999999,"slug":"x","title":"x"})", 404, "common.notFound"},
      {"bad language", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"l","title":"x","lang":"not a lang"})", 400,
       "translation.langInvalid"},
      {"bad sitemap source", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"s","title":"x","sitemap_source":{"type":"Workflow"}})",
       400, "page.sitemapSourceType"},
      {"unknown block type", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"b","title":"x","blocks":[{"type":"x"}]})",
       400, "block.typeUnknown"},
      {"empty block tree", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"b","title":"x","blocks":[]})", 201, ""},
      {"block tree 40 levels deep", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"d","title":"x","blocks":)" + deepTree + "}",
       400, "block.tooDeep"},
      {"og image not a file", "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"o","title":"x","og_image_file_id":5})",
       400, "page.ogImageNotImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("POST", "/api/v1/pages", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty code marks the cases that answer 201, where there is no error code to compare.
    if (*c.code) {
      EXPECT_EQ(a.code(), c.code);
    }
  }
  // A slug that is fine deeper down can become reserved by moving the page up, so the move has to
  // apply the same rule as the create. The inner page() call must succeed under "top" first.
  Answer move = call("POST", pagePath(page(top, "cms-admin")) + "/move", "{\"parent_id\":" + std::to_string(root) + "}");
  EXPECT_EQ(move.status, 400);
  EXPECT_NE(move.body.find("is reserved on the top level"), std::string::npos);
}

TEST_F(PagesAPITest, PublishingFollowsTheTimes) {
  int64_t root = site();
  // Read once, so that the stored times and the expected numbers derive from the same second. The
  // offsets of an hour or two keep future times in the future while the test runs.
  const int64_t now = NowUnix();
  const std::string future = std::to_string(now + 3600), later = std::to_string(now + 7200);
  // A publish time ten seconds ago publishes the page at once, and the time is cleared to 0
  // instead of being kept as a past date.
  int64_t past = page(root, "past", ",\"publish_at\":" + std::to_string(now - 10));
  EXPECT_EQ(member(get(pagePath(past)), "published"), "true");
  EXPECT_EQ(num(get(pagePath(past)), "publish_at"), 0);

  // Equal times are refused too: the unpublish time has to be strictly later than the publish
  // time.
  Answer same = call("POST", "/api/v1/pages",
                     "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"s","title":"s","publish_at":)" + future +
                         ",\"unpublish_at\":" + future + "}");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.code(), "schedule.unpublishBeforePublish");

  struct Case {
    const char* name;
    std::string stored;  // SQL assignments
    std::string body;
    const char* published;
    int64_t publishAt, unpublishAt;
  };
  // In the second case the page waits for now + 3600 and the body sends published true together
  // with now + 7200. The new time wins over the switch: the page stays unpublished and publish_at
  // reads now + 7200. Without a new time, as in the first case, the switch wins and the pending
  // time goes to 0.
  const Case cases[] = {
      {"switching on drops a pending publish time", "published = 0, publish_at = " + future, R"({"published":true})", "true", 0, 0},
      {"a new future time keeps it unpublished", "published = 0, publish_at = " + future,
       R"({"published":true,"publish_at":)" + later + "}", "false", now + 7200, 0},
      {"switching off drops a pending unpublish time", "published = 1, unpublish_at = " + future, R"({"published":false})",
       "false", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = page(root, "t");
    // Sets the starting state in the table, past the route, so the PUT below is the one step whose
    // rules are tested. c.stored comes after the two zeros because it may name the same column
    // again, and the later assignment has to count.
    exec("UPDATE pages SET publish_at = 0, unpublish_at = 0, " + c.stored + " WHERE id = " + std::to_string(id));
    Answer a = call("PUT", pagePath(id), c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(member(a.body, "published"), c.published);
    EXPECT_EQ(num(a.body, "publish_at"), c.publishAt);
    EXPECT_EQ(num(a.body, "unpublish_at"), c.unpublishAt);
    // Every case makes a page with slug "t" under the same parent, so this one has to go before
    // the next case or its create would meet a taken slug.
    exec("DELETE FROM pages WHERE id = " + std::to_string(id));
  }
}

TEST_F(PagesAPITest, RootOnlyFieldsAndDomains) {
  int64_t a = site("A", "a.example");
  int64_t b = site("B", "b.example");
  int64_t sub = page(a, "sub");
  int64_t other = page(b, "other");

  // Fields that belong to a website are dropped from a child page's update without an error: the
  // answer is 200 and the values stay empty and 0.
  Answer dropped = call("PUT", pagePath(sub), R"({"domains":"x.example","robots_txt":"x","notfound_page_id":3})");
  ASSERT_EQ(dropped.status, 200);
  EXPECT_EQ(member(dropped.body, "domains"), R"("")");
  EXPECT_EQ(num(dropped.body, "notfound_page_id"), 0);

  // The website already holds a.example, so naming it again beside a new domain must not count as
  // a conflict with itself.
  EXPECT_EQ(call("PUT", pagePath(a), R"({"domains":"a.example\nwww.a.example"})").status, 200);
  // A root page may have an empty slug, whereas a page below a parent is refused for one.
  EXPECT_EQ(call("PUT", pagePath(a), R"({"slug":""})").status, 200);
  Answer taken = call("PUT", pagePath(a), R"({"domains":"B.example"})");
  EXPECT_EQ(taken.status, 409);
  // The whole body is compared, final newline included. The domain was sent as "B.example" and is
  // reported in lower case, along with the title of the website that owns it.
  EXPECT_EQ(taken.body, R"({"code":"site.domainTaken","error":"domain \"b.example\" is already used by website \"B\"",)"
                        R"("params":{"domain":"b.example","site":"B"}})" "\n");
  EXPECT_EQ(call("POST", "/api/v1/sites", R"({"title":"C","domains":"b.example"})").code(), "site.domainTaken");
  EXPECT_EQ(call("POST", "/api/v1/sites", R"({"title":" "})").code(), "common.titleRequired");

  // Neither the website's own root nor a page of another website can serve as its not-found page;
  // the page below it is accepted right after.
  for (int64_t bad : {a, other}) {
    Answer nf = call("PUT", pagePath(a), "{\"notfound_page_id\":" + std::to_string(bad) + "}");
    EXPECT_EQ(nf.code(), "site.notFoundPageInvalid");
  }
  EXPECT_EQ(num(call("PUT", pagePath(a), "{\"notfound_page_id\":" + std::to_string(sub) + "}").body, "notfound_page_id"), sub);

  EXPECT_EQ(call("PUT", pagePath(b), R"({"default_site":true})").status, 200);
  EXPECT_EQ(member(get(pagePath(b)), "default_site"), "true");
  EXPECT_EQ(member(get(pagePath(a)), "default_site"), "false");
}

// The domain check and the create are one transaction: of websites made at
// once with one domain, exactly one gets it.
TEST_F(PagesAPITest, SimultaneousWebsitesWithOneDomainMakeOneWebsite) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A domain of its own for each round, so that the website made in an earlier round cannot
    // cause the conflicts counted here.
    const std::string domain = "r" + std::to_string(round) + ".example";
    auto answers = together(8, [&](size_t i) {
      return call("POST", "/api/v1/sites", R"({"title":"S)" + std::to_string(i) + R"(","domains":")" + domain + R"("})");
    });
    // One 201 and seven 409 account for all eight requests, which leaves no room for a request
    // that failed in another way, for example on a busy store.
    EXPECT_EQ(countStatus(answers, 201), 1u);
    EXPECT_EQ(countStatus(answers, 409), 7u);
    for (const Answer& a : answers)
      if (a.status == 409) {
        EXPECT_EQ(a.code(), "site.domainTaken");
      }
    // The answers could be right while the store is not, so the owners are counted there as well:
    // root pages whose domains are exactly this one.
    auto pages = store::ListPages(*store_);
    ASSERT_TRUE(pages);
    size_t owners = 0;
    for (const store::Page& p : *pages) owners += !p.ParentID && p.Domains == domain;
    EXPECT_EQ(owners, 1u);
  }
}

TEST_F(PagesAPITest, MovesRenumberRefuseCyclesAndLeaveRedirects) {
  int64_t root = site();
  int64_t other = site("Other");
  int64_t a = page(root, "a");
  int64_t b = page(root, "b");
  int64_t child = page(a, "child");
  int64_t grand = page(child, "grand");

  // "grand" lies below "a" through "child", so the move would make "a" its own ancestor. The check
  // has to look at the whole subtree and not just at direct children.
  Answer cycle = call("POST", pagePath(a) + "/move", "{\"parent_id\":" + std::to_string(grand) + "}");
  EXPECT_EQ(cycle.code(), "page.cycle");
  EXPECT_EQ(call("POST", pagePath(root) + "/move", "{\"parent_id\":" + std::to_string(a) + "}").code(), "page.rootPage");
  // Parent 0 is looked up like any other id and not found; it does not turn the page into a
  // website.
  EXPECT_EQ(call("POST", pagePath(a) + "/move", R"({"parent_id":0})").status, 404);

  // The child goes first below b; then a page with index 999 goes last.
  Answer moved = call("POST", pagePath(child) + "/move?roots=1", "{\"parent_id\":" + std::to_string(b) + ",\"index\":0}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body.find("\"child\""), std::string::npos);  // only the roots with ?roots=1
  // Only "child" was moved, but the path of the page below it has to follow.
  EXPECT_EQ(member(get(pagePath(grand)), "path"), R"("/b/child/grand")");
  int64_t last = page(b, "z");
  // An index past the end is accepted and means the last place, so a caller need not know how many
  // siblings there are.
  ASSERT_EQ(call("POST", pagePath(last) + "/move", "{\"parent_id\":" + std::to_string(b) + ",\"index\":999}").status, 200);
  EXPECT_GT(num(get(pagePath(last)), "sort"), num(get(pagePath(child)), "sort"));

  auto redirects = store::ListRedirects(*store_, root);
  ASSERT_TRUE(redirects);
  // One redirect for the moved page and one for the page below it. Moving "z" within the same
  // parent changed no path, and the refused moves changed nothing, so none of them adds a third.
  ASSERT_EQ(redirects->size(), 2u);
  EXPECT_EQ((*redirects)[0].Source, "/a/child");
  EXPECT_EQ((*redirects)[0].Target, "/b/child");
  EXPECT_TRUE((*redirects)[0].Auto);
  EXPECT_EQ((*redirects)[1].Source, "/a/child/grand");

  // A slug change redirects the page and its subtree.
  ASSERT_EQ(call("PUT", pagePath(b), R"({"slug":"bee"})").status, 200);
  EXPECT_TRUE(store::FindRedirect(*store_, root, "/b/child/grand"));
  EXPECT_EQ(store::FindRedirect(*store_, root, "/b")->Target, "/bee");

  // A move to another website leaves none there.
  ASSERT_EQ(call("POST", pagePath(child) + "/move", "{\"parent_id\":" + std::to_string(other) + "}").status, 200);
  EXPECT_TRUE(store::ListRedirects(*store_, other)->empty());
  // The website the page left gets no redirect for the old path either.
  EXPECT_FALSE(store::FindRedirect(*store_, root, "/bee/child"));
}

// The list after a write takes the pages the write left alone from the list
// before it; after every kind of write it is the list made afresh, whole,
// of the roots alone, and as a move answers it.
TEST_F(PagesAPITest, ThePageListAfterEachWriteIsAFreshListing) {
  int64_t one = site("One");
  int64_t two = site("Two");
  int64_t top = page(one, "top", R"(,"lang":"en")");
  int64_t kid = page(top, "kid");
  page(kid, "deep");
  page(two, "plain");
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css"})");
  ASSERT_EQ(css.status, 201);
  const std::string cssID = std::to_string(num(css.body, "id"));
  // The expected list, read from the store and turned into JSON without the route. The newline
  // matches the end of the route's answer, because the two are compared as whole strings.
  auto fresh = [&](bool roots) {
    auto pages = store::ListPages(*store_);
    EXPECT_TRUE(pages);
    if (roots) std::erase_if(*pages, [](const store::Page& p) { return p.ParentID.has_value(); });
    return ToJSON(*pages) + "\n";
  };
  struct Write {
    const char* name;
    std::string method, target, body;
  };
  // The order matters, as each write builds on the ones before: the new page goes below "kid", the
  // asset is renamed once "kid" links it, and "kid" is moved with its subtree before that subtree
  // is deleted. A changed parent slug also alters the paths of pages that the write does not name.
  const Write writes[] = {
      {"a title", "PUT", pagePath(kid), R"({"title":"Kid"})"},
      {"a parent's slug", "PUT", pagePath(top), R"({"slug":"up"})"},
      {"a parent's language", "PUT", pagePath(top), R"({"lang":"fr"})"},
      {"a new page", "POST", "/api/v1/pages", "{\"parent_id\":" + std::to_string(kid) + R"(,"slug":"n","title":"n"})"},
      {"links", "PUT", pagePath(kid) + "/assets", "[{\"asset_id\":" + cssID + ",\"inherit\":true}]"},
      {"an asset's name", "PUT", "/api/v1/assets/" + cssID, R"({"name":"site"})"},
      {"a move to the other website", "POST", pagePath(kid) + "/move", "{\"parent_id\":" + std::to_string(two) + "}"},
      {"a root's domains", "PUT", pagePath(two), R"({"domains":"two.example"})"},
      {"a deleted subtree", "DELETE", pagePath(kid), ""},
      {"a new website", "POST", "/api/v1/sites", R"({"title":"Three"})"},
  };
  // Besides checking the start, this fetches the list before the first write, so that there is an
  // earlier list whose entries could go stale.
  ASSERT_EQ(get("/api/v1/pages"), fresh(false));
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    Answer a = call(w.method, w.target, w.body);
    ASSERT_LT(a.status, 300) << a.body;
    // A move answers with the page list itself. Both sides are trimmed, so a difference in the
    // closing newline does not count.
    if (w.target.ends_with("/move")) {
      EXPECT_EQ(std::string(TrimSpace(a.body)), TrimSpace(fresh(false)));
    }
    EXPECT_EQ(get("/api/v1/pages"), fresh(false));
    EXPECT_EQ(get("/api/v1/pages?roots=1"), fresh(true));
  }
}

TEST_F(PagesAPITest, AssetListRoute) {
  int64_t id = page(site(), "p");
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css"})");
  ASSERT_EQ(css.status, 201);
  Answer set = call("PUT", pagePath(id) + "/assets", "[{\"asset_id\":" + std::to_string(num(css.body, "id")) + ",\"inherit\":true}]");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_NE(member(set.body, "assets").find("\"name\":\"main\""), std::string::npos);
  // The page is looked up even when the list is empty and there is nothing to link.
  EXPECT_EQ(call("PUT", pagePath(999999) + "/assets", "[]").status, 404);
  // An object is well-formed JSON, but the route takes an array, and the wrong shape gets the same
  // code as a body that cannot be read.
  EXPECT_EQ(call("PUT", pagePath(id) + "/assets", "{}").code(), "common.invalidJSON");
}

// Linking an asset that does not exist is the client's mistake: every road
// that sets a page's links refuses it with a coded 400 and keeps the links.
TEST_F(PagesAPITest, AnAssetListNamingNoAssetIsRefusedAndKeepsTheLinks) {
  int64_t root = site();
  Answer css = call("POST", "/api/v1/assets", R"({"name":"main","kind":"css","content":"a{}"})");
  ASSERT_EQ(css.status, 201);
  const std::string known = std::to_string(num(css.body, "id"));
  int64_t id = page(root, "p", ",\"assets\":[{\"asset_id\":" + known + "}]");
  // The links as they read before any refused request, kept as raw JSON so that any change to them
  // shows.
  const std::string linked = member(get(pagePath(id)), "assets");
  ASSERT_NE(linked.find("\"asset_id\":" + known), std::string::npos) << linked;
  // The known asset comes first, so a refusal must cover the list as a whole and not just skip the
  // unknown entry.
  const std::string list = "[{\"asset_id\":" + known + "},{\"asset_id\":9999}]";
  struct Case {
    const char* name;
    const char* method;
    std::string target, body;
  };
  const Case cases[] = {
      {"page update", "PUT", pagePath(id), R"({"title":"t","assets":)" + list + "}"},
      {"asset list", "PUT", pagePath(id) + "/assets", list},
      {"page create", "POST", "/api/v1/pages",
       "{\"parent_id\":" + std::to_string(root) + R"(,"slug":"n","title":"n","assets":)" + list + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "page.assetUnknown");
    EXPECT_EQ(member(a.body, "params"), R"({"asset_id":9999})");
    EXPECT_EQ(member(get(pagePath(id)), "assets"), linked);
    // The page update also sent the title "t". Finding "p" shows that the refusal dropped the
    // whole update, not just its links.
    EXPECT_EQ(member(get(pagePath(id)), "title"), R"("p")");
  }
  EXPECT_EQ(get("/api/v1/pages").find("\"slug\":\"n\""), std::string::npos) << "the refused create made no page";
}

}  // namespace
}  // namespace kr::content
