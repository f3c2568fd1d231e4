// The sign-in client: discovery, flow cookie, Begin and Finish, refresh,
// logout URL and logout tokens.
#include "sso/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "safenet/safenet.h"
#include "sso/errors.h"
#include "sso/internal/fetch.h"
#include "sso/internal/flow.h"
#include "sso/internal/jose.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::sso {

namespace {

// Signs users in through OpenID Connect with the authorization code flow and PKCE. Begin seals
// state, nonce, verifier and redirect URI into a cookie and returns the provider's URL; Finish
// opens that cookie, exchanges the code, verifies the ID token and builds the Identity. Refresh,
// LogoutURL and VerifyLogoutToken serve the session afterwards. All of them get the provider's
// endpoints from Impl::discover, which caches one entry per issuer together with its key set. The
// mutex guards that cache and is not held during a fetch.
constexpr int64_t kDefaultMaxBytes = 1 << 20;
// Forced discoveries of typed-in issuers must not grow the cache without end.
constexpr size_t kMaxCachedIssuers = 100;
// A token naming an unknown key id refetches the key set at most this often,
// counted from the last such refetch: a provider that rotates its key is
// followed at the next sign-in, a stream of made-up key ids costs one fetch a
// minute.
constexpr auto kKeyRefetchEvery = std::chrono::minutes(1);
// How far a token's issue time may lie ahead of our clock.
constexpr int64_t kClockSkew = 120;

using internal::KeySet;

// Marks a token-endpoint answer of 400 or 401: the provider refused the grant.
const char kRefusedTag = 0;

int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error tokenInvalid(const Error& e) { return wrapf(kTokenInvalid, "invalid ID token: ", e); }

// Keeps only the status of an HTTP failure: "404 Not Found: <html>..." becomes "404 Not Found", so
// the provider's page does not end up in the message. (?s) lets the dropped part span several
// lines. Other errors are kept, cut to 300.
std::string discoveryErr(const Error& e) {
  static const RE2 statusPart(R"((?s)^(\d{3}[^:]*): .*$)");
  std::string text = e.Message(), head;
  if (RE2::FullMatch(text, statusPart, &head)) text = head;
  return std::string(CutUTF8(text, 300));
}

// Tells an absent parameter from an empty one, so that Finish treats even an empty "error" as an
// error. The first of several values wins.
std::optional<std::string> queryParam(const http::Request& r, std::string_view name) {
  for (auto& [k, v] : r.QueryValues())
    if (k == name) return v;
  return std::nullopt;
}

void appendForm(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += '&';
  AppendQueryEscaped(out, k);
  out += '=';
  AppendQueryEscaped(out, v);
}

// Missing or null gives an empty list; a wrong type, even of a single item, is an error rather
// than a shortened list.
Result<std::vector<std::string>> stringList(const JSONView& o, std::string_view key) {
  std::vector<std::string> out;
  auto v = o.Find(key);
  if (!v || v->IsNull()) return out;
  if (v->kind() != JSONView::Kind::Array) return Fail(Error::Plain("discovery document: " + std::string(key) + " is not a list"));
  for (size_t i = 0; i < v->Size(); i++) {
    if (v->Item(i).kind() != JSONView::Kind::String)
      return Fail(Error::Plain("discovery document: " + std::string(key) + " holds a non-string"));
    out.emplace_back(v->Item(i).AsString());
  }
  return out;
}

// An explicit null counts as missing, and an optional member that is missing comes back as "".
Result<std::string> stringMember(const JSONView& o, std::string_view key, bool required) {
  auto v = o.Find(key);
  if (!v || v->IsNull()) {
    if (required) return Fail(Error::Plain("discovery document: " + std::string(key) + " missing"));
    return std::string();
  }
  if (v->kind() != JSONView::Kind::String)
    return Fail(Error::Plain("discovery document: " + std::string(key) + " is not a string"));
  return std::string(v->AsString());
}

// `named` receives the issuer as the provider itself spells it: the stored
// issuer has no trailing "/", and a provider whose identifier ends in one
// (some name themselves so) puts it in its tokens.
Result<Discovery> parseDiscovery(std::string_view body, const std::string& issuer, std::string& named) {
  auto doc = JSONDoc::Parse(body);
  if (!doc) return Fail(Error::Plain("discovery document: " + doc.error().Message()));
  const JSONView o = doc->Root();
  if (o.kind() != JSONView::Kind::Object) return Fail(Error::Plain("discovery document is not an object"));
  Discovery d;
  auto iss = stringMember(o, "issuer", true);
  if (!iss) return Fail(iss.error());
  // Just one extra "/" is tolerated; any other difference means the document describes another
  // issuer.
  if (*iss != issuer && *iss != issuer + "/")
    return Fail(Error::Plain("issuer did not match the issuer returned by provider, expected \"" + issuer + "\" got \"" +
                             std::string(CutUTF8(*iss, 100)) + "\""));
  struct {
    const char* key;
    std::string* into;
    bool required;
  } members[] = {{"authorization_endpoint", &d.AuthorizationEndpoint, true},
                 {"token_endpoint", &d.TokenEndpoint, true},
                 {"jwks_uri", &d.JWKSURI, true},
                 {"userinfo_endpoint", &d.UserInfoEndpoint, false},
                 {"end_session_endpoint", &d.EndSessionEndpoint, false}};
  for (auto& m : members) {
    auto v = stringMember(o, m.key, m.required);
    if (!v) return Fail(v.error());
    *m.into = std::move(*v);
  }
  if (auto b = o.Find("backchannel_logout_supported"); b && !b->IsNull()) {
    if (b->kind() != JSONView::Kind::Bool) return Fail(Error::Plain("discovery document: backchannel_logout_supported is not a boolean"));
    d.BackchannelLogout = b->AsBool();
  }
  auto scopes = stringList(o, "scopes_supported");
  if (!scopes) return Fail(scopes.error());
  auto grants = stringList(o, "grant_types_supported");
  if (!grants) return Fail(grants.error());
  d.ScopesSupported = std::move(*scopes);
  d.GrantTypes = std::move(*grants);
  // Logout at the provider is optional, so an unusable endpoint is dropped instead of failing the
  // whole discovery; LogoutURL then returns "".
  if (!d.EndSessionEndpoint.empty() && !validIssuer(d.EndSessionEndpoint)) d.EndSessionEndpoint.clear();
  // The document keeps the stored spelling, while the provider's own spelling goes out through
  // named, for verify to compare with the tokens.
  d.Issuer = issuer;
  named = std::move(*iss);
  return d;
}

// The reader splits JSON numbers into three kinds, and a time claim may arrive as any of them.
bool isNumber(const JSONView& v) {
  return v.kind() == JSONView::Kind::Int || v.kind() == JSONView::Kind::Uint || v.kind() == JSONView::Kind::Double;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The audience must hold the client id. A token issued to other parties as
// well is ours only when its authorized party is this client: otherwise it
// was obtained by one of them and could be replayed here. A present
// authorized party other than the client refuses the token in any case.
Result<void> checkAudience(const JSONView& claims, std::string_view clientID) {
  // For client "a", the audience ["a","b"] sets both flags and passes only with azp "a"; the
  // audience "a" alone passes without azp. An item that is not a string counts as another party.
  bool ours = false, others = false;
  auto party = [&](const JSONView& v) {
    const bool us = v.kind() == JSONView::Kind::String && v.AsString() == clientID;
    ours = ours || us;
    others = others || !us;
  };
  if (auto aud = claims.Find("aud")) {
    if (aud->kind() == JSONView::Kind::Array) {
      for (size_t i = 0; i < aud->Size(); i++) party(aud->Item(i));
    } else {
      party(*aud);
    }
  }
  if (!ours) return Fail(Error::Plain("audience does not hold the client id"));
  auto azp = claims.Find("azp");
  if (azp && !(azp->kind() == JSONView::Kind::String && azp->AsString() == clientID))
    return Fail(Error::Plain("authorized party is not the client"));
  if (others && !azp) return Fail(Error::Plain("audience holds other parties and no authorized party"));
  return {};
}

struct TokenAnswer {
  int status = 0;
  std::string accessToken, refreshToken;
  std::optional<std::string> idToken;  // nothing: missing or not a string
};

struct Verified {
  std::string claims;  // the payload, a JSON object
  // Stays 0 when a logout token has no numeric exp; an ID token without one is refused.
  int64_t exp = 0;
};

}  // namespace

// Either sign is enough, since providers may announce refresh tokens through the scope or through
// the grant type.
bool Discovery::Refresh() const { return contains(ScopesSupported, "offline_access") || contains(GrantTypes, "refresh_token"); }

struct Client::Impl {
  Options opts;
  std::unique_ptr<http::Client> http;
  std::unique_ptr<internal::FlowCipher> cipher;

