// The route table and the per-route guard: every route against every kind
// of caller, and the guard's ordering rules.
#include <sqlite3.h>

#include <map>
#include <set>

#include "access/clientip.h"
#include "api/base_url.h"
#include "api/events.h"
#include "api/guard_rules.h"
#include "api/route.h"
#include "api/status_recorder.h"
#include "support/server_fixture.h"
#include "util/time.h"

namespace kr::server {
namespace {

// A concrete path for a pattern: each wildcard gets a harmless value.
std::string concretePath(std::string_view pattern) {
  // The keys are the text between the braces, so a wildcard that spans several segments keeps its
  // dots in the key and may hold a slash in its value.
  static const std::map<std::string, std::string, std::less<>> values = {
      {"id", "1"},   {"iid", "2"},   {"ref", "news"},     {"uuid", "u-1"},   {"name", "main"},
      {"key", "k1"}, {"slug", "s1"}, {"kind", "css"},     {"file", "a.css"}, {"table...", "a/b"},
      {"path...", "hook/x"},
  };
  std::string out;
  // Copies literal characters and swaps each {name} for its value:
  // "/api/v1/collections/{slug}/items/{id}" becomes "/api/v1/collections/s1/items/1". Each opening
  // brace needs its closing one.
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out += pattern[i++];
      continue;
    }
    size_t end = pattern.find('}', i);
    // A name missing from the map makes at() throw, so a route with a new wildcard fails the test
    // until a value is added above.
    out += values.at(std::string(pattern.substr(i + 1, end - i - 1)));
    i = end + 1;
  }
  return out;
}

// Master counts as a token caller. The two session callers send the same cookie and differ in the
// CSRF header alone.
enum class Caller { Anonymous, ReadToken, WriteToken, Master, SessionNoCSRF, SessionCSRF };

// These codes tell a refusal by the guard from an error of the handler behind it, which may well
// use the same status. A new guard code has to be added here, or the matrix takes such a refusal
// for a handler's answer.
const std::set<std::string> kGuardCodes = {"auth.required", "auth.tokenReadOnly", "auth.sessionRequired",
                                           "auth.csrfMissing"};

// What the guard answers the caller on a route of `level`: {status, code}, or
// {0, ""} when it lets the request through to the handler.
std::pair<int, std::string> expected(Caller c, api::Access level, std::string_view method) {
  const bool write = method != "GET" && method != "HEAD";
  // Comes before the level is looked at, so a session that writes without the CSRF header gets 403
  // on each level, Public included.
  if (c == Caller::SessionNoCSRF && write) return {403, "auth.csrfMissing"};
  const bool session = c == Caller::SessionNoCSRF || c == Caller::SessionCSRF;
  const bool token = !session && c != Caller::Anonymous;
  switch (level) {
    case api::Access::Public:
      return {0, ""};
    case api::Access::Read:
      if (c == Caller::Anonymous) return {401, "auth.required"};
      return {0, ""};
    case api::Access::Write:
      if (c == Caller::Anonymous) return {401, "auth.required"};
      if (c == Caller::ReadToken) return {403, "auth.tokenReadOnly"};
      return {0, ""};
    case api::Access::Session:
      // All tokens are turned away here, the master token too, with the same 401 an anonymous
      // caller gets.
      if (!session || token) return {401, "auth.sessionRequired"};
      return {0, ""};
  }
  return {0, ""};
}

