// Signing in, linking and logging out through a provider, the user routes of
// sign-on, the session checker and the start-up maintenance, over the
// sign-on family with the fake provider on loopback.
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "sso/sso.h"
#include "sso/sso_api.h"
#include "store/accounts.h"
#include "store/activity.h"
#include "store/identities.h"
#include "store/settings.h"
#include "support/log_capture.h"
#include "sso/sso_family.h"
#include "util/fields.h"
#include "util/json_reader.h"
#include "util/time.h"
#include "util/url.h"

// A namespace of its own: the test sources are built as one unit.
namespace kr::sso::signin {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the first value of key in the query, or "" when it is absent or empty, which a caller
// cannot tell apart. The fragment is cut off first: in
// "/cms-admin/?sso_error=auth.required#/settings/account" the "?" is at 11 and the "#" at 35, so
// 35 - 11 - 1 = 23 characters are parsed.
std::string queryOf(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto end = url.find('#');
  for (auto& [k, v] : http::ParseQuery(url.substr(q + 1, end == std::string::npos ? end : end - q - 1)))
    if (k == key) return v;
  return "";
}

// The value and attributes of the named cookie among an answer's Set-Cookie lines.
std::string setCookie(const Answer& a, std::string_view name) {
  for (auto v : a.header.Values("Set-Cookie"))
    if (v.starts_with(std::string(name) + "=")) return std::string(v);
  return "";
}
// For "kr_session=abc; Path=/" the "=" is at 10 and the ";" at 14, so 14 - 10 - 1 = 3 characters
// are taken. Without a ";" the length is huge and substr stops at the end of the line. The empty
// line that setCookie gives for a missing cookie yields "".
std::string cookieValue(const std::string& line) {
  auto eq = line.find('='), semi = line.find(';');
  return eq == std::string::npos ? "" : line.substr(eq + 1, semi - eq - 1);
}

// Plays the browser against the app's mux and the fake provider. start() opens a flow and reads
// its cookie, state and nonce; the test puts an ID token with that nonce into op; callback() comes
// back with the cookie and the state. signIn() does all three.
class SSOSignInTest : public SSOFamilyTest {
 protected:
  void SetUp() override {
    SSOFamilyTest::SetUp();
    ASSERT_TRUE(store::SetUserEmail(*store_, admin_.ID, "Admin@Example.com").has_value());
    saveProvider(R"(,"enabled":true,"logout_at_provider":true)", "POST");
  }