  // Shared, so a request can go on using an entry that store or Forget has meanwhile removed from
  // the cache. doc, iss and at are set before the entry is published and not changed afterwards,
  // so they are read without the lock; keys and refetchAt need it.
  struct Entry {
    Discovery doc;
    std::string iss;  // the issuer its tokens carry; "" = doc.Issuer
    SysClock::time_point at;
    std::shared_ptr<const KeySet> keys;  // fetched on first use
    std::optional<SysClock::time_point> refetchAt;  // the last refetch for an unknown key id
  };
  std::mutex mu;  // guards cache and the key fields of its entries
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> cache;

  SysClock::time_point now() const { return opts.Now(); }

  Result<http::ClientResponse> get(const Context& ctx, const std::string& url, std::string_view accept,
                                   std::string_view bearer = {}) {
    http::ClientRequest req;
    req.URL = url;
    req.Headers.Set("Accept", accept);
    if (!bearer.empty()) req.Headers.Set("Authorization", "Bearer " + std::string(bearer));
    return internal::fetch(*http, ctx, std::move(req), opts.MaxResponseBytes);
  }

  void store(const std::string& issuer, std::shared_ptr<Entry> e) {
    std::lock_guard lock(mu);
    // Only a new issuer can push out another one; replacing a known issuer does not grow the map.
    // A replacement also starts without keys and without a refetch time.
    if (!cache.contains(issuer) && cache.size() >= kMaxCachedIssuers) {
      auto oldest = std::min_element(cache.begin(), cache.end(),
                                     [](const auto& a, const auto& b) { return a.second->at < b.second->at; });
      cache.erase(oldest);
    }
    cache[issuer] = std::move(e);
  }