// Each route is in the table once. Its level is the manual's (the docs
// agreement test holds the table to the endpoint overview), and the access
// matrix below checks every guarded row against every caller; what only this
// test holds is which rows skip the guard, since each of those signs its
// callers in itself or serves public files.
TEST(RouteTableTest, EveryRouteOnceAndOnlyTheseWithoutTheGuard) {
  std::set<std::string> seen, open;
  for (const auto& r : server::RouteTable()) {
    // Method and pattern together make the key: one pattern may appear under several methods, but
    // the same pair twice makes the insert fail.
    const std::string row = std::string(r.Method) + " " + std::string(r.Pattern);
    EXPECT_TRUE(seen.insert(row).second) << "twice: " << row;
    if (r.Guarded) continue;
    open.insert(row);
    EXPECT_EQ(r.Level, api::Access::Public) << row;
  }
  const std::set<std::string> want = {
      "GET /healthz",
      "GET /media/",
      "GET /cms-admin/",
      "GET /cms-admin",
      "GET /cms-admin/pen/{uuid}",
      "GET /cms-admin/pen/{uuid}/result",
      "GET /api/v1/flows/{path...}",
      "POST /api/v1/flows/{path...}",
      "PUT /api/v1/flows/{path...}",
      "PATCH /api/v1/flows/{path...}",
      "DELETE /api/v1/flows/{path...}",
      "OPTIONS /api/v1/flows/{path...}",
      "POST /mcp",
      "GET /mcp",
      "DELETE /mcp",
  };
  // Comparing whole sets fails both ways, when a route loses the guard and when one of these gains
  // it. The order of the table does not matter, since sets are sorted.
  EXPECT_EQ(open, want);
}

TEST_F(ServerTest, AccessMatrixOverTheWholeRouteTable) {
  const std::pair<Caller, const char*> callers[] = {
      {Caller::Anonymous, "anonymous"},         {Caller::ReadToken, "read token"},
      {Caller::WriteToken, "write token"},      {Caller::Master, "master token"},
      {Caller::SessionNoCSRF, "session, no CSRF"}, {Caller::SessionCSRF, "session with CSRF"},
  };
  int notBuilt = 0;
  for (const auto& route : server::RouteTable()) {
    if (!route.Guarded) continue;
    const std::string path = concretePath(route.Pattern);
    // Runs once per route and not per caller, so the six callers of a route share whatever state
    // the handlers leave behind for the callers after them.
    freshCallers();
    for (const auto& [caller, label] : callers) {
      SCOPED_TRACE(std::string(route.Method) + " " + path + " as " + label);
      std::vector<std::pair<std::string, std::string>> h;
      switch (caller) {
        case Caller::Anonymous: break;
        case Caller::ReadToken: h.push_back(bearer(readToken_)); break;
        case Caller::WriteToken: h.push_back(bearer(writeToken_)); break;
        case Caller::Master: h.push_back(bearer(kMaster)); break;
        case Caller::SessionNoCSRF: h.push_back(cookie()); break;
        case Caller::SessionCSRF: h.push_back(cookie()); h.push_back(csrf()); break;
      }
      // This goes through the whole server, so a request the guard lets through runs the route's
      // real handler with the placeholder values in its path.
      Answer a = serve(route.Method, path, h);
      auto [status, code] = expected(caller, route.Level, route.Method);
      if (status != 0) {
        EXPECT_EQ(a.status, status);
        EXPECT_EQ(a.code(), code);
      } else {
        // Past the guard the handler may answer as it likes, a 400 or 404 for the made-up path
        // included. What counts is that the code is none of the guard's.
        EXPECT_EQ(kGuardCodes.count(a.code()), 0u) << a.body;
        if (a.code() == "common.notImplemented") {
          EXPECT_EQ(a.status, 501);
          EXPECT_FALSE(route.Built) << "a built route answered 501";
          ++notBuilt;
        }
      }
      // Checked for refused and admitted requests alike: each guarded path under /api/ carries the
      // build header, and any other guarded path must lack it.
      const bool api = path.starts_with("/api/");
      EXPECT_EQ(a.header.Get("X-KR-Build"), api ? srv_->BuildID() : "");
    }
  }
  // Every row is built now; a row without a handler would be counted here
  // for each caller the guard lets through.
  EXPECT_EQ(notBuilt, 0);
}

