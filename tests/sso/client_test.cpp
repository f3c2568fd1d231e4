// The sign-in client against the fake provider on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "fake_provider.h"
#include "http/recorder.h"
#include "sso/client.h"
#include "sso/internal/flow.h"
#include "util/json_reader.h"
#include "util/url.h"

namespace kr::sso {
namespace {

using test::Craft;
using test::FakeProvider;
using test::Jwk;
using test::Sign;

// Checks sign-in, refresh, discovery and logout of the client against a local fake provider whose
// answers the tests set through its fields. A sign-in runs in a fixed order: begin opens the flow
// and collects cookie, state and nonce, an ID token is signed for that nonce and put in
// op.idToken, and finish plays the browser's callback. The token cannot be made earlier, because
// the nonce comes out of begin. The fixture and its clients share one clock that moves only
// through advance, so expiry is tested without waiting.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Gives the first match, and "" both for a missing key and for an empty value; hasQuery tells
// these two apart.
std::string queryOf(const std::string& url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  for (auto& [k, v] : http::ParseQuery(std::string_view(url).substr(q + 1)))
    if (k == key) return v;
  return "";
}
bool hasQuery(const std::string& url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return false;
  for (auto& [k, v] : http::ParseQuery(std::string_view(url).substr(q + 1)))
    if (k == key) return true;
  return false;
}

// The value of the cookie set on a recorder, "" when none.
std::string setCookie(const http::Recorder& w) { return std::string(w.SentHeader().Get("Set-Cookie")); }
// Cuts out the text between the first '=' and the first ';', so "kr_sso=abc; Path=/" gives "abc".
// With an empty header both searches give npos, eq + 1 wraps to 0 and the result is "".
std::string cookieValue(const std::string& header) {
  auto eq = header.find('='), semi = header.find(';');
  return header.substr(eq + 1, semi - eq - 1);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock must exist before newClient runs, as that copies the pointer; in the other order
    // the client would hold a null clock.
    now_ = std::make_shared<SysClock::time_point>(std::chrono::seconds(1'900'000'000));
    client = newClient("kr_sso", false);
    p.ID = "corp";
    p.Label = "Corp";
    p.Issuer = op.issuer;
    p.ClientID = "cms";
    p.ClientSecret = "s3cret";
  }

  // Builds a client on the fixture's clock; name, secure flag and key are the parts the cookie
  // tests vary.
  std::unique_ptr<Client> newClient(std::string cookie, bool secure, std::string key = std::string(kKey)) {
    Options o;
    o.Key = std::move(key);
    o.CookieName = std::move(cookie);
    o.Secure = secure;
    auto t = http::ClientOptions{};
    t.Timeout = std::chrono::seconds(5);
    o.HTTP = t;
    // The client's clock function holds its own copy of the shared pointer. It therefore sees each
    // later advance and does not depend on the fixture object itself.
    auto n = now_;
    o.Now = [n] { return *n; };
    return Client::New(std::move(o));
  }

  int64_t unixNow() const { return std::chrono::duration_cast<std::chrono::seconds>(now_->time_since_epoch()).count(); }
  void advance(std::chrono::seconds s) { *now_ += s; }

  // Claims of a good ID token for `nonce`, with `extra` members (JSON members text).
  std::string claims(const std::string& nonce, const std::string& extra = R"("email":"a@example.com","email_verified":true,"groups":["g"])") {
    // The order and spacing of this text are relied on: other tests edit it by searching for exact
    // pieces such as "aud":"cms" or the exp member with its leading comma. Changing the layout
    // here breaks those edits.
    std::string c = R"({"iss":")" + p.Issuer + R"(","aud":"cms","sub":"u1","iat":)" + std::to_string(unixNow()) +
                    R"(,"exp":)" + std::to_string(unixNow() + 300) + R"(,"nonce":")" + nonce + "\"";
    // With no extra members the nonce stays last, and no comma may follow it.
    if (!extra.empty()) c += "," + extra;
    return c + "}";
  }

  // Holds what the browser would carry from the redirect to the callback, plus the nonce that a
  // matching ID token has to contain.
  struct Started {
    std::string url, cookie, state, nonce;
  };
  // Uses p as it stands at the call, so a test changes the provider first. If Begin fails, the
  // failure is recorded and url, state and nonce are left empty instead of stopping the test here.
  Started begin(Client& c, std::string_view data = "") {
    http::Recorder w;
    auto url = c.Begin(Context::Background(), w, p, "https://cms.example/cb", data);
    EXPECT_TRUE(url.has_value()) << (url ? "" : url.error().Message());
    Started s;
    s.url = url.value_or("");
    s.cookie = cookieValue(setCookie(w));
    s.state = queryOf(s.url, "state");
    s.nonce = queryOf(s.url, "nonce");
    return s;
  }
  Started begin() { return begin(*client); }

  // An empty query means the good callback: code c1 with the flow's own state, escaped. Tests of
  // altered callbacks pass the whole query text themselves.
  http::Request callback(const Started& s, const std::string& cookieName, std::string query = "") {
    if (query.empty()) {
      query = "code=c1&state=";
      AppendQueryEscaped(query, s.state);
    }
    auto r = http::Request::Make("GET", "/cb?" + query);
    r->Header().Set("Cookie", cookieName + "=" + s.cookie);
    return std::move(*r);
  }

  // The result of Finish together with its two side effects: the caller data handed back and the
  // cookie header it sent, "" when it sent none.
  struct Finished {
    Result<Identity> id;
    std::string data;
    std::string setCookie;
  };
  Finished finish(Client& c, const Started& s, std::string query = "", const Context& ctx = Context::Background()) {
    http::Recorder w;
    // The cookie is sent under the name of the client being asked, which matters when a flow of
    // one client is given to another.
    auto r = callback(s, c.CookieName(), std::move(query));
    // Starts non-empty so that a Finish which leaves the output untouched is noticed; refusals
    // that hide the caller data must clear it.
    std::string data = "stale";
    auto id = c.Finish(ctx, w, r, p, data);
    return {std::move(id), data, std::string(w.SentHeader().Get("Set-Cookie"))};
  }
  Finished finish(const Started& s, std::string query = "") { return finish(*client, s, std::move(query)); }

  // A sign-in whose token endpoint answers the ID token made from the nonce.
  Finished signIn(const std::function<std::string(const std::string& nonce)>& token, std::string_view data = "") {
    // The token function runs between the two halves: after begin, which yields the nonce, and
    // before finish, whose code exchange fetches op.idToken.
    Started s = begin(*client, data);
    op.idToken = token(s.nonce);
    return finish(s);
  }

  // Members are destroyed in reverse order, so the client goes away before the provider it talks
  // to.
  FakeProvider op;
  std::shared_ptr<SysClock::time_point> now_;
  std::unique_ptr<Client> client;
  Provider p;
};

TEST_F(ClientTest, FullSignInWithPKCEAndNonce) {
  op.refreshToken = "rt-1";
  // The caller data travels inside the flow and has to come back unchanged from finish.
  Started s = begin(*client, "link:7");
  EXPECT_TRUE(s.url.starts_with(op.base + "/auth?"));
  EXPECT_EQ(queryOf(s.url, "response_type"), "code");
  EXPECT_EQ(queryOf(s.url, "client_id"), "cms");
  EXPECT_EQ(queryOf(s.url, "redirect_uri"), "https://cms.example/cb");
  EXPECT_EQ(queryOf(s.url, "scope"), "openid email profile offline_access");
  EXPECT_EQ(queryOf(s.url, "code_challenge_method"), "S256");
  EXPECT_EQ(s.state.size(), 32u);
  EXPECT_EQ(s.nonce.size(), 32u);
  // The hosted-domain hint is expected only in the Google case of OfflineAccessAndHostedDomain.
  EXPECT_FALSE(hasQuery(s.url, "hd"));

  // The mixed-case address checks that the e-mail is passed on as the provider wrote it, not
  // lower-cased.
  op.idToken = Sign(op.rsa, "RS256", claims(s.nonce, R"("email":"A@Example.com","email_verified":true,"groups":["g"],"sid":"sess")"));
  auto f = finish(s);
  ASSERT_TRUE(f.id.has_value()) << f.id.error().Message();
  EXPECT_EQ(f.data, "link:7");
  EXPECT_EQ(f.id->Subject, "u1");
  EXPECT_EQ(f.id->Email, "A@Example.com");
  EXPECT_EQ(f.id->SessionID, "sess");
  EXPECT_EQ(f.id->RefreshToken, "rt-1");
  EXPECT_EQ(f.id->IDToken, op.idToken);
  // The identity's expiry is the token's own exp, 300 seconds after the fixture's present time.
  EXPECT_EQ(f.id->Expiry, SysClock::time_point(std::chrono::seconds(unixNow() + 300)));
  EXPECT_EQ(op.userinfoHits.load(), 0);  // e-mail and groups in the token
  // The code exchange: PKCE verifier matching the challenge, basic client auth.
  auto form = http::ParseQuery(op.lastForm);
  std::map<std::string, std::string> fm(form.begin(), form.end());
  EXPECT_EQ(fm["grant_type"], "authorization_code");
  EXPECT_EQ(fm["code"], "c1");
  EXPECT_EQ(fm["redirect_uri"], "https://cms.example/cb");
  // With S256 the challenge is the base64url form of the verifier's SHA-256. Hashing the verifier
  // from the exchange must therefore give the challenge that was sent in the sign-in URL.
  EXPECT_EQ(Base64URL(Sha256(fm["code_verifier"])), queryOf(s.url, "code_challenge"));
  // count is used because operator[] would insert the missing key. The client id is already in the
  // basic authorization header and is not repeated in the form.
  EXPECT_EQ(fm.count("client_id"), 0u);
  EXPECT_EQ(op.lastAuth, "Basic " + Base64Std("cms:s3cret"));
  // The flow cookie was deleted.
  EXPECT_EQ(f.setCookie, "kr_sso=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(ClientTest, PublicClientSendsItsIdInTheForm) {
  // Without a secret there is nothing for basic authorization, so the header must be absent and
  // the form names the client instead.
  p.ClientSecret = "";
  auto f = signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n)); });
  ASSERT_TRUE(f.id.has_value()) << f.id.error().Message();
  EXPECT_EQ(op.lastAuth, "");
  EXPECT_NE(op.lastForm.find("client_id=cms"), std::string::npos);
}