  // force skips the lookup, yet the result is still stored and so renews the cache for everyone.
  // The fetch runs outside the lock: two callers that miss at once may both fetch, and the later
  // store wins.
  Result<std::shared_ptr<Entry>> discover(const Context& ctx, bool force, const Provider& p) {
    if (!force) {
      std::lock_guard lock(mu);
      auto it = cache.find(p.Issuer);
      // The comparison is strict: with a lifetime of one hour, an entry exactly one hour old is
      // fetched again.
      if (it != cache.end() && now() - it->second->at < opts.DiscoveryTTL) return it->second;
    }
    auto fail = [](const Error& e) {
      const std::string s = discoveryErr(e);
      return Fail(Error::Of(kDiscoveryFailed, "discovery failed: " + s, {{"error", ParamText(s)}}));
    };
    auto r = get(ctx, p.Issuer + "/.well-known/openid-configuration", "application/json");
    if (!r) return fail(r.error());
    if (r->Status != 200) {
      std::string text = std::to_string(r->Status);
      if (auto st = http::StatusText(r->Status); !st.empty()) text += " " + std::string(st);
      // Built as "status text: body" because discoveryErr cuts at the colon and keeps the status.
      return fail(Error::Plain(text + ": " + r->Body));
    }
    std::string named;
    auto d = parseDiscovery(r->Body, p.Issuer, named);
    if (!d) return fail(d.error());
    auto e = std::make_shared<Entry>();
    e->doc = std::move(*d);
    e->iss = std::move(named);
    e->at = now();
    store(p.Issuer, e);
    return e;
  }

  Result<std::shared_ptr<const KeySet>> fetchKeys(const Context& ctx, Entry& e) {
    auto r = get(ctx, e.doc.JWKSURI, "application/json");
    if (!r) return Fail(r.error().Wrap("fetching keys"));
    if (r->Status != 200) return Fail(Error::Plain("fetching keys: status " + std::to_string(r->Status)));
    auto ks = KeySet::Parse(r->Body);
    if (!ks) return Fail(ks.error());
    auto keys = std::make_shared<const KeySet>(std::move(*ks));
    // Locked only for the assignment, after fetch and parse have succeeded; a failure leaves the
    // previous keys in place.
    std::lock_guard lock(mu);
    e.keys = keys;
    return keys;
  }

