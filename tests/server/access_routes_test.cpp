// The access-control routes over the server: setup, sign-in, tokens, users,
// the admin switch, security headers, signed media URLs and the API limit.
#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/files.h"
#include "store/records_library.h"
#include "store/settings.h"
#include "support/server_fixture.h"

namespace kr::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A server with no account yet, for the first-run setup.
class FreshServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto gone = store::StoreTestAccess::db(*store_).ExecScript("DELETE FROM sessions; DELETE FROM users;");
    ASSERT_TRUE(gone) << gone.error().Message();
  }
  Answer post(std::string_view target, std::string body, std::string_view remote = "127.0.0.1:5000",
              const Headers& headers = {}) {
    auto req = http::Request::Make("POST", target, body);
    EXPECT_TRUE(req);
    req->SetContentLength(static_cast<int64_t>(body.size()));
    req->SetRemoteAddr(std::string(remote));
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    http::Recorder rec;
    srv_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
};

TEST_F(FreshServerTest, SetupRunsOnceAndOnlyOnce) {
  const std::string body = R"({"username":"boss","password":"long enough pw"})";
  // From another host with no setup token configured, nobody may take over.
  Answer remote = post("/api/v1/auth/setup", body, "203.0.113.9:4000");
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(remote.code(), "setup.tokenInvalid");

  Answer first = post("/api/v1/auth/setup", body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.header.Get("Set-Cookie").find("kr_session="), std::string::npos);
  Answer again = post("/api/v1/auth/setup", R"({"username":"other","password":"long enough pw"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "auth.setupDone");
  auto n = store::UserCount(*store_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(FreshServerTest, SetupWithConfiguredToken) {
  restart([](Server::Options& o) { o.SetupToken = "setup-secret-123"; });
  const std::string body = R"({"username":"boss","password":"long enough pw"})";
  EXPECT_EQ(post("/api/v1/auth/setup", body).code(), "setup.tokenInvalid");
  EXPECT_EQ(post("/api/v1/auth/setup", body, "127.0.0.1:1", {{"X-KR-Setup-Token", "wrong"}}).status, 403);
  EXPECT_EQ(post("/api/v1/auth/setup", body, "203.0.113.9:1", {{"X-KR-Setup-Token", "setup-secret-123"}}).status,
            200);
}

TEST_F(ServerTest, LoginLogoutAndWrongPassword) {
  Answer bad = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong password"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.code(), "auth.invalidCredentials");
  EXPECT_EQ(bad.header.Get("Set-Cookie"), "");

  Answer ok = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"correct horse battery"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string setCookie(ok.header.Get("Set-Cookie"));
  ASSERT_TRUE(setCookie.starts_with("kr_session="));
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  std::string raw = setCookie.substr(11, setCookie.find(';') - 11);
  const Headers session = {{"Cookie", "kr_session=" + raw}, csrf()};

  Answer status = serve("GET", "/api/v1/auth/status", session);
  EXPECT_NE(status.body.find("\"username\":\"admin\""), std::string::npos) << status.body;
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", session).status, 200);
  EXPECT_EQ(serve("GET", "/api/v1/tokens", session).status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status", session).body.find("\"username\""), std::string::npos);
}

TEST_F(ServerTest, LimitedAddressIsRefusedBeforeThePasswordCheck) {
  auto& lim = ServerTestAccess::limiter(*srv_);
  for (int i = 0; i < access::kAddressLimit; ++i) {
    EXPECT_EQ(serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong password"})").status,
              401);
  }
  // Even the right password is refused now, and the refusal counts nothing.
  const size_t before = lim.Failures("127.0.0.1:0");
  Answer a = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"correct horse battery"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "auth.tooManyAttempts");
  EXPECT_EQ(lim.Failures("127.0.0.1:0"), before);
  EXPECT_EQ(lim.Failures(access::UserLimitKey("admin")), static_cast<size_t>(access::kAddressLimit));
}