TEST_F(ClientTest, AudiencesAcceptedWithTheirAuthorizedParty) {
  // A list that names only the client, even twice, needs no authorized party. Once "other" is in
  // the list, azp has to be there and name the client.
  const char* auds[] = {R"("aud":["cms"])", R"("aud":["cms","cms"])", R"("aud":"cms","azp":"cms")",
                        R"("aud":["other","cms"],"azp":"cms")"};
  for (const char* aud : auds) {
    SCOPED_TRACE(aud);
    auto f = signIn([&](const std::string& n) {
      std::string c = claims(n);
      // Swaps the single audience for the variant before signing, so the signature covers the
      // changed claims.
      c.replace(c.find(R"("aud":"cms")"), std::string_view(R"("aud":"cms")").size(), aud);
      return Sign(op.rsa, "RS256", c);
    });
    EXPECT_TRUE(f.id.has_value()) << f.id.error().Message();
  }
}

TEST_F(ClientTest, AcceptedAlgorithms) {
  Jwk ps = Jwk::SharedRSA("p1");
  // The set is replaced before the first sign-in, because the client keeps the keys it has
  // fetched. Three keys stand side by side, so the right one has to be picked for each token.
  op.keys = "{\"keys\":[" + op.rsa.Public() + "," + op.ec.Public() + "," + ps.Public() + "]}";
  const std::pair<const Jwk*, const char*> algs[] = {{&op.rsa, "RS256"}, {&op.ec, "ES256"}, {&ps, "PS256"}};
  for (auto [key, alg] : algs) {
    SCOPED_TRACE(alg);
    auto f = signIn([&](const std::string& n) { return Sign(*key, alg, claims(n)); });
    EXPECT_TRUE(f.id.has_value()) << f.id.error().Message();
  }
}