  // extra is spliced in before the closing brace, so it starts with a comma. PUT replaces the
  // settings: a switch left out of extra is off afterwards, which is how saveProvider("") disables
  // the provider.
  void saveProvider(const std::string& extra, const std::string& method = "PUT") {
    const std::string body = R"({"id":"corp","label":"Corp ID","issuer":")" + op.issuer +
                             R"(","client_id":"cms","client_secret":"s3cret")" + extra + "}";
    auto a = serveBody(method, method == "POST" ? "/api/v1/sso/providers" : "/api/v1/sso/providers/corp", body,
                       {cookie(), csrf(), {"Content-Type", "application/json"}});
    ASSERT_LT(a.status, 300) << a.body;
  }

  Headers browser(const std::string& cookies = "") {
    Headers h;
    if (!cookies.empty()) h.emplace_back("Cookie", cookies);
    return h;
  }
  // As the browser sends it: to the host cms.test.
  Answer serve(std::string_view method, std::string_view target, const Headers& headers = {}) {
    return serveBody(method, target, "", headers);
  }
  Answer serveBody(std::string_view method, std::string_view target, std::string body, const Headers& headers = {}) {
    // Taken before the body is moved into the request, after which its size can no longer be
    // relied on.
    const auto length = static_cast<int64_t>(body.size());
    auto req = http::Request::Make(method, target, std::move(body));
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    req->SetContentLength(length);
    req->SetHost("cms.test");
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  struct Started {
    std::string url, flow, state, nonce;
  };
  // Shared by the two ways to open a flow: a redirect, where the provider's address is the
  // Location header, and linking, where it stands in a JSON body. The flow cookie comes from the
  // answer, state and nonce from the address.
  Started started(const Answer& a, const std::string& url) {
    Started s;
    s.url = url;
    s.flow = cookieValue(setCookie(a, "kr_sso"));
    s.state = queryOf(url, "state");
    s.nonce = queryOf(url, "nonce");
    return s;
  }
  Started start() {
    auto a = serve("GET", "/api/v1/auth/sso/corp/start", browser());
    EXPECT_EQ(a.status, 302) << a.body;
    return started(a, std::string(a.header.Get("Location")));
  }

  // The token is valid for 300 seconds and signed with the fake provider's key. The nonce has to
  // be that of the flow under way, so build it after the flow is started. extra is a JSON fragment
  // that starts with a comma.
  std::string idToken(const std::string& nonce, const std::string& sub, const std::string& email,
                      const std::string& extra = "") {
    const int64_t now = NowUnix();
    return sso::test::Sign(op.rsa, "RS256",
                           R"({"iss":")" + op.issuer + R"(","aud":"cms","sub":")" + sub + R"(","iat":)" +
                               std::to_string(now) + R"(,"exp":)" + std::to_string(now + 300) + R"(,"nonce":")" +
                               nonce + R"(","email":")" + email + R"(","email_verified":true)" + extra + "}");
  }

  // The provider's answer reaching the callback; `cookies` are the browser's others.
  Answer callback(const Started& s, const std::string& cookies = "", std::string query = "") {
    // An empty query stands for a successful answer with a code; a caller passes error=... to play
    // a provider error. The state is added in both cases, so changing s.state alone forges it
    // while the cookie stays genuine.
    if (query.empty()) query = "code=c1";
    query += "&state=";
    AppendQueryEscaped(query, s.state);
    std::string jar = "kr_sso=" + s.flow;
    if (!cookies.empty()) jar += "; " + cookies;
    return serve("GET", "/api/v1/auth/sso/corp/callback?" + query, browser(jar));
  }

  // A whole sign-in as `sub` with `email`.
  Answer signIn(const std::string& sub, const std::string& email, const std::string& cookies = "") {
    Started s = start();
    // Must stand between start() and callback(): it needs the nonce of the first, and the callback
    // makes the app fetch this token from the provider. The sid is built from the subject, such as
    // sid-u1.
    op.idToken = idToken(s.nonce, sub, email, R"(,"sid":"sid-)" + sub + "\"");
    return callback(s, cookies);
  }

  // Writes the link straight to the store, without the linking flow, under the provider's current
  // issuer. A test that needs a known login calls this before it signs in.
  void linkAdmin(const std::string& sub = "u1") {
    ASSERT_TRUE(store::LinkIdentity(*store_, admin_.ID, "corp", op.issuer, sub, "admin@example.com").has_value());
  }

  // The actions of the activity log, oldest first, with their details.
  std::vector<std::pair<std::string, std::string>> activity() {
    auto list = store::ListActivity(*store_, {});
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = list->rbegin(); it != list->rend(); ++it) out.emplace_back(it->Action, it->Details);
    return out;
  }
  std::string lastOf(const std::string& action) {
    // The walk goes from old to new and overwrites d, so the newest entry wins. "(none)" tells a
    // missing entry from one with empty details.
    std::string d = "(none)";
    for (auto& [a, details] : activity())
      if (a == action) d = details;
    return d;
  }

  sso::test::FakeProvider op;
};

