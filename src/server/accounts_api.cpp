// The sign-in, setup, token and user routes and their handlers.
#include "server/accounts_api.h"

#include "access/accounts.h"
#include "access/request.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "server/store_answer.h"
#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::server {

// Ties method and path to the access level a caller needs, a route name and a handler. Status,
// setup, login and logout are public, because a caller may have no session at that point; the
// token and user routes ask for one.
std::span<const Route<AccountsAPI>> AccountsAPI::Routes() {
  using R = Route<AccountsAPI>;
  // Must be static: the returned span only points at the table, which would otherwise be gone when
  // the function returns.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/auth/status", Access::Public, "authStatus", &AccountsAPI::authStatus),
      R::guarded("POST", "/api/v1/auth/setup", Access::Public, "authSetup", &AccountsAPI::authSetup),
      R::guarded("POST", "/api/v1/auth/login", Access::Public, "authLogin", &AccountsAPI::authLogin),
      R::guarded("POST", "/api/v1/auth/logout", Access::Public, "authLogout", &AccountsAPI::authLogout),
      R::guarded("POST", "/api/v1/auth/password", Access::Session, "authPassword", &AccountsAPI::authPassword),
      R::guarded("GET", "/api/v1/tokens", Access::Session, "listTokens", &AccountsAPI::listTokens),
      R::guarded("POST", "/api/v1/tokens", Access::Session, "createToken", &AccountsAPI::createToken),
      R::guarded("DELETE", "/api/v1/tokens/{id}", Access::Session, "deleteToken", &AccountsAPI::deleteToken),
      R::guarded("GET", "/api/v1/users", Access::Session, "listUsers", &AccountsAPI::listUsers),
      R::guarded("POST", "/api/v1/users", Access::Session, "createUser", &AccountsAPI::createUser),
      R::guarded("DELETE", "/api/v1/users/{id}", Access::Session, "deleteUser", &AccountsAPI::deleteUser),
      R::guarded("PUT", "/api/v1/users/{id}/password", Access::Session, "resetPassword",
                 &AccountsAPI::resetPassword),
      R::guarded("PUT", "/api/v1/users/{id}", Access::Session, "updateUser"),
      R::guarded("DELETE", "/api/v1/users/{id}/identities/{iid}", Access::Session, "unlinkIdentity"),
  };
  return table;
}

// setupCode_ is built from opts_, not from the parameter, which has been moved from by then.
// Members initialise in the order the class declares them, so opts_ has to be declared before
// setupCode_.
AccountsAPI::AccountsAPI(store::Store& st, access::LoginLimiter& limiter, const access::TrustedProxies& trusted,
                         Options opts)
    : store_(st), limiter_(limiter), trusted_(trusted), opts_(std::move(opts)), setupCode_(opts_.SetupCode) {}

access::AccountsEnv AccountsAPI::env(const http::Request& r) {
  // Stays empty when no LoginLog is configured, so AccountsEnv receives an empty callback instead
  // of one that would throw when it calls the missing hook.
  access::LoginActivity log;
  if (opts_.LoginLog)
    log = [this, &r](std::string_view action, std::string_view user) { opts_.LoginLog(r, action, user); };
  // The callback inside refers to r and to this object, so the result is meant for the current
  // handler call only.
  return access::AccountsEnv{store_, limiter_, opts_.SecureCookies, std::move(log)};
}

namespace {

// Returns a copy of the user, so a handler does not depend on the principal's lifetime.
std::optional<store::User> sessionUser(const http::Request& r) {
  if (const Principal* p = PrincipalIn(r.Ctx()); p != nullptr && p->User) return p->User;
  return std::nullopt;
}

std::optional<std::string> sessionCookie(const http::Request& r) { return r.Cookie(access::kSessionCookie); }

}  // namespace

// ---- Local sign-in ----

void AccountsAPI::authStatus(http::ResponseWriter& w, http::Request& r) {
  access::AccountsEnv e = env(r);
  access::StatusInputs in;
  in.User = sessionUser(r);
  bool directLocal = access::DirectLocalCaller(r.RemoteAddr(), access::HasForwardingHeaders(r));
  // Whether a token is asked for depends on the configured token and on how direct the caller's
  // connection is.
  in.SetupTokenRequired = access::SetupTokenRequired(opts_.SetupToken, directLocal);
  // No demo bundle is embedded yet.
  in.DemoAvailable = false;
  writeAnswer(w, access::AuthStatus(e, in));
}