TEST_F(ServerTest, RoutesWithoutTheGuard) {
  // Workflow inputs: every method reaches the hook handler (no input is
  // stored, so none matches), no build header.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(m);
    Answer a = serve(m, "/api/v1/flows/contact/form");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.code(), "common.notFound");
    EXPECT_EQ(a.header.Get("X-KR-Build"), "");
  }
  Answer admin = serve("GET", "/cms-admin");
  EXPECT_EQ(admin.status, 301);
  EXPECT_EQ(admin.header.Get("Location"), "/cms-admin/");
  // The MCP endpoint signs its callers in itself.
  EXPECT_EQ(serve("POST", "/mcp").status, 401);
  EXPECT_EQ(serve("GET", "/mcp").status, 405);
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
}

TEST_F(ServerTest, RouterAnswersAroundTheTable) {
  Answer unknown = serve("GET", "/api/v1/no/such/thing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "common.unknownEndpoint");
  EXPECT_EQ(unknown.header.Get("X-KR-Build"), srv_->BuildID());

  // The path that is unknown to GET answers 405 to POST, with GET and HEAD as the allowed methods
  // and no build header. A client therefore cannot count on 404 to learn that an endpoint does not
  // exist.
  Answer post = serve("POST", "/api/v1/no/such/thing");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.header.Get("X-KR-Build"), "");

  Answer patch = serve("PATCH", "/api/v1/pages/1");
  EXPECT_EQ(patch.status, 405);
  // Looks for single methods inside the Allow header, so their order and further entries stay free
  // to change.
  EXPECT_NE(patch.header.Get("Allow").find("PUT"), std::string_view::npos);
  EXPECT_NE(patch.header.Get("Allow").find("DELETE"), std::string_view::npos);

  // OPTIONS gets no automatic answer on an ordinary route; the workflow inputs take it because the
  // table lists it for them.
  EXPECT_EQ(serve("OPTIONS", "/api/v1/pages").status, 405);
}

TEST_F(ServerTest, AuthenticationPrecedence) {
  const std::string read = "/api/v1/docs";  // read level: 200 once past the guard
  // No page has this id, so a request that passes the guard ends in a 404 and changes nothing.
  // That makes the status alone tell a refusal (401) from a pass (404).
  const std::string write = "/api/v1/pages/999999/reimport";  // POST: write level, 404 past the guard
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;
  };
  // A bearer token or a token parameter that was presented decides alone: if it is unknown, a
  // valid cookie does not rescue the request. The parameter counts on GET but not on POST, and a
  // scheme other than the exact "Bearer" is treated as if no token had been sent. The two master
  // cases differ from the real token by one character in length, so a comparison that stops at the
  // shorter string would fail them.
  const std::vector<Case> cases = {
      {"cookie with an unknown bearer token", "GET", {cookie(), bearer("kr_unknown")}, "", 401},
      {"cookie with an unknown token parameter", "GET", {cookie()}, "?token=kr_unknown", 401},
      {"token parameter ignored on POST", "POST", {cookie(), csrf()}, "?token=kr_unknown", 404},
      {"token parameter on GET", "GET", {}, "?token=" + readToken_, 200},
      {"master token one character short", "GET", {bearer(std::string(kMaster).substr(1))}, "", 401},
      {"master token one character long", "GET", {bearer(std::string(kMaster) + "x")}, "", 401},
      {"basic scheme falls through to the cookie", "GET", {{"Authorization", "Basic eDp5"}, cookie()}, "", 200},
      {"lower-case bearer is no bearer", "GET", {{"Authorization", "bearer " + readToken_}}, "", 401},
      {"token caller needs no CSRF header", "DELETE", {bearer(writeToken_)}, "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = (std::string_view(c.method) == "GET" ? read : write) + c.query;
    // The reimport path is there for POST, so the DELETE case gets a path of its own, whose block
    // is not stored and which answers 404 as well.
    if (std::string_view(c.method) == "DELETE") target = "/api/v1/global-blocks/1";
    EXPECT_EQ(serve(c.method, target, c.headers).status, c.status);
  }

  // Without a configured master token, a presented one is just unknown.
  restart([](Server::Options& o) { o.MasterToken.clear(); });
  EXPECT_EQ(serve("GET", read, {bearer(kMaster)}).status, 401);
}

