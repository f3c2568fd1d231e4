// The sign-in, setup, token and user routes and their handlers.
#include "accounts/accounts_api.h"
#include "content/activity.h"

#include "access/accounts.h"
#include "access/errors.h"
#include "access/request.h"
#include "api/errors.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "store/accounts.h"
#include "store/identities.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::accounts {

std::unique_ptr<AccountsAPI> AccountsAPI::New(api::FamilyContext& c) {
  content::ActivityLog* activity = &c.Objects.Need<content::ActivityLog>();
  return std::make_unique<AccountsAPI>(
      c.Store, c.Limiter, c.Options.Proxies,
      Options{c.Options.SecureCookies, c.Options.SetupToken, c.Options.SetupCode, c.ForgetTokens,
              [activity](const http::Request& r, std::string_view action, std::string_view user) {
                activity->logLoginDetails(r, action, user);
              }});
}

std::span<const api::Route<AccountsAPI>> AccountsAPI::Routes() {
  using R = api::Route<AccountsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/auth/status", api::Access::Public, "authStatus", &AccountsAPI::authStatus),
      R::guarded("POST", "/api/v1/auth/setup", api::Access::Public, "authSetup", &AccountsAPI::authSetup),
      R::guarded("POST", "/api/v1/auth/login", api::Access::Public, "authLogin", &AccountsAPI::authLogin),
      R::guarded("POST", "/api/v1/auth/logout", api::Access::Public, "authLogout", &AccountsAPI::authLogout),
      R::guarded("POST", "/api/v1/auth/password", api::Access::Session, "authPassword", &AccountsAPI::authPassword),
      R::guarded("GET", "/api/v1/tokens", api::Access::Session, "listTokens", &AccountsAPI::listTokens),
      R::guarded("POST", "/api/v1/tokens", api::Access::Session, "createToken", &AccountsAPI::createToken),
      R::guarded("DELETE", "/api/v1/tokens/{id}", api::Access::Session, "deleteToken", &AccountsAPI::deleteToken),
      R::guarded("GET", "/api/v1/users", api::Access::Session, "listUsers", &AccountsAPI::listUsers),
      R::guarded("POST", "/api/v1/users", api::Access::Session, "createUser", &AccountsAPI::createUser),
      R::guarded("DELETE", "/api/v1/users/{id}", api::Access::Session, "deleteUser", &AccountsAPI::deleteUser),
      R::guarded("PUT", "/api/v1/users/{id}/password", api::Access::Session, "resetPassword",
                 &AccountsAPI::resetPassword),
      R::guarded("PUT", "/api/v1/users/{id}", api::Access::Session, "updateUser", &AccountsAPI::updateUser),
      R::guarded("DELETE", "/api/v1/users/{id}/identities/{iid}", api::Access::Session, "unlinkIdentity",
                 &AccountsAPI::unlinkIdentity),
  };
  return table;
}

AccountsAPI::AccountsAPI(store::Store& st, access::LoginLimiter& limiter, const access::TrustedProxies& trusted,
                         Options opts)
    : store_(st), limiter_(limiter), trusted_(trusted), opts_(std::move(opts)), setupCode_(opts_.SetupCode) {}

access::AccountsEnv AccountsAPI::env(const http::Request& r) {
  access::LoginActivity log;
  if (opts_.LoginLog)
    log = [this, &r](std::string_view action, std::string_view user) { opts_.LoginLog(r, action, user); };
  return access::AccountsEnv{store_, limiter_, opts_.SecureCookies, std::move(log)};
}

namespace {

std::optional<store::User> sessionUser(const http::Request& r) {
  if (const api::Principal* p = api::PrincipalIn(r.Ctx()); p != nullptr && p->User) return p->User;
  return std::nullopt;
}

std::optional<std::string> sessionCookie(const http::Request& r) { return r.Cookie(access::kSessionCookie); }

}  // namespace

void AccountsAPI::Link(api::FamilyContext& c) {
  demo_ = c.Objects.Find<DemoHooks>();
  sso_ = c.Objects.Find<SSOHooks>();
  activity_ = c.Objects.Find<content::ActivityLog>();
  remote_ = c.Objects.Find<RemoteHooks>();
}

// ---- Local sign-in ----

void AccountsAPI::authStatus(http::ResponseWriter& w, http::Request& r) {
  access::AccountsEnv e = env(r);
  access::StatusInputs in;
  in.User = sessionUser(r);
  bool directLocal = access::DirectLocalOf(r);
  in.SetupTokenRequired = access::SetupTokenRequired(opts_.SetupToken, directLocal);
  in.DemoAvailable = demo_ != nullptr && demo_->Available();
  if (sso_ != nullptr && sso_->Buttons) in.SSOButtons = sso_->Buttons();
  if (in.User && remote_ != nullptr && remote_->Selected) in.Remote = remote_->Selected(r);
  api::writeAnswer(w, access::AuthStatus(e, in));
}

