// The account routes in the family fixture: first-run setup, sign-in and
// its limits, password changes, API tokens and users.
#include <gtest/gtest.h>

#include "access/login_limiter.h"
#include "accounts/accounts_family.h"
#include "store/accounts.h"
#include "support/store_fixture.h"

namespace kr::accounts {
namespace {

// The families over a store with no account yet, for the first-run setup.
class FreshAccountsTest : public AccountsFamilyTest {
 protected:
  // The base has to run first, because it provides the store and the account that the script then
  // removes. With a user left behind, setup would answer that it is already done.
  void SetUp() override {
    AccountsFamilyTest::SetUp();
    auto gone = store::StoreTestAccess::db(*store_).ExecScript("DELETE FROM sessions; DELETE FROM users;");
    ASSERT_TRUE(gone) << gone.error().Message();
  }
  // A request of a direct local caller.
  Answer local(std::string_view target, std::string body) { return from("127.0.0.1:5000", "POST", target, body); }
};

TEST_F(FreshAccountsTest, SetupRunsOnceAndOnlyOnce) {
  const std::string body = R"({"username":"boss","password":"long enough pw"})";
  // From another host with no setup token configured, nobody may take over.
  Answer remote = from("203.0.113.9:4000", "POST", "/api/v1/auth/setup", body);
  // The refusal must leave setup open, or the local call below could not succeed with the same
  // body.
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(remote.code(), "setup.tokenInvalid");

  Answer first = local("/api/v1/auth/setup", body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.header.Get("Set-Cookie").find("kr_session="), std::string::npos);
  // A different name is used, so the conflict comes from setup being done and not from a taken
  // username.
  Answer again = local("/api/v1/auth/setup", R"({"username":"other","password":"long enough pw"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "auth.setupDone");
  // The count shows that neither the remote attempt nor the second setup left a user behind.
  auto n = store::UserCount(*store_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(FreshAccountsTest, SetupWithConfiguredToken) {
  // Once a token is configured, a local address no longer suffices: the local call without the
  // header is refused, while a remote caller with the right token gets through. The refused
  // attempts come first, since a successful setup would close the route.
  restart([](api::StartOptions& o) { o.SetupToken = "setup-secret-123"; });
  const std::string body = R"({"username":"boss","password":"long enough pw"})";
  EXPECT_EQ(local("/api/v1/auth/setup", body).code(), "setup.tokenInvalid");
  EXPECT_EQ(from("127.0.0.1:1", "POST", "/api/v1/auth/setup", body, {{"X-KR-Setup-Token", "wrong"}}).status, 403);
  EXPECT_EQ(from("203.0.113.9:1", "POST", "/api/v1/auth/setup", body, {{"X-KR-Setup-Token", "setup-secret-123"}}).status,
            200);
}

TEST_F(AccountsFamilyTest, LoginLogoutAndWrongPassword) {
  Answer bad = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong password"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.code(), "auth.invalidCredentials");
  // A failed sign-in must not hand out a session cookie.
  EXPECT_EQ(bad.header.Get("Set-Cookie"), "");

  Answer ok = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"correct horse battery"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string setCookie(ok.header.Get("Set-Cookie"));
  ASSERT_TRUE(setCookie.starts_with("kr_session="));
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  // The prefix kr_session= has 11 characters, and the value ends at the first semicolon. For
  // "kr_session=abc; Path=/" the semicolon is at 14, so 14 - 11 = 3 characters, "abc", are taken.
  std::string raw = setCookie.substr(11, setCookie.find(';') - 11);
  const Headers session = {{"Cookie", "kr_session=" + raw}, csrf()};

  Answer status = serve("GET", "/api/v1/auth/status", session);
  EXPECT_NE(status.body.find("\"username\":\"admin\""), std::string::npos) << status.body;
  EXPECT_EQ(serve("POST", "/api/v1/auth/logout", session).status, 200);
  // The same cookie is sent again after logout, which shows that the session ended on the server
  // and not just in the browser. The status route still answers, but names no user.
  EXPECT_EQ(serve("GET", "/api/v1/tokens", session).status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/auth/status", session).body.find("\"username\""), std::string::npos);
}

TEST_F(AccountsFamilyTest, LimitedAddressIsRefusedBeforeThePasswordCheck) {
  auto& lim = limiter_;
  // Wrong passwords up to the limit still get 401; the refusal starts with the attempt after them.
  for (int i = 0; i < access::kAddressLimit; ++i) {
    EXPECT_EQ(serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong password"})").status,
              401);
  }
  // Even the right password is refused now, and the refusal counts nothing.
  const size_t before = lim.Failures("127.0.0.1:0");
  // With the right password a 429 can only come from a check made before the password is looked
  // at.
  Answer a = serveBody("POST", "/api/v1/auth/login", R"({"username":"admin","password":"correct horse battery"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "auth.tooManyAttempts");
  EXPECT_EQ(lim.Failures("127.0.0.1:0"), before);
  // The user's own counter holds one failure for each wrong password in the loop, and the refused
  // sign-in added none.
  EXPECT_EQ(lim.Failures(access::UserLimitKey("admin")), static_cast<size_t>(access::kAddressLimit));
}

TEST_F(AccountsFamilyTest, PasswordChange) {
  const Headers session = {cookie(), csrf()};
  // The two refused changes must leave the password as it was, since the last request still gives
  // the original as current.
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
  // The store is asked directly, so the check does not depend on the sign-in route or its limiter.
  EXPECT_FALSE(store::CheckPassword(*store_, "admin", "correct horse battery"));
  EXPECT_TRUE(store::CheckPassword(*store_, "admin", "brand new secret"));
}

TEST_F(AccountsFamilyTest, TokensCreateListDeleteAndTheirRights) {
  const Headers session = {cookie(), csrf()};
  // Each round deletes its token at the end, so the list check in the second round cannot be met
  // by the first round's entry of the same name.
  for (bool canWrite : {false, true}) {
    SCOPED_TRACE(canWrite ? "write token" : "read token");
    Answer made = serveBody("POST", "/api/v1/tokens",
                            std::string(R"({"name":"ci","can_write":)") + (canWrite ? "true" : "false") + "}", session);
    ASSERT_EQ(made.status / 100, 2) << made.body;
    auto k = made.body.find("\"secret\":\"");
    ASSERT_NE(k, std::string::npos);
    // The searched key with its quotes and colon is 10 characters long, so the secret starts at k
    // + 10 and runs to the next quote.
    std::string secret = made.body.substr(k + 10, made.body.find('"', k + 10) - k - 10);
    EXPECT_NE(serve("GET", "/api/v1/tokens", session).body.find("\"ci\""), std::string::npos);

    // Reads pass; writes need write rights; token callers never manage tokens.
    EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(secret)}).status, canWrite ? 200 : 403);
    // Even a write token gets 401 here, not 403: this route wants a signed-in session.
    EXPECT_EQ(serve("GET", "/api/v1/tokens", {bearer(secret)}).status, 401);

    auto id = made.body.find("\"id\":");
    ASSERT_NE(id, std::string::npos);
    // The key is 5 characters long and the number ends at a comma or brace. In {"id":7,"name" the
    // key is at 1 and the comma at 7, so 7 - 1 - 5 = 1 character is taken.
    std::string idText = made.body.substr(id + 5, made.body.find_first_of(",}", id) - id - 5);
    EXPECT_EQ(serve("DELETE", "/api/v1/tokens/" + idText, session).status / 100, 2);
    // The route that answered 200 or 403 before now gives 401, so the deleted token is no longer
    // recognised at all.
    EXPECT_EQ(serve("GET", "/api/v1/system", {bearer(secret)}).status, 401);
  }
  EXPECT_EQ(serveBody("POST", "/api/v1/tokens", R"({"name":"  "})", session).code(), "common.nameRequired");
}

TEST_F(AccountsFamilyTest, UsersCreateAndDelete) {
  const Headers session = {cookie(), csrf()};
  Answer made = serveBody("POST", "/api/v1/users", R"({"username":"editor","password":"editor password"})", session);
  ASSERT_EQ(made.status / 100, 2) << made.body;
  EXPECT_EQ(serveBody("POST", "/api/v1/users", R"({"username":"editor","password":"editor password"})", session)
                .code(),
            "user.usernameTaken");
  // The session belongs to this very account, which is why the deletion is refused.
  EXPECT_EQ(serve("DELETE", "/api/v1/users/" + std::to_string(admin_.ID), session).code(), "user.deleteSelf");
  EXPECT_NE(serve("GET", "/api/v1/users", session).body.find("\"editor\""), std::string::npos);
}

}  // namespace
}  // namespace kr::accounts