TEST_F(ClientTest, TokenRefusals) {
  Jwk stranger = Jwk::RSA("k1");  // the provider's key id, another key (made here, not shared)
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> token;
    const char* msg;  // part of the message
  };
  // Turns an edit of the claims text into a token function. The claims are built for the nonce,
  // edited, and only then signed with the provider's real key, so the signature holds and the
  // edited claim alone can cause the refusal.
  auto withClaims = [&](auto edit) {
    // edit is copied because the returned function outlives this call's parameter.
    return [&, edit](const std::string& n) {
      std::string c = claims(n);
      edit(c, n);
      return Sign(op.rsa, "RS256", c);
    };
  };
  // The text in `from` must occur in s: otherwise find gives npos and std::string::replace throws.
  // A case can therefore not pass by silently editing nothing.
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
  };
  const std::string pub = op.rsa.Public();
  const Case cases[] = {
      {"wrong audience", withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":"other")"); }),
       "invalid ID token: audience"},
      {"audience list without us",
       withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":["a","b"])"); }), "audience"},
      {"audience of another party beside us, no authorized party",
       withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":["other","cms"])"); }),
       "invalid ID token: audience holds other parties and no authorized party"},
      {"audience of another party beside us, authorized to it",
       withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":["other","cms"],"azp":"other")"); }),
       "invalid ID token: authorized party is not the client"},
      {"our audience alone, authorized to another party",
       withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":"cms","azp":"other")"); }),
       "authorized party is not the client"},
      {"authorized party not a string",
       withClaims([&](std::string& c, auto&) { replace(c, R"("aud":"cms")", R"("aud":["cms"],"azp":["cms"])"); }),
       "authorized party is not the client"},
      {"wrong issuer", withClaims([&](std::string& c, auto&) { replace(c, op.issuer, op.issuer + "/x"); }),
       "different provider"},
      {"wrong nonce", withClaims([&](std::string& c, const std::string& n) { replace(c, n, "other-nonce"); }),
       "invalid ID token: nonce does not match"},
      {"no nonce", withClaims([&](std::string& c, const std::string& n) { replace(c, "\"nonce\":\"" + n + "\",", ""); }),
       "nonce does not match"},
      {"expired", withClaims([&](std::string& c, auto&) {
         // Moves the expiry to one second before the shared clock's present time.
         replace(c, "\"exp\":" + std::to_string(unixNow() + 300), "\"exp\":" + std::to_string(unixNow() - 1));
       }), "expired"},
      {"no expiry", withClaims([&](std::string& c, auto&) {
         // The leading comma is removed along with the member, so the rest stays valid JSON and
         // the missing claim is what gets reported.
         replace(c, ",\"exp\":" + std::to_string(unixNow() + 300), "");
       }), "no expiry"},
      {"no subject", withClaims([&](std::string& c, auto&) { replace(c, R"("sub":"u1")", R"("sub":"")"); }),
       "invalid ID token: sub missing"},
      {"alg none", [&](const std::string& n) { return Craft(R"({"alg":"none","kid":"k1"})", claims(n), ""); },
       "not allowed"},
      {"HS256 keyed with the public key",
       [&](const std::string& n) {
         // The MAC is correctly computed over header and claims, so the refusal has to come from
         // the algorithm itself and not from a malformed token.
         std::string in = Base64URL(R"({"alg":"HS256","kid":"k1"})") + "." + Base64URL(claims(n));
         return in + "." + Base64URL(HmacSha256(pub, in));
       },
       "not allowed"},
      {"ES256 header on the RSA key", [&](const std::string& n) {
         // Keeps the claims and the signature part but swaps the header for one that names k1, the
         // RSA key's id. The id is found and the key type does not suit ES256, hence "no key fits"
         // and not the key id message.
         std::string t = Sign(op.ec, "ES256", claims(n));
         std::string h = Base64URL(R"({"alg":"ES256","kid":"k1"})");
         return h + t.substr(t.find('.'));
       }, "no key fits"},
      {"another key under the known kid", [&](const std::string& n) { return Sign(stranger, "RS256", claims(n)); },
       "signature invalid"},
      {"unknown kid", [&](const std::string& n) { return Sign(Jwk::SharedEC("nope"), "ES256", claims(n)); }, "key id"},
      {"two segments", [&](const std::string& n) { auto t = Sign(op.rsa, "RS256", claims(n)); return t.substr(0, t.rfind('.')); },
       "not three segments"},
      {"five segments", [&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n)) + ".a.b"; }, "not three segments"},
      {"bad base64", [&](const std::string& n) { auto t = Sign(op.rsa, "RS256", claims(n)); return "!!" + t; }, "bad header"},
      {"huge header", [&](const std::string& n) {
         // The signature is only the text "sig"; the expected message shows that the header's size
         // is judged before the signature.
         return Craft(R"({"alg":"RS256","kid":"k1","x":")" + std::string(10000, 'a') + "\"}", claims(n), "sig");
       }, "header too large"},
      {"claims not an object", [&](const std::string&) { return Sign(op.rsa, "RS256", "[1,2]"); }, "malformed claims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller data "d" goes into the flow so that its absence after a refused token can be
    // checked.
    auto f = signIn(c.token, "d");
    ASSERT_FALSE(f.id.has_value());
    EXPECT_EQ(f.id.error().Code(), "sso.tokenInvalid");
    EXPECT_NE(f.id.error().Message().find(c.msg), std::string::npos) << f.id.error().Message();
    // A refused token does not hand the caller data back, unlike the missing e-mail in the
    // UserInfo test.
    EXPECT_EQ(f.data, "");
  }
  // A token endpoint without an ID token.
  op.idToken = "";
  // Calls finish directly, since signIn would put a token in place again.
  auto f = finish(begin());
  EXPECT_EQ(f.id.error().Message(), "the provider sent no ID token");
}