TEST_F(SSOSignInTest, SessionLifetimeFollowsTheRefreshToken) {
  linkAdmin();
  struct Case {
    const char* name;
    std::string refresh;
    bool noOffline;
    // In seconds: 1209600 is 14 days, 43200 is 12 hours. The longer life goes with a refresh
    // token, with which the session checker can ask the provider again later.
    const char* maxAge;
  };
  const Case cases[] = {
      {"with a refresh token", "rt-1", false, "Max-Age=1209600"},
      {"without", "", false, "Max-Age=43200"},
      {"no_offline_access", "rt-1", true, "Max-Age=43200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting stays for any row that follows, so this row has to be last.
    if (c.noOffline) saveProvider(R"(,"enabled":true,"logout_at_provider":true,"no_offline_access":true)");
    Started s = start();
    // A provider gives a refresh token only when offline access is asked for.
    const bool offline = queryOf(s.url, "scope").find("offline_access") != std::string::npos;
    // Offline access is asked for unless no_offline_access is set. The second row asks for it and
    // gets no token, so the lifetime depends on the token received and not on the request.
    EXPECT_EQ(offline, !c.noOffline);
    EXPECT_EQ(queryOf(s.url, "redirect_uri"), "http://cms.test/api/v1/auth/sso/corp/callback");
    op.refreshToken = offline ? c.refresh : "";
    op.idToken = idToken(s.nonce, "u1", "admin@example.com");
    auto before = session_;
    auto a = callback(s, "kr_session=" + before);
    ASSERT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(a.header.Get("Location"), "/cms-admin/");
    const std::string line = setCookie(a, "kr_session");
    EXPECT_NE(line.find(c.maxAge), std::string::npos) << line;
    EXPECT_NE(line.find("HttpOnly"), std::string::npos);
    EXPECT_NE(setCookie(a, "kr_sso").find("Max-Age=0"), std::string::npos);  // the flow is used up
    // The browser's previous session is gone; the new one is the admin's.
    EXPECT_FALSE(store::SessionUser(*store_, before).has_value());
    const std::string raw = cookieValue(line);
    auto u = store::SessionUser(*store_, raw);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->ID, admin_.ID);
    // Both provider tokens are sealed for the provider and subject.
    auto row = store::SessionSSO(*store_, raw);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->IDToken.starts_with("v2:")) << row->IDToken;
    // The sealed token opens with the context of the same provider and subject. Under another
    // subject it would be unreadable, which the session checker treats as a reason to end the
    // session.
    EXPECT_EQ(keeper_.DecryptBound(row->IDToken, sso::refreshContext("corp", "u1")).value_or(""), op.idToken);
    if (!op.refreshToken.empty()) {
      EXPECT_EQ(keeper_.DecryptBound(row->Refresh, sso::refreshContext("corp", "u1")).value_or(""), "rt-1");
    } else {
      EXPECT_EQ(row->Refresh, "");
    }
    // The callback ended the former session. saveProvider() in a later pass and the next "before"
    // need one that is alive.
    session_ = raw;
  }
  EXPECT_EQ(activity().back().first, "login_sso");
}

TEST_F(SSOSignInTest, FirstSignIns) {
  // An address that an account has, in another letter case: never linked by itself.
  auto a = signIn("u9", "ADMIN@example.COM");
  std::string at(a.header.Get("Location"));
  EXPECT_EQ(queryOf(at, "sso_error"), "sso.linkRequired") << at;
  EXPECT_EQ(queryOf(at, "sso_params"), R"({"email":"admin@example.com","provider":"Corp ID"})");
  EXPECT_EQ(setCookie(a, "kr_session"), "");
  EXPECT_EQ(store::ListUsers(*store_)->size(), 1u);
  EXPECT_TRUE(store::GetUser(*store_, admin_.ID)->Identities.empty());
  EXPECT_NE(lastOf("login_sso_denied").find(R"("code":"sso.linkRequired")"), std::string::npos);

  // No account and no account creation; an address whose params reach 600 bytes stays out of the address.
  const std::string longMail = std::string(600, 'x') + "@other.example";
  a = signIn("u8", longMail);
  at = std::string(a.header.Get("Location"));
  EXPECT_EQ(queryOf(at, "sso_error"), "sso.noAccount") << at;
  // Params that are too long are dropped whole and the code alone remains. The same subject with a
  // short address gets its params back below, so the length is the cause.
  EXPECT_EQ(queryOf(at, "sso_params"), "");
  a = signIn("u8", "nobody@other.example");
  EXPECT_EQ(queryOf(a.header.Get("Location"), "sso_params"), R"({"email":"nobody@other.example"})");

  // With account creation and an allowed domain: an SSO-only account, linked and signed in.
  saveProvider(R"(,"enabled":true,"create_accounts":true,"allowed_domains":["new.example"])");
  // Counted before the sign-in, so that the comparison below covers just the entries it adds:
  // created, linked, then signed in.
  const size_t seen = activity().size();
  a = signIn("u7", "Fresh@new.example");
  EXPECT_EQ(a.header.Get("Location"), "/cms-admin/");
  auto u = store::SessionUser(*store_, cookieValue(setCookie(a, "kr_session")));
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->SSOOnly);
  EXPECT_EQ(u->Email, "fresh@new.example");
  std::vector<std::string> actions;
  for (size_t i = seen; i < activity().size(); i++) actions.push_back(activity()[i].first);
  EXPECT_EQ(actions, (std::vector<std::string>{"sso_account_created", "sso_linked", "login_sso"}));
  // The next sign-in finds the linked login.
  a = signIn("u7", "fresh@new.example");
  EXPECT_EQ(store::SessionUser(*store_, cookieValue(setCookie(a, "kr_session")))->ID, u->ID);
}

