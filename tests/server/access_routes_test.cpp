// The access-control routes over the server: the admin switch and the
// guard's headless refusal, security headers, signed media URLs and the API
// limit (the account routes' own tests are tests/accounts).
#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/files.h"
#include "store/records_library.h"
#include "store/settings.h"
#include "support/server_fixture.h"

namespace kr::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The switch is stored as a setting and takes effect on the running server at once. The master
// bearer still reaches the system route while headless, which is what lets the second PUT turn the
// admin app back on.
TEST_F(ServerTest, AdminSwitchAndHeadlessRefusal) {
  const Headers master = {bearer(kMaster)};
  Answer off = serveBody("PUT", "/api/v1/system", R"({"admin_enabled":false})", master);
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(srv_->Headless());
  auto stored = store::Setting(*store_, "admin_disabled");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "1");
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").code(), "system.headless");
  // Even a request with a session cookie gets 404 here.
  EXPECT_EQ(serve("GET", "/api/v1/tokens", {cookie()}).status, 404);
  EXPECT_NE(serve("GET", "/api/v1/system", master).body.find("\"admin_enabled\":false"), std::string::npos);

  EXPECT_EQ(serveBody("PUT", "/api/v1/system", R"({"admin_enabled":true})", master).status, 200);
  EXPECT_FALSE(srv_->Headless());

  // Started headless: the switch cannot turn the admin app on.
  restart([](Server::Options& o) { o.Headless = true; });
  // The same request succeeded above, when headless came from the stored switch; here it comes
  // from the start options and the request is refused.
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
  // The framing choice shows up twice: as X-Frame-Options in the loop above and as a
  // frame-ancestors directive appended to the configured policy.
  EXPECT_EQ(serve("GET", "/").header.Get("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(serveBody("PUT", "/api/v1/security", R"({"framing":"sideways"})", {bearer(kMaster)}).status, 400);
}

TEST_F(ServerTest, SignedURLsExpireAndTamperingIsRefused) {
  store::File f;
  f.Name = "secret.pdf";
  f.Path = "docs/secret.pdf";
  f.Mime = "application/pdf";
  ASSERT_TRUE(store::CreateFile(*store_, f));
  // The signer's clock reads this variable by reference, so changing it later moves time for the
  // signer without waiting.
  int64_t now = 1'700'000'000;
  ServerTestAccess::setSigner(*srv_, std::make_unique<access::MediaSigner>(*store_, [&] { return now; }));

  const std::string target = "/api/v1/files/" + std::to_string(f.ID) + "/signed-url";
  Answer a = serveBody("POST", target, R"({"ttl":120})", {bearer(readToken_)});
  ASSERT_EQ(a.status, 200) << a.body;
  // Expiry is the clock plus the requested lifetime: 1700000000 + 120.
  EXPECT_NE(a.body.find("\"expires_at\":1700000120"), std::string::npos) << a.body;
  EXPECT_EQ(serveBody("POST", target, R"({"ttl":5})", {bearer(readToken_)}).code(), "file.ttlInvalid");
  EXPECT_EQ(serve("POST", target, {bearer(readToken_)}).status, 200);  // no body: the default lifetime

  // Cuts the query out of the JSON text: from just after the question mark up to the quote that
  // closes the string.
  auto q = a.body.find('?');
  std::string query = a.body.substr(q + 1, a.body.find('"', q) - q - 1);
  // The JSON may carry the ampersand as a six-character escape, which has to be undone before the
  // query is parsed.
  if (auto amp = query.find("\\u0026"); amp != std::string::npos) query.replace(amp, 6, "&");
  auto& signer = *ServerTestAccess::signer(*srv_);
  auto valid = [&](std::string_view path, const std::string& qs) {
    auto pairs = http::ParseQuery(qs);
    return signer.Valid(path, pairs);
  };
  EXPECT_TRUE(valid("docs/secret.pdf", query));
  // The query is bound to its path, so it does not carry over to another file.
  EXPECT_FALSE(valid("docs/other.pdf", query));
  std::string tampered = query;
  // Picks a replacement that differs from the current last character, so the query really changes
  // whatever the signature ends in.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(valid("docs/secret.pdf", tampered));
  // Moves the clock to 1700000121, one second past the expiry, so the untouched query that passed
  // above now fails.
  now += 121;
  EXPECT_FALSE(valid("docs/secret.pdf", query));
}

TEST_F(ServerTest, RateLimitAnswers429WithRetryAfter) {
  auto now = std::chrono::steady_clock::now();
  ServerTestAccess::setRateClock(*srv_, [&] { return now; });
  srv_->SetRateLimit(60);  // one a second per address
  int refused = 0;
  Answer last;
  // The clock stands still during the loop, so no allowance comes back between requests. It stops
  // at the first 429, and the cap of 200 keeps a limiter that never refuses from looping forever.
  for (int i = 0; i < 200 && refused == 0; ++i) {
    last = serve("GET", "/api/v1/auth/status");
    if (last.status == 429) ++refused;
  }
  ASSERT_EQ(refused, 1);
  EXPECT_EQ(last.code(), "common.rateLimited");
  const int64_t retry = std::stoll(std::string(last.header.Get("Retry-After")));
  EXPECT_GE(retry, 1);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status").status, 429);
  // Waiting exactly as long as Retry-After says must be enough for the next request to pass.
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