TEST_F(ClientTest, ExchangeFailures) {
  // Client and server errors of the token endpoint end in the same code here, and the message
  // carries the status and the provider's error word. Refresh, in contrast, separates the two
  // groups.
  for (int status : {400, 401, 500, 503}) {
    SCOPED_TRACE(status);
    op.tokenStatus = status;
    op.tokenBody = R"({"error":"invalid_grant"})";
    auto f = finish(begin());
    ASSERT_FALSE(f.id.has_value());
    EXPECT_EQ(f.id.error().Code(), "sso.exchangeFailed");
    EXPECT_EQ(f.id.error().Message(), "code exchange failed: token endpoint answered " + std::to_string(status) + ": invalid_grant");
  }
  op.tokenStatus = 200;
  // A 200 whose body is not JSON counts as a failed exchange too, not as an invalid token.
  op.tokenBody = "<html>";
  EXPECT_EQ(finish(begin()).id.error().Code(), "sso.exchangeFailed");
  op.tokenBody = "";
  op.stallToken = true;
  // The caller's deadline of 300 ms ends the stalled request long before the client's own timeout
  // of five seconds.
  auto f = finish(*client, begin(), "", Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_EQ(f.id.error().Code(), "sso.exchangeFailed");
  op.Release();
}

TEST_F(ClientTest, UserInfo) {
  // Without e-mail in the token, the user info fills e-mail, groups and name.
  op.userinfo = R"({"sub":"u1","email":"ui@example.com","email_verified":true,"groups":["staff"],"name":"Ui","locale":"de","sid":"x"})";
  // The token has an empty name, a sid and no e-mail. The missing e-mail is what sends the client
  // to the user info, and the empty name counts as one to fill in.
  auto f = signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n, R"("name":"","sid":"tok")")); });
  ASSERT_TRUE(f.id.has_value()) << f.id.error().Message();
  EXPECT_EQ(f.id->Email, "ui@example.com");
  EXPECT_EQ(f.id->Groups, std::vector<std::string>{"staff"});
  EXPECT_EQ(f.id->Name, "Ui");
  // The token's sid wins over the "x" in the user info. The merged claims checked below keep that
  // value and gain locale, which only the user info has.
  EXPECT_EQ(f.id->SessionID, "tok");
  EXPECT_EQ(op.lastBearer, "Bearer at-1");
  auto c = JSONDoc::Parse(f.id->Claims);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Root().Find("locale")->AsString(), "de");
  EXPECT_EQ(c->Root().Find("sid")->AsString(), "tok");

  // User info of another subject changes nothing: the e-mail stays missing,
  // and the caller data still comes back with the refusal.
  op.userinfo = R"({"sub":"u2","email":"ui@example.com","email_verified":true})";
  // An empty `extra` leaves the token without e-mail and groups, so the user info is asked again,
  // this time with the subject u2 against the token's u1.
  f = signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n, "")); }, "data");
  ASSERT_FALSE(f.id.has_value());
  EXPECT_EQ(f.id.error().Code(), "sso.emailMissing");
  EXPECT_EQ(f.data, "data");

  // With e-mail and groups only always_userinfo asks.
  op.userinfoHits = 0;
  signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n)); });
  EXPECT_EQ(op.userinfoHits.load(), 0);
  // The default claims hold both e-mail and groups, so a request from here on can only come from
  // this setting.
  p.AlwaysUserInfo = true;
  signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n)); });
  EXPECT_EQ(op.userinfoHits.load(), 1);
}

TEST_F(ClientTest, RotatedKeyFoundAfterOneRefetch) {
  // The first sign-in fills the client's key cache with one fetch, which the counts below build
  // on.
  ASSERT_TRUE(signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", claims(n)); }).id.has_value());
  EXPECT_EQ(op.jwksHits.load(), 1);
  // The provider rotates its key seconds after our fetch: the next sign-in
  // fetches the set again and succeeds.
  Jwk next = Jwk::SharedRSA("k2");
  op.keys = "{\"keys\":[" + next.Public() + "]}";
  // Counted from the first fetch, the refetch happens at 5 seconds, the refusal without a fetch at
  // 64 and the third fetch at 65. The minute thus runs from the refetch, not from the first fetch.
  advance(std::chrono::seconds(5));
  auto f = signIn([&](const std::string& n) { return Sign(next, "RS256", claims(n)); });
  EXPECT_TRUE(f.id.has_value()) << f.id.error().Message();
  EXPECT_EQ(op.jwksHits.load(), 2);
  // Known keys need no fetch.
  ASSERT_TRUE(signIn([&](const std::string& n) { return Sign(next, "RS256", claims(n)); }).id.has_value());
  EXPECT_EQ(op.jwksHits.load(), 2);
  // Another unknown kid within a minute of that refetch is refused without one.
  advance(std::chrono::seconds(59));
  f = signIn([&](const std::string& n) { return Sign(Jwk::SharedRSA("k3"), "RS256", claims(n)); });
  ASSERT_FALSE(f.id.has_value());
  EXPECT_EQ(f.id.error().Message(), "invalid ID token: no key with the token's key id");
  EXPECT_EQ(op.jwksHits.load(), 2);
  // A minute after it, an unknown kid may fetch once more.
  advance(std::chrono::seconds(1));
  f = signIn([&](const std::string& n) { return Sign(Jwk::SharedRSA("k3"), "RS256", claims(n)); });
  // The fetch is allowed now, but k3 is not in the published set, so the sign-in still fails.
  EXPECT_FALSE(f.id.has_value());
  EXPECT_EQ(op.jwksHits.load(), 3);
}

TEST_F(ClientTest, IssueTimeBeyondTheClockSkewRefused) {
  auto withIat = [&](const std::string& nonce, int64_t iat) {
    // Writes its own claims because claims() fixes iat to the present. The expiry lies 400 days
    // ahead, beyond even the iat of the year-ahead case, so the issue time alone decides.
    return R"({"iss":")" + p.Issuer + R"(","aud":"cms","sub":"u1","iat":)" + std::to_string(iat) +
           R"(,"exp":)" + std::to_string(unixNow() + 400 * 86400) + R"(,"nonce":")" + nonce +
           R"(","email":"a@example.com","email_verified":true,"groups":["g"]})";
  };
  const struct {
    const char* name;
    // Seconds from the shared clock's present time, negative for the past. The limit is inclusive:
    // 120 passes and 121 is refused.
    int64_t ahead;
    bool ok;
  } cases[] = {
      {"a year ahead", 365 * 86400, false},
      {"just beyond the skew", 121, false},
      {"at the skew", 120, true},
      {"now", 0, true},
      {"an hour old", -3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = signIn([&](const std::string& n) { return Sign(op.rsa, "RS256", withIat(n, unixNow() + c.ahead)); });
    if (c.ok) {
      EXPECT_TRUE(f.id.has_value()) << f.id.error().Message();
    } else {
      ASSERT_FALSE(f.id.has_value());
      EXPECT_EQ(f.id.error().Code(), "sso.tokenInvalid");
      EXPECT_EQ(f.id.error().Message(), "invalid ID token: token issued in the future");
    }
  }
}