TEST_F(ServerTest, PasswordChange) {
  const Headers session = {cookie(), csrf()};
  EXPECT_EQ(serveBody("POST", "/api/v1/auth/password", R"({"current":"nope nope","new":"brand new secret"})", session)
                .code(),
            "auth.wrongPassword");
  EXPECT_EQ(serveBody("POST", "/api/v1/auth/password", R"({"current":"correct horse battery","new":"short"})",
                      session)
                .code(),
            "auth.passwordTooShort");
  Answer ok = serveBody("POST", "/api/v1/auth/password",
                        R"({"current":"correct horse battery","new":"brand new secret"})", session);
  EXPECT_EQ(ok.status / 100, 2) << ok.body;
  EXPECT_FALSE(store::CheckPassword(*store_, "admin", "correct horse battery"));
  EXPECT_TRUE(store::CheckPassword(*store_, "admin", "brand new secret"));
}

TEST_F(ServerTest, TokensCreateListDeleteAndTheirRights) {
  const Headers session = {cookie(), csrf()};
  for (bool canWrite : {false, true}) {
    SCOPED_TRACE(canWrite ? "write token" : "read token");
    Answer made = serveBody("POST", "/api/v1/tokens",
                            std::string(R"({"name":"ci","can_write":)") + (canWrite ? "true" : "false") + "}", session);
    ASSERT_EQ(made.status / 100, 2) << made.body;
    auto k = made.body.find("\"secret\":\"");
    ASSERT_NE(k, std::string::npos);
    std::string secret = made.body.substr(k + 10, made.body.find('"', k + 10) - k - 10);
    EXPECT_NE(serve("GET", "/api/v1/tokens", session).body.find("\"ci\""), std::string::npos);

    // Reads pass; writes need write rights; token callers never manage tokens.
    EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(secret)}).status, canWrite ? 200 : 403);
    EXPECT_EQ(serve("GET", "/api/v1/tokens", {bearer(secret)}).status, 401);

    auto id = made.body.find("\"id\":");
    ASSERT_NE(id, std::string::npos);
    std::string idText = made.body.substr(id + 5, made.body.find_first_of(",}", id) - id - 5);
    EXPECT_EQ(serve("DELETE", "/api/v1/tokens/" + idText, session).status / 100, 2);
    EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(secret)}).status, 401);
  }
  EXPECT_EQ(serveBody("POST", "/api/v1/tokens", R"({"name":"  "})", session).code(), "common.nameRequired");
}

TEST_F(ServerTest, UsersCreateAndDelete) {
  const Headers session = {cookie(), csrf()};
  Answer made = serveBody("POST", "/api/v1/users", R"({"username":"editor","password":"editor password"})", session);
  ASSERT_EQ(made.status / 100, 2) << made.body;
  EXPECT_EQ(serveBody("POST", "/api/v1/users", R"({"username":"editor","password":"editor password"})", session)
                .code(),
            "user.usernameTaken");
  EXPECT_EQ(serve("DELETE", "/api/v1/users/" + std::to_string(adminID_), session).code(), "user.deleteSelf");
  EXPECT_NE(serve("GET", "/api/v1/users", session).body.find("\"editor\""), std::string::npos);
}

TEST_F(ServerTest, AdminSwitchAndHeadlessRefusal) {
  const Headers master = {bearer(kMaster)};
  Answer off = serveBody("PUT", "/api/v1/system", R"({"admin_enabled":false})", master);
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(srv_->Headless());
  auto stored = store::Setting(*store_, "admin_disabled");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "1");
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").code(), "system.headless");
  EXPECT_EQ(serve("GET", "/api/v1/tokens", {cookie()}).status, 404);
  EXPECT_NE(serve("GET", "/api/v1/system", master).body.find("\"admin_enabled\":false"), std::string::npos);

  EXPECT_EQ(serveBody("PUT", "/api/v1/system", R"({"admin_enabled":true})", master).status, 200);
  EXPECT_FALSE(srv_->Headless());

  // Started headless: the switch cannot turn the admin app on.
  restart([](Server::Options& o) { o.Headless = true; });
  EXPECT_EQ(serveBody("PUT", "/api/v1/system", R"({"admin_enabled":true})", master).code(),
            "system.headlessForced");
}