TEST_F(SSOSignInTest, RefusalsRedirectIntoTheAdminApp) {
  linkAdmin();
  struct Case {
    const char* name;
    std::function<Answer()> send;
    const char* code;
  };
  const Case cases[] = {
      {"unknown provider", [&] { return serve("GET", "/api/v1/auth/sso/nope/start", browser()); }, "sso.providerUnknown"},
      {"callback of an unknown provider",
       [&] { return serve("GET", "/api/v1/auth/sso/nope/callback?code=1&state=2", browser()); }, "sso.providerUnknown"},
      {"no flow cookie", [&] { return serve("GET", "/api/v1/auth/sso/corp/callback?x=%ZZ&&=", browser()); },
       "sso.flowMissing"},
      {"state of another flow", [&] {
         Started s = start();
         s.state = "forged";
         return callback(s);
       }, "sso.stateMismatch"},
      {"provider error", [&] { return callback(start(), "", "error=server_error&error_description=x"); },
       "sso.providerError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.send();
    // A refusal is a redirect and not an error status, because the browser arrives here by
    // navigation; the code travels in sso_error. There is no fragment, unlike after a linking
    // attempt that returns to the account page.
    EXPECT_EQ(a.status, 302);
    const std::string at(a.header.Get("Location"));
    EXPECT_TRUE(at.starts_with("/cms-admin/?")) << at;
    EXPECT_EQ(queryOf(at, "sso_error"), c.code) << at;
    EXPECT_EQ(at.find('#'), std::string::npos);
    EXPECT_EQ(setCookie(a, "kr_session"), "");
  }
  // The provider's own words are not kept in the log.
  const std::string d = lastOf("login_sso_denied");
  // d is the entry of the table's last row, the provider error, so this check depends on that row
  // staying last.
  EXPECT_NE(d.find(R"("code":"sso.providerError")"), std::string::npos) << d;
  EXPECT_EQ(d.find("params"), std::string::npos) << d;

  // A disabled provider offers no button and no sign-in.
  auto status = serve("GET", "/api/v1/auth/status");
  EXPECT_NE(status.body.find(R"("sso":[{"id":"corp","label":"Corp ID"}])"), std::string::npos) << status.body;
  saveProvider("");
  EXPECT_NE(serve("GET", "/api/v1/auth/status").body.find(R"("sso":[])"), std::string::npos);
  // The code is the same as for an id that does not exist, so the answer does not tell a disabled
  // provider from an unknown one.
  EXPECT_EQ(queryOf(serve("GET", "/api/v1/auth/sso/corp/start", browser()).header.Get("Location"), "sso_error"),
            "sso.providerUnknown");
}

TEST_F(SSOSignInTest, Linking) {
  // Opens a linking flow in the name of the given session. The answer is JSON with the provider's
  // address and not a redirect; the flow cookie comes with it all the same.
  auto begin = [&](const std::string& session) {
    auto a = serveBody("POST", "/api/v1/auth/sso/corp/link", "",
                       {{"Cookie", "kr_session=" + session}, csrf()});
    EXPECT_EQ(a.status, 200) << a.body;
    auto doc = JSONDoc::Parse(a.body);
    return started(a, doc ? std::string(doc->Root().Find("url")->AsString()) : "");
  };
  // Completed as another account: refused, back to the account page.
  auto other = store::CreateUser(*store_, "other", "correct horse battery");
  auto otherSession = store::CreateSession(*store_, other->ID);
  Started s = begin(session_);
  op.idToken = idToken(s.nonce, "u1", "admin@example.com");
  // The flow was begun in the admin's session and comes back with the other user's cookie. A link
  // must not end up on an account that did not ask for it, so this is refused and neither session
  // gains one.
  auto a = callback(s, "kr_session=" + *otherSession);
  EXPECT_EQ(a.header.Get("Location"), "/cms-admin/?sso_error=auth.required#/settings/account");
  EXPECT_TRUE(store::GetUser(*store_, admin_.ID)->Identities.empty());

  // A linking sign-in whose state check fails is a failed sign-in: no fragment, a denied entry.
  s = begin(session_);
  s.state = "forged";
  a = callback(s, "kr_session=" + session_);
  EXPECT_EQ(a.header.Get("Location"), "/cms-admin/?sso_error=sso.stateMismatch");
  EXPECT_NE(lastOf("login_sso_denied"), "(none)");

  s = begin(session_);
  op.idToken = idToken(s.nonce, "u1", "admin@example.com");
  a = callback(s, "kr_session=" + session_);
  EXPECT_EQ(a.header.Get("Location"), "/cms-admin/?sso=linked#/settings/account");
  EXPECT_EQ(store::GetUser(*store_, admin_.ID)->Identities.size(), 1u);
  EXPECT_EQ(lastOf("sso_linked"), R"({"provider":"corp"})");

  // The same login for another account: taken.
  s = begin(*otherSession);
  // The subject u1 has belonged to the admin since the step above, and one login of a provider can
  // be linked to one account at a time.
  op.idToken = idToken(s.nonce, "u1", "admin@example.com");
  a = callback(s, "kr_session=" + *otherSession);
  EXPECT_EQ(a.header.Get("Location"), "/cms-admin/?sso_error=sso.identityTaken#/settings/account");

  // The route refuses tokens and unknown providers.
  EXPECT_EQ(serveBody("POST", "/api/v1/auth/sso/corp/link", "", {bearer(writeToken_)}).status, 401);
  auto unknown = serveBody("POST", "/api/v1/auth/sso/nope/link", "", {cookie(), csrf()});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "sso.providerUnknown");
}