TEST_F(ClientTest, FlowCookie) {
  // A secure client gets the __Host- prefix, and a name that already has it is left alone.
  // Browsers accept such a cookie only with Secure, with Path=/ and without a Domain, which the
  // attributes checked below respect.
  EXPECT_EQ(newClient("kr_sso", true)->CookieName(), "__Host-kr_sso");
  EXPECT_EQ(newClient("__Host-x", true)->CookieName(), "__Host-x");
  {
    auto secure = newClient("kr_sso", true);
    http::Recorder w;
    ASSERT_TRUE(secure->Begin(Context::Background(), w, p, "https://cms.example/cb", "").has_value());
    std::string c = setCookie(w);
    EXPECT_TRUE(c.starts_with("__Host-kr_sso=")) << c;
    // The 600 seconds equal the life of the flow itself, which FlowExpiresAfterItsLastSecond
    // checks on the client's clock.
    EXPECT_TRUE(c.ends_with("; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax")) << c;
  }
  {
    http::Recorder w;
    ASSERT_TRUE(client->Begin(Context::Background(), w, p, "https://cms.example/cb", "").has_value());
    EXPECT_TRUE(setCookie(w).ends_with("; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"));
  }

  Started s = begin();
  // Sealed under another name or key, or not a flow at all.
  auto otherName = newClient("other", false);
  // The key has the required 32 bytes, so the client is built normally and differs from the
  // fixture's only in the key.
  auto otherKey = newClient("kr_sso", false, std::string(32, 'k'));
  // The first two entries give an intact cookie to the wrong client. The others give the right
  // client text that does not decode, is too short, far too long or cut by two characters.
  const std::pair<Client*, std::string> bad[] = {
      {otherName.get(), s.cookie}, {otherKey.get(), s.cookie}, {client.get(), "%%%"},
      {client.get(), "AAAA"}, {client.get(), std::string(100000, 'A')}, {client.get(), s.cookie.substr(0, s.cookie.size() - 2)}};
  for (const auto& [c, value] : bad) {
    SCOPED_TRACE(value.substr(0, 20));
    // Only the cookie differs from the good flow; the state stays right, so the cookie must be the
    // cause of the refusal.
    Started b = s;
    b.cookie = value;
    // finish names the cookie after the client it is given. The client called "other" therefore
    // does find a value and has to reject its content, which gives "invalid" and not "missing".
    auto f = finish(*c, b);
    EXPECT_EQ(f.id.error().Message(), "no login in progress (cookie invalid)");
  }
  http::Recorder w;
  auto r = http::Request::Make("GET", "/cb?state=x");
  std::string data;
  EXPECT_EQ(client->Finish(Context::Background(), w, *r, p, data).error().Message(), "no login in progress (cookie missing)");

  // A callback for another provider with this cookie keeps the cookie.
  Provider other = p;
  other.ID = "other";
  // Cookie and state are both those of the good flow, so the provider's ID is the only thing that
  // does not match.
  auto cb = callback(s, "kr_sso");
  http::Recorder w2;
  auto res = client->Finish(Context::Background(), w2, cb, other, data);
  EXPECT_EQ(res.error().Code(), "sso.stateMismatch");
  EXPECT_EQ(res.error().Message(), "the login does not match the one started here");
  EXPECT_FALSE(w2.Header().Has("Set-Cookie"));
  // A wrong state too.
  auto f = finish(s, "code=c&state=" + s.state + "x");
  EXPECT_EQ(f.id.error().Code(), "sso.stateMismatch");
  // No cookie header is sent on a mismatch, so the browser keeps the flow and the proper callback
  // can still finish it.
  EXPECT_EQ(f.setCookie, "");
}

TEST_F(ClientTest, FlowExpiresAfterItsLastSecond) {
  Started s = begin();
  op.idToken = Sign(op.rsa, "RS256", claims(s.nonce));
  advance(std::chrono::seconds(600));
  // Signed anew because the first token expired after 300 seconds. Without this the sign-in at
  // second 600 would fail on the token and say nothing about the flow's own limit.
  op.idToken = Sign(op.rsa, "RS256", claims(s.nonce));
  EXPECT_TRUE(finish(s).id.has_value());
  // Second 600 is still accepted and 601 is not. The flow's expiry is reported, although the
  // token, valid until second 900, is still good.
  advance(std::chrono::seconds(1));
  auto f = finish(s);
  EXPECT_EQ(f.id.error().Code(), "sso.flowExpired");
  EXPECT_EQ(f.id.error().Message(), "the login took too long, please try again");
}

TEST_F(ClientTest, CallbackParameters) {
  // One flow serves the whole test: s holds its own copy of the cookie, so a deletion sent in a
  // reply does not affect the next call.
  Started s = begin();
  auto f = finish(s, "error=access_denied&state=" + s.state);
  EXPECT_EQ(f.id.error().Code(), "sso.cancelled");
  EXPECT_NE(f.setCookie, "");  // consumed

  const std::string longErr(100, 'e');
  f = finish(s, "error=" + longErr + "&state=" + s.state);
  EXPECT_EQ(f.id.error().Code(), "sso.providerError");
  // The provider's text is cut to 64 of its 100 characters, in the message as well as in the
  // parameter, where it also stands in quotes.
  EXPECT_EQ(f.id.error().Message(), "the provider reported an error: " + longErr.substr(0, 64));
  EXPECT_EQ(f.id.error().ParamsMap().at("error"), "\"" + longErr.substr(0, 64) + "\"");

  // The optional iss parameter of the callback has to name the provider. Another path is a
  // mismatch, while the single trailing slash tried further down is accepted.
  std::string q = "code=c&state=" + s.state + "&iss=";
  AppendQueryEscaped(q, op.issuer + "/other");
  EXPECT_EQ(finish(s, q).id.error().Code(), "sso.stateMismatch");

  // Of the callbacks in this test only the next one gets as far as the code exchange, so only it
  // needs a valid token.
  op.idToken = Sign(op.rsa, "RS256", claims(s.nonce));
  q = "code=c&state=" + s.state + "&iss=";
  AppendQueryEscaped(q, op.issuer + "/");
  f = finish(s, q);
  EXPECT_TRUE(f.id.has_value()) << f.id.error().Message();

  // A callback query of any length is only compared.
  EXPECT_EQ(finish(s, "state=" + std::string(200000, 'x')).id.error().Code(), "sso.stateMismatch");
}