  // Takes the one refetch a minute allows; concurrent tokens with unknown
  // key ids share it.
  bool claimRefetch(Entry& e) {
    // Check and claim share one lock, so only one of several concurrent callers gets true. The
    // time is set before the fetch, so a failed refetch uses up the minute too: after a claim at
    // 12:00:00, a call at 12:00:30 gets false.
    std::lock_guard lock(mu);
    const auto t = now();
    if (e.refetchAt && t - *e.refetchAt < kKeyRefetchEvery) return false;
    e.refetchAt = t;
    return true;
  }

  // Signature, issuer, audience and, for an ID token, expiry and issue time.
  Result<Verified> verify(const Context& ctx, Entry& e, const Provider& p, std::string_view token, bool idToken) {
    std::shared_ptr<const KeySet> keys;
    {
      // Copying the pointer keeps this key set alive even if another request replaces it during
      // the verification.
      std::lock_guard lock(mu);
      keys = e.keys;
    }
    const bool fresh = !keys;  // fetched by this call: refetching would find the same
    if (!keys) {
      auto k = fetchKeys(ctx, e);
      if (!k) return Fail(k.error());
      keys = *k;
    }
    bool unknownKid = false;
    auto payload = internal::verifyJWS(*keys, token, &unknownKid);
    // Only an unknown key id leads to a refetch; a bad signature under a known key does not.
    // claimRefetch must stay last, because calling it uses up the allowance, and the earlier
    // conditions short-circuit it.
    if (!payload && unknownKid && !fresh && claimRefetch(e)) {
      auto k = fetchKeys(ctx, e);
      if (!k) return Fail(k.error());
      payload = internal::verifyJWS(**k, token, &unknownKid);
    }
    if (!payload) return Fail(payload.error());

    auto doc = JSONDoc::Parse(*payload);
    if (!doc || doc->Root().kind() != JSONView::Kind::Object) return Fail(Error::Plain("malformed claims"));
    const JSONView c = doc->Root();
    auto iss = c.Find("iss");
    // A seeded entry has no iss, so the configured issuer stands in. The comparison is exact: a
    // provider that spells itself with a final "/" must do so in its tokens too.
    if (!iss || iss->kind() != JSONView::Kind::String || iss->AsString() != (e.iss.empty() ? p.Issuer : e.iss))
      return Fail(Error::Plain("token issued by a different provider"));
    KR_TRY(checkAudience(c, p.ClientID));
    Verified v{std::move(*payload), 0};
    if (auto exp = c.Find("exp"); exp && isNumber(*exp)) {
      const double x = exp->AsDouble();
      // Casting a double beyond the range of int64_t is undefined, so the value is clamped first:
      // 1e300 becomes 9e15, which a double still holds exactly.
      v.exp = x > 9e15 ? int64_t(9e15) : x < -9e15 ? int64_t(-9e15) : static_cast<int64_t>(x);
      // Compares fractions of a second against the unclamped value and allows no skew: with exp
      // 1000 a token passes at 1000.0 and fails at 1000.5.
      if (idToken && std::chrono::duration<double>(now().time_since_epoch()).count() > x)
        return Fail(Error::Plain("token is expired"));
    } else if (idToken) {
      return Fail(Error::Plain("token has no expiry"));
    }
    // A token issued ahead of our clock by more than the skew was made by a
    // clock that is wrong, or made to outlive its key: refused. (Logout
    // tokens have their own window.)
    if (auto iat = c.Find("iat"); idToken && iat && isNumber(*iat) && iat->AsDouble() > double(unixSeconds(now()) + kClockSkew))
      return Fail(Error::Plain("token issued in the future"));
    return v;
  }