TEST_F(ServerTest, TokenReadsStampTheNewestSecondWithoutAWriteEach) {
  sqlite3* db = store_->RawDB().Handle();
  const int64_t before = NowUnix();
  // SQLite counts the changed rows of a connection from its opening on, so only the difference
  // around the loop says what the reads wrote.
  const int writesBefore = sqlite3_total_changes(db);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(serve("GET", "/api/v1/system", {bearer(writeToken_)}).status, 200);
  // Taken after the last read to close the span. If the reads start in second 1000 and end in
  // 1001, two stamps are allowed; if all fall into one second, the +1 still leaves room for the
  // first.
  const int64_t after = NowUnix();
  // At most one stamp for each second the reads spanned.
  EXPECT_LE(sqlite3_total_changes(db) - writesBefore, after - before + 1);
  auto stamped = store::StoreTestAccess::db(*store_).QueryInt("SELECT last_used_at FROM api_tokens WHERE name = 'writer'");
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
  // A stamp from an earlier second is renewed by the next read.
  ASSERT_TRUE(store::StoreTestAccess::db(*store_).Exec("UPDATE api_tokens SET last_used_at = 100 WHERE name = 'reader'"));
  // The reader is refused with 403 and its stamp is renewed all the same: a token is stamped when
  // it is recognised, not when access is granted. The old value of 100 lies far below `before`, so
  // passing the next check needs a new stamp.
  EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(readToken_)}).status, 403);
  EXPECT_GE(*store::StoreTestAccess::db(*store_).QueryInt("SELECT last_used_at FROM api_tokens WHERE name = 'reader'"),
            before);
}

TEST_F(ServerTest, WorkflowCallsAreTheWorkflowToken) {
  // The mark of a workflow call travels in the Context, which a client cannot fill. The header
  // sent at the end of this test is no substitute for it and leaves the caller anonymous.
  Context internal = api::WithInternalDepth(Context::Background(), 1);
  // Write level passes, the session route refuses it as a token, and a
  // cookie or bearer header does not change who the caller is.
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {cookie()}, internal).status, 404);
  // From outside, an unknown bearer token would give 401. The 404 shows that the header is not
  // consulted once the depth is set.
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {bearer("kr_bogus")}, internal).status, 404);
  Answer sess = serve("GET", "/api/v1/tokens", {cookie()}, internal);
  EXPECT_EQ(sess.code(), "auth.sessionRequired");
  // A request from outside never carries the depth.
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {{"X-KR-Internal", "1"}}).status, 401);
}

TEST_F(ServerTest, OnBehalfOfIsBoundedBeforeTheAccessCheck) {
  const std::string hundred(100, 'a');
  std::string umlauts;
  // Each round adds one character of two bytes, so the string has 100 characters in 200 bytes. A
  // limit measured in bytes would refuse it.
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xA4";
  struct Case {
    const char* name;
    std::string value;
    int status;
  };
  // The limit applies to the decoded and normalised name. In the third case 50 + 5 + 49 = 104
  // characters shrink to 50 + 1 + 49 = 100; in the fifth, the six characters of the escape decode
  // to one, so 105 become 100. The sixth decodes to 101 and is refused. An accepted value shows as
  // 404, because the page does not exist.
  const Case cases[] = {
      {"exactly 100", hundred, 404},
      {"101", hundred + "b", 400},
      {"runs of white space count once", std::string(50, 'a') + " \t\r\n " + std::string(49, 'b'), 404},
      {"leading and trailing space", "   " + hundred + "\t\n", 404},
      {"percent-encoded, measured decoded", std::string(50, 'a') + "%C3%A4" + std::string(49, 'b'), 404},
      {"percent-encoded over the limit", std::string(100, 'a') + "%C3%A4", 400},
      {"multi-byte characters count once", umlauts, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("POST", "/api/v1/pages/999999/reimport", {bearer(writeToken_), {"X-KR-On-Behalf-Of", c.value}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.code(), "batch.onBehalfTooLong");
      EXPECT_NE(a.body.find("X-KR-On-Behalf-Of: at most 100 characters"), std::string::npos);
      EXPECT_NE(a.body.find("\"max\":100"), std::string::npos);
    }
  }
  // A read-only token with an over-long header gets 400, not 403; reads are
  // not measured at all.
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {bearer(readToken_), {"X-KR-On-Behalf-Of", hundred + "x"}}).status, 400);
  EXPECT_EQ(serve("GET", "/api/v1/docs", {bearer(readToken_), {"X-KR-On-Behalf-Of", hundred + "x"}}).status, 200);
}