TEST_F(ClientTest, OfflineAccessAndHostedDomain) {
  p.NoOfflineAccess = true;
  // The default scopes without offline_access, which FullSignInWithPKCEAndNonce shows at the end
  // of the list.
  EXPECT_EQ(queryOf(begin().url, "scope"), "openid email profile");
  p.NoOfflineAccess = false;
  p.Scopes = {"groups"};
  op.offline = false;
  // The provider's changed offer is seen only after the cached discovery document is dropped. The
  // trailing slash shows that Forget treats both spellings as the same issuer.
  client->Forget(op.issuer + "/");
  EXPECT_EQ(queryOf(begin().url, "scope"), "openid email profile groups");

  Discovery g;
  g.Issuer = std::string(kGoogleIssuer);
  g.AuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  // Seeding puts the document into the client's cache, so begin needs no request to the public
  // host.
  client->Seed(g);
  p.Issuer = g.Issuer;
  p.AllowedDomains = {"example.com"};
  std::string url = begin().url;
  EXPECT_TRUE(url.starts_with(g.AuthorizationEndpoint + "?"));
  EXPECT_EQ(queryOf(url, "hd"), "example.com");
  // The hint is sent for exactly one allowed domain; with two of them it is left out.
  p.AllowedDomains = {"example.com", "example.org"};
  EXPECT_FALSE(hasQuery(begin().url, "hd"));
}

TEST_F(ClientTest, DiscoveryRules) {
  // A chain of redirects on the same host: 4 are followed, 5 are too many.
  op.route = [&](http::ResponseWriter& w, http::Request& r) {
    // Each /hop/N redirects to /hop/N-1, and /hop/0 serves the document. Returning false passes
    // other paths on to the provider's usual answers.
    if (!r.Path().starts_with("/hop/")) return false;
    int left = std::stoi(r.Path().substr(5));
    if (left == 0) {
      w.Write(op.Document(op.base + "/chain"));
      return true;
    }
    w.Header().Set("Location", "/hop/" + std::to_string(left - 1));
    w.WriteHeader(302);
    return true;
  };
  // The redirect from the well-known path counts as the first hop. For hops = 4 it leads to
  // /hop/3, and then come 2, 1 and 0, which makes four redirects in all.
  auto chain = [&](int hops) {
    // A copy is needed because op.route is replaced next; a handler that called op.route for the
    // remaining paths would call itself without end.
    auto prev = op.route;
    op.route = [&, prev, hops](http::ResponseWriter& w, http::Request& r) {
      if (r.Path() == "/chain/.well-known/openid-configuration") {
        w.Header().Set("Location", op.base + "/hop/" + std::to_string(hops - 1));
        w.WriteHeader(301);
        return true;
      }
      return prev(w, r);
    };
    Provider c = p;
    // Must equal the issuer that /hop/0 writes into its document, or discovery would fail on the
    // issuer and not on the redirects.
    c.Issuer = op.base + "/chain";
    auto d = client->Discover(Context::Background(), c);
    // Restored so that the next chain wraps the plain hop handler and not this one.
    op.route = prev;
    return d;
  };
  EXPECT_TRUE(chain(4).has_value());
  auto d = chain(5);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Code(), "sso.discoveryFailed");
  EXPECT_NE(d.error().Message().find("too many redirects"), std::string::npos) << d.error().Message();

  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> answer;
    const char* msg;  // exact message, or part of it after "~"
  };
  // Includes the colon. The redirect cases keep the port, so only the host name or the scheme
  // differs from the original address.
  const std::string port = op.base.substr(op.base.rfind(':'));
  const Case cases[] = {
      {"to another host", [&](http::ResponseWriter& w) { w.Header().Set("Location", "http://localhost" + port + "/x"); w.WriteHeader(302); },
       "~redirect to another host not allowed"},
      {"to another scheme", [&](http::ResponseWriter& w) { w.Header().Set("Location", "https://127.0.0.1" + port + "/x"); w.WriteHeader(307); },
       "~redirect to another host not allowed"},
      {"404 with a long page", [](http::ResponseWriter& w) { w.WriteHeader(404); w.Write("<html>" + std::string(5000, 'x') + "</html>"); },
       "discovery failed: 404 Not Found"},
      {"not JSON", [](http::ResponseWriter& w) { w.Write("<html>"); }, "~discovery failed: discovery document: "},
      {"wrong types", [&](http::ResponseWriter& w) {
         std::string doc = op.Document(op.issuer);
         // Turns the list [..] into the object {"a":[..]}. The 20 is the length of the replaced
         // text, and the next line adds the closing brace, so the document stays valid JSON with
         // just this one type wrong.
         doc.replace(doc.find("\"scopes_supported\":["), 20, "\"scopes_supported\":{\"a\":[");
         doc.replace(doc.find("],\"grant"), 1, "]}");
         w.Write(doc);
       }, "~scopes_supported is not a list"},
      {"another issuer", [&](http::ResponseWriter& w) { w.Write(op.Document(op.issuer + "/evil")); }, "~issuer did not match"},
      {"the issuer with two slashes", [&](http::ResponseWriter& w) { w.Write(op.Document(op.issuer + "//")); }, "~issuer did not match"},
      {"over 1 MiB", [&](http::ResponseWriter& w) {
         std::string doc = op.Document(op.issuer);
         // Inserted right behind the opening brace, the 2 MiB member keeps the document well
         // formed, so its size is the only thing to object to.
         doc.insert(1, "\"pad\":\"" + std::string(2 << 20, 'p') + "\",");
         w.Write(doc);
       }, "~discovery failed: discovery document: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op.route = [&](http::ResponseWriter& w, http::Request& r) {
      if (!r.Path().ends_with("openid-configuration")) return false;
      c.answer(w);
      return true;
    };
    // Discover asks the provider on each call instead of using the cache, so no case sees the
    // document of the one before.
    auto r = client->Discover(Context::Background(), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), "sso.discoveryFailed");
    const std::string& m = r.error().Message();
    if (c.msg[0] == '~') {
      EXPECT_NE(m.find(c.msg + 1), std::string::npos) << m;
    } else {
      EXPECT_EQ(m, c.msg);
    }
    // At most 300 bytes may follow the prefix, so a long answer from the provider cannot swell the
    // error message.
    EXPECT_LE(m.size(), std::string("discovery failed: ").size() + 300);
    EXPECT_EQ(r.error().ParamsMap().count("error"), 1u);
  }
  // Removes the last case's handler, so the provider serves its own document again.
  op.route = nullptr;

  // An end-session endpoint with a query string is dropped.
  op.endSession = op.base + "/logout?x=1";
  d = client->Discover(Context::Background(), p);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // Only the endpoint is dropped; discovery succeeds and the other abilities remain. LogoutURL
  // then has nothing to build on and gives "".
  EXPECT_EQ(d->EndSessionEndpoint, "");
  EXPECT_TRUE(d->BackchannelLogout);
  EXPECT_TRUE(d->Refresh());
  EXPECT_EQ(client->LogoutURL(Context::Background(), p, "hint", "https://cms.example/cms-admin/"), "");
}