  Result<TokenAnswer> tokenRequest(const Context& ctx, const Discovery& d, const Provider& p, std::string form) {
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = d.TokenEndpoint;
    req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Headers.Set("Accept", "application/json");
    // A client without a secret names itself in the form; one with a secret uses HTTP Basic, and
    // its id is then not repeated in the body.
    if (p.ClientSecret.empty()) {
      appendForm(form, "client_id", p.ClientID);
    } else {
      std::string cred;
      // Both halves are escaped before they are joined, so a ':' inside the id cannot move the
      // split: "a:b" becomes "a%3Ab".
      AppendQueryEscaped(cred, p.ClientID);
      cred += ':';
      AppendQueryEscaped(cred, p.ClientSecret);
      req.Headers.Set("Authorization", "Basic " + Base64Std(cred));
    }
    req.Body = std::move(form);
    auto r = internal::fetch(*http, ctx, std::move(req), opts.MaxResponseBytes);
    if (!r) return Fail(r.error());
    TokenAnswer a;
    a.status = r->Status;
    auto doc = JSONDoc::Parse(r->Body);
    const bool obj = doc && doc->Root().kind() == JSONView::Kind::Object;
    // Gives nothing for a body that is no JSON object, so it also works on error answers, which
    // may be HTML.
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      if (!obj) return std::nullopt;
      auto v = doc->Root().Find(key);
      if (!v || v->kind() != JSONView::Kind::String) return std::nullopt;
      return std::string(v->AsString());
    };
    if (r->Status < 200 || r->Status > 299) {
      std::string text = "token endpoint answered " + std::to_string(r->Status);
      if (auto code = str("error")) text += ": " + std::string(CutUTF8(*code, 64));
      Error e = Error::Plain(text);
      // The mark lets Refresh tell a refused grant from an outage such as a 503, which stays
      // unmarked.
      return Fail(r->Status == 400 || r->Status == 401 ? Error::Mark(e, &kRefusedTag) : e);
    }
    if (!obj) return Fail(Error::Plain("token endpoint answered no JSON object"));
    a.accessToken = str("access_token").value_or("");
    a.refreshToken = str("refresh_token").value_or("");
    a.idToken = str("id_token");
    return a;
  }

  void setCookie(http::ResponseWriter& w, std::string_view value, int64_t maxAge) const {
    // Names no Domain and uses Path=/, because browsers accept the "__Host-" prefix only that way
    // and with Secure. An empty value with Max-Age 0 deletes the cookie.
    std::string c = opts.CookieName + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                    "; HttpOnly";
    if (opts.Secure) c += "; Secure";
    // Lax still sends the cookie when the provider redirects the browser back with a top-level
    // GET; Strict would withhold it and Finish would find no flow.
    c += "; SameSite=Lax";
    w.Header().Add("Set-Cookie", c);
  }
};