TEST_F(ServerTest, CSRFRuleAppliesOnPublicRoutesToo) {
  // The cookie alone brings the rule into play, even on the login route, which asks for no
  // sign-in.
  Answer a = serve("POST", "/api/v1/auth/login", {cookie()});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "auth.csrfMissing");
  EXPECT_NE(a.body.find("\"params\":{\"header\":\"X-KR-CSRF\"}"), std::string::npos);
  // An empty header value counts as a missing one.
  EXPECT_EQ(serve("POST", "/api/v1/auth/login", {cookie(), {"X-KR-CSRF", ""}}).code(), "auth.csrfMissing");
  // Anonymous: no CSRF needed, the login itself answers (no body).
  EXPECT_EQ(serve("POST", "/api/v1/auth/login").status, 400);
}

TEST_F(ServerTest, HeadlessRefusesSessionRoutesBeforeAuthentication) {
  for (bool viaSetting : {false, true}) {
    SCOPED_TRACE(viaSetting ? "admin switched off" : "headless start option");
    // Each round turns on exactly one of the two switches: the first starts headless and leaves
    // the admin on, the second starts normally and switches the admin off. The restart keeps the
    // first round's state out of the second.
    restart([&](Server::Options& o) { o.Headless = !viaSetting; });
    ServerTestAccess::setAdminOff(*srv_, viaSetting);

    // A write token on the tokens route would normally get 401 auth.sessionRequired, so the 404
    // here proves that the headless check comes first. The login route is refused too, although it
    // needs no session.
    for (auto [method, path] : {std::pair{"GET", "/api/v1/auth/status"}, {"POST", "/api/v1/auth/login"},
                                {"GET", "/api/v1/tokens"}, {"GET", "/api/v1/auth/sso/x/start"}}) {
      Answer a = serve(method, path, {bearer(writeToken_)});
      EXPECT_EQ(a.status, 404) << path;
      EXPECT_EQ(a.code(), "system.headless") << path;
      EXPECT_NE(a.body.find("not available (headless)"), std::string::npos);
      EXPECT_EQ(a.header.Get("X-KR-Build"), srv_->BuildID());
    }
    EXPECT_EQ(serve("GET", "/api/v1/docs", {bearer(readToken_)}).status, 200);
    EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {bearer(writeToken_)}).status, 404);
    // The session cookie counts for nothing, on reads and on writes.
    EXPECT_EQ(serve("GET", "/api/v1/docs", {cookie()}).status, 401);
    // The answer is 401 and not the 403 for a missing CSRF header: with the cookie ignored, the
    // caller is anonymous and the CSRF rule has no session to apply to.
    EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {cookie()}).status, 401);
  }
}