TEST_F(ClientTest, DiscoveryIsCachedForItsTimeToLive) {
  int hits = 0;
  // Only counts; returning false leaves the answer to the provider.
  op.route = [&](http::ResponseWriter&, http::Request& r) {
    if (r.Path().ends_with("openid-configuration")) hits++;
    return false;
  };
  begin();
  begin();
  EXPECT_EQ(hits, 1);
  // Long enough for the cached document to run out, which forces the second fetch.
  advance(std::chrono::minutes(61));
  begin();
  EXPECT_EQ(hits, 2);
  // Called directly, Discover fetches even though the begin just before has filled the cache.
  ASSERT_TRUE(client->Discover(Context::Background(), p).has_value());
  EXPECT_EQ(hits, 3);
  // Both trailing slashes are ignored when the cached entry is looked up.
  client->Forget(p.Issuer + "//");
  begin();
  EXPECT_EQ(hits, 4);
}

TEST_F(ClientTest, Refresh) {
  // `sub` is the subject the login belongs to; an ID token that comes with the refresh is held
  // against it.
  auto refresh = [&](std::string_view sub = "u1") { return client->Refresh(Context::Background(), p, "rt-old", sub); };
  op.idToken = "";
  auto r = refresh();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // When the answer brings no new refresh token the old one is returned, so the caller can store
  // the result in either case.
  EXPECT_EQ(*r, "rt-old");
  EXPECT_NE(op.lastForm.find("grant_type=refresh_token&refresh_token=rt-old"), std::string::npos);
  op.refreshToken = "rt-new";
  // The empty nonce is accepted because a refresh has no started flow to compare it with.
  op.idToken = Sign(op.rsa, "RS256", claims(""));
  r = refresh();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "rt-new");
  EXPECT_TRUE(refresh("u2").error().Is(ErrRevoked));  // a new ID token for another subject
  // Properly signed, but with a foreign issuer and an expiry in 1970. A bad ID token in a refresh
  // counts as a revoked login.
  op.idToken = Sign(op.rsa, "RS256", R"({"iss":"x","aud":"cms","sub":"u1","exp":1})");
  EXPECT_TRUE(refresh().error().Is(ErrRevoked));
  // Cleared so that the status alone decides in the loop.
  op.idToken = "";
  for (int status : {400, 401, 500, 503}) {
    SCOPED_TRACE(status);
    op.tokenStatus = status;
    op.tokenBody = R"({"error":"invalid_grant"})";
    r = refresh();
    ASSERT_FALSE(r.has_value());
    // 400 and 401 mean that the login is gone, while 500 and 503 are failures of the provider that
    // leave it alone, even though the body says invalid_grant each time.
    EXPECT_EQ(r.error().Is(ErrRevoked), status < 500);
  }
  EXPECT_EQ(ErrRevoked.Code(), "sso.revoked");
  EXPECT_EQ(ErrRevoked.Message(), "the provider no longer accepts this login");
  op.tokenStatus = 200;
  op.tokenBody = "";
  op.stallToken = true;
  r = client->Refresh(Context::Background().WithTimeout(std::chrono::milliseconds(300)), p, "rt", "u1");
  ASSERT_FALSE(r.has_value());
  // A timeout says nothing about the login, so it must not be reported as revoked.
  EXPECT_FALSE(r.error().Is(ErrRevoked));
  op.Release();
}

TEST_F(ClientTest, AProviderNamingItselfWithATrailingSlash) {
  // The stored issuer has none; the provider's documents and tokens carry
  // it, and only its own spelling is accepted in a token.
  op.route = [&](http::ResponseWriter& w, http::Request& r) {
    if (!r.Path().ends_with("openid-configuration")) return false;
    w.Write(op.Document(op.issuer + "/"));
    return true;
  };
  auto d = client->Discover(Context::Background(), p);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The result carries the stored spelling without the slash, although the document has one.
  EXPECT_EQ(d->Issuer, op.issuer);
  auto token = [&](const std::string& iss, const std::string& nonce) {
    std::string c = claims(nonce);
    // iss is the first member of the claims, so the first match is the issuer itself.
    c.replace(c.find(p.Issuer), p.Issuer.size(), iss);
    return Sign(op.rsa, "RS256", c);
  };
  auto f = signIn([&](const std::string& n) { return token(op.issuer + "/", n); });
  ASSERT_TRUE(f.id.has_value()) << f.id.error().Message();
  f = signIn([&](const std::string& n) { return token(op.issuer, n); });
  ASSERT_FALSE(f.id.has_value());
  EXPECT_EQ(f.id.error().Message(), "invalid ID token: token issued by a different provider");
  // From here on the same spelling rule is checked for the ID token of a refresh: without the
  // slash it counts as revoked, with it the refresh succeeds.
  op.idToken = token(op.issuer, "");
  EXPECT_TRUE(client->Refresh(Context::Background(), p, "rt", "u1").error().Is(ErrRevoked));
  op.idToken = token(op.issuer + "/", "");
  EXPECT_TRUE(client->Refresh(Context::Background(), p, "rt", "u1").has_value());
}

TEST_F(ClientTest, LogoutURL) {
  const auto ctx = Context::Background();
  // The parameters come in alphabetical order and the return address is escaped. Empty values are
  // left out, as the next check shows.
  EXPECT_EQ(client->LogoutURL(ctx, p, "tok", "https://cms.example/cms-admin/"),
            op.base + "/logout?client_id=cms&id_token_hint=tok&post_logout_redirect_uri=https%3A%2F%2Fcms.example%2Fcms-admin%2F");
  EXPECT_EQ(client->LogoutURL(ctx, p, "", ""), op.base + "/logout?client_id=cms");
  // A known endpoint with its own query keeps it; its client_id is replaced.
  Discovery d;
  d.Issuer = "https://id.example.com";
  d.EndSessionEndpoint = "https://id.example.com/end?z=1&client_id=old&a=2";
  client->Seed(d);
  Provider q = p;
  q.Issuer = d.Issuer;
  // The endpoint's own parameters are merged and sorted with the new ones: z, client_id and a
  // become a, client_id, id_token_hint and z, with "cms" in place of "old".
  EXPECT_EQ(client->LogoutURL(ctx, q, "h", ""), "https://id.example.com/end?a=2&client_id=cms&id_token_hint=h&z=1");
  d.EndSessionEndpoint = "";
  // Seeding the same issuer again replaces the cached document.
  client->Seed(d);
  EXPECT_EQ(client->LogoutURL(ctx, q, "h", ""), "");
  q.Issuer = "http://127.0.0.1:1";  // discovery fails
  // A failed discovery yields an empty URL and no error, so a caller has to expect "".
  EXPECT_EQ(client->LogoutURL(ctx, q, "h", ""), "");
}