Client::Client(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
Client::~Client() = default;

std::unique_ptr<Client> Client::New(Options o) {
  if (o.Key.size() < 32) {
    std::fputs("sso: Options.Key needs at least 32 bytes\n", stderr);
    std::abort();
  }
  // Must happen before the cipher is made, since the cipher is given the final cookie name.
  if (o.Secure && !o.CookieName.starts_with("__Host-")) o.CookieName = "__Host-" + o.CookieName;
  if (o.MaxResponseBytes <= 0) o.MaxResponseBytes = kDefaultMaxBytes;
  if (o.FlowTTL.count() <= 0) o.FlowTTL = std::chrono::minutes(10);
  if (o.DiscoveryTTL.count() <= 0) o.DiscoveryTTL = std::chrono::hours(1);
  if (!o.Now) o.Now = [] { return SysClock::now(); };
  http::ClientOptions h = o.HTTP.value_or([] {
    auto t = safenet::Transport();
    t.Timeout = std::chrono::seconds(10);
    return t;
  }());
  // Keeps the HTTP client from carrying codes, tokens or credentials on to an address that a
  // provider's answer names.
  h.FollowRedirects = false;
  h.MaxResponseBytes = 0;  // cut by the client, not refused
  auto d = std::make_unique<Impl>();
  d->cipher = std::make_unique<internal::FlowCipher>(o.Key, o.CookieName);
  d->http = std::make_unique<http::Client>(std::move(h));
  // Moved last: the cipher above still reads the key and the cookie name from o.
  d->opts = std::move(o);
  return std::unique_ptr<Client>(new Client(std::move(d)));
}

const std::string& Client::CookieName() const { return d_->opts.CookieName; }

Result<Discovery> Client::Discover(const Context& ctx, const Provider& p) {
  // Always asks the provider, even when a cached entry is still valid.
  auto e = d_->discover(ctx, true, p);
  if (!e) return Fail(e.error());
  return (*e)->doc;
}

// Cache keys carry no trailing "/", so the name is brought to that form before the lookup.
// Requests already under way keep their entry.
void Client::Forget(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  std::lock_guard lock(d_->mu);
  if (auto it = d_->cache.find(issuer); it != d_->cache.end()) d_->cache.erase(it);
}

void Client::Seed(const Discovery& d) {
  auto e = std::make_shared<Impl::Entry>();
  // iss and keys stay empty: verify then expects the provider's configured issuer and fetches the
  // keys from JWKSURI on first use.
  e->doc = d;
  e->at = d_->now();
  d_->store(d.Issuer, std::move(e));
}

Result<std::string> Client::Begin(const Context& ctx, http::ResponseWriter& w, const Provider& p,
                                  std::string_view redirectURI, std::string_view data) {
  auto e = d_->discover(ctx, false, p);
  if (!e) return Fail(e.error());
  const Discovery& disc = (*e)->doc;
  // 24 random bytes become 32 Base64 characters. State ties the callback to this browser, the
  // nonce ties the ID token to this flow, and the verifier proves to the token endpoint who began
  // it.
  auto state = RandomBytes(24), nonce = RandomBytes(24), verifier = RandomBytes(32);
  if (!state || !nonce || !verifier) {
    std::fputs("sso: the secure random source failed\n", stderr);
    std::abort();
  }
  // The expiry is stored as an absolute time inside the sealed value, so it holds whatever the
  // browser does with Max-Age. A flow begun at second 1000 with the default ten minutes ends at
  // 1600.
  internal::Flow f{p.ID, Base64URL(*state), Base64URL(*nonce), Base64URL(*verifier), std::string(redirectURI),
                   std::string(data), unixSeconds(d_->now()) + d_->opts.FlowTTL.count()};
  auto sealed = d_->cipher->seal(f);
  if (!sealed) return Fail(sealed.error());
  d_->setCookie(w, *sealed, d_->opts.FlowTTL.count());

  std::string scopes = "openid email profile";
  // Requested only from providers that list the scope.
  if (!p.NoOfflineAccess && contains(disc.ScopesSupported, "offline_access")) scopes += " offline_access";
  for (const auto& s : p.Scopes) scopes += " " + s;

  std::string q;
  appendForm(q, "client_id", p.ClientID);
  // Only the hash of the verifier travels in the URL; the verifier itself waits in the sealed
  // cookie until Finish sends it.
  appendForm(q, "code_challenge", Base64URL(Sha256(f.v)));
  appendForm(q, "code_challenge_method", "S256");
  // Google's hd parameter is sent only when one domain is allowed, because with several it would
  // steer users away from the others.
  if (p.IsGoogle() && p.AllowedDomains.size() == 1) appendForm(q, "hd", p.AllowedDomains[0]);
  appendForm(q, "nonce", f.n);
  appendForm(q, "redirect_uri", f.r);
  appendForm(q, "response_type", "code");
  appendForm(q, "scope", scopes);
  appendForm(q, "state", f.s);
  std::string url = disc.AuthorizationEndpoint;
  // The endpoint may already bring a query of its own, which is then continued with '&'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + q;
}

Result<Identity> Client::Finish(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                const Provider& p, std::string& data) {
  // data is set only near the end of a successful exchange, just before p.Check: a refusal by
  // Check still leaves it filled, an earlier failure leaves it empty.
  data.clear();
  auto cookie = r.Cookie(d_->opts.CookieName);
  if (!cookie) return Fail(Error::Of(kFlowMissing, "no login in progress (cookie missing)"));
  auto f = d_->cipher->open(*cookie);
  if (!f) return Fail(Error::Of(kFlowMissing, "no login in progress (cookie invalid)"));
  if (f->e < unixSeconds(d_->now())) return Fail(Error::Of(kFlowExpired));
  const Error mismatch = Error::Of(kStateMismatch);
  // Checked before the cookie is cleared, so a callback with a foreign state does not destroy a
  // login that is still under way.
  if (f->p != p.ID || !ConstantTimeEqual(r.Query("state"), f->s)) return Fail(mismatch);
  d_->setCookie(w, "", 0);  // consumed: a failure from here on cannot be retried with it

  if (auto err = queryParam(r, "error")) {
    if (*err == "access_denied") return Fail(Error::Of(kCancelled));
    const std::string cut(CutUTF8(*err, 64));
    return Fail(Error::Of(kProviderError, "the provider reported an error: " + cut, {{"error", ParamText(cut)}}));
  }
  // The optional iss parameter names the provider that answered. It is compared before the code is
  // sent anywhere, so an answer from one provider is not redeemed at another.
  if (auto iss = queryParam(r, "iss")) {
    std::string_view v = *iss;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v != p.Issuer) return Fail(mismatch);
  }
  auto e = d_->discover(ctx, false, p);
  if (!e) return Fail(e.error());
  const Discovery& disc = (*e)->doc;

  std::string form;
  appendForm(form, "grant_type", "authorization_code");
  appendForm(form, "code", r.Query("code"));
  // The token endpoint expects the same redirect URI as the authorization request, so it comes
  // from the flow and not from this request.
  appendForm(form, "redirect_uri", f->r);
  appendForm(form, "code_verifier", f->v);
  auto tok = d_->tokenRequest(ctx, disc, p, std::move(form));
  if (!tok) return Fail(wrapf(kExchangeFailed, "code exchange failed: ", tok.error()));
  if (!tok->idToken) return Fail(Error::Of(kTokenInvalid, "the provider sent no ID token"));

  auto v = d_->verify(ctx, **e, p, *tok->idToken, true);
  if (!v) return Fail(tokenInvalid(v.error()));
  auto claims = JSONDoc::Parse(v->claims);  // an object: verify checked it
  if (!claims) return Fail(tokenInvalid(claims.error()));
  // A missing nonce, or one that is not a string, stays "" and fails the comparison below.
  std::string tokenNonce;
  if (auto n = claims->Root().Find("nonce"); n && n->kind() == JSONView::Kind::String) tokenNonce = n->AsString();
  if (!ConstantTimeEqual(tokenNonce, f->n))
    return Fail(Error::Of(kTokenInvalid, "invalid ID token: nonce does not match"));
  Identity id = identityFrom(p.ID, v->claims);
  if (id.Subject.empty()) return Fail(Error::Of(kTokenInvalid, "invalid ID token: sub missing"));
  id.Claims = v->claims;

  // Userinfo only fills gaps: if the call fails or answers no object, sign-in goes on with the
  // claims of the ID token.
  if ((id.Email.empty() || id.Groups.empty() || p.AlwaysUserInfo) && !disc.UserInfoEndpoint.empty()) {
    auto ui = d_->get(ctx, disc.UserInfoEndpoint, "application/json", tok->accessToken);
    std::optional<JSONDoc> uiDoc;
    if (ui && ui->Status == 200)
      if (auto doc = JSONDoc::Parse(ui->Body); doc && doc->Root().kind() == JSONView::Kind::Object) uiDoc = std::move(*doc);
    Identity info = uiDoc ? identityFrom(p.ID, ui->Body) : Identity{};
    // An answer about another subject is ignored as a whole, since its email and groups would
    // belong to a different account.
    if (uiDoc && info.Subject == id.Subject) {
      JSONWriter cw;
      cw.BeginObject();
      const JSONView tc = claims->Root(), uc = uiDoc->Root();
      for (size_t i = 0; i < tc.Size(); i++) cw.Key(tc.KeyAt(i)).Raw(tc.ValueAt(i).Text());
      // On a name found in both, the token's claim wins, because only it was covered by the
      // verified signature. With sub and email in the token, userinfo adds groups but cannot
      // replace email.
      for (size_t i = 0; i < uc.Size(); i++)
        if (!tc.Find(uc.KeyAt(i))) cw.Key(uc.KeyAt(i)).Raw(uc.ValueAt(i).Text());
      cw.EndObject();
      id.Claims = cw.Take();
      // Address and verified flag are taken together, so the flag never vouches for an address
      // from the other source.
      if (id.Email.empty()) {
        id.Email = info.Email;
        id.EmailVerified = info.EmailVerified;
      }
      if (id.Groups.empty()) id.Groups = std::move(info.Groups);
      if (id.Roles.empty()) id.Roles = std::move(info.Roles);
      if (id.Name.empty()) id.Name = std::move(info.Name);
    }
  }

  id.IDToken = *tok->idToken;
  id.RefreshToken = tok->refreshToken;
  id.Expiry = SysClock::time_point(std::chrono::seconds(v->exp));
  data = f->d;
  // Runs last, because userinfo may have supplied the email, groups or roles of the identity it
  // judges.
  KR_TRY(p.Check(id));
  return id;
}