TEST_F(SSOSignInTest, LogoutAtTheProvider) {
  linkAdmin();
  auto logout = [&](const Answer& signedIn) {
    const std::string raw = cookieValue(setCookie(signedIn, "kr_session"));
    return serveBody("POST", "/api/v1/auth/logout", "", {{"Cookie", "kr_session=" + raw}, csrf()});
  };
  auto a = logout(signIn("u1", "admin@example.com"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto doc = JSONDoc::Parse(a.body);
  auto redirect = doc->Root().Find("redirect");
  ASSERT_TRUE(redirect.has_value()) << a.body;
  const std::string url(redirect->AsString());
  EXPECT_TRUE(url.starts_with(op.base + "/logout?")) << url;
  EXPECT_EQ(queryOf(url, "client_id"), "cms");
  // The hint has to be the ID token of this very sign-in, so the app must open the sealed token
  // stored with the session.
  EXPECT_EQ(queryOf(url, "id_token_hint"), op.idToken);
  EXPECT_EQ(queryOf(url, "post_logout_redirect_uri"), "http://cms.test/cms-admin/");

  // The provider deleted in the meantime: a plain logout.
  auto signedIn = signIn("u1", "admin@example.com");
  // Deleted after the sign-in and before the logout, so the session still names a provider that no
  // longer exists. The logout must succeed even so, just without a redirect.
  ASSERT_EQ(serve("DELETE", "/api/v1/sso/providers/corp", {cookie(), csrf()}).status, 204);
  a = logout(signedIn);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.find("redirect"), std::string::npos) << a.body;
}

TEST_F(SSOSignInTest, UserRoutes) {
  auto put = [&](int64_t id, const std::string& body) {
    return serveBody("PUT", "/api/v1/users/" + std::to_string(id), body,
                     {cookie(), csrf(), {"Content-Type", "application/json"}});
  };
  auto other = store::CreateUser(*store_, "other", "correct horse battery");
  ASSERT_TRUE(store::SetUserEmail(*store_, other->ID, "other@example.com").has_value());
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // The admin has no linked login at this point, which is why sso_only is refused; linkAdmin()
  // must therefore come after this table. The last two rows carry a value of the wrong JSON type.
  const Case cases[] = {
      {R"({"sso_only":true})", 400, "user.ssoOnlyNoLogin"},
      {R"({"email":"OTHER@example.com"})", 409, "user.emailTaken"},
      {R"({"email":"not an address"})", 400, "user.emailInvalid"},
      {R"({"email":5})", 400, "common.invalidJSON"},
      {R"({"sso_only":"yes"})", 400, "common.invalidJSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = put(admin_.ID, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  EXPECT_EQ(put(999, R"({"email":"x@example.com"})").status, 404);
  EXPECT_EQ(serveBody("PUT", "/api/v1/users/x", "{}", {cookie(), csrf()}).status, 400);

  // The address set stays when the switch that follows is refused.
  auto a = put(admin_.ID, R"({"email":" New@Example.com ","sso_only":true})");
  EXPECT_EQ(a.code(), "user.ssoOnlyNoLogin");
  EXPECT_EQ(store::GetUser(*store_, admin_.ID)->Email, "new@example.com");

  // With a linked login: on, and every password session ends, the caller's own too.
  linkAdmin();
  const std::string sso = cookieValue(setCookie(signIn("u1", "new@example.com"), "kr_session"));
  const std::string own = session_;
  a = put(admin_.ID, R"({"sso_only":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("sso_only":true)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("provider":"corp")"), std::string::npos) << a.body;
  EXPECT_FALSE(store::SessionUser(*store_, own).has_value());
  EXPECT_TRUE(store::SessionUser(*store_, sso).has_value());

  // The last linked login of an SSO-only account stays; once off, it goes.
  session_ = sso;
  const int64_t iid = store::GetUser(*store_, admin_.ID)->Identities.at(0).ID;
  const std::string target = "/api/v1/users/" + std::to_string(admin_.ID) + "/identities/" + std::to_string(iid);
  // With sso_only on, removing the one link would leave the account with no way to sign in.
  a = serve("DELETE", target, {{"Cookie", "kr_session=" + sso}, csrf()});
  EXPECT_EQ(a.code(), "user.ssoOnlyNoLogin");
  auto otherSession = store::CreateSession(*store_, other->ID);
  // The unlinking below ends the admin's sign-on session, so the other user's session carries the
  // remaining requests.
  session_ = *otherSession;
  ASSERT_EQ(put(admin_.ID, R"({"sso_only":false})").status, 200);
  a = serve("DELETE", target, {cookie(), csrf()});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_FALSE(store::SessionUser(*store_, sso).has_value());  // its sessions end with it
  EXPECT_EQ(lastOf("sso_unlinked"), R"({"label":"Corp ID","provider":"corp"})");
  EXPECT_EQ(serve("DELETE", target, {cookie(), csrf()}).status, 404);
}

}  // namespace
}  // namespace kr::sso::signin