TEST_F(ClientTest, LogoutTokens) {
  // The member name that OpenID Connect back-channel logout requires in a logout token.
  const std::string event = R"("events":{"http://schemas.openid.net/event/backchannel-logout":{}})";
  // Supplies a fixed issuer and audience; `members` is the rest of the object and must come
  // without a comma at either end.
  auto token = [&](const std::string& members) {
    return Sign(op.rsa, "RS256", R"({"iss":")" + p.Issuer + R"(","aud":"cms",)" + members + "}");
  };
  const std::string iat = "\"iat\":" + std::to_string(unixNow());
  struct Case {
    const char* name;
    std::string members;
    const char* reason;  // "" = accepted
    const char* sub = "";
    const char* sid = "";
  };
  // The limits on iat show in the last rows: 660 seconds back is refused, 120 ahead is accepted
  // and 180 ahead is not. A nonce of null counts as none, and exp is optional but is checked when
  // present.
  const Case cases[] = {
      {"sub and sid", iat + ",\"sub\":\"u1\",\"sid\":\"s1\",\"exp\":" + std::to_string(unixNow() + 60) + "," + event, "", "u1", "s1"},
      {"only sid, no exp", iat + ",\"sid\":\"s1\"," + event, "", "", "s1"},
      {"only sub", iat + ",\"sub\":\"u1\"," + event, "", "u1", ""},
      {"nonce null", iat + ",\"sub\":\"u1\",\"nonce\":null," + event, "", "u1"},
      {"nonce", iat + ",\"sub\":\"u1\",\"nonce\":\"n\"," + event, "nonce not allowed"},
      {"no event", iat + ",\"sub\":\"u1\",\"events\":{\"x\":{}}", "event missing"},
      {"events not an object", iat + ",\"sub\":\"u1\",\"events\":[]", "event missing"},
      {"neither sub nor sid", iat + "," + event, "sub or sid required"},
      {"expired", iat + ",\"sub\":\"u1\",\"exp\":" + std::to_string(unixNow() - 1) + "," + event, "expired"},
      {"iat 11 minutes old", "\"iat\":" + std::to_string(unixNow() - 660) + ",\"sub\":\"u1\"," + event, "iat out of range"},
      {"iat 3 minutes ahead", "\"iat\":" + std::to_string(unixNow() + 180) + ",\"sub\":\"u1\"," + event, "iat out of range"},
      {"iat 2 minutes ahead", "\"iat\":" + std::to_string(unixNow() + 120) + ",\"sub\":\"u1\"," + event, "", "u1"},
      {"no iat", "\"sub\":\"u1\"," + event, "iat out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->VerifyLogoutToken(Context::Background(), p, token(c.members));
    if (*c.reason == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Provider, "corp");
      EXPECT_EQ(r->Issuer, p.Issuer);
      // The part that the token lacks has to come back as "", which is the default of sub and sid
      // in the table.
      EXPECT_EQ(r->Subject, c.sub);
      EXPECT_EQ(r->SessionID, c.sid);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), "sso.logoutTokenInvalid");
    EXPECT_EQ(r.error().Message(), std::string("invalid logout token: ") + c.reason);
  }
  // The audience names another party alone. The second token lists the client beside that party
  // without an authorized party, which is refused just as in a sign-in.
  const std::string wrongAud = Sign(op.rsa, "RS256", R"({"iss":")" + p.Issuer + R"(","aud":"x","sub":"u",)" + iat + "," + event + "}");
  const std::string sharedAud =
      Sign(op.rsa, "RS256", R"({"iss":")" + p.Issuer + R"(","aud":["x","cms"],"sub":"u",)" + iat + "," + event + "}");
  // Different causes, from a wrong audience to plain junk, share one message, so the caller does
  // not learn which check failed.
  for (const std::string& t : {wrongAud, sharedAud, std::string("junk"), Craft(R"({"alg":"none"})", "{}", "")}) {
    auto r = client->VerifyLogoutToken(Context::Background(), p, t);
    EXPECT_EQ(r.error().Message(), "invalid logout token: signature or claims invalid");
  }
}

TEST_F(ClientTest, CacheIsBounded) {
  // Many issuers, each discovered once; the first one is dropped, so asking
  // for it again fetches it again.
  int hits = 0;
  op.route = [&](http::ResponseWriter&, http::Request& r) {
    if (r.Path().ends_with("openid-configuration")) hits++;
    return false;
  };
  // Runs from 0 to 100 inclusive, which makes 101 issuers and one fetch for each.
  for (int i = 0; i <= 100; i++) {
    Provider q = p;
    q.Issuer = op.base + "/i" + std::to_string(i);
    // Gives each entry its own time, so that i0 is clearly the oldest.
    advance(std::chrono::seconds(1));
    http::Recorder w;
    ASSERT_TRUE(client->Begin(Context::Background(), w, q, "https://cms.example/cb", "").has_value());
  }
  EXPECT_EQ(hits, 101);
  Provider last = p, first = p;
  last.Issuer = op.base + "/i100";
  first.Issuer = op.base + "/i0";
  http::Recorder w;
  ASSERT_TRUE(client->Begin(Context::Background(), w, last, "https://cms.example/cb", "").has_value());
  // The newest issuer is still cached and costs no fetch.
  EXPECT_EQ(hits, 101);
  ASSERT_TRUE(client->Begin(Context::Background(), w, first, "https://cms.example/cb", "").has_value());
  // i0 had to make room for the later ones, so its fetch is number 102.
  EXPECT_EQ(hits, 102);
}

TEST(ClientNew, ShortKeyStopsTheProcess) {
  Options o;
  // One byte below the minimum. EXPECT_DEATH runs the call in a child process and matches its
  // error output, so the test program itself goes on.
  o.Key = std::string(31, 'k');
  EXPECT_DEATH(Client::New(o), "sso: Options.Key needs at least 32 bytes");
}

}  // namespace
}  // namespace kr::sso
