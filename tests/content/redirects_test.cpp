// Redirects and the 404 log: the 404 road's two calls, the validation
// rules, the routes, and the automatic redirects of a renamed page.
#include <gtest/gtest.h>

#include <functional>

#include "http/recorder.h"
#include "content/content_family.h"
#include "content/redirects.h"
#include "store/pages.h"
#include "store/redirects.h"

namespace kr::content {
namespace {

// Checks redirects and the 404 log from two sides that share one store: the routes, reached
// through call, and a separate RedirectsAPI object whose methods road calls directly. A redirect
// created over the route is therefore answered by road, and an address logged by road shows up in
// the routes and in logged. The order in road matters: tryRedirect comes first, and logNotFound
// runs only if no redirect answered.
class RedirectsTest : public ContentFamilyTest {
 protected:
  void SetUp() override {
    ContentFamilyTest::SetUp();
    root_ = site();
    // The store has to exist at this point, so the SetUp of the base class runs first.
    api_ = std::make_unique<RedirectsAPI>(*store_);
  }
  store::Page website() { return *store::GetPage(*store_, root_); }
  // A status of 0 leaves the field out and lets the default apply. Source and target are put into
  // the JSON as they stand, so a caller has to write JSON escapes itself.
  Answer create(const std::string& source, const std::string& target, int status = 0) {
    std::string body = R"({"root_id":)" + std::to_string(root_) + R"(,"source":")" + source + R"(","target":")" +
                       target + "\"";
    if (status) body += ",\"status\":" + std::to_string(status);
    return call("POST", "/api/v1/redirects", body + "}");
  }
  // The 404 road for one request: whether a redirect answered, and the answer.
  std::pair<bool, http::Recorder> road(std::string_view method, std::string_view target,
                                       std::string_view referer = {}) {
    auto req = http::Request::Make(method, target);
    EXPECT_TRUE(req);
    // Without a referer the header is not set at all, which is how a direct visit arrives.
    if (!referer.empty()) req->Header().Set("Referer", referer);
    http::Recorder rec;
    // The site is read from the store anew for each call, so a change made in between is taken
    // into account.
    bool hit = api_->tryRedirect(rec, *req, website());
    if (!hit) api_->logNotFound(*req, website());
    return {hit, std::move(rec)};
  }
  std::vector<store::NotFoundEntry> logged() { return *store::ListNotFound(*store_, root_); }

  int64_t root_ = 0;
  std::unique_ptr<RedirectsAPI> api_;
};

TEST_F(RedirectsTest, TheRoadAnswersStoredRedirectsWithTheirCaching) {
  ASSERT_EQ(create("/alt-seite", "/neu").status, 201);
  ASSERT_EQ(create("/mit-query", "/neu?x=2").status, 201);
  ASSERT_EQ(create("/temp", "https://example.org/x", 302).status, 201);
  ASSERT_EQ(create("/anker", "/neu#top").status, 201);
  // Requests are matched without regard to case or a trailing slash. The visitor's query is passed
  // on only if the target has none of its own: /neu becomes /neu?utm=1, while /neu?x=2 stays as it
  // is. A 301 may be cached for an hour, but a 302 not at all.
  struct Case {
    const char *method, *target;
    int status;
    const char *location, *cache;
  } cases[] = {
      {"GET", "/Alt-Seite/?utm=1", 301, "/neu?utm=1", "public, max-age=3600"},
      {"HEAD", "/alt-seite", 301, "/neu", "public, max-age=3600"},
      {"GET", "/mit-query?utm=1", 301, "/neu?x=2", "public, max-age=3600"},
      {"GET", "/temp", 302, "https://example.org/x", "no-store"},
      // The query goes before the fragment, where the browser keeps it.
      {"GET", "/anker?a=1", 301, "/neu?a=1#top", "public, max-age=3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto [hit, rec] = road(c.method, c.target);
    ASSERT_TRUE(hit);
    EXPECT_EQ(rec.Status(), c.status);
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), c.cache);
    // A HEAD answer carries the same headers as GET but no body.
    EXPECT_EQ(rec.Body().empty(), std::string(c.method) == "HEAD");
  }
  // GET and HEAD both count as hits, which makes two for /alt-seite.
  EXPECT_EQ(store::FindRedirect(*store_, root_, "/alt-seite")->Hits, 2);
  EXPECT_TRUE(logged().empty());
}