TEST_F(ServerTest, OnlyASuccessfulContentWritePurgesThePageCache) {
  // Gen rises with a purge, so the test compares it before and after a request and needs no stored
  // page.
  delivery::PageCache* cache = ServerTestAccess::cache(*srv_);
  ASSERT_NE(cache, nullptr);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool ok;  // the handler answers below 400
    bool purges;
  };
  const Case cases[] = {
      {"successful write", "POST", "/api/v1/pages", true, true},
      {"dry run", "POST", "/api/v1/pages?dry_run=1", true, false},
      {"failed write", "POST", "/api/v1/pages", false, false},
      {"read", "GET", "/api/v1/pages", true, false},
      {"write that changes no content", "POST", "/api/v1/tokens", true, false},
  };
  // A handler that succeeds for any method, and one that fails.
  const http::Handler redirect = [](http::ResponseWriter& w, http::Request& r) {
    // A redirect is below 400 and so counts as a success, although it is no 2xx.
    http::Redirect(w, r, "/cms-admin/", 301);
  };
  const http::Handler notBuilt = api::notImplemented;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = http::Request::Make(c.method, c.target);
    ASSERT_TRUE(req);
    req->Header().Set("Authorization", "Bearer " + writeToken_);
    http::Recorder rec;
    // The cache is shared by all cases, and an earlier purge leaves its count raised, so the
    // starting value is read anew for each case.
    uint64_t before = cache->Gen();
    ServerTestAccess::handle(*srv_, api::Access::Write, c.ok ? redirect : notBuilt, rec, *req);
    EXPECT_EQ(rec.Status(), c.ok ? 301 : 501);
    EXPECT_EQ(cache->Gen() > before, c.purges);
  }
}

TEST_F(ServerTest, GuardUsesTheCallerTheRateLimitFound) {
  // A cached "nobody" wins over a valid bearer token: the caller is looked
  // up once per request.
  Context anon = api::WithCachedAuth(Context::Background(), api::AuthResult{});
  EXPECT_EQ(serve("GET", "/api/v1/stats", {bearer(writeToken_)}, anon).status, 401);
  // The reverse case: the request has no credentials at all, and the cached master caller alone
  // carries it past the guard.
  api::AuthResult master;
  master.Caller = api::Principal::ofToken(api::MasterTokenRecord());
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {}, api::WithCachedAuth(Context::Background(), master)).status, 404);
  // In-process workflow calls never take a cached result.
  Context internal = api::WithInternalDepth(anon, 1);
  // This context holds both the cached "nobody" and the depth. The 404 shows that the depth wins,
  // since the cached result would have led to 401.
  EXPECT_EQ(serve("POST", "/api/v1/pages/999999/reimport", {}, internal).status, 404);
}

TEST(StatusRecorderTest, KeepsTheStatusAndTheStartOfTheBody) {
  http::Recorder out;
  api::StatusRecorder rec(out, api::kActivityCapture);
  // Before a head is written the status reads 200, which is what a handler that writes a body
  // without a head sends.
  EXPECT_EQ(rec.status(), 200);
  rec.WriteHeader(201);
  rec.WriteHeader(500);  // only the first status counts
  rec.Write(std::string(12000, 'a'));
  rec.Write(std::string(8000, 'b'));
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(out.Status(), 201);
  // The capture stops at 8192 bytes, inside the first write of 12000, so no 'b' gets in. The
  // client's body is not cut: all 12000 + 8000 bytes pass through.
  EXPECT_EQ(rec.captured(), std::string(8192, 'a'));
  EXPECT_EQ(out.Body().size(), 20000u);
  rec.Flush();
  // The recorder does not hand a flush on to the writer it wraps.
  EXPECT_FALSE(out.Flushed());

  http::Recorder out2;
  // With a limit of 0 the status is still tracked but no body is kept.
  api::StatusRecorder quiet(out2, 0);
  quiet.Write("{\"id\":1}");
  EXPECT_EQ(quiet.status(), 200);
  EXPECT_TRUE(quiet.captured().empty());
}

