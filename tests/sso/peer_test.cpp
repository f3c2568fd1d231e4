// Sign-on end to end against a real OpenID provider (tests/peers/oidc_peer.js)
// on loopback: the sign-on family listening on a loopback port, and a browser of
// libcurl that keeps cookies and follows redirects through the provider's
// own login, consent and logout forms.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sso/sso.h"
#include "sso/sso_api.h"
#include "sso/sso_family.h"
#include "store/activity.h"
#include "store/identities.h"
#include "support/peer_process.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/strings.h"
#include "util/time.h"
#include "util/url.h"

// A namespace of its own: the test sources are built as one unit.
namespace kr::sso::peer {

// The provider host: another loopback address than the server's, so that
// the browser keeps the two sites' cookies apart as it would for two hosts.
constexpr const char* kPeerHost = "127.0.0.2";
// The client secret: characters that the token endpoint's Basic credentials
// carry form-encoded.
constexpr const char* kSecret = "s3:cr+t/~ %x";

std::string queryOf(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  for (auto& [k, v] : http::ParseQuery(url.substr(q + 1)))
    if (k == key) return v;
  return "";
}

std::string escaped(std::string_view s) {
  std::string out;
  AppendQueryEscaped(out, s);
  return out;
}

// The provider, started for one client whose addresses are the server's.
class OIDCPeer {
 public:
  // `suffix` follows the address in the provider's own issuer ("/": an
  // issuer that ends in a slash, as some providers name themselves).
  // `alg` signs its ID and logout tokens.
  OIDCPeer(const std::string& base, const std::string& suffix, const std::string& alg = "RS256") {
    const std::string peers = KR_PEERS;
    if (!std::filesystem::exists(peers + "/node_modules/oidc-provider/package.json"))
      throw std::runtime_error("the OpenID provider peer is missing: run scripts/install-deps.sh --test (npm ci in tests/peers)");
    std::vector<std::string> args = {"node", peers + "/oidc_peer.js", "--host", kPeerHost, "--client-id", "cms",
                                     "--secret", kSecret, "--redirect", base + "/api/v1/auth/sso/corp/callback",
                                     "--post-logout", base + "/cms-admin/",
                                     "--backchannel", base + "/api/v1/auth/sso/corp/backchannel",
                                     "--issuer-suffix", suffix, "--alg", alg};
    try {
      proc_ = std::make_unique<kr::test::PeerProcess>(std::move(args), "listening on");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + ": Node.js is missing, run scripts/install-deps.sh --test");
    }
    const int port = proc_->PortAfter("listening on");
    if (port == 0) throw std::runtime_error("the OpenID provider peer did not start: " + proc_->Output());
    issuer = "http://" + std::string(kPeerHost) + ":" + std::to_string(port);
    spelled = issuer + suffix;
  }
  std::string issuer;   // its address, where its forms are
  std::string spelled;  // its issuer as it names itself

 private:
  std::unique_ptr<kr::test::PeerProcess> proc_;
};

// A browser: one cookie jar across all requests, redirects followed.
class Browser {
 public:
  struct Page {
    long status = 0;
    std::string url, body;
    std::vector<std::string> setCookies;  // of every hop
    std::string cookie(std::string_view name) const {
      std::string line;
      for (const auto& c : setCookies)
        if (c.starts_with(std::string(name) + "=")) line = c;
      return line;
    }
  };

