/*
 * Checks how Router picks a handler, what the handler sees, and which answers the router gives by
 * itself: 404, 405 with Allow, and redirects. The fixture registers a set of overlapping routes
 * whose handlers echo their name, path values and path, so one body shows both the choice and its
 * input. A target goes through Request::Make, then ServeHTTP, and the Recorder keeps the answer.
 * Further tests cover Match, pattern conflicts, StripPrefix, SafeLocation and the parsing of
 * requests.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace kr::http {
namespace {

// Each handler answers with its name and the values it was asked about, so a
// case can check both which pattern won and what it saw.
Handler named(std::string name, std::vector<std::string> values = {}) {
  // Both are captured by copy because the router keeps the handler long after this call has
  // returned.
  return [name, values](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : values) out += "|" + v + "=" + std::string(r.PathValue(v));
    out += "|" + r.Path();
    w.Write(out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Handle throws on conflicting patterns, so this setup also proves that all these overlapping
  // routes can live together. A pattern ending in a slash covers everything below it.
  void SetUp() override {
    r.Handle("GET /api/v1/pages", named("listPages"));
    r.Handle("POST /api/v1/pages", named("createPage"));
    r.Handle("GET /api/v1/pages/{id}", named("getPage", {"id"}));
    r.Handle("PUT /api/v1/pages/{id}", named("updatePage", {"id"}));
    r.Handle("DELETE /api/v1/pages/{id}", named("deletePage", {"id"}));
    r.Handle("GET /api/v1/collections/{ref}", named("getCollection", {"ref"}));
    r.Handle("POST /api/v1/collections/import", named("importCollection"));
    r.Handle("POST /api/v1/files/usage", named("postFilesUsage"));
    r.Handle("GET /api/v1/files/{id}", named("getFile", {"id"}));
    r.Handle("GET /api/v1/redirects/export", named("exportRedirects"));
    r.Handle("PUT /api/v1/redirects/{id}", named("updateRedirect", {"id"}));
    r.Handle("GET /api/v1/korvanedb/{name}/tables/{table...}", named("getKDBTable", {"name", "table"}));
    r.Handle("GET /api/v1/", named("unknownEndpoint"));
    r.Handle("GET /robots.txt", named("serveRobots"));
    r.Handle("GET /", named("servePage"));
    r.Handle("GET /cms-admin", named("adminRedirect"));
    // The handler behind StripPrefix sees /assets/app.js for /cms-admin/assets/app.js, while the
    // pen route below is not wrapped and sees its full path.
    r.Handle("GET /cms-admin/", StripPrefix("/cms-admin", named("adminHandler")));
    r.Handle("GET /cms-admin/pen/{uuid}", named("servePen", {"uuid"}));
    r.Handle("GET /media/", StripPrefix("/media", named("mediaHandler")));
    // HEAD needs no entry of its own, since a GET route serves it too.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
      r.Handle(std::string(m) + " /api/v1/flows/{path...}", named("serveHook", {"path"}));
  }

  Recorder serve(const std::string& method, const std::string& target) {
    auto req = Request::Make(method, target);
    // A target that does not parse fails the test here but does not stop it; the Recorder then
    // comes back untouched.
    EXPECT_TRUE(req.has_value()) << target;
    Recorder w;
    if (req) r.ServeHTTP(w, *req);
    return w;
  }

  Router r;
};

TEST_F(RouterTest, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;       // exact body for 200, empty to skip
    std::string header;     // "Name: value" expected, empty to skip
  };
  // A plain wildcard takes one segment, so /api/v1/pages/12/ falls through to the /api/v1/
  // subtree. Segments are split before decoding: a%2Fb is one segment with the value a/b. A path
  // known only under other methods gives 405, not 404. /api/v1 is redirected to its subtree even
  // though GET / would match it, but /cms-admin has a route of its own and is served.
  const Case cases[] = {
      // precedence: literal beats wildcard, longer beats a subtree prefix
      {"GET", "/api/v1/pages", 200, "listPages|/api/v1/pages", ""},
      {"GET", "/api/v1/pages/12", 200, "getPage|id=12|/api/v1/pages/12", ""},
      {"GET", "/api/v1/collections/import", 200, "getCollection|ref=import|/api/v1/collections/import", ""},
      {"POST", "/api/v1/collections/import", 200, "importCollection|/api/v1/collections/import", ""},
      {"POST", "/api/v1/files/usage", 200, "postFilesUsage|/api/v1/files/usage", ""},
      {"GET", "/api/v1/files/usage", 200, "getFile|id=usage|/api/v1/files/usage", ""},
      {"GET", "/api/v1/redirects/export", 200, "exportRedirects|/api/v1/redirects/export", ""},
      {"GET", "/api/v1/nothing/here", 200, "unknownEndpoint|/api/v1/nothing/here", ""},
      {"GET", "/api/v1/pages/12/", 200, "unknownEndpoint|/api/v1/pages/12/", ""},
      {"GET", "/some/page", 200, "servePage|/some/page", ""},
      {"GET", "/", 200, "servePage|/", ""},
      {"GET", "/cms-admin/pen/abc", 200, "servePen|uuid=abc|/cms-admin/pen/abc", ""},
      {"GET", "/cms-admin", 200, "adminRedirect|/cms-admin", ""},
      // rest wildcards keep their slashes; values are percent-decoded
      {"GET", "/api/v1/korvanedb/main/tables/a/b", 200, "getKDBTable|name=main|table=a/b|/api/v1/korvanedb/main/tables/a/b", ""},
      {"OPTIONS", "/api/v1/flows/x/y", 200, "serveHook|path=x/y|/api/v1/flows/x/y", ""},
      {"PATCH", "/api/v1/flows/", 200, "serveHook|path=|/api/v1/flows/", ""},
      {"GET", "/api/v1/pages/caf%C3%A9", 200, "getPage|id=caf\xC3\xA9|/api/v1/pages/caf\xC3\xA9", ""},
      {"GET", "/api/v1/pages/a%2Fb", 200, "getPage|id=a/b|/api/v1/pages/a/b", ""},
      {"GET", "/api/v1/pages/%FF", 200, "getPage|id=\xFF|/api/v1/pages/\xFF", ""},
      // prefix stripping
      {"GET", "/cms-admin/assets/app.js", 200, "adminHandler|/assets/app.js", ""},
      {"GET", "/media/a/b.jpg", 200, "mediaHandler|/a/b.jpg", ""},
      // GET serves HEAD
      {"HEAD", "/robots.txt", 200, "serveRobots|/robots.txt", ""},
      {"HEAD", "/api/v1/pages/3", 200, "getPage|id=3|/api/v1/pages/3", ""},
      // 405 with Allow
      {"PATCH", "/api/v1/pages/1", 405, "", "Allow: DELETE, GET, HEAD, PUT"},
      {"POST", "/api/v1/nothing", 405, "", "Allow: GET, HEAD"},
      {"OPTIONS", "/api/v1/pages", 405, "", "Allow: GET, HEAD, POST"},
      {"DELETE", "/some/page", 405, "", "Allow: GET, HEAD"},
      // clean-path and subtree redirects
      {"GET", "//api/v1/pages", 301, "", "Location: /api/v1/pages"},
      {"GET", "/a/./b/../c?x=1", 301, "", "Location: /a/c?x=1"},
      {"POST", "/api/v1/pages/../pages", 301, "", "Location: /api/v1/pages"},
      {"GET", "/api/v1", 301, "", "Location: /api/v1/"},
      {"GET", "/media", 301, "", "Location: /media/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Recorder w = serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
    if (!c.header.empty()) {
      // Splits the expected header at the first colon and space; the + 2 below skips both
      // characters.
      auto colon = c.header.find(": ");
      EXPECT_EQ(w.SentHeader().Get(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    if (c.status == 405) {
      EXPECT_EQ(w.Body(), "Method Not Allowed\n");
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Every Location stays on this site unless the caller gave an absolute URL,
// and none carries a byte a browser could read as another host.
TEST_F(RouterTest, LocationsCannotLeaveTheSite) {
  struct Case {
    std::string target, location;
  };
  // Each target is unclean, so the router answers with a redirect to the cleaned path. In the
  // third, x and .. cancel out, the double slash becomes one and the backslash is written as %5C,
  // because browsers treat a backslash like a slash. An escaped slash stays escaped, or the path
  // would gain a segment.
  const Case viaRouter[] = {
      {"/./\\evil.example", "/%5Cevil.example"},
      {"/.//evil.example", "/evil.example"},
      {"/x/..//\\evil.example?q=1", "/%5Cevil.example?q=1"},
      {"/./\xc3\xbc\"<", "/%C3%BC%22%3C"},
      {"/./a%2Fb", "/a%2Fb"},
  };
  for (const auto& c : viaRouter) {
    SCOPED_TRACE(c.target);
    Recorder w = serve("GET", c.target);
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
  }
  // Relative locations are resolved against this path, so other becomes /dir/other.
  auto req = Request::Make("GET", "/dir/page");
  ASSERT_TRUE(req);
  // Only the https URL keeps its own host. The javascript: text is not taken as a scheme and ends
  // up as a plain path under /dir/, and a lone percent sign becomes %25.
  const Case given[] = {
      {"//evil.example/x", "/evil.example/x"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"\\\\evil.example", "/dir/%5C%5Cevil.example"},
      {"other?a=b c", "/dir/other?a=b%20c"},
      {"/100%", "/100%25"},
      {"https://ok.example/a b\\c", "https://ok.example/a%20b%5Cc"},
      {"javascript:alert(1)", "/dir/javascript:alert(1)"},
  };
  for (const auto& c : given) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(SafeLocation(*req, c.target), c.location);
  }
}

TEST(Router, NotFoundWithoutCatchAll) {
  Router r;
  r.Handle("GET /a/{x}", named("a"));
  r.Handle("POST /b/", named("b"));
  auto req = Request::Make("GET", "/c");
  Recorder w;
  r.ServeHTTP(w, *req);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  // "/b" has a subtree for POST only: GET gets 405 naming POST, POST is redirected.
  auto get = Request::Make("GET", "/b");
  Recorder w2;
  r.ServeHTTP(w2, *get);
  EXPECT_EQ(w2.Status(), 405);
  EXPECT_EQ(w2.SentHeader().Get("Allow"), "POST");
  EXPECT_EQ(r.Match("GET", "/a/1"), "GET /a/{x}");
  // A plain wildcard needs a non-empty segment, so nothing matches; a rest wildcard does accept an
  // empty value.
  EXPECT_EQ(r.Match("GET", "/a/"), "");
}

TEST(Router, MethodlessPatternLosesToMethod) {
  Router r;
  r.Handle("/x/{p...}", named("any"));
  r.Handle("GET /x/{p...}", named("get"));
  EXPECT_EQ(r.Match("GET", "/x/1"), "GET /x/{p...}");
  // HEAD goes to the GET pattern before the one without a method, which is left for methods that
  // have no pattern of their own.
  EXPECT_EQ(r.Match("HEAD", "/x/1"), "GET /x/{p...}");
  EXPECT_EQ(r.Match("BREW", "/x/1"), "/x/{p...}");
}

TEST(Router, RejectsConflictsAndMalformedPatterns) {
  // Two patterns conflict when some request fits both and neither is strictly narrower. /a/{x}/c
  // and /{y}/b/c both match /a/b/c, each being narrower in a different segment. GET /a/b has the
  // narrower path but, as GET includes HEAD, the wider method than HEAD /a/{x}.
  const std::vector<std::vector<std::string>> conflicting = {
      {"GET /a/{x}", "GET /a/{y}"},
      {"GET /a/{x}/c", "GET /{y}/b/c"},
      {"GET /{y}/b/{p...}", "GET /a/{x}/c/d"},  // a longer route against a subtree
      {"GET /x/{p...}", "GET /x/"},
      {"GET /a/b", "HEAD /a/{x}"},
      {"GET /a", "GET /a"},
  };
  for (const auto& pair : conflicting) {
    SCOPED_TRACE(pair[0] + " vs " + pair[1]);
    Router r;
    r.Handle(pair[0], named("1"));
    EXPECT_THROW(r.Handle(pair[1], named("2")), std::invalid_argument);
  }
  // In turn: no leading slash, an unclosed brace, a rest wildcard before the end, a repeated name,
  // a wildcard filling only part of a segment, an empty segment and an empty method.
  for (std::string bad : {"GET a", "GET /{x", "GET /{a...}/b", "GET /{a}/{a}", "GET /a{b}", "GET /a//b", " /a"}) {
    SCOPED_TRACE(bad);
    Router r;
    EXPECT_THROW(r.Handle(bad, named("1")), std::invalid_argument);
  }
  // Overlap alone is fine: the literal lies within the wildcard, and the wildcard within the
  // subtree. A throw from any of these calls would fail the test.
  Router ok;
  ok.Handle("GET /a/b", named("1"));
  ok.Handle("GET /a/{x}", named("2"));
  ok.Handle("POST /a/{x}", named("3"));
  ok.Handle("GET /a/", named("4"));
}

TEST(Router, StripPrefixWithoutPrefixIsNotFound) {
  Handler h = StripPrefix("/media", named("m"));
  auto req = Request::Make("GET", "/other");
  Recorder w;
  h(w, *req);
  EXPECT_EQ(w.Status(), 404);
  // The request must keep its path when the prefix does not match.
  EXPECT_EQ(req->Path(), "/other");
}

TEST(Request, TargetAndQuery) {
  // A bad escape in the query only drops its pair, leaving three: x twice and y once. In the path,
  // the same escape makes the whole request fail. Query returns the first x.
  auto r = Request::Make("GET", "/a%20b/c?x=1&y=a+b%21&x=2&bad=%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path(), "/a b/c");
  EXPECT_EQ(r->RawPath(), "/a%20b/c");
  EXPECT_EQ(r->Query("x"), "1");
  EXPECT_EQ(r->Query("y"), "a b!");
  EXPECT_EQ(r->Query("bad"), "");
  EXPECT_EQ(r->QueryValues().size(), 3u);
  EXPECT_FALSE(Request::Make("GET", "/%zz"));
  EXPECT_FALSE(Request::Make("GET", "no-slash"));
  auto abs = Request::Make("GET", "http://example.test/p?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Host(), "example.test");
  EXPECT_EQ(abs->Path(), "/p");

  // The first cookie of a name wins and its quotes are removed. Names must match in full, so kr
  // does not find kr_session.
  r->Header().Add("Cookie", "a=1; kr_session=\"tok\"; kr_session=second");
  EXPECT_EQ(r->Cookie("kr_session"), "tok");
  EXPECT_FALSE(r->Cookie("kr"));
}

TEST(Request, BodyLimit) {
  auto r = Request::Make("POST", "/", std::string(10, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReadAll(10).value(), std::string(10, 'x'));
  auto r2 = Request::Make("POST", "/", std::string(11, 'x'));
  // Must be set before the read. ReadAll allows 1 MiB here, so the failure on the eleventh byte
  // comes from this limit.
  r2->LimitBody(10);
  auto all = r2->ReadAll(1 << 20);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "http: request body too large");
  EXPECT_TRUE(all.error().Is(ErrBodyTooLarge));
}

}  // namespace
}  // namespace kr::http