void AccountsAPI::authSetup(http::ResponseWriter& w, http::Request& r) {
  access::SetupInputs in;
  // Decodes straight into the inputs; the remaining fields come from the request's headers and
  // address and from the server's own state, not from the body.
  if (!http::decode(w, r, in.Body)) return;
  in.HeaderToken = r.Header().Get("X-KR-Setup-Token");
  in.ConfiguredToken = opts_.SetupToken;
  // Points at the member, not at a copy, so successive setup requests see the same code object and
  // whatever AuthSetup changes in it lasts beyond this request.
  in.Code = &setupCode_;
  in.ClientIP = access::ClientIPOf(r, trusted_);
  in.DirectLocal = access::DirectLocalCaller(r.RemoteAddr(), access::HasForwardingHeaders(r));
  // Shared by all setup requests of this object, so AuthSetup can let them through one at a time.
  in.SetupMu = &setupMu_;
  access::AccountsEnv e = env(r);
  writeAnswer(w, access::AuthSetup(e, std::move(in)));
}

void AccountsAPI::authLogin(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  access::AccountsEnv e = env(r);
  // The credentials are moved, so body must not be read after this call.
  writeAnswer(w, access::AuthLogin(e, std::move(body), access::ClientIPOf(r, trusted_)));
}

void AccountsAPI::authLogout(http::ResponseWriter& w, http::Request& r) {
  access::LogoutInputs in;
  // The route is public, so user and cookie may each be missing; both go on as they are and
  // AuthLogout decides what to end.
  in.User = sessionUser(r);
  in.Cookie = sessionCookie(r);
  access::AccountsEnv e = env(r);
  writeAnswer(w, access::AuthLogout(e, in));
}

void AccountsAPI::authPassword(http::ResponseWriter& w, http::Request& r) {
  access::PasswordChange body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  // The route already asks for a session, yet the principal may lack a user, and dereferencing an
  // empty optional is undefined. The 401 covers that case.
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  access::AccountsEnv e = env(r);
  writeAnswer(w, access::AuthPassword(e, *user, body, sessionCookie(r)));
}

// ---- API tokens ----

void AccountsAPI::listTokens(http::ResponseWriter& w, http::Request&) { writeAnswer(w, access::ListTokens(store_)); }

void AccountsAPI::createToken(http::ResponseWriter& w, http::Request& r) {
  access::TokenRequest body;
  if (!http::decode(w, r, body)) return;
  // Validation and storage are left to the access module; its answer, success or error, is written
  // as it comes.
  writeAnswer(w, access::CreateToken(store_, body));
}

void AccountsAPI::deleteToken(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::Answer a = access::DeleteToken(store_, *id);
  // The hook runs only after a deletion that succeeded, and before the answer goes out, so its
  // work is done when the client learns of the 204. A failed deletion leaves it alone. The test
  // for an unset hook is needed because calling an empty function object throws.
  if (a.Status == 204 && opts_.TokenDeleted) opts_.TokenDeleted();
  writeAnswer(w, a);
}

// ---- Users ----

void AccountsAPI::listUsers(http::ResponseWriter& w, http::Request&) { writeAnswer(w, access::ListUsers(store_)); }

void AccountsAPI::createUser(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  writeAnswer(w, access::CreateUser(store_, std::move(body)));
}

void AccountsAPI::deleteUser(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto user = sessionUser(r);
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  // With user 3 signed in, DELETE /api/v1/users/7 passes 3 and then 7: who acts, then who is
  // removed.
  writeAnswer(w, access::DeleteUser(store_, user->ID, *id));
}

void AccountsAPI::resetPassword(http::ResponseWriter& w, http::Request& r) {
  // Checks run in the order path id, body, session, and the first that fails determines the
  // answer; the store is reached only when all have passed.
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::PasswordReset body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  // The target comes from the path and the actor from the session, so the body cannot name either
  // of them.
  writeAnswer(w, access::ResetPassword(store_, user->ID, *id, body, sessionCookie(r)));
}

}  // namespace kr::server