  Browser() : c_(curl_easy_init()) { curl_easy_setopt(c_, CURLOPT_COOKIEFILE, ""); }
  ~Browser() { curl_easy_cleanup(c_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Page Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return send("GET", url, nullptr, headers);
  }
  Page Post(const std::string& url, const std::string& form, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return send("POST", url, &form, headers);
  }
  Page Send(const char* method, const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
    return send(method, url, &body, headers);
  }
  // The value of a cookie the jar holds for `host`, or "".
  std::string Cookie(std::string_view host, std::string_view name) {
    curl_slist* list = nullptr;
    curl_easy_getinfo(c_, CURLINFO_COOKIELIST, &list);
    std::string out;
    for (auto* l = list; l; l = l->next) {
      // domain, subdomains, path, secure, expiry, name, value
      std::vector<std::string> f;
      std::string_view line = l->data;
      for (size_t at; (at = line.find('\t')) != std::string_view::npos; line.remove_prefix(at + 1)) f.emplace_back(line.substr(0, at));
      f.emplace_back(line);
      if (f.size() == 7 && f[0].starts_with("#HttpOnly_")) f[0].erase(0, 10);
      if (f.size() == 7 && f[0] == host && f[5] == name) out = f[6];
    }
    curl_slist_free_all(list);
    return out;
  }

 private:
  Page send(const char* method, const std::string& url, const std::string* body, const std::vector<std::string>& headers) {
    Page p;
    curl_slist* hs = nullptr;
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c_, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(c_, CURLOPT_PROXY, "");
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, nullptr);
    if (body) {
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(c_, CURLOPT_COPYPOSTFIELDS, body->c_str());
      if (std::string_view(method) != "POST") curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method);
    } else {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &p.body);
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      std::string_view line(d, s * n);
      constexpr std::string_view key = "set-cookie:";
      if (line.size() > key.size() && EqualFoldASCII(line.substr(0, key.size()), key)) {
        line.remove_prefix(key.size());
        static_cast<std::vector<std::string>*>(u)->emplace_back(TrimSpace(line));
      }
      return s * n;
    });
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, &p.setCookies);
    const CURLcode rc = curl_easy_perform(c_);
    curl_slist_free_all(hs);
    EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
    char* at = nullptr;
    curl_easy_getinfo(c_, CURLINFO_EFFECTIVE_URL, &at);
    p.url = at ? at : "";
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &p.status);
    return p;
  }

  CURL* c_;
};

class SSOPeerTest : public kr::test::Loopback<SSOFamilyTest> {
 protected:
  void SetUp() override {
    kr::test::Loopback<SSOFamilyTest>::SetUp();
    if (HasFatalFailure()) return;
    base_ = "http://127.0.0.1:" + std::to_string(listener_->Port());
    try {
      peer_ = std::make_unique<OIDCPeer>(base_, issuerSuffix_);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    saveProvider("POST", "");
    // The account that the provider's login "u1" belongs to.
    ASSERT_TRUE(store::LinkIdentity(*store_, admin_.ID, "corp", peer_->issuer, "u1", "u1@example.com").has_value());
  }
  // The provider set up through the admin route, as an administrator would.
  void saveProvider(const char* method, const std::string& extra) {
    const std::string body = R"({"id":"corp","label":"Corp ID","issuer":")" + peer_->spelled +
                             R"(","client_id":"cms","client_secret":")" + std::string(kSecret) +
                             R"(","enabled":true,"logout_at_provider":true)" +
                             extra + "}";
    const std::string target = std::string(method) == "POST" ? "/api/v1/sso/providers" : "/api/v1/sso/providers/corp";
    Browser admin;
    auto p = admin.Send(method, base_ + target, body,
                        {"Cookie: kr_session=" + session_, "X-KR-CSRF: 1", "Content-Type: application/json"});
    ASSERT_LT(p.status, 300) << p.body;
  }

  // From the button to the admin app: the provider's forms as a person
  // fills them (login `login`, any password, consent), as many as it shows.
  Browser::Page signIn(Browser& b, const std::string& login = "u1") {
    auto p = b.Get(base_ + "/api/v1/auth/sso/corp/start");
    for (int i = 0; i < 4 && p.url.starts_with(peer_->issuer + "/interaction/"); i++) {
      if (p.body.find(R"(name="login")") != std::string::npos) {
        p = b.Post(p.url, "prompt=login&login=" + escaped(login) + "&password=any");
      } else {
        EXPECT_NE(p.body.find(R"(value="consent")"), std::string::npos) << p.body;
        p = b.Post(p.url, "prompt=consent");
      }
    }
    return p;
  }

  // The provider's logout page asks to confirm; the browser confirms.
  Browser::Page confirmLogout(Browser& b, const Browser::Page& page) {
    const std::string mark = R"(name="xsrf" value=")";
    const size_t at = page.body.find(mark);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no logout form at " << page.url << ": " << page.body;
      return page;
    }
    const size_t from = at + mark.size();
    const std::string xsrf = page.body.substr(from, page.body.find('"', from) - from);
    return b.Post(peer_->issuer + "/session/end/confirm", "xsrf=" + escaped(xsrf) + "&logout=yes");
  }

  std::string authStatus(Browser& b) { return b.Get(base_ + "/api/v1/auth/status").body; }
  std::string refreshOf(const std::string& raw) {
    auto row = store::SessionSSO(*store_, raw);
    if (!row || row->Refresh.empty()) return "";
    return keeper_.DecryptBound(row->Refresh, sso::refreshContext("corp", "u1")).value_or("(unreadable)");
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    auto list = store::ListActivity(*store_, {});
    for (const auto& a : *list) out.push_back(a.Action);
    return out;  // newest first
  }

  std::string issuerSuffix_;  // set by a test's constructor
  std::string base_;
  std::unique_ptr<OIDCPeer> peer_;
};

