// The provider administration over the sign-on family (in-process requests).
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "sso/sso.h"
#include "sso/sso_api.h"
#include "store/accounts.h"
#include "store/identities.h"
#include "store/settings.h"
#include "sso/sso_family.h"
#include "util/json_reader.h"
#include "util/time.h"

namespace kr::sso {
namespace {

// Requests go through the mux as a signed-in admin, while the helpers also read and write the
// store directly. That lets the tests check effects that no response shows, such as ended sessions
// and deleted links.
class SSOAdminTest : public SSOFamilyTest {
 protected:
  // Sends the session cookie and the CSRF header with every method, GET included, so a refusal
  // seen by a test comes from the route's own rules.
  Answer call(std::string_view method, std::string_view target, std::string body = "") {
    return serveBody(method, target, std::move(body), {cookie(), csrf(), {"Content-Type", "application/json"}});
  }
  // `extra` is spliced in unchecked before the closing brace, so it must be empty or start with a
  // comma. It may repeat a key: `,"label":""` puts a second label after "Corp", and CreateRules
  // relies on the later one counting.
  static std::string provider(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","label":"Corp","issuer":"https://id.example.com","client_id":"cms")" + extra + "}";
  }
  // The listed provider of this id, as JSON text ("" when not listed).
  std::string listed(const std::string& id) {
    auto a = call("GET", "/api/v1/sso");
    EXPECT_EQ(a.status, 200) << a.body;
    auto doc = JSONDoc::Parse(a.body);
    auto list = doc->Root().Find("providers");
    // A response without "providers" skips the loop and reads as not listed.
    for (size_t i = 0; list && i < list->Size(); i++)
      if (list->Item(i).Find("id")->AsString() == id) return list->Item(i).Text();
    return "";
  }
  // Writes the session straight to the store for the admin user, without a sign-on flow. The
  // provider id need not be configured, or enabled, for this to work.
  std::string ssoSession(const std::string& provider, const std::string& sub) {
    store::SSOSession s;
    s.Provider = provider;
    s.Subject = sub;
    auto t = store::CreateSSOSession(*store_, admin_.ID, s, 3600);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  bool alive(const std::string& token) { return store::SessionSSO(*store_, token).has_value(); }
  // Counts the links of `admin_` only, the user to whom the tests attach every identity.
  size_t identities() {
    auto l = store::listIdentities(*store_, admin_.ID);
    return l ? l->size() : 0;
  }
};

TEST_F(SSOAdminTest, ParseSSOEnv) {
  struct Case {
    const char* json;
    // "~" expects a refusal of any wording; other text must equal the error message exactly.
    const char* err;  // "" = accepted
  };
  // The first row is the only accepted one and carries values that need normalising: " Corp "
  // becomes "corp" and the issuer loses its trailing slash. Ids are compared after that step,
  // which is why "a" and "A" count as duplicates.
  const Case cases[] = {
      {R"([{"id":" Corp ","label":"Corp","issuer":"https://id.example.com/","client_id":"c","client_secret":"s","secret_enc":"v2:x","enabled":true}])", ""},
      {"not json", "~"},
      {R"({"id":"x"})", "not a JSON list of providers"},
      {R"([{"id":"a","label":"A","issuer":"https://a.example","client_id":"c"},{"id":"A","label":"B","issuer":"https://b.example","client_id":"d"}])",
       "duplicate provider id a"},
      {R"([{"id":"a","label":"A","issuer":"https://a.example","client_id":"c","create_accounts":true}])",
       "provider a: create_accounts requires allowed_domains"},
      {R"([{"id":"a","label":"A","issuer":"http://a.example","client_id":"c"}])",
       "issuer must be an https URL (http only for localhost)"},
      {R"([{"id":"a","label":5}])", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = sso::ParseSSOEnv(c.json);
    // An empty `err` starts with the terminating zero. Only the first row gets here, so the
    // expected values below can be literals.
    if (*c.err == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].ID(), "corp");
      EXPECT_EQ((*r)[0].Provider.Issuer, "https://id.example.com");
      EXPECT_TRUE((*r)[0].Locked);
      // The input had "secret_enc":"v2:x". From the environment only the plain client secret is
      // taken, and an encrypted one is dropped.
      EXPECT_EQ((*r)[0].SecretEnc, "");
      EXPECT_EQ((*r)[0].ClientSecret, "s");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (*c.err != '~') {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(SSOAdminTest, EnvironmentProvidersAreLocked) {
  // Stored before the restart, because once the environment defines "corp" this POST would be
  // refused as locked, as the last check shows.
  ASSERT_EQ(call("POST", "/api/v1/sso/providers", provider("corp", R"(,"client_secret":"stored-secret")")).status, 201);
  auto env = sso::ParseSSOEnv(R"([{"id":"corp","label":"Env Corp","issuer":"https://env.example.com","client_id":"e","client_secret":"env-secret"},)"
                              R"({"id":"off","label":"Off","issuer":"https://off.example.com","client_id":"o"}])");
  ASSERT_TRUE(env.has_value());
  restart(*env);

  auto a = call("GET", "/api/v1/sso");
  // The closing quote in the pattern matters: a "client_secret" key would match, while the
  // permitted "secret_set" key does not.
  EXPECT_EQ(a.body.find("secret\""), std::string::npos) << a.body;  // neither client_secret nor secret_enc
  EXPECT_EQ(a.body.find("env-secret"), std::string::npos);
  auto doc = JSONDoc::Parse(a.body);
  auto list = doc->Root().Find("providers");
  ASSERT_EQ(list->Size(), 2u);  // the stored "corp" is hidden by the environment's
  const JSONView corp = list->Item(0);
  EXPECT_EQ(corp.Find("label")->AsString(), "Env Corp");
  EXPECT_TRUE(corp.Find("locked")->AsBool());
  EXPECT_TRUE(corp.Find("secret_set")->AsBool());
  // "off" was given neither a secret nor an enabled flag, so both must read as false.
  EXPECT_FALSE(list->Item(1).Find("secret_set")->AsBool());
  EXPECT_FALSE(list->Item(1).Find("enabled")->AsBool());
  EXPECT_EQ(doc->Root().Find("redirect_base")->AsString(), "http://");
  EXPECT_EQ(corp.Find("redirect_uri")->AsString(), "http:///api/v1/auth/sso/corp/callback");

  // A stored "corp" still exists underneath, yet neither method may reach it while the environment
  // holds the id.
  for (auto [method, body] : {std::pair{"PUT", provider("corp")}, {"DELETE", std::string()}}) {
    SCOPED_TRACE(method);
    auto r = call(method, "/api/v1/sso/providers/corp", body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.code(), "sso.providerLocked");
  }
  // The id is both stored and locked; the lock is reported rather than sso.providerExists.
  EXPECT_EQ(call("POST", "/api/v1/sso/providers", provider("corp")).code(), "sso.providerLocked");
}

TEST_F(SSOAdminTest, CreateRules) {
  auto a = call("POST", "/api/v1/sso/providers", provider("corp", R"(,"client_secret":"s3cret","enabled":true)"));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(a.body.find("secret_enc"), std::string::npos);
  EXPECT_NE(a.body.find("\"secret_set\":true"), std::string::npos) << a.body;
  // Reads the raw setting, since the response alone cannot show how the secret was saved. The
  // plain text must be absent and the saved value must carry the "v2:" prefix.
  auto stored = store::Setting(*store_, "sso");
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_NE(stored->find("\"secret_enc\":\"v2:"), std::string::npos) << *stored;

  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // Each body breaks one rule. A wrongly typed member (label 7) and valid JSON that is no object
  // ([1]) share the code common.invalidJSON.
  const Case cases[] = {
      {provider("corp"), 409, "sso.providerExists"},
      {provider("Bad_Id"), 400, "sso.idInvalid"},
      {provider("x", R"(,"label":"")"), 400, "sso.labelRequired"},
      {provider("x", R"(,"create_accounts":true)"), 400, "sso.createAccountsNeedsDomains"},
      {provider("x", R"(,"allowed_domains":["intranet"])"), 400, "sso.domainInvalid"},
      {R"({"id":"x","label":7})", 400, "common.invalidJSON"},
      {"[1]", 400, "common.invalidJSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/v1/sso/providers", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
  }
  // "corp" plus p1 to p19 makes 20, the maximum. This also shows that the refused bodies above
  // stored nothing, or the limit would be hit before p19.
  for (int i = 1; i < 20; i++) ASSERT_EQ(call("POST", "/api/v1/sso/providers", provider("p" + std::to_string(i))).status, 201);
  auto full = call("POST", "/api/v1/sso/providers", provider("new"));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.code(), "sso.tooMany");
  EXPECT_NE(full.body.find("\"max\":20"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/v1/sso/providers", provider("p3")).code(), "sso.providerExists");  // 409 first
  // Only admin sessions: API tokens are refused by the guard.
  EXPECT_EQ(serve("GET", "/api/v1/sso", {bearer(writeToken_)}).status, 401);
}

TEST_F(SSOAdminTest, ReplaceRules) {
  ASSERT_EQ(call("POST", "/api/v1/sso/providers",
                 provider("corp", R"(,"client_secret":"s","enabled":true,"allowed_domains":["example.com"])")).status, 201);
  ASSERT_TRUE(store::LinkIdentity(*store_, admin_.ID, "corp", "https://id.example.com", "u1", "a@example.com").has_value());
  // `other` has the same subject under a different provider id. It is the control that must
  // survive every change to "corp".
  const std::string s1 = ssoSession("corp", "u1"), other = ssoSession("else", "u1");

  // Same issuer and client id, no secret: kept; the allowed domains left out are gone.
  auto a = call("PUT", "/api/v1/sso/providers/corp", provider("ignored", R"(,"enabled":true)"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"secret_set\":true"), std::string::npos);
  // The body named the id "ignored"; the id in the path decides.
  EXPECT_NE(a.body.find("\"id\":\"corp\""), std::string::npos);
  EXPECT_EQ(a.body.find("allowed_domains"), std::string::npos);
  EXPECT_TRUE(alive(s1));

  // Disabled: sessions end, linked logins stay.
  a = call("PUT", "/api/v1/sso/providers/corp", provider("corp"));
  EXPECT_NE(a.body.find("\"secret_set\":true"), std::string::npos);
  EXPECT_FALSE(alive(s1));
  EXPECT_TRUE(alive(other));
  EXPECT_EQ(identities(), 1u);

  // Another client id drops the secret and ends sessions.
  const std::string s2 = ssoSession("corp", "u1");
  a = call("PUT", "/api/v1/sso/providers/corp", R"({"label":"Corp","issuer":"https://id.example.com","client_id":"new","enabled":true})");
  EXPECT_NE(a.body.find("\"secret_set\":false"), std::string::npos) << a.body;
  EXPECT_FALSE(alive(s2));
  // The issuer did not change here, so the link stays valid even though secret and sessions are
  // gone.
  EXPECT_EQ(identities(), 1u);

  // Another issuer deletes the old issuer's linked logins.
  a = call("PUT", "/api/v1/sso/providers/corp", R"({"label":"Corp","issuer":"https://new.example.com","client_id":"new","enabled":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(identities(), 0u);
  EXPECT_TRUE(alive(other));

  // PUT only replaces; it does not create a provider under an unknown id.
  EXPECT_EQ(call("PUT", "/api/v1/sso/providers/nope", provider("nope")).status, 404);
}

TEST_F(SSOAdminTest, Delete) {
  ASSERT_EQ(call("POST", "/api/v1/sso/providers", provider("corp")).status, 201);
  ASSERT_EQ(call("POST", "/api/v1/sso/providers", provider("keep")).status, 201);
  // Disabling keeps links, but deleting must remove them along with the sessions, so one of each
  // is set up.
  ASSERT_TRUE(store::LinkIdentity(*store_, admin_.ID, "corp", "https://id.example.com", "u1", "a@example.com").has_value());
  const std::string s = ssoSession("corp", "u1");
  auto a = call("DELETE", "/api/v1/sso/providers/corp");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(alive(s));
  EXPECT_EQ(identities(), 0u);
  EXPECT_EQ(listed("corp"), "");
  // The neighbour must still be there, which shows that only the named entry was taken out of the
  // list.
  EXPECT_NE(listed("keep"), "");
  EXPECT_EQ(call("DELETE", "/api/v1/sso/providers/corp").status, 404);
}

TEST_F(SSOAdminTest, TestRoute) {
  // Must outlive the requests below, because the route contacts this issuer to answer.
  sso::test::FakeProvider op;
  ASSERT_EQ(call("POST", "/api/v1/sso/providers",
                 R"({"id":"corp","label":"Corp","issuer":")" + op.issuer + R"(","client_id":"cms"})").status, 201);
  // "Corp" finds the provider saved as "corp", so the id is normalised here too. The provider was
  // saved without "enabled", and testing it works regardless.
  auto a = call("POST", "/api/v1/sso/test", R"({"id":"Corp"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compares the whole body, including the newline that ends it.
  EXPECT_EQ(a.body, R"({"ok":true,"issuer":")" + op.issuer + R"(","end_session":true,"backchannel":true,"refresh":true})" "\n");
  // An issuer can be tested without being saved. Port 1 on the loopback address is expected to
  // have no listener, so discovery fails without leaving the machine.
  a = call("POST", "/api/v1/sso/test", R"({"issuer":"http://127.0.0.1:1"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "sso.discoveryFailed");
  EXPECT_NE(a.body.find("\"params\":{\"error\":"), std::string::npos) << a.body;
  // A bad scheme gets its own code instead of sso.discoveryFailed.
  EXPECT_EQ(call("POST", "/api/v1/sso/test", R"({"issuer":"ftp://x"})").code(), "sso.issuerInvalid");
}

}  // namespace
}  // namespace kr::sso

namespace kr::sso {
namespace {

// Adds a fake provider whose key signs logout tokens, and a sender that acts as the provider's
// server instead of the admin's browser.
class SSOBackchannelTest : public SSOAdminTest {
 protected:
  // The base SetUp must come first, since `call` uses the admin session and mux prepared there.
  // `op` is a member and thus already constructed, so its issuer can go into the saved provider.
  void SetUp() override {
    SSOAdminTest::SetUp();
    ASSERT_EQ(call("POST", "/api/v1/sso/providers",
                   R"({"id":"corp","label":"Corp ID","issuer":")" + op.issuer + R"(","client_id":"cms","enabled":true})").status, 201);
  }
  // Unlike `ssoSession`, this sets the SID, so that a logout token can single out one of several
  // sessions of a subject.
  std::string session(const std::string& sub, const std::string& sid) {
    store::SSOSession s;
    s.Provider = "corp";
    s.Subject = sub;
    s.SID = sid;
    auto t = store::CreateSSOSession(*store_, admin_.ID, s, 3600);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  // Issuer and audience match the provider saved in SetUp, and the events member is what marks a
  // JWT as a back-channel logout token. `members` follows the same rule as `extra`: it starts with
  // a comma and adds the sid or sub.
  std::string logoutToken(const std::string& members) {
    return sso::test::Sign(op.rsa, "RS256",
                           R"({"iss":")" + op.issuer + R"(","aud":"cms","iat":)" + std::to_string(NowUnix()) +
                               R"(,"events":{"http://schemas.openid.net/event/backchannel-logout":{}})" + members + "}");
  }
  // Sends no cookie and no CSRF header, as the route is called by a server. `ip` includes a port
  // and lets a test pose as another client.
  Answer post(const std::string& body, const std::string& id = "corp",
              const std::string& type = "application/x-www-form-urlencoded", const std::string& ip = "127.0.0.1:1") {
    auto req = http::Request::Make("POST", "/api/v1/auth/sso/" + id + "/backchannel", body);
    req->SetContentLength(static_cast<int64_t>(body.size()));
    req->Header().Set("Content-Type", type);
    req->SetRemoteAddr(ip);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
  sso::test::FakeProvider op;
};

TEST_F(SSOBackchannelTest, EndsTheMatchingSessions) {
  // a and b share a subject and differ in sid, so a token naming only s1 must end a and leave b.
  const std::string a = session("u1", "s1"), b = session("u1", "s2"), c = session("u2", "s3");
  auto r = post("logout_token=" + logoutToken(R"(,"sid":"s1")"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(alive(a));
  EXPECT_TRUE(alive(b));
  EXPECT_TRUE(alive(c));
  auto act = serve("GET", "/api/v1/activity", {cookie()});
  EXPECT_NE(act.body.find("\"action\":\"sso_logout\""), std::string::npos) << act.body;
  // The entry is credited to the provider's label, not to the user whose session ended.
  EXPECT_NE(act.body.find("\"author\":\"Corp ID\""), std::string::npos);

  // Nothing matches: still 200. Only a subject: all of its sessions.
  EXPECT_EQ(post("logout_token=" + logoutToken(R"(,"sid":"nope")")).status, 200);
  // A disabled provider is still processed.
  ASSERT_EQ(call("PUT", "/api/v1/sso/providers/corp",
                 R"({"label":"Corp ID","issuer":")" + op.issuer + R"(","client_id":"cms"})").status, 200);
  // Disabling ends the provider's sessions, as ReplaceRules shows. d is created afterwards so that
  // the token has a live session to end.
  const std::string d = session("u2", "s4");
  EXPECT_EQ(post("logout_token=" + logoutToken(R"(,"sub":"u2")")).status, 200);
  EXPECT_FALSE(alive(c));
  EXPECT_FALSE(alive(d));
}

TEST_F(SSOBackchannelTest, Refusals) {
  // A valid form body, so the cases that reuse it are refused for the one thing they change.
  const std::string good = "logout_token=" + logoutToken(R"(,"sub":"u1")");
  struct Case {
    const char* name;
    // Deferred, so each request runs inside its own SCOPED_TRACE.
    std::function<Answer()> send;
  };
  // "&pad=" is 5 bytes, so subtracting it and the size of `good` brings the padded body to exactly
  // 65537, one more than is read.
  const Case cases[] = {
      {"unknown provider", [&] { return post(good, "other"); }},
      {"junk token", [&] { return post("logout_token=junk"); }},
      {"no token", [&] { return post("x=1"); }},
      {"another content type", [&] { return post(good, "corp", "application/json"); }},
      {"body of 65537 bytes", [&] { return post(good + "&pad=" + std::string(65537 - good.size() - 5, 'p')); }},
      {"thousands of fields", [&] {
         std::string b;
         // These fields total 38890 bytes, so this body stays below the size limit.
         for (int i = 0; i < 5000; i++) b += "f" + std::to_string(i) + "=1&";
         return post(b);
       }},
  };
  // The answer is identical for every cause, so the sender cannot tell which check failed. These
  // six posts and the one after the loop share one address and stay below the 15 that
  // RateLimitPerClient shows passing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), "sso.logoutTokenInvalid");
    EXPECT_NE(r.body.find("\"error\":\"invalid logout token\""), std::string::npos) << r.body;
  }
  // 65536 bytes are read.
  EXPECT_EQ(post(good + "&pad=" + std::string(65536 - good.size() - 5, 'p')).status, 200);
}

TEST_F(SSOBackchannelTest, RateLimitPerClient) {
  int refused = 0;
  // Requests 1 to 15 reach the handler and fail with 400 for want of a token; the 16th is stopped
  // by the limiter. Failed requests therefore use up the allowance too.
  for (int i = 1; i <= 16; i++) {
    auto r = post("x=1", "corp", "application/x-www-form-urlencoded", "10.0.0.9:5");
    if (i < 16) {
      EXPECT_EQ(r.status, 400) << i;
      continue;
    }
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.code(), "common.rateLimited");
    // At least one second, so that a client obeying the header does not retry at once.
    EXPECT_GE(std::stoi(std::string(r.header.Get("Retry-After"))), 1);
    refused++;
  }
  EXPECT_EQ(refused, 1);
  // Only the host differs and the port is the same, so the allowance is kept per address.
  EXPECT_EQ(post("x=1", "corp", "application/x-www-form-urlencoded", "10.0.0.10:5").status, 400);  // another client
}

}  // namespace
}  // namespace kr::sso

namespace kr::sso {
namespace {

TEST_F(SSOAdminTest, UnreadableSetting) {
  // Written through the store, because the route would not save text that is not JSON.
  ASSERT_TRUE(store::SetSetting(*store_, "sso", "{broken").has_value());
  auto a = call("GET", "/api/v1/sso");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"providers\":[]"), std::string::npos) << a.body;
  // The body is valid, so the 500 comes from the stored text. Listing can fall back to an empty
  // list, but saving on top of that fallback would replace whatever the setting still holds.
  EXPECT_EQ(call("POST", "/api/v1/sso/providers", provider("corp")).status, 500);
  auto stored = store::Setting(*store_, "sso");
  EXPECT_EQ(*stored, "{broken");  // nothing overwritten
}

}  // namespace
}  // namespace kr::sso
