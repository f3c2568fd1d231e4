// The remote admin proxy: a local instance (a real Server on a loopback
// listener) working in a second instance of the program with its own data
// directory, and in a stub peer for what a real instance never answers
// (plain-text 404 and 405, a health answer without version, a stall, a
// broken body).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "http/json_answer.h"
#include "http/router.h"
#include "http/server.h"
#include "peers.h"
#include "store/connections.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "sync/remote_api.h"

namespace kr::sync {

struct RemoteTestAccess {
  static void configure(RemoteAPI& a, RemoteAPI::Options o) { a.configure(o); }
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a real instance cannot show; every answer names the headers and the
// body it received.
class StubPeer {
 public:
  enum class Health { NoVersion, Stall, Version };
  std::atomic<Health> health{Health::NoVersion};

  StubPeer() {
    auto echo = [](http::ResponseWriter& w, http::Request& r) {
      auto body = r.ReadAll(1 << 20);
      JSONWriter j;
      j.BeginObject();
      j.Key("method").String(r.Method());
      j.Key("target").String(r.Target());
      j.Key("length").Int(r.ContentLength());
      j.Key("body").String(body ? *body : "?");
      j.Key("headers").BeginArray();
      for (const auto& [k, v] : r.Header().Entries()) j.String(http::CanonicalHeaderKey(k) + ": " + v);
      j.EndArray().EndObject();
      http::writeJSON(w, 200, j);
    };
    router_.Handle("GET /api/v1/echo", echo);
    router_.Handle("POST /api/v1/echo", echo);
    router_.Handle("GET /api/v1/only-get", [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    router_.Handle("GET /api/v1/pages/404", [](http::ResponseWriter& w, http::Request&) {
      http::writeCode(w, 404, "common.notFound", "not found");
    });
    router_.Handle("GET /media/{rest...}", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html");
      w.Header().Set("Content-Disposition", "inline; filename=evil.html");
      w.Header().Set("ETag", "\"v1\"");
      w.Write("<script>alert(1)</script>");
    });
    router_.Handle("GET /api/v1/stall", [this](http::ResponseWriter& w, http::Request&) {
      release_.wait_for(10s);
      w.Write("late");
    });
    router_.Handle("GET /api/v1/broken", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Length", "100");
      w.Write("only ten b");
      w.Flush();
      w.Abort();
    });
    router_.Handle("GET /healthz", [this](http::ResponseWriter& w, http::Request&) {
      switch (health.load()) {
        case Health::NoVersion:
          return http::writeJSON(w, 200, JSONWriter().BeginObject().Key("status").String("ok").EndObject());
        case Health::Stall:
          release_.wait_for(10s);
          return http::writeJSON(w, 200, JSONWriter().BeginObject().Key("version").String("late").EndObject());
        case Health::Version:
          return http::writeJSON(w, 200, JSONWriter().BeginObject().Key("version").String("v9.9.9").EndObject());
      }
    });
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = router_.AsHandler();
    srv_ = std::make_unique<http::Server>(o);
    if (!srv_->Start()) srv_.reset();
  }
  ~StubPeer() {
    releaser_.set_value();
    srv_.reset();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_ ? srv_->Port() : 0); }

 private:
  http::Router router_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  std::unique_ptr<http::Server> srv_;
};

struct Got {
  int status = 0;
  http::Headers header;
  std::string body;
  bool failed = false;  // a broken transfer
  bool proxied() const { return header.Get("Content-Security-Policy").starts_with("sandbox allow-scripts"); }
};

class RemoteProxyTest : public server::ServerTest {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test::Program(std::vector<std::pair<std::string, std::string>>{{"docs/logo.png", "PNG-BYTES-OF-THE-PEER"}});
    stub_ = new StubPeer();
  }
  static void TearDownTestSuite() {
    delete stub_;
    delete peer_;
  }

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_NE(peer_->Port(), 0) << "the second instance did not start";
    ASSERT_FALSE(peer_->WriteToken().empty());
    RemoteTestAccess::configure(remote(), {.HeaderTimeout = 500ms, .HealthTimeout = 500ms});
    peerID_ = connect("peer", peer_->URL(), peer_->WriteToken());
    stubID_ = connect("stub", stub_->URL(), "stub-token-0123456789");
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { srv_->ServeHTTP(w, r); };
    listener_ = std::make_unique<http::Server>(o);
    ASSERT_TRUE(listener_->Start());
  }
  void TearDown() override { listener_.reset(); }

  RemoteAPI& remote() { return *server::ServerTestAccess::family<RemoteAPI>(*srv_); }

  int64_t connect(const std::string& name, const std::string& url, const std::string& token) {
    store::Connection c;
    c.Name = name;
    c.URL = url;
    c.Token = token;
    auto ok = store::CreateConnection(*store_, c);
    EXPECT_TRUE(ok) << ok.error().Message();
    return c.ID;
  }

  // A request to the local instance, its target sent byte for byte (dot
  // segments included); `cookies` is the Cookie header.
  Got call(const std::string& method, const std::string& target, const std::string& cookies,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    http::testing::RawConn conn(listener_->Port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Got g;
    auto r = conn.Send(req) ? conn.Read(method == "HEAD", 20s) : std::nullopt;
    if (!r) {
      g.failed = true;
      return g;
    }
    g.status = r->status;
    g.header = r->headers;
    g.body = r->body;
    return g;
  }
  std::string session() const { return "kr_session=" + session_; }
  std::string selected(int64_t id) const { return session() + "; kr_remote=" + std::to_string(id); }

  static test::Program* peer_;
  static StubPeer* stub_;
  int64_t peerID_ = 0, stubID_ = 0;
  std::unique_ptr<http::Server> listener_;
};

