// The routes of single sign-on: the provider settings, the sign-in flow of
// a provider (start, callback), linking a provider login to the caller's
// account, back-channel logout; and the two background duties, the session
// checker and the start-up maintenance of linked logins and sealed secrets.
//
// Every browser-facing failure (start, callback) is a redirect into
// /cms-admin/ with `sso_error`; the admin routes answer coded JSON errors.
//
// Providers come from two places: the environment (KR_SSO_PROVIDERS, set
// once at start by SetSSOEnv, "locked") and the setting "sso" (a JSON list,
// at most 20, the client secret only sealed). ssoAll merges them.
//
// Owned by Server and called from any request thread after the guard.
// ssoSaveMu_ serialises every change of the stored list; ssoMu_ makes the
// sign-in client one instance.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/rate_limiter.h"
#include "accounts/accounts_api.h"
#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "sso/client.h"
#include "sso/sso.h"
#include "store/records_accounts.h"
#include "store/store_fwd.h"

namespace kr::access {
class TrustedProxies;
}
namespace kr::content {
class ActivityLog;
}

namespace kr::sso {

class SSOAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    secrets::SecretKeeper& Secrets;
    const access::TrustedProxies& Proxies;
    bool SecureCookies = false;
  };
  explicit SSOAPI(Deps d);
  ~SSOAPI() override;

  static std::unique_ptr<SSOAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<SSOAPI>> Routes();
  void Link(api::FamilyContext& c) override;

  // The environment's providers; called once at start, before requests.
  void SetSSOEnv(std::vector<Config> list);
  // Every provider: the environment's first, then the stored ones whose id
  // no environment provider has. An unreadable setting is logged and only
  // the environment's are given.
  std::vector<Config> ssoAll();
  // The Provider part with its client secret in clear.
  Result<Provider> ssoProvider(const Config& c);
  // The sign-in client, made on first use; a key failure is retried later.
  Result<Client*> ssoClient();

  // The JSON list of {id, label} of the enabled providers.
  std::string ssoButtons();
  // The provider's end-session URL for a session that came from it, when
  // the provider asks for it; "" otherwise.
  std::string ssoLogoutURL(const http::Request& r, const store::SSOSession& s);

  // The session checker: a pass at once, then every 5 minutes until `ctx` ends.
  void SSOSessionChecker(const Context& ctx);
  // One pass at the time `now` (Unix seconds).
  void checkSSOSessions(const Context& ctx, int64_t now);
  // The start-up maintenance; runs once before requests are served.
  Result<void> PrepareSSO();

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> getSSO(http::Request& r);
  Result<http::Reply> saveSSOProvider(http::Request& r);
  Result<http::Reply> deleteSSOProvider(http::Request& r);
  Result<http::Reply> testSSOProvider(http::Request& r);
  void ssoBackchannel(http::ResponseWriter& w, http::Request& r);
  void ssoStart(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> ssoLinkStart(http::Request& r);
  void ssoCallback(http::ResponseWriter& w, http::Request& r);

  // The common start of a sign-in: the authorization URL, the flow cookie set on `w`.
  Result<std::string> ssoBegin(http::ResponseWriter& w, http::Request& r, const Config& c, std::string_view data);
  Result<store::User> ssoFirstLogin(http::Request& r, const Config& c, const Identity& id);
  void ssoLink(http::ResponseWriter& w, http::Request& r, const Config& c, const Result<Identity>& id,
               std::string_view data);
  void logSSO(const http::Request& r, std::string_view action, std::string_view user, const Config& c,
              const Error* err);
  // The enabled provider of this id.
  std::optional<Config> enabledProvider(std::string_view id);
  void endSSOSession(const store::SSOSession& s, std::string_view reason);
  Result<void> rebindSSOSecrets();

  Result<std::vector<Config>> ssoStored();
  Result<void> ssoSave(std::vector<Config> list);
  bool ssoEnvHas(std::string_view id) const;
  std::string ssoView(const Config& c, const std::string& base) const;
  Result<int64_t> pruneDeletedProviders();

  Deps d_;
  std::vector<Config> ssoEnv_;
  std::mutex ssoMu_, ssoSaveMu_;
  std::unique_ptr<Client> ssoCl_;
  std::function<int64_t()> now_;
  Options clientOpts_;  // the options of the client beside its key (tests change them)
  content::ActivityLog* activity_ = nullptr;
  // Back-channel posts per client, under keys of their own ("sso-bc:" and the address).
  access::RateLimiter bcLimiter_;
  access::Clock rateNow_ = access::SteadyClock();
  accounts::SSOHooks hooks_;  // what the account routes ask of sign-on
};

}  // namespace kr::sso