namespace kr::sso::signin {
namespace {

// Adds provider sessions to the sign-in fixture. They are built straight in the store, so a test
// can choose the refresh token, readable or not, without a sign-in.
class SSOWatchTest : public SSOSignInTest {
 protected:
  // A session holding `refresh` sealed as the sign-in seals it.
  std::string session(const std::string& sub, const std::string& refresh) {
    // refresh is stored as given; the caller seals it with sealed() or passes a value that cannot
    // be opened.
    store::SSOSession s;
    s.Provider = "corp";
    s.Subject = sub;
    s.Refresh = refresh;
    auto t = store::CreateSSOSession(*store_, admin_.ID, s, 1209600);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  std::string sealed(const std::string& sub, const std::string& plain) {
    return keeper_.EncryptBound(plain, sso::refreshContext("corp", sub)).value();
  }
  bool alive(const std::string& raw) { return store::SessionSSO(*store_, raw).has_value(); }
  int64_t checkedAt(const std::string& raw) { return store::SessionSSO(*store_, raw)->CheckedAt; }
};

TEST_F(SSOWatchTest, CheckerOverAnInjectedClock) {
  const int64_t t0 = NowUnix();
  op.refreshToken = "rt-2";
  const std::string good = session("u1", sealed("u1", "rt-1"));
  // Sealed for the subject "other" but stored under u2, so the context does not match and the
  // token cannot be opened.
  const std::string unreadable = session("u2", keeper_.EncryptBound("rt", sso::refreshContext("corp", "other")).value());
  const std::string fresh = session("u3", sealed("u3", "rt-3"));

  // Within the first hour nothing is due.
  api().checkSSOSessions(Context::Background(), t0 + 1800);
  EXPECT_EQ(op.tokenHits.load(), 0);

  // A session is due an hour after its last check: 1800 s was too early, 3700 s is past 3600. All
  // three are due here; u1 and u3 reach the provider, while u2 ends because its token cannot be
  // read.
  api().checkSSOSessions(Context::Background(), t0 + 3700);
  EXPECT_FALSE(alive(unreadable));
  EXPECT_EQ(lastOf("sso_session_ended"), R"({"provider":"corp","reason":"refresh_unreadable"})");
  // Checked: the new token stored sealed, and not due again for an hour.
  auto row = store::SessionSSO(*store_, good);
  EXPECT_EQ(row->CheckedAt, t0 + 3700);
  EXPECT_EQ(keeper_.DecryptBound(row->Refresh, sso::refreshContext("corp", "u1")).value_or(""), "rt-2");
  EXPECT_EQ(op.tokenHits.load(), 2);  // the unreadable one never reached the provider
  const int hits = op.tokenHits.load();
  api().checkSSOSessions(Context::Background(), t0 + 3700 + 1800);
  EXPECT_EQ(op.tokenHits.load(), hits);

  // The provider failing: kept within the grace with a log line each pass, ended after it.
  op.tokenStatus = 503;
  {
    kr::test::LogCapture logs;
    api().checkSSOSessions(Context::Background(), t0 + 6 * 3600);
    EXPECT_TRUE(logs.Has("sso corp: session check failed (kept): ")) << logs.Text();
    EXPECT_TRUE(alive(good));
    // A failed check leaves CheckedAt alone, so the grace runs from the last success. t0 + 21600
    // is 17900 s after it, about 5 hours and below the 24; the next pass is 30 hours after it and
    // ends the session.
    EXPECT_EQ(checkedAt(good), t0 + 3700);
  }
  {
    kr::test::LogCapture logs;
    api().checkSSOSessions(Context::Background(), t0 + 3700 + 30 * 3600);
    EXPECT_TRUE(logs.Has("sso corp: session check failed for more than 24h0m0s, session ended: ")) << logs.Text();
    EXPECT_FALSE(alive(good));
    EXPECT_FALSE(alive(fresh));
  }
  EXPECT_EQ(lastOf("sso_session_ended"), R"({"provider":"corp","reason":"check_failed"})");

  // Refused by the provider: revoked; the provider switched off: removed.
  op.tokenStatus = 400;
  op.tokenBody = R"({"error":"invalid_grant"})";
  const std::string revoked = session("u4", sealed("u4", "rt-4"));
  // The session was just created, so the clock is set 7200 s ahead to put it past its first hour.
  api().checkSSOSessions(Context::Background(), NowUnix() + 7200);
  EXPECT_FALSE(alive(revoked));
  EXPECT_EQ(lastOf("sso_session_ended"), R"({"provider":"corp","reason":"revoked"})");
  saveProvider("");
  const std::string off = session("u5", sealed("u5", "rt-5"));
  // The fake provider would still answer 400 here, yet the reason is provider_removed and not
  // revoked: that the provider is switched off decides, whatever it would answer.
  api().checkSSOSessions(Context::Background(), NowUnix() + 7200);
  EXPECT_FALSE(alive(off));
  EXPECT_EQ(lastOf("sso_session_ended"), R"({"provider":"corp","reason":"provider_removed"})");
}

TEST_F(SSOWatchTest, StartUpMaintenance) {
  linkAdmin("u1");
  auto other = store::CreateUser(*store_, "other", "correct horse battery");
  // The other user's two links go for different reasons: this one has an issuer that is not the
  // provider's current one, the next names a provider that is not in the list. The admin's link
  // matches on both counts and stays.
  ASSERT_TRUE(store::LinkIdentity(*store_, other->ID, "corp", "https://old.example", "u2", "").has_value());
  ASSERT_TRUE(store::LinkIdentity(*store_, other->ID, "gone", op.issuer, "u3", "").has_value());
  // The three sessions cover the states a stored token can be in here: unbound but readable,
  // unreadable, and already bound. They are sealed again, ended and left alive in turn.
  const std::string rebound = session("u1", keeper_.EncryptSecret("rt-old").value());
  const std::string broken = session("u1", "v1:AAAA");
  const std::string bound = session("u1", sealed("u1", "rt-bound"));
  // Stored secrets in the unbound form: one that opens, one that does not.
  auto list = sso::decodeConfigs(*store::Setting(*store_, "sso"));
  ASSERT_EQ(list->size(), 1u);
  (*list)[0].SecretEnc = keeper_.EncryptSecret("s3cret").value();
  sso::Config second = (*list)[0];
  second.Provider.ID = "second";
  second.SecretEnc = "v1:junk";
  list->push_back(second);
  ASSERT_TRUE(store::SetSetting(*store_, "sso", ToJSON(*list)).has_value());

  kr::test::LogCapture logs;
  ASSERT_TRUE(api().PrepareSSO().has_value());
  // Linked logins of an old issuer and of a removed provider are gone.
  EXPECT_EQ(store::GetUser(*store_, admin_.ID)->Identities.size(), 1u);
  EXPECT_TRUE(store::GetUser(*store_, other->ID)->Identities.empty());
  EXPECT_TRUE(logs.Has("sso corp: issuer changed, 1 linked logins removed")) << logs.Text();
  EXPECT_TRUE(logs.Has("sso: 1 linked logins of removed providers deleted")) << logs.Text();
  // Refresh tokens: the unbound one sealed again, the unreadable one's session ended.
  EXPECT_EQ(keeper_.DecryptBound(store::SessionSSO(*store_, rebound)->Refresh, sso::refreshContext("corp", "u1"))
                .value_or(""),
            "rt-old");
  EXPECT_FALSE(alive(broken));
  EXPECT_TRUE(alive(bound));
  // Client secrets: the readable one bound to its issuer and client id, the other logged and left.
  auto after = sso::decodeConfigs(*store::Setting(*store_, "sso"));
  EXPECT_EQ(keeper_.DecryptBound((*after)[0].SecretEnc, sso::secretContext((*after)[0].Provider)).value_or(""), "s3cret");
  // An unreadable secret does not make PrepareSSO fail: it returned success above, and the stored
  // value is kept as it was.
  EXPECT_EQ((*after)[1].SecretEnc, "v1:junk");
  EXPECT_TRUE(logs.Has("sso second: stored client secret unreadable: ")) << logs.Text();

  // An unreadable list deletes nothing.
  ASSERT_TRUE(store::SetSetting(*store_, "sso", "{broken").has_value());
  // Taking an unreadable list for an empty one would make the linked logins look like those of
  // removed providers, so PrepareSSO answers with an error and the admin's link is still there
  // afterwards.
  EXPECT_FALSE(api().PrepareSSO().has_value());
  EXPECT_EQ(store::GetUser(*store_, admin_.ID)->Identities.size(), 1u);
}

}  // namespace
}  // namespace kr::sso::signin