Result<std::string> Client::Refresh(const Context& ctx, const Provider& p, std::string_view refreshToken,
                                    std::string_view subject) {
  auto e = d_->discover(ctx, false, p);
  if (!e) return Fail(e.error());
  std::string form;
  appendForm(form, "grant_type", "refresh_token");
  appendForm(form, "refresh_token", refreshToken);
  auto tok = d_->tokenRequest(ctx, (*e)->doc, p, std::move(form));
  if (!tok) {
    // Only the provider's own refusal (400 or 401) means revoked.
    if (tok.error().HasMark(&kRefusedTag)) return Fail(ErrRevoked);
    return Fail(tok.error());
  }
  // Providers may leave the ID token out of a refresh; when one comes, it must verify and name the
  // same subject.
  if (tok->idToken && !tok->idToken->empty()) {
    auto v = d_->verify(ctx, **e, p, *tok->idToken, true);
    if (!v) return Fail(ErrRevoked);
    if (identityFrom(p.ID, v->claims).Subject != subject) return Fail(ErrRevoked);
  }
  // A provider that rotates sends a new refresh token, which replaces the old one; otherwise the
  // given one stays in use.
  return tok->refreshToken.empty() ? std::string(refreshToken) : tok->refreshToken;
}

// Returns "" when discovery fails or the endpoint is missing or unparsable, so callers must be
// ready to finish the logout without the provider.
std::string Client::LogoutURL(const Context& ctx, const Provider& p, std::string_view idTokenHint,
                              std::string_view postLogoutRedirect) {
  auto e = d_->discover(ctx, false, p);
  if (!e || (*e)->doc.EndSessionEndpoint.empty()) return {};
  auto parsed = boost::urls::parse_absolute_uri((*e)->doc.EndSessionEndpoint);
  if (!parsed) return {};
  std::map<std::string, std::vector<std::string>> q;
  for (auto param : parsed->params()) q[std::string(param.key)].push_back(param.has_value ? std::string(param.value) : "");
  // Assigning replaces the endpoint's own values of that name, while other parameters survive:
  // "client_id=x&lang=en" keeps lang but gets this client's id.
  if (!idTokenHint.empty()) q["id_token_hint"] = {std::string(idTokenHint)};
  q["client_id"] = {p.ClientID};
  if (!postLogoutRedirect.empty()) q["post_logout_redirect_uri"] = {std::string(postLogoutRedirect)};
  std::string query;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs) appendForm(query, k, v);
  boost::urls::url u(*parsed);
  // The parameters were decoded on reading and escaped once by appendForm, so the query is set as
  // already encoded text.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

