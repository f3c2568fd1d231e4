// A small OpenID provider on 127.0.0.1 for the client's tests: discovery,
// key set, token and user-info endpoints, with real JWS signed by keys made
// at test time. Every answer can be replaced by the test (`Route`), and the
// token endpoint can be told to fail or to stall.
#pragma once

#include <cjose/cjose.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"
#include "util/crypto.h"
#include "util/json_writer.h"

namespace kr::sso::test {

struct Jwk {
  cjose_jwk_t* k = nullptr;
  std::string kid;
  Jwk() = default;
  Jwk(cjose_jwk_t* key, std::string id) : k(key), kid(std::move(id)) {
    cjose_err err{};
    cjose_jwk_set_kid(k, kid.data(), kid.size(), &err);
  }
  Jwk(const Jwk& o) : k(o.k), kid(o.kid) {
    cjose_err err{};
    if (k) cjose_jwk_retain(k, &err);
  }
  Jwk(Jwk&& o) noexcept : k(o.k), kid(std::move(o.kid)) { o.k = nullptr; }
  Jwk& operator=(Jwk&& o) noexcept {
    std::swap(k, o.k);
    std::swap(kid, o.kid);
    return *this;
  }
  ~Jwk() {
    if (k) cjose_jwk_release(k);
  }
  static Jwk RSA(std::string kid) {
    cjose_err err{};
    static const uint8_t e[] = {1, 0, 1};
    return Jwk(cjose_jwk_create_RSA_random(2048, e, sizeof e, &err), std::move(kid));
  }
  static Jwk EC(std::string kid) {
    cjose_err err{};
    return Jwk(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err), std::move(kid));
  }
  // Keys made once per process and kid (RSA generation is slow under the
  // sanitizers); a copy shares the key.
  static Jwk SharedRSA(const std::string& kid) { return shared(kid, false); }
  static Jwk SharedEC(const std::string& kid) { return shared(kid, true); }
  static Jwk shared(const std::string& kid, bool ec) {
    static std::mutex mu;
    static std::map<std::pair<std::string, bool>, Jwk> made;
    std::lock_guard l(mu);
    auto it = made.find({kid, ec});
    if (it == made.end()) it = made.emplace(std::pair{kid, ec}, ec ? EC(kid) : RSA(kid)).first;
    return it->second;
  }
  std::string Public() const {
    cjose_err err{};
    char* s = cjose_jwk_to_json(k, false, &err);
    std::string out = s ? s : "";
    free(s);
    return out;
  }
};

// A compact JWS of `claims` signed by `key` with `alg` (kid from the key).
inline std::string Sign(const Jwk& key, const std::string& alg, const std::string& claims, bool withKid = true) {
  cjose_err err{};
  cjose_header_t* h = cjose_header_new(&err);
  cjose_header_set(h, CJOSE_HDR_ALG, alg.c_str(), &err);
  if (withKid) cjose_header_set(h, CJOSE_HDR_KID, key.kid.c_str(), &err);
  cjose_jws_t* jws = cjose_jws_sign(key.k, h, reinterpret_cast<const uint8_t*>(claims.data()), claims.size(), &err);
  cjose_header_release(h);
  if (!jws) return "sign-failed";
  const char* out = nullptr;
  cjose_jws_export(jws, &out, &err);
  std::string s = out ? out : "";
  cjose_jws_release(jws);
  return s;
}

// A token built by hand: the header and claims as given, any signature bytes.
inline std::string Craft(const std::string& header, const std::string& claims, const std::string& sig) {
  return Base64URL(header) + "." + Base64URL(claims) + "." + Base64URL(sig);
}

class FakeProvider {
 public:
  // A route that returns true has answered the request itself.
  using Route = std::function<bool(http::ResponseWriter&, http::Request&)>;

  FakeProvider() : rsa(Jwk::SharedRSA("k1")), ec(Jwk::SharedEC("e1")) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(std::move(o));
    auto st = srv_->Start();
    if (!st) std::abort();
    base = "http://127.0.0.1:" + std::to_string(srv_->Port());
    issuer = base;
    keys = "{\"keys\":[" + rsa.Public() + "," + ec.Public() + "]}";
  }
  ~FakeProvider() {
    Release();
    srv_.reset();
  }

  // The discovery document as the fake serves it for `iss`.
  std::string Document(const std::string& iss) const {
    JSONWriter w;
    w.BeginObject()
        .Key("issuer").String(iss)
        .Key("authorization_endpoint").String(base + "/auth")
        .Key("token_endpoint").String(base + "/token")
        .Key("userinfo_endpoint").String(base + "/userinfo")
        .Key("jwks_uri").String(base + "/jwks")
        .Key("end_session_endpoint").String(endSession.empty() ? base + "/logout" : endSession)
        .Key("backchannel_logout_supported").Bool(true);
    w.Key("scopes_supported").BeginArray().String("openid").String("email").String("profile");
    if (offline) w.String("offline_access");
    w.EndArray();
    w.Key("grant_types_supported").BeginArray().String("authorization_code").String("refresh_token").EndArray();
    return w.EndObject().Take();
  }

  // Ends a stalled token answer (also done on destruction).
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::string base, issuer;
  Jwk rsa, ec;
  std::string keys;          // the key set served at /jwks
  std::string endSession;    // "" = base + "/logout"
  bool offline = true;
  Route route;               // consulted first
  // Token endpoint: status and body (body "" = the JSON from the fields below).
  int tokenStatus = 200;
  std::string tokenBody, idToken, refreshToken, accessToken = "at-1";
  bool stallToken = false;
  std::string userinfo;      // "" = 404
  std::atomic<int> jwksHits{0}, userinfoHits{0}, tokenHits{0};
  // The last token request as received.
  std::string lastForm, lastAuth, lastBearer;

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (route && route(w, r)) return;
    const std::string& path = r.Path();
    w.Header().Set("Content-Type", "application/json");
    if (path.ends_with("/.well-known/openid-configuration")) {
      w.Write(Document(base + path.substr(0, path.size() - std::string_view("/.well-known/openid-configuration").size())));
    } else if (path == "/jwks") {
      jwksHits++;
      w.Write(keys);
    } else if (path == "/token") {
      tokenHits++;
      auto body = r.ReadAll(1 << 20);
      lastForm = body ? *body : "";
      lastAuth = std::string(r.Header().Get("Authorization"));
      if (stallToken) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return released_; });
        return;
      }
      w.WriteHeader(tokenStatus);
      if (!tokenBody.empty()) {
        w.Write(tokenBody);
        return;
      }
      JSONWriter j;
      j.BeginObject().Key("access_token").String(accessToken).Key("token_type").String("Bearer");
      if (!idToken.empty()) j.Key("id_token").String(idToken);
      if (!refreshToken.empty()) j.Key("refresh_token").String(refreshToken);
      w.Write(j.EndObject().Take());
    } else if (path == "/userinfo") {
      userinfoHits++;
      lastBearer = std::string(r.Header().Get("Authorization"));
      if (userinfo.empty()) {
        w.WriteHeader(404);
        return;
      }
      w.Write(userinfo);
    } else {
      w.WriteHeader(404);
    }
  }

  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace kr::sso::test
