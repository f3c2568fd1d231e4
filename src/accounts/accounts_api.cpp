// The sign-in, setup, token and user routes and their handlers.
#include "accounts/accounts_api.h"
#include "content/activity.h"

#include "access/accounts.h"
#include "access/errors.h"
#include "access/request.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "store/accounts.h"
#include "store/identities.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::accounts {

// The log callback holds a raw pointer to the registry's ActivityLog, so that object must outlive
// the returned API. Need is used here and not Find because the callback dereferences the pointer
// without a null check.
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
  // Static storage keeps the returned span valid after the call. The status, setup, login and
  // logout routes are Public since their callers may have no session yet; the rest ask for a
  // session.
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

// setupCode_ is built from opts_ and not from the parameter, which has been moved from by then.
// This relies on opts_ being declared before setupCode_ in the class, as members are initialised
// in declaration order.
AccountsAPI::AccountsAPI(store::Store& st, access::LoginLimiter& limiter, const access::TrustedProxies& trusted,
                         Options opts)
    : store_(st), limiter_(limiter), trusted_(trusted), opts_(std::move(opts)), setupCode_(opts_.SetupCode) {}

// Bundles the shared store, limiter and cookie option with a log callback tied to this request.
// The callback captures r by reference, so the result must not outlive the request; the handlers
// keep it in a local. Without a LoginLog option the callback stays empty.
access::AccountsEnv AccountsAPI::env(const http::Request& r) {
  access::LoginActivity log;
  if (opts_.LoginLog)
    log = [this, &r](std::string_view action, std::string_view user) { opts_.LoginLog(r, action, user); };
  return access::AccountsEnv{store_, limiter_, opts_.SecureCookies, std::move(log)};
}

namespace {

// Gives a copy of the signed-in user, or nothing when the request carries no principal or a
// principal without a user. Handlers that need an account must therefore test the result before
// using it.
std::optional<store::User> sessionUser(const http::Request& r) {
  if (const api::Principal* p = api::PrincipalIn(r.Ctx()); p != nullptr && p->User) return p->User;
  return std::nullopt;
}

std::optional<std::string> sessionCookie(const http::Request& r) { return r.Cookie(access::kSessionCookie); }

}  // namespace

// Looks up the optional subsystems. Each pointer stays null when its subsystem is absent, so
// handlers test it before use; the hook objects must live as long as this one, as only their
// addresses are kept.
void AccountsAPI::Link(api::FamilyContext& c) {
  demo_ = c.Objects.Find<DemoHooks>();
  sso_ = c.Objects.Find<SSOHooks>();
  activity_ = c.Objects.Find<content::ActivityLog>();
  remote_ = c.Objects.Find<RemoteHooks>();
}

// ---- Local sign-in ----

Result<http::Reply> AccountsAPI::authStatus(http::Request& r) {
  access::AccountsEnv e = env(r);
  access::StatusInputs in;
  in.User = sessionUser(r);
  bool directLocal = access::DirectLocalOf(r);
  in.SetupTokenRequired = access::SetupTokenRequired(opts_.SetupToken, directLocal);
  in.DemoAvailable = demo_ != nullptr && demo_->Available();
  // Two tests are needed: the subsystem may be absent, or present with an empty function, and
  // calling an empty std::function throws.
  if (sso_ != nullptr && sso_->Buttons) in.SSOButtons = sso_->Buttons();
  // The remote instance is looked up for signed-in callers alone; for others the field keeps its
  // default.
  if (in.User && remote_ != nullptr && remote_->Selected) in.Remote = remote_->Selected(r);
  return access::AuthStatus(e, in);
}

// Collects everything the setup decision needs: the body, the token from the header beside the
// configured one, and where the caller connects from. Without the demo subsystem both demo
// callbacks stay unset.
Result<http::Reply> AccountsAPI::authSetup(http::Request& r) {
  access::SetupInputs in;
  if (auto d = api::decodeBody(r, in.Body); !d) return Fail(d.error());
  in.HeaderToken = r.Header().Get("X-KR-Setup-Token");
  in.ConfiguredToken = opts_.SetupToken;
  // The code and the lock below are passed by address because they are shared by all setup
  // requests on this object; a copy per request could not make setup happen once.
  in.Code = &setupCode_;
  in.ClientIP = access::ClientIPOf(r, trusted_);
  in.DirectLocal = access::DirectLocalOf(r);
  in.SetupMu = &setupMu_;
  if (demo_ != nullptr) {
    in.DemoBundle = demo_->Bundle;
    // Captures the request by reference, so it may be called only while this handler runs.
    in.InstallDemo = [this, &r](std::string_view bundle) { return demo_->Install(r, bundle); };
  }
  access::AccountsEnv e = env(r);
  return access::AuthSetup(e, std::move(in));
}

Result<http::Reply> AccountsAPI::authLogin(http::Request& r) {
  access::Credentials body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  access::AccountsEnv e = env(r);
  return access::AuthLogin(e, std::move(body), access::ClientIPOf(r, trusted_));
}