Result<LogoutEvent> Client::VerifyLogoutToken(const Context& ctx, const Provider& p, std::string_view token) {
  auto e = d_->discover(ctx, false, p);
  if (!e) return Fail(e.error());
  auto refuse = [](std::string reason) {
    return Fail(Error::Of(kLogoutTokenInvalid, "invalid logout token: " + reason));
  };
  // false drops the expiry and issue-time rules of ID tokens; the checks below apply the window
  // for logout tokens.
  auto v = d_->verify(ctx, **e, p, token, false);
  if (!v) return refuse("signature or claims invalid");
  auto doc = JSONDoc::Parse(v->claims);
  if (!doc) return refuse(doc.error().Message());
  const JSONView c = doc->Root();
  auto events = c.Find("events");
  if (!events || events->kind() != JSONView::Kind::Object || !events->Find(kBackchannelEvent)) return refuse("event missing");
  // An ID token from this sign-in carries a nonce, so this rule keeps one from passing as a logout
  // token.
  if (auto n = c.Find("nonce"); n && !n->IsNull()) return refuse("nonce not allowed");
  Identity claims = identityFrom(p.ID, v->claims);
  // Without either claim the event could not be matched to a user or a session.
  if (claims.Subject.empty() && claims.SessionID.empty()) return refuse("sub or sid required");
  const int64_t now = unixSeconds(d_->now());
  if (v->exp > 0 && v->exp < now) return refuse("expired");
  auto iat = c.Find("iat");
  // The issue time is required and may lie at most 600 seconds back or 120 ahead: at second 10000,
  // values from 9400 to 10120 pass.
  if (!iat || !isNumber(*iat) || iat->AsDouble() < double(now - 600) || iat->AsDouble() > double(now + kClockSkew))
    return refuse("iat out of range");
  return LogoutEvent{p.ID, p.Issuer, claims.Subject, claims.SessionID};
}

}  // namespace kr::sso