TEST_F(SSOPeerTest, SignInThroughTheProvidersForms) {
  // What the administrator registered at the provider is what the list
  // shows, and the probe reads the provider's real document.
  Browser admin;
  const std::vector<std::string> as = {"Cookie: kr_session=" + session_, "X-KR-CSRF: 1", "Content-Type: application/json"};
  const std::string list = admin.Get(base_ + "/api/v1/sso", as).body;
  EXPECT_NE(list.find(R"("redirect_uri":")" + base_ + R"(/api/v1/auth/sso/corp/callback")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("backchannel_uri":")" + base_ + R"(/api/v1/auth/sso/corp/backchannel")"), std::string::npos);
  auto probe = admin.Send("POST", base_ + "/api/v1/sso/test", R"({"id":"corp"})", as);
  EXPECT_EQ(probe.body, R"({"ok":true,"issuer":")" + peer_->issuer +
                            R"(","end_session":true,"backchannel":true,"refresh":true})" + "\n");

  Browser b;
  struct Case {
    const char* name;
    std::string extra;
    const char* maxAge;
    bool refresh;
  };
  const Case cases[] = {
      {"offline access: a refresh token", "", "Max-Age=1209600", true},
      {"no_offline_access: none", R"(,"no_offline_access":true)", "Max-Age=43200", false},
  };
  std::string before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveProvider("PUT", c.extra);
    auto p = signIn(b);
    ASSERT_EQ(p.url, base_ + "/cms-admin/") << p.body;
    EXPECT_EQ(p.status, 200);
    const std::string line = p.cookie("kr_session");
    EXPECT_NE(line.find(c.maxAge), std::string::npos) << line;
    EXPECT_NE(p.cookie("kr_sso").find("Max-Age=0"), std::string::npos);  // the flow is used up

    const std::string raw = b.Cookie("127.0.0.1", "kr_session");
    auto u = store::SessionUser(*store_, raw);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->ID, admin_.ID);
    EXPECT_NE(authStatus(b).find(R"("username":"admin")"), std::string::npos);
    // The provider's session id is kept for its back-channel logout.
    auto row = store::SessionSSO(*store_, raw);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->SID.empty());
    EXPECT_EQ(refreshOf(raw).empty(), !c.refresh) << refreshOf(raw);
    // The browser's session of the case before was replaced.
    if (!before.empty()) {
      EXPECT_FALSE(store::SessionUser(*store_, before).has_value());
    }
    before = raw;
  }
  EXPECT_EQ(actions().front(), "login_sso");
}