// Works without a signed-in user: the user and the cookie are passed as separate optional values,
// so a request may carry a session cookie and yet have no user.
Result<http::Reply> AccountsAPI::authLogout(http::Request& r) {
  access::LogoutInputs in;
  in.User = sessionUser(r);
  in.Cookie = sessionCookie(r);
  if (sso_ != nullptr && sso_->LogoutURL)
    in.SSOLogoutURL = [this, &r](const store::SSOSession& s) { return sso_->LogoutURL(r, s); };
  access::AccountsEnv e = env(r);
  return access::AuthLogout(e, in);
}

Result<http::Reply> AccountsAPI::authPassword(http::Request& r) {
  access::PasswordChange body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  // The user is dereferenced below, so an empty one must be refused here even though the route
  // already asks for a session.
  auto user = sessionUser(r);
  if (!user) return Fail(access::ErrSessionRequired);
  access::AccountsEnv e = env(r);
  // The caller's own session cookie goes along with the change, so that the access module can tell
  // this session from the user's others.
  return access::AuthPassword(e, *user, body, sessionCookie(r));
}

// ---- API tokens ----

Result<http::Reply> AccountsAPI::listTokens(http::Request&) { return access::ListTokens(store_); }

Result<http::Reply> AccountsAPI::createToken(http::Request& r) {
  access::TokenRequest body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  return access::CreateToken(store_, body);
}

Result<http::Reply> AccountsAPI::deleteToken(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  access::Answer a = access::DeleteToken(store_, *id);
  // Runs after a successful deletion only; a failed one leaves the callback uncalled.
  if (a && opts_.TokenDeleted) opts_.TokenDeleted();
  return a;
}

// ---- Users ----

Result<http::Reply> AccountsAPI::listUsers(http::Request&) { return access::ListUsers(store_); }

Result<http::Reply> AccountsAPI::createUser(http::Request& r) {
  access::Credentials body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  return access::CreateUser(store_, std::move(body));
}

Result<http::Reply> AccountsAPI::deleteUser(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto user = sessionUser(r);
  if (!user) return Fail(access::ErrSessionRequired);
  // Passes the acting user first and the target second. Both are ids, so swapping them would still
  // compile but act on the wrong account.
  return access::DeleteUser(store_, user->ID, *id);
}

// The id in the path names the account to change, while the session names who is asking. Path,
// body and session are checked in that order, and the first failure is the answer.
Result<http::Reply> AccountsAPI::resetPassword(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  access::PasswordReset body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  auto user = sessionUser(r);
  if (!user) return Fail(access::ErrSessionRequired);
  return access::ResetPassword(store_, user->ID, *id, body, sessionCookie(r));
}

// ---- E-mail, SSO-only switch and linked logins ----

// The two changes are separate writes: an address set stays when the
// switch that follows is refused.
Result<http::Reply> AccountsAPI::updateUser(http::Request& r) {
  // Path and body are both decoded before the first write, so a malformed request changes nothing.
  // Fields missing from the body are skipped: with only SSOOnly set to true, the address stays,
  // the switch is stored and the password sessions are deleted. With neither field, the request
  // just reads the user.
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  access::UserUpdate body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  if (body.Email)
    if (auto ok = store::SetUserEmail(store_, *id, *body.Email); !ok) return Fail(ok.error());
  if (body.SSOOnly) {
    if (auto ok = store::SetSSOOnly(store_, *id, *body.SSOOnly); !ok) return Fail(ok.error());
    // From now on only the provider may let this account in.
    if (*body.SSOOnly)
      if (auto ok = store::DeletePasswordSessions(store_, *id); !ok) return Fail(ok.error());
  }
  // Read back after the writes, so the reply shows the stored state; this is also where a failed
  // lookup is reported when the body asked for no change.
  auto u = store::GetUser(store_, *id);
  if (!u) return Fail(u.error());
  http::Reply out;
  out.Body = ToJSON(*u);
  return out;
}

Result<http::Reply> AccountsAPI::unlinkIdentity(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto iid = api::pathID(r, "iid");
  if (!iid) return Fail(iid.error());
  // The store hands back the removed link, which is needed below: its provider id can no longer be
  // read from the store.
  auto removed = store::UnlinkIdentity(store_, *id, *iid);
  if (!removed) return Fail(removed.error());
  // Logging is secondary: if the user can't be read or there is no activity log, the entry is
  // skipped and the reply is still a success.
  if (auto u = store::GetUser(store_, *id); u && activity_ != nullptr) {
    std::string label = sso_ != nullptr && sso_->Label ? sso_->Label(removed->Provider) : "";
    // Falls back to the provider id when single sign-on is absent, has no Label function or
    // doesn't know the provider, so the entry still names it.
    if (label.empty()) label = removed->Provider;
    JSONWriter d;
    d.BeginObject().Key("provider").String(removed->Provider).Key("label").String(label).EndObject();
    activity_->logLoginDetails(r, "sso_unlinked", u->Username, d.Take());
  }
  return http::Reply::NoContent();
}

}  // namespace kr::accounts