void AccountsAPI::authSetup(http::ResponseWriter& w, http::Request& r) {
  access::SetupInputs in;
  if (!http::decode(w, r, in.Body)) return;
  in.HeaderToken = r.Header().Get("X-KR-Setup-Token");
  in.ConfiguredToken = opts_.SetupToken;
  in.Code = &setupCode_;
  in.ClientIP = access::ClientIPOf(r, trusted_);
  in.DirectLocal = access::DirectLocalOf(r);
  in.SetupMu = &setupMu_;
  if (demo_ != nullptr) {
    in.DemoBundle = demo_->Bundle;
    in.InstallDemo = [this, &r](std::string_view bundle) { return demo_->Install(r, bundle); };
  }
  access::AccountsEnv e = env(r);
  api::writeAnswer(w, access::AuthSetup(e, std::move(in)));
}

void AccountsAPI::authLogin(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  access::AccountsEnv e = env(r);
  api::writeAnswer(w, access::AuthLogin(e, std::move(body), access::ClientIPOf(r, trusted_)));
}

void AccountsAPI::authLogout(http::ResponseWriter& w, http::Request& r) {
  access::LogoutInputs in;
  in.User = sessionUser(r);
  in.Cookie = sessionCookie(r);
  if (sso_ != nullptr && sso_->LogoutURL)
    in.SSOLogoutURL = [this, &r](const store::SSOSession& s) { return sso_->LogoutURL(r, s); };
  access::AccountsEnv e = env(r);
  api::writeAnswer(w, access::AuthLogout(e, in));
}

void AccountsAPI::authPassword(http::ResponseWriter& w, http::Request& r) {
  access::PasswordChange body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  if (!user) return api::storeErr(w, access::ErrSessionRequired);
  access::AccountsEnv e = env(r);
  api::writeAnswer(w, access::AuthPassword(e, *user, body, sessionCookie(r)));
}

// ---- API tokens ----

void AccountsAPI::listTokens(http::ResponseWriter& w, http::Request&) { api::writeAnswer(w, access::ListTokens(store_)); }

void AccountsAPI::createToken(http::ResponseWriter& w, http::Request& r) {
  access::TokenRequest body;
  if (!http::decode(w, r, body)) return;
  api::writeAnswer(w, access::CreateToken(store_, body));
}

void AccountsAPI::deleteToken(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::Answer a = access::DeleteToken(store_, *id);
  if (a.Status == 204 && opts_.TokenDeleted) opts_.TokenDeleted();
  api::writeAnswer(w, a);
}

// ---- Users ----

void AccountsAPI::listUsers(http::ResponseWriter& w, http::Request&) { api::writeAnswer(w, access::ListUsers(store_)); }

void AccountsAPI::createUser(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  api::writeAnswer(w, access::CreateUser(store_, std::move(body)));
}

void AccountsAPI::deleteUser(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto user = sessionUser(r);
  if (!user) return api::storeErr(w, access::ErrSessionRequired);
  api::writeAnswer(w, access::DeleteUser(store_, user->ID, *id));
}

void AccountsAPI::resetPassword(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::PasswordReset body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  if (!user) return api::storeErr(w, access::ErrSessionRequired);
  api::writeAnswer(w, access::ResetPassword(store_, user->ID, *id, body, sessionCookie(r)));
}

// ---- E-mail, SSO-only switch and linked logins ----

// The two changes are separate writes: an address set stays when the
// switch that follows is refused.
void AccountsAPI::updateUser(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::UserUpdate body;
  if (!http::decode(w, r, body)) return;
  if (body.Email)
    if (auto ok = store::SetUserEmail(store_, *id, *body.Email); !ok) return api::storeErr(w, ok.error());
  if (body.SSOOnly) {
    if (auto ok = store::SetSSOOnly(store_, *id, *body.SSOOnly); !ok) return api::storeErr(w, ok.error());
    // From now on only the provider may let this account in.
    if (*body.SSOOnly)
      if (auto ok = store::DeletePasswordSessions(store_, *id); !ok) return api::storeErr(w, ok.error());
  }
  auto u = store::GetUser(store_, *id);
  if (!u) return api::storeErr(w, u.error());
  api::writeAnswer(w, access::Answer::JSON(200, ToJSON(*u)));
}

void AccountsAPI::unlinkIdentity(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto iid = http::pathID(w, r, "iid");
  if (!iid) return;
  auto removed = store::UnlinkIdentity(store_, *id, *iid);
  if (!removed) return api::storeErr(w, removed.error());
  if (auto u = store::GetUser(store_, *id); u && activity_ != nullptr) {
    std::string label = sso_ != nullptr && sso_->Label ? sso_->Label(removed->Provider) : "";
    if (label.empty()) label = removed->Provider;
    JSONWriter d;
    d.BeginObject().Key("provider").String(removed->Provider).Key("label").String(label).EndObject();
    activity_->logLoginDetails(r, "sso_unlinked", u->Username, d.Take());
  }
  w.WriteHeader(204);
}

}  // namespace kr::accounts