TEST_F(SSOPeerTest, TokensOfEveryAcceptedAlgorithm) {
  // Signed by another implementation than the one that checks them.
  for (const char* alg : {"PS256", "ES256"}) {
    SCOPED_TRACE(alg);
    peer_ = std::make_unique<OIDCPeer>(base_, "", alg);
    saveProvider("PUT", "");  // the new issuer drops the old linked login
    ASSERT_TRUE(store::LinkIdentity(*store_, admin_.ID, "corp", peer_->issuer, "u1", "u1@example.com").has_value());
    Browser b;
    auto p = signIn(b);
    ASSERT_EQ(p.url, base_ + "/cms-admin/") << p.url;
    const std::string raw = b.Cookie("127.0.0.1", "kr_session");
    const std::string idToken =
        keeper_.DecryptBound(store::SessionSSO(*store_, raw)->IDToken, sso::refreshContext("corp", "u1")).value_or("");
    std::string header;
    ASSERT_TRUE(DecodeBase64URL(idToken.substr(0, idToken.find('.')), header));
    EXPECT_NE(header.find(std::string(R"("alg":")") + alg + "\""), std::string::npos) << header;
    const std::string first = refreshOf(raw);
    api().checkSSOSessions(Context::Background(), NowUnix() + 3700);  // a new ID token with the refresh
    EXPECT_TRUE(store::SessionUser(*store_, raw).has_value());
    EXPECT_NE(refreshOf(raw), first);
    confirmLogout(b, b.Get(peer_->issuer + "/session/end?client_id=cms"));  // and a logout token
    EXPECT_FALSE(store::SessionUser(*store_, raw).has_value());
  }
}

TEST_F(SSOPeerTest, NewAccountFromTheUserInfoAndACancelledSignIn) {
  // The provider's ID token names only the subject; the address comes from
  // its user-info endpoint, and with it the account.
  saveProvider("PUT", R"(,"create_accounts":true,"allowed_domains":["corp.example"])");
  Browser b;
  auto p = signIn(b, "new@corp.example");
  ASSERT_EQ(p.url, base_ + "/cms-admin/") << p.url;
  auto u = store::SessionUser(*store_, b.Cookie("127.0.0.1", "kr_session"));
  ASSERT_TRUE(u.has_value());
  EXPECT_NE(u->ID, admin_.ID);
  EXPECT_EQ(u->Email, "new@corp.example");
  EXPECT_TRUE(u->SSOOnly);
  auto seen = actions();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"login_sso", "sso_linked", "sso_account_created"}));

  // Cancelled at the provider's login form: back in the admin app with the code.
  Browser other;
  auto form = other.Get(base_ + "/api/v1/auth/sso/corp/start");
  ASSERT_TRUE(form.url.starts_with(peer_->issuer + "/interaction/")) << form.url;
  auto back = other.Get(form.url + "/abort");
  EXPECT_EQ(back.url, base_ + "/cms-admin/?sso_error=sso.cancelled");
  EXPECT_EQ(other.Cookie("127.0.0.1", "kr_session"), "");
  EXPECT_EQ(actions().front(), "login_sso_denied");
}

TEST_F(SSOPeerTest, LogoutEndsTheProviderSessionToo) {
  Browser b;
  ASSERT_EQ(signIn(b).url, base_ + "/cms-admin/");
  const std::string raw = b.Cookie("127.0.0.1", "kr_session");
  auto row = store::SessionSSO(*store_, raw);
  ASSERT_TRUE(row.has_value());
  const std::string idToken = keeper_.DecryptBound(row->IDToken, sso::refreshContext("corp", "u1")).value_or("");

  auto out = b.Post(base_ + "/api/v1/auth/logout", "", {"X-KR-CSRF: 1"});
  ASSERT_EQ(out.status, 200) << out.body;
  auto doc = JSONDoc::Parse(out.body);
  ASSERT_TRUE(doc.has_value()) << out.body;
  auto redirect = doc->Root().Find("redirect");
  ASSERT_TRUE(redirect.has_value()) << out.body;
  const std::string url(redirect->AsString());
  EXPECT_TRUE(url.starts_with(peer_->issuer + "/session/end?")) << url;
  EXPECT_EQ(queryOf(url, "client_id"), "cms");
  EXPECT_EQ(queryOf(url, "id_token_hint"), idToken);
  EXPECT_EQ(queryOf(url, "post_logout_redirect_uri"), base_ + "/cms-admin/");
  EXPECT_FALSE(store::SessionUser(*store_, raw).has_value());

  // The provider accepts the hint and the address: after its confirmation
  // the browser is back in the admin app, signed out at both ends.
  auto done = confirmLogout(b, b.Get(url));
  EXPECT_EQ(done.url, base_ + "/cms-admin/") << done.body;
  auto again = b.Get(base_ + "/api/v1/auth/sso/corp/start");
  EXPECT_TRUE(again.url.starts_with(peer_->issuer + "/interaction/")) << again.url;
  EXPECT_NE(again.body.find(R"(name="login")"), std::string::npos);
}