test::Program* RemoteProxyTest::peer_ = nullptr;
StubPeer* RemoteProxyTest::stub_ = nullptr;

TEST_F(RemoteProxyTest, WhatIsForwardedAndWhatStaysLocal) {
  // The peer has a website of its own; this instance has none.
  http::Client direct;
  http::ClientRequest site{.Method = "POST", .URL = peer_->URL() + "/api/v1/sites", .Body = R"({"title":"Peer site"})"};
  site.Headers.Set("Authorization", "Bearer " + peer_->WriteToken());
  site.Headers.Set("Content-Type", "application/json");
  auto made = direct.Do(Context::Background(), site);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_LT(made->Status, 300) << made->Body;

  const std::string sel = selected(peerID_);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string cookies;
    std::vector<std::pair<std::string, std::string>> headers;
    bool proxied;
    int status;     // 0: any
    const char* contains;  // in the body, "" for nothing
  };
  const std::string bearer = "Bearer " + writeToken_;
  const Case cases[] = {
      {"pages from the peer", "GET", "/api/v1/pages", sel, {}, true, 200, "Peer site"},
      {"HEAD too", "HEAD", "/api/v1/pages", sel, {}, true, 200, ""},
      {"query travels raw", "GET", "/api/v1/pages?roots=1&x=%20", sel, {}, true, 200, "Peer site"},
      {"the peer's JSON 404 passes", "GET", "/api/v1/pages/99999", sel, {}, true, 404, "common.notFound"},
      {"bundle info is the peer's", "GET", "/api/v1/bundle/info", sel, {}, true, 200, "content_fingerprint"},
      {"session-only route of the peer", "GET", "/api/v1/sso", sel, {}, true, 401, "auth.sessionRequired"},
      {"auth status stays local", "GET", "/api/v1/auth/status", sel, {}, false, 200, "\"remote\":{\"id\":"},
      {"users stay local", "GET", "/api/v1/users", sel, {}, false, 200, "\"username\":\"admin\""},
      {"tokens stay local", "GET", "/api/v1/tokens/1", sel, {}, false, 0, ""},
      {"transfers stay local", "GET", "/api/v1/bundle/push", sel, {}, false, 0, ""},
      {"public page stays local", "GET", "/", sel, {}, false, 0, ""},
      {"admin app stays local", "GET", "/cms-admin/", sel, {}, false, 200, "<title>admin</title>"},
      {"health stays local", "GET", "/healthz", sel, {}, false, 200, "v0.12.0"},
      {"pen page answers the start page", "GET", "/cms-admin/pen/abc", sel, {}, false, 200, "<title>admin</title>"},
      {"pen list is no pen page", "GET", "/cms-admin/pen/", sel, {}, false, 0, ""},
      {"pen sub-path is no pen page", "GET", "/cms-admin/pen/abc/x", sel, {}, false, 0, ""},
      {"cookie 0", "GET", "/api/v1/pages", session() + "; kr_remote=0", {}, false, 200, "[]"},
      {"negative cookie", "GET", "/api/v1/pages", session() + "; kr_remote=-1", {}, false, 200, "[]"},
      {"text cookie", "GET", "/api/v1/pages", session() + "; kr_remote=abc", {}, false, 200, "[]"},
      {"overflowing cookie", "GET", "/api/v1/pages", session() + "; kr_remote=99999999999999999999", {}, false, 200, "[]"},
      {"cookie with text after", "GET", "/api/v1/pages", session() + "; kr_remote=1x", {}, false, 200, "[]"},
      {"unknown connection", "GET", "/api/v1/pages", selected(99999), {}, false, 200, "[]"},
      {"no session", "GET", "/api/v1/pages", "kr_remote=" + std::to_string(peerID_), {}, false, 401, ""},
      {"token caller", "GET", "/api/v1/pages", sel, {{"Authorization", bearer}}, false, 200, "[]"},
      {"dot segments refused", "GET", "/api/v1/pages/../tokens", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"encoded dots refused", "GET", "/api/v1/%2E%2e/v1/users", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"encoded slash refused", "GET", "/api/v1/pages%2f..%2Ftokens", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"backslash refused", "GET", "/media/..\\api", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"single dot refused", "GET", "/api/v1/./users", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"empty segment refused", "GET", "/api/v1//tokens", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"empty segments refused", "POST", "/api/v1///users", sel, {{"X-KR-CSRF", "1"}}, false, 400,
       "sync.remotePathInvalid"},
      {"empty segment deeper", "GET", "/api/v1/bundle//push", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"leading empty segment", "GET", "//api/v1/pages", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"leading empty segment to a local route", "GET", "//api/v1/tokens", sel, {}, false, 0, ""},
      {"climbing into the API", "GET", "/x/../api/v1/pages", sel, {}, false, 400, "sync.remotePathInvalid"},
      {"encoded letters resolve alike", "GET", "/api/v1/%74okens", sel, {}, false, 0, ""},
      {"trailing slash is forwarded", "GET", "/api/v1/pages/", sel, {}, true, 0, ""},
      {"public page with empty segment stays local", "GET", "/a//b", sel, {}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = call(c.method, c.target, c.cookies, c.headers);
    ASSERT_FALSE(g.failed) << g.body;
    EXPECT_EQ(g.proxied(), c.proxied) << g.body;
    if (c.status != 0) {
      EXPECT_EQ(g.status, c.status) << g.body;
    }
    if (c.proxied) {
      EXPECT_EQ(g.header.Get("Cache-Control"), "no-store");
      EXPECT_EQ(g.header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(g.header.Get("X-KR-Build").empty());
    }
    if (*c.contains) {
      EXPECT_NE(g.body.find(c.contains), std::string::npos) << g.body;
    }
  }

  // The peer's media come through with this instance's hardening.
  Got logo = call("GET", "/media/docs/logo.png", sel);
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "PNG-BYTES-OF-THE-PEER");
  EXPECT_EQ(logo.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(logo.header.Get("Cache-Control"), "no-store");

  // With the API rate limit on, the caller it found is the one asked.
  restart([](server::Server::Options& o) { o.RateLimit = 1000; });
  EXPECT_TRUE(call("GET", "/api/v1/pages", sel).proxied());
  EXPECT_FALSE(call("GET", "/api/v1/pages", sel, {{"Authorization", bearer}}).proxied());

  // Switched off, the admin selects nothing.
  server::ServerTestAccess::setAdminOff(*srv_, true);
  EXPECT_FALSE(call("GET", "/api/v1/pages", sel).proxied());
}

TEST_F(RemoteProxyTest, SelectSetsAndClearsTheCookie) {
  const std::vector<std::pair<std::string, std::string>> csrf{{"X-KR-CSRF", "1"}, {"Content-Type", "application/json"}};
  Got set = call("POST", "/api/v1/connections/select", session(), csrf, R"({"id":)" + std::to_string(peerID_) + "}");
  EXPECT_EQ(set.status, 204) << set.body;
  EXPECT_EQ(set.header.Get("Set-Cookie"), "kr_remote=" + std::to_string(peerID_) + "; Path=/; HttpOnly; SameSite=Lax");

  Got cleared = call("POST", "/api/v1/connections/select", session(), csrf, R"({"id":0})");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.header.Get("Set-Cookie"), "kr_remote=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  struct Case {
    const char* name;
    std::string cookies;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"unknown id", session(), R"({"id":99999})", 404, "common.notFound"},
      {"negative id", session(), R"({"id":-3})", 404, "common.notFound"},
      {"not JSON", session(), "{", 400, "common.invalidJSON"},
      {"token caller", "", R"({"id":1})", 401, "auth.sessionRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = csrf;
    if (c.cookies.empty()) headers.emplace_back("Authorization", "Bearer " + writeToken_);
    Got g = call("POST", "/api/v1/connections/select", c.cookies, headers, c.body);
    EXPECT_EQ(g.status, c.status) << g.body;
    EXPECT_NE(g.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << g.body;
    EXPECT_FALSE(g.header.Has("Set-Cookie"));
  }

  // Secure cookies carry the flag.
  restart([](server::Server::Options& o) { o.SecureCookies = true; });
  Got secure = call("POST", "/api/v1/connections/select", session(), csrf, R"({"id":)" + std::to_string(peerID_) + "}");
  EXPECT_EQ(secure.header.Get("Set-Cookie"),
            "kr_remote=" + std::to_string(peerID_) + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(RemoteProxyTest, StubPeerAnswers) {
  const std::string sel = selected(stubID_);
  // Only the allowed headers travel, with the connection's token; the body
  // streams with its length.
  Got echo = call("POST", "/api/v1/echo?a=1&b=%2F", sel,
                  {{"X-KR-CSRF", "1"}, {"Content-Type", "application/json"}, {"Accept", "application/json"},
                   {"If-None-Match", "\"x\""}, {"X-Other", "no"}},
                  R"({"hello":"peer"})");
  ASSERT_EQ(echo.status, 200) << echo.body;
  EXPECT_TRUE(echo.proxied());
  for (const char* want : {"\"method\":\"POST\"", "\"target\":\"/api/v1/echo?a=1\\u0026b=%2F\"", "\"length\":16",
                           "Authorization: Bearer stub-token-0123456789", "Content-Type: application/json",
                           "Accept: application/json", "If-None-Match: \\\"x\\\""}) {
    EXPECT_NE(echo.body.find(want), std::string::npos) << want << " in " << echo.body;
  }
  for (const char* never : {"Cookie", "X-Kr-Csrf", "X-Other", "kr_session"})
    EXPECT_EQ(echo.body.find(never), std::string::npos) << never << " in " << echo.body;
  // A write without the CSRF header never reaches the peer (which would echo it).
  Got refused = call("POST", "/api/v1/echo", sel, {}, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("\"code\":\"auth.csrfMissing\""), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("\"params\":{\"header\":\"X-KR-CSRF\"}"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.header.Get("X-KR-Build").empty());
  // A GET needs none.
  EXPECT_EQ(call("GET", "/api/v1/echo", sel).status, 200);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    StubPeer::Health health;
    int status;
    const char* code;
    const char* server;  // the peer version named in the error
  };
  const Case cases[] = {
      {"JSON 404 passes", "GET", "/api/v1/pages/404", StubPeer::Health::NoVersion, 404, "common.notFound", ""},
      {"plain 404, health without version", "GET", "/api/v1/nothing", StubPeer::Health::NoVersion, 404,
       "sync.remoteOutdated", "dev"},
      {"plain 405, versioned health", "POST", "/api/v1/only-get", StubPeer::Health::Version, 405, "sync.remoteOutdated",
       "v9.9.9"},
      {"plain 404, health never answers", "GET", "/api/v1/nothing", StubPeer::Health::Stall, 404,
       "sync.remoteOutdated", "unknown"},
      {"headers never come", "GET", "/api/v1/stall", StubPeer::Health::NoVersion, 502, "sync.remoteUnreachable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->health = c.health;
    Got g = call(c.method, c.target, sel, {{"X-KR-CSRF", "1"}});
    EXPECT_EQ(g.status, c.status) << g.body;
    EXPECT_NE(g.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << g.body;
    if (*c.server) {
      EXPECT_NE(g.body.find(std::string("(server: ") + c.server + ", this app: v0.12.0)"), std::string::npos) << g.body;
      EXPECT_NE(g.body.find("\"name\":\"stub\""), std::string::npos);
      EXPECT_NE(g.body.find(std::string("\"server\":\"") + c.server + "\""), std::string::npos);
      EXPECT_EQ(g.body.find("404 page not found"), std::string::npos);
    }
  }

  // Media lose the peer's Content-Disposition and type; the validators stay.
  Got media = call("GET", "/media/x.png", sel);
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.header.Get("Content-Type"), "image/png");
  EXPECT_FALSE(media.header.Has("Content-Disposition"));
  EXPECT_EQ(media.header.Get("ETag"), "\"v1\"");
  EXPECT_EQ(media.header.Get("Cache-Control"), "no-store");

  // A body shorter than its length reaches the browser as a broken answer.
  EXPECT_TRUE(call("GET", "/api/v1/broken", sel).failed);

  // A peer that is down.
  auto down = connect("down", "http://127.0.0.1:1", "t");
  Got gone = call("GET", "/api/v1/pages", selected(down));
  EXPECT_EQ(gone.status, 502);
  EXPECT_NE(gone.body.find("\"name\":\"down\""), std::string::npos) << gone.body;
  EXPECT_NE(gone.body.find("down not reachable: GET http://127.0.0.1:1/api/v1/pages"), std::string::npos) << gone.body;
}

}  // namespace
}  // namespace kr::sync