TEST(ChangesContentTest, OnlySuccessfulContentWritesPurge) {
  struct Case {
    const char* method;
    const char* path;
    // The value of the dry_run parameter, empty when there is none. "1" marks a dry run, while "0"
    // is an ordinary write.
    const char* dryRun;
    bool changes;
  };
  // The decision needs the method, the path and the dry-run value, no request. Endings and
  // prefixes both matter: a preview changes nothing under any resource, and "/files/usage" is
  // exempt while "/files" is not. A content write wrongly exempted would leave old pages in the
  // cache, whereas a needless purge only costs rendering them again.
  const Case cases[] = {
      {"POST", "/api/v1/pages", "", true},
      {"PUT", "/api/v1/pages/3", "", true},
      {"DELETE", "/api/v1/collections/news/items/4", "", true},
      {"GET", "/api/v1/pages", "", false},
      {"HEAD", "/api/v1/pages", "", false},
      {"POST", "/api/v1/pages", "1", false},
      {"POST", "/api/v1/pages", "0", true},
      {"POST", "/not-api/pages", "", false},
      {"POST", "/api/v1/pages/3/preview", "", false},
      {"POST", "/api/v1/pens/abc/preview", "", false},
      {"POST", "/api/v1/tokens", "", false},
      {"DELETE", "/api/v1/tokens/5", "", false},
      {"PUT", "/api/v1/users/2/password", "", false},
      {"POST", "/api/v1/search/rebuild", "", true},  // "/v1/search/" only matches with a further "/"
      {"PUT", "/api/v1/storage", "", false},
      {"POST", "/api/v1/storage/migrate", "", false},
      {"POST", "/api/v1/files/usage", "", false},
      {"POST", "/api/v1/files", "", true},
      {"POST", "/api/v1/auth/sso/x/link", "", false},
      {"POST", "/api/v1/korvanedb/main/test", "", false},
      {"PUT", "/api/v1/korvaneforms", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(api::changesContent(c.method, c.path, c.dryRun), c.changes);
  }
}

TEST(OnBehalfTest, NormalisesAndDecodes) {
  EXPECT_EQ(api::normOnBehalf("  Ada \t\n  Lovelace  "), "Ada Lovelace");
  // The literal is split because a hex escape takes as many digits as follow: written in one
  // piece, the 'b' would become part of the escape. The control character itself turns into a
  // space.
  EXPECT_EQ(api::normOnBehalf("a\x01" "b"), "a b");
  EXPECT_EQ(api::onBehalfFromHeader("J%C3%BCrgen"), "J\xC3\xBCrgen");
  EXPECT_EQ(api::onBehalfFromHeader("100%"), "100%");          // malformed escape: raw
  EXPECT_EQ(api::onBehalfFromHeader("%FF%FE"), "%FF%FE");      // not UTF-8: raw
  // The plus sign stays as it is: this is percent decoding, not form decoding, where it would mean
  // a space.
  EXPECT_EQ(api::onBehalfFromHeader("a+b"), "a+b");
}

}  // namespace
}  // namespace kr::server

namespace kr::server {
namespace {

TEST(BaseURLTest, ForwardingHeadersOnlyFromTrustedPeers) {
  struct Case {
    const char* peer;
    const char* proto;
    const char* fwdHost;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "https", "cms.example.org", "https://cms.example.org"},
      {"10.1.2.3:5000", "https", "a.example, b.example", "https://b.example"},
      {"[::1]:5000", "http", "", "http://direct:8080"},
      {"[fd00::1]:5000", "https", "", "https://direct:8080"},
      {"192.168.1.9:1", "ftp", "evil/host", "http://direct:8080"},
      {"172.20.0.1:1", "https", "x@y", "https://direct:8080"},
      {"203.0.113.7:5000", "https", "spoofed.example", "http://direct:8080"},
      {"172.32.0.1:1", "https", "spoofed.example", "http://direct:8080"},
  };
  // Proxies on private networks are trusted only when they are listed.
  auto trusted =
      access::TrustedProxies::Parse("127.0.0.1, ::1, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7");
  ASSERT_TRUE(trusted) << trusted.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(api::baseURL(c.peer, "direct:8080", c.proto, c.fwdHost, *trusted), c.want);
  }
  // A given list replaces the default: loopback is no longer believed.
  auto lanOnly = access::TrustedProxies::Parse("10.0.0.0/8");
  ASSERT_TRUE(lanOnly);
  EXPECT_EQ(api::baseURL("127.0.0.1:5000", "direct:8080", "https", "cms.example.org", *lanOnly), "http://direct:8080");
  EXPECT_EQ(api::baseURL("127.0.0.1:5000", "direct:8080", "https", "cms.example.org", access::TrustedProxies::Default()),
            "https://cms.example.org");
}

}  // namespace
}  // namespace kr::server