TEST_F(RedirectsTest, OnlyAGetWithoutRedirectIsLogged) {
  // Crawlers and form posts to a missing address leave no trace in the log; the loop expects
  // neither a redirect nor a body.
  for (const char* m : {"HEAD", "POST"}) {
    auto [hit, rec] = road(m, "/weg");
    EXPECT_FALSE(hit);
    EXPECT_TRUE(rec.Body().empty());
  }
  EXPECT_TRUE(logged().empty());
  // Both requests end up in one entry, because case, trailing slash and query are dropped from the
  // path. The second one has no referer and does not clear the stored one.
  road("GET", "/Weg/?q=1", "https://ref.example/a");
  road("GET", "/weg");
  auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Path, "/weg");
  EXPECT_EQ(log[0].Hits, 2);
  EXPECT_EQ(log[0].Referer, "https://ref.example/a");

  // A redirect made for a logged path takes it out of the log.
  ASSERT_EQ(create("/weg", "/da").status, 201);
  EXPECT_TRUE(logged().empty());
}

TEST_F(RedirectsTest, ValidationRefusesWhatCannotWork) {
  // A published page blocks its path as a source, since the page itself would answer there. The
  // unpublished one does not, so /entwurf is accepted below.
  page(root_, "da");
  page(root_, "entwurf", R"(,"published":false)");
  // Reserved paths match whole segments: /api and /api/v2 are refused, /apidocs is not, and /Media
  // shows that case is ignored. A target starting with two slashes would lead a browser to another
  // host. The four backslashes in /t4 arrive as a single one after C++ and JSON have each halved
  // them. Accepted cases stay stored, so every new case needs a source of its own.
  struct Case {
    std::string source, target;
    int status;
    const char* code;  // "" accepted
  } cases[] = {
      {"/", "/x", 0, "redirect.sourceInvalid"},
      {"blog", "/x", 0, "redirect.sourceInvalid"},
      {"/api", "/x", 0, "redirect.sourceReserved"},
      {"/api/v2", "/x", 0, "redirect.sourceReserved"},
      {"/Media/bild.jpg", "/x", 0, "redirect.sourceReserved"},
      {"/apidocs", "/x", 0, ""},
      {"/media-kit", "/x", 0, ""},
      {"/t1", "//evil.example/x", 0, "redirect.targetInvalid"},
      {"/t2", "ftp://host/x", 0, "redirect.targetInvalid"},
      {"/t3", "https:/x", 0, "redirect.targetInvalid"},
      {"/t4", "/a\\\\b", 0, "redirect.targetInvalid"},
      {"/t5", "neu", 0, "redirect.targetInvalid"},
      {"/t6", "  ", 0, "redirect.targetInvalid"},
      {"/t7", "https://example.org/neu", 0, ""},
      {"/t8", "/neu#top", 0, ""},
      {"/t9", "/über uns", 0, ""},
      {"/s1", "/x", 307, "redirect.statusInvalid"},
      {"/s2", "/x", 302, ""},
      {"/da", "/x", 0, "redirect.sourceIsPage"},
      {"/entwurf", "/x", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    Answer a = create(c.source, c.target, c.status);
    // A first character other than the terminating zero means that an error code is expected, so
    // the status must be 400.
    EXPECT_EQ(a.status, *c.code ? 400 : 201) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  // The message and its parameter name the reserved prefix /api, not the full path that was sent.
  EXPECT_NE(create("/api/x", "/y").body.find(R"("error":"source /api is reserved")"), std::string::npos);
  EXPECT_NE(create("/api/x", "/y").body.find(R"("params":{"path":"/api"})"), std::string::npos);
}

TEST_F(RedirectsTest, CreateNormalisesAndKeepsDefaults) {
  // A source pasted as a full address is reduced to its path: host, query and trailing slash go,
  // and letters become lower case. Spaces around the target are trimmed.
  Answer a = create("https://example.org/Blog/123/?utm=1", "  /neu  ");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(member(a.body, "source"), R"("/blog/123")");
  EXPECT_EQ(member(a.body, "target"), R"("/neu")");
  EXPECT_EQ(num(a.body, "status"), 301);
  EXPECT_EQ(member(a.body, "auto"), "false");
  EXPECT_GT(num(a.body, "created_at"), 0);
  // Duplicates are found by the normalised path, so this short form collides with the full address
  // stored above.
  Answer dup = create("/blog/123", "/anders");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.code(), "redirect.exists");
  // root_id must be the site itself; the id of a page below it is refused.
  Answer child = call("POST", "/api/v1/redirects",
                      R"({"root_id":)" + std::to_string(page(root_, "p")) + R"(,"source":"/q","target":"/r"})");
  EXPECT_EQ(child.code(), "site.notRoot");
}

TEST_F(RedirectsTest, LoopCheckFollowsTwentyHops) {
  ASSERT_EQ(create("/a", "/b").status, 201);
  // The refused redirect is not stored, which leaves /b free as a source for the next line.
  EXPECT_EQ(create("/b", "/a").code(), "redirect.loop");
  EXPECT_EQ(create("/b", "/c").status, 201);

  // A chain /h1 -> /h2 -> ... -> /hN -> /start, and then /start -> /h1.
  auto chain = [&](const std::string& tag, int n) {
    for (int i = 1; i <= n; ++i) {
      // The last link leads to the start address, which has no redirect yet. The chain is
      // therefore no loop until the test adds the closing one.
      const std::string next = i == n ? "/" + tag + "start" : "/" + tag + std::to_string(i + 1);
      ASSERT_EQ(create("/" + tag + std::to_string(i), next).status, 201);
    }
  };
  // These two chains fix the limit of the check. With 19 links the walk from /x1 still comes back
  // to /xstart and the closing redirect is refused. With 20 links the way back is one hop too long
  // to be followed, so the redirect is accepted.
  chain("x", 19);
  EXPECT_EQ(create("/xstart", "/x1").code(), "redirect.loop");
  chain("y", 20);
  EXPECT_EQ(create("/ystart", "/y1").status, 201);
}

// The loop check and the write are one transaction: of two writes sent at
// once that each close the loop of the other, one is refused, whether they
// create, update or import.
TEST_F(RedirectsTest, SimultaneousWritesThatCloseALoopLeaveNone) {
  const std::string q = "?root_id=" + std::to_string(root_);
  auto form = [](const std::string& csv) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.csv\"\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
  };
  // Only the target is sent; the source stays the stored one.
  auto update = [&](int64_t id, const std::string& target) {
    return call("PUT", "/api/v1/redirects/" + std::to_string(id), R"({"target":")" + target + R"("})");
  };
  auto import = [&](const std::string& source, const std::string& target) {
    return call("POST", "/api/v1/redirects/import" + q, form("Von;Nach\n" + source + ";" + target + "\n"),
                {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  };
  // send fires both requests for the sources a and b. It returns the answer for a first, so the
  // check below can treat all three kinds of write alike.
  struct Case {
    const char* name;
    std::function<std::pair<Answer, Answer>(const std::string& a, const std::string& b)> send;
  };
  const Case cases[] = {
      {"two creates",
       [&](const std::string& a, const std::string& b) {
         auto x = together(2, [&](size_t i) { return i == 0 ? create(a, b) : create(b, a); });
         return std::pair{x[0], x[1]};
       }},
      {"two updates",
       [&](const std::string& a, const std::string& b) {
         // Both redirects are created beforehand with harmless targets, /…a-x and /…b-x, so that
         // only the two updates compete.
         const int64_t ida = num(create(a, a + "-x").body, "id"), idb = num(create(b, b + "-x").body, "id");
         auto x = together(2, [&](size_t i) { return i == 0 ? update(ida, b) : update(idb, a); });
         return std::pair{x[0], x[1]};
       }},
      {"an import and a create",
       [&](const std::string& a, const std::string& b) {
         auto x = together(2, [&](size_t i) { return i == 0 ? import(a, b) : create(b, a); });
         return std::pair{x[0], x[1]};
       }},
  };
  for (const Case& c : cases) {
    // Which request wins depends on timing, so each kind is tried eight times.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
      // The fifth letter of the case name, c, u or m, keeps the paths of the cases apart, and the
      // number those of the rounds: the first pair is /0ca and /0cb. A new case needs a different
      // letter in that place, or it collides with redirects already stored.
      const std::string a = "/" + std::to_string(round) + c.name[4] + "a", b = a.substr(0, a.size() - 1) + "b";
      auto [first, second] = c.send(a, b);
      // A create answers 201, an update or import 200, so any 2xx status counts as won.
      const bool firstWon = first.status / 100 == 2, secondWon = second.status / 100 == 2;
      EXPECT_NE(firstWon, secondWon) << first.body << " " << second.body;
      // The body is searched instead of comparing code(), because a refused import has csv.errors
      // as its own code and names the loop only in the row.
      EXPECT_NE((firstWon ? second : first).body.find("redirect.loop"), std::string::npos);
      auto held = store::FindRedirect(*store_, root_, a);
      auto back = store::FindRedirect(*store_, root_, b);
      EXPECT_FALSE(held && back && held->Target == b && back->Target == a) << a << " and " << b << " redirect to each other";
    }
  }
}

TEST_F(RedirectsTest, UpdateMergesOntoTheStoredRedirect) {
  Answer a = create("/a", "/b");
  const int64_t id = num(a.body, "id");
  ASSERT_EQ(create("/b", "/x").status, 201);
  // Hits and the automatic mark are set by SQL, as the request below must not be able to set the
  // one and is expected to clear the other.
  exec("UPDATE redirects SET auto = 1, hits = 7 WHERE id = " + std::to_string(id));
  const int64_t other = site("Other");
  // The chain /b -> /x is fine; the loop check stops at the redirect itself.
  Answer u = call("PUT", "/api/v1/redirects/" + std::to_string(id),
                  R"({"source":"/x2","root_id":)" + std::to_string(other) + R"(,"hits":99})");
  ASSERT_EQ(u.status, 200) << u.body;
  // The root_id and hits in the body are ignored. Editing by hand turns an automatic redirect into
  // a manual one, and the target, which was not sent, is kept.
  EXPECT_EQ(num(u.body, "root_id"), root_);
  EXPECT_EQ(num(u.body, "hits"), 7);
  EXPECT_EQ(member(u.body, "auto"), "false");
  EXPECT_EQ(member(u.body, "source"), R"("/x2")");
  EXPECT_EQ(member(u.body, "target"), R"("/b")");

  EXPECT_EQ(call("PUT", "/api/v1/redirects/abc", "{}").code(), "common.invalidParam");
  EXPECT_EQ(call("PUT", "/api/v1/redirects/999", "{}").status, 404);
  // /b is the source of the second redirect, so moving this one there is a conflict as with
  // create.
  EXPECT_EQ(call("PUT", "/api/v1/redirects/" + std::to_string(id), R"({"source":"/b","target":"/q"})").status, 409);
  EXPECT_EQ(call("DELETE", "/api/v1/redirects/" + std::to_string(id)).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/redirects/" + std::to_string(id)).status, 404);
}

TEST_F(RedirectsTest, ListsMarkTargetsThatLeadNowhere) {
  page(root_, "da");
  int64_t all = page(root_, "alles", R"(,"catch_all":true)");
  ASSERT_GT(all, 0);
  ASSERT_EQ(create("/r1", "/gibt-es-nicht").status, 201);
  ASSERT_EQ(create("/r2", "/da?x=1").status, 201);
  ASSERT_EQ(create("/r3", "/alles/unter/seite").status, 201);
  ASSERT_EQ(create("/r4", "https://example.org/nirgends").status, 201);
  ASSERT_EQ(create("/r5", "/r1").status, 201);
  std::string body = get("/api/v1/redirects?root_id=" + std::to_string(root_));
  auto doc = JSONDoc::Parse(body);
  ASSERT_TRUE(doc);
  // Only /r1 is marked. /r2 reaches a page once its query is set aside, /r3 falls under the
  // catch-all page, /r4 leaves the site and is not checked, and /r5 leads to the source of another
  // redirect.
  const bool want[] = {true, false, false, false, false};
  // Stops the test if the size is wrong, since the loop below reads five items by index.
  ASSERT_EQ(doc->Root().Size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc->Root().Item(i).Find("target_missing")->AsBool(), want[i]);
  }
  // A missing or unreadable root_id is a bad request, an unknown one is not found, and a page that
  // is no site gets a code of its own.
  struct Bad {
    std::string query;
    int status;
    const char* code;
  } bad[] = {{"", 400, "site.rootIDRequired"},
             {"?root_id=x", 400, "site.rootIDRequired"},
             {"?root_id=999", 404, "common.notFound"},
             {"?root_id=" + std::to_string(all), 400, "site.notRoot"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    Answer a = call("GET", "/api/v1/redirects" + b.query);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.code(), b.code);
  }
}

TEST_F(RedirectsTest, TheLogIsHiddenAndClearedForOnePathOrAll) {
  // /b is requested twice so that the list, sorted by hits, has a clear first entry.
  for (const char* p : {"/a", "/b", "/b", "/c"}) road("GET", p);
  const std::string q = "?root_id=" + std::to_string(root_);
  std::string list = get("/api/v1/notfound" + q);
  EXPECT_LT(list.find(R"("path":"/b")"), list.find(R"("path":"/a")"));  // most hits first

  ASSERT_EQ(call("PUT", "/api/v1/notfound" + q + "&path=/a", R"({"ignored":true})").status, 204);
  // An address that was never logged is answered with 204 as well but adds no entry: the count
  // below stays at one.
  ASSERT_EQ(call("PUT", "/api/v1/notfound" + q + "&path=/unbekannt", R"({"ignored":true})").status, 204);
  int ignored = 0;
  for (const auto& e : logged()) ignored += e.Ignored;
  EXPECT_EQ(ignored, 1);
  // Without a path the change applies to every entry of the site; the DELETE calls below follow
  // the same rule.
  ASSERT_EQ(call("PUT", "/api/v1/notfound" + q, R"({"ignored":true})").status, 204);
  for (const auto& e : logged()) EXPECT_TRUE(e.Ignored) << e.Path;
  // The first entry is /b with its two hits. Hiding changes neither the order nor the counters.
  EXPECT_EQ(logged()[0].Hits, 2);  // counters stay

  ASSERT_EQ(call("DELETE", "/api/v1/notfound" + q + "&path=/c").status, 204);
  EXPECT_EQ(logged().size(), 2u);
  ASSERT_EQ(call("DELETE", "/api/v1/notfound" + q).status, 204);
  EXPECT_TRUE(logged().empty());
}

TEST_F(RedirectsTest, ARenamedPageIsRedirectedOnTheRoad) {
  // The page below blog is there to show that a rename also moves the addresses of its children.
  const int64_t blog = page(root_, "blog");
  page(blog, "post");
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(blog), R"({"slug":"blog-neu"})").status, 200);
  for (auto [from, to] : {std::pair{"/blog", "/blog-neu"}, {"/blog/post", "/blog-neu/post"}}) {
    SCOPED_TRACE(from);
    auto [hit, rec] = road("GET", from);
    ASSERT_TRUE(hit);
    EXPECT_EQ(rec.SentHeader().Get("Location"), to);
  }
  // Auto tells redirects made by a rename from those entered by hand.
  EXPECT_TRUE(store::FindRedirect(*store_, root_, "/blog")->Auto);
}

}  // namespace
}  // namespace kr::content