TEST_F(ServerTest, SecurityHeadersOnEveryAnswerClass) {
  Answer put = serveBody("PUT", "/api/v1/security", R"({"framing":"deny","csp":"default-src 'self'"})",
                         {bearer(kMaster)});
  ASSERT_EQ(put.status, 200) << put.body;
  struct Case {
    const char* name;
    const char* target;
  } cases[] = {
      {"API", "/api/v1/auth/status"},
      {"API error", "/api/v1/nope"},
      {"public page", "/"},
      {"robots", "/robots.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve("GET", c.target);
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY") << a.status;
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(serve("GET", "/").header.Get("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(serveBody("PUT", "/api/v1/security", R"({"framing":"sideways"})", {bearer(kMaster)}).status, 400);
}

TEST_F(ServerTest, SignedURLsExpireAndTamperingIsRefused) {
  store::File f;
  f.Name = "secret.pdf";
  f.Path = "docs/secret.pdf";
  f.Mime = "application/pdf";
  ASSERT_TRUE(store::CreateFile(*store_, f));
  int64_t now = 1'700'000'000;
  ServerTestAccess::setSigner(*srv_, std::make_unique<access::MediaSigner>(*store_, [&] { return now; }));

  const std::string target = "/api/v1/files/" + std::to_string(f.ID) + "/signed-url";
  Answer a = serveBody("POST", target, R"({"ttl":120})", {bearer(readToken_)});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"expires_at\":1700000120"), std::string::npos) << a.body;
  EXPECT_EQ(serveBody("POST", target, R"({"ttl":5})", {bearer(readToken_)}).code(), "file.ttlInvalid");
  EXPECT_EQ(serve("POST", target, {bearer(readToken_)}).status, 200);  // no body: the default lifetime

  auto q = a.body.find('?');
  std::string query = a.body.substr(q + 1, a.body.find('"', q) - q - 1);
  if (auto amp = query.find("\\u0026"); amp != std::string::npos) query.replace(amp, 6, "&");
  auto& signer = *ServerTestAccess::signer(*srv_);
  auto valid = [&](std::string_view path, const std::string& qs) {
    auto pairs = http::ParseQuery(qs);
    return signer.Valid(path, pairs);
  };
  EXPECT_TRUE(valid("docs/secret.pdf", query));
  EXPECT_FALSE(valid("docs/other.pdf", query));
  std::string tampered = query;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(valid("docs/secret.pdf", tampered));
  now += 121;
  EXPECT_FALSE(valid("docs/secret.pdf", query));
}

TEST_F(ServerTest, RateLimitAnswers429WithRetryAfter) {
  auto now = std::chrono::steady_clock::now();
  ServerTestAccess::setRateClock(*srv_, [&] { return now; });
  srv_->SetRateLimit(60);  // one a second per address
  int refused = 0;
  Answer last;
  for (int i = 0; i < 200 && refused == 0; ++i) {
    last = serve("GET", "/api/v1/auth/status");
    if (last.status == 429) ++refused;
  }
  ASSERT_EQ(refused, 1);
  EXPECT_EQ(last.code(), "common.rateLimited");
  const int64_t retry = std::stoll(std::string(last.header.Get("Retry-After")));
  EXPECT_GE(retry, 1);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").status, 429);
  now += std::chrono::seconds(retry);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").status, 200);  // recovered
  EXPECT_EQ(last.header.Get("X-Content-Type-Options"), "nosniff");
  // Authenticated callers have a bucket of their own; the switch-off lets all pass.
  EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(kMaster)}).status, 200);
  srv_->SetRateLimit(0);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").status, 200);
}

}  // namespace
}  // namespace kr::server