TEST_F(SSOPeerTest, BackChannelLogoutFromTheProvider) {
  // Two browsers of the same person: two provider sessions, two sids.
  Browser one, two;
  ASSERT_EQ(signIn(one).url, base_ + "/cms-admin/");
  ASSERT_EQ(signIn(two).url, base_ + "/cms-admin/");
  const std::string first = one.Cookie("127.0.0.1", "kr_session"), second = two.Cookie("127.0.0.1", "kr_session");
  ASSERT_NE(store::SessionSSO(*store_, first)->SID, store::SessionSSO(*store_, second)->SID);

  // Signing out at the provider in the first: it posts a logout token for
  // that session to the server before it answers the browser.
  auto done = confirmLogout(one, one.Get(peer_->issuer + "/session/end?client_id=cms"));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(store::SessionUser(*store_, first).has_value());
  EXPECT_NE(authStatus(one).find(R"("user":null)"), std::string::npos) << authStatus(one);
  EXPECT_TRUE(store::SessionUser(*store_, second).has_value());
  EXPECT_NE(authStatus(two).find(R"("username":"admin")"), std::string::npos);
  EXPECT_EQ(actions().front(), "sso_logout");
}

TEST_F(SSOPeerTest, CheckerRefreshesAtTheTokenEndpoint) {
  Browser b;
  ASSERT_EQ(signIn(b).url, base_ + "/cms-admin/");
  const std::string raw = b.Cookie("127.0.0.1", "kr_session");
  const std::string first = refreshOf(raw);
  ASSERT_FALSE(first.empty());

  // An hour on: the provider hands out a new refresh token, kept sealed.
  const int64_t t0 = NowUnix();
  api().checkSSOSessions(Context::Background(), t0 + 3700);
  auto row = store::SessionSSO(*store_, raw);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->CheckedAt, t0 + 3700);
  const std::string second = refreshOf(raw);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_NE(authStatus(b).find(R"("username":"admin")"), std::string::npos);

  // The provider revokes it: the next check ends the session.
  Browser client;
  auto revoked = client.Post(peer_->issuer + "/token/revocation", "token=" + escaped(second),
                             {"Authorization: Basic " + Base64Std("cms:" + escaped(kSecret))});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  api().checkSSOSessions(Context::Background(), t0 + 2 * 3700);
  EXPECT_FALSE(store::SessionUser(*store_, raw).has_value());
  EXPECT_EQ(actions().front(), "sso_session_ended");
  EXPECT_NE(authStatus(b).find(R"("user":null)"), std::string::npos);
}

// The provider names itself with a trailing "/", which the stored issuer
// drops: discovery and its tokens must still be recognised as its own.
class SSOSlashIssuerTest : public SSOPeerTest {
 protected:
  SSOSlashIssuerTest() { issuerSuffix_ = "/"; }
};

TEST_F(SSOSlashIssuerTest, SignInRefreshAndBackChannel) {
  Browser b;
  auto p = signIn(b);
  ASSERT_EQ(p.url, base_ + "/cms-admin/") << p.url;
  const std::string raw = b.Cookie("127.0.0.1", "kr_session");
  EXPECT_TRUE(store::SessionUser(*store_, raw).has_value());
  api().checkSSOSessions(Context::Background(), NowUnix() + 3700);
  EXPECT_TRUE(store::SessionUser(*store_, raw).has_value());
  EXPECT_GT(store::SessionSSO(*store_, raw)->CheckedAt, NowUnix());
  confirmLogout(b, b.Get(peer_->issuer + "/session/end?client_id=cms"));
  EXPECT_FALSE(store::SessionUser(*store_, raw).has_value());
  EXPECT_EQ(actions().front(), "sso_logout");
}

}  // namespace kr::sso::peer
