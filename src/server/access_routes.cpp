// The access-control routes: sign-in, setup, tokens, users, the admin switch,
// the security settings and signed media URLs. The decisions live in the
// access module; these handlers decode the request, pass what it needs and
// write the answer.
#include "access/accounts.h"
#include "access/request.h"
#include "access/system.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "server/server.h"
#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::server {

// Built anew for each request. The Activity callback holds a reference to r, so the environment
// must not outlive the handler call that made it.
access::AccountsEnv Server::accountsEnv(const http::Request& r) {
  access::AccountsEnv env{*Store, limiter, Secure, {}};
  env.Activity = [this, &r](std::string_view action, std::string_view user) {
    logLoginDetails(r, action, user, std::nullopt);
  };
  return env;
}

void Server::writeAnswer(http::ResponseWriter& w, const access::Answer& a) {
  // Headers go in before any branch, since error answers carry them too and nothing can be added
  // once the status is written. Add keeps several values under one name, as multiple cookies need.
  for (const auto& [k, v] : a.Headers) w.Header().Add(k, v);
  // Tested before the general error case, because Err is set in both and the store's failures have
  // their own writer.
  if (a.StoreFailure && a.Err) return http::storeErr(w, *a.Err);
  if (a.Err) return http::writeError(w, a.Status, *a.Err);
  // A 204 has no body, so it leaves before the content type and the trailing newline.
  if (a.Status == 204) return w.WriteHeader(204);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body + "\n");
}

namespace {

// Empty both when the request has no principal and when its principal carries no user; handlers
// that need a user must test for it.
std::optional<store::User> sessionUser(const http::Request& r) {
  if (const principal* p = PrincipalIn(r.Ctx()); p != nullptr && p->User) return p->User;
  return std::nullopt;
}

std::optional<std::string> sessionCookie(const http::Request& r) { return r.Cookie(access::kSessionCookie); }

}  // namespace

// ---- Local sign-in ----

void Server::authStatus(http::ResponseWriter& w, http::Request& r) {
  access::AccountsEnv env = accountsEnv(r);
  access::StatusInputs in;
  in.User = sessionUser(r);
  // The peer address is not enough by itself: behind a proxy on the same host, remote visitors
  // also arrive from a local address. The forwarding headers are therefore weighed with it.
  bool directLocal = access::DirectLocalCaller(r.RemoteAddr(), access::HasForwardingHeaders(r));
  in.SetupTokenRequired = access::SetupTokenRequired(SetupToken, directLocal);
  // The demo installer arrives with the bundle importer; until then no demo
  // is offered. Sign-on buttons and remote instances arrive with their
  // subsystems and have nothing to show yet.
  in.DemoAvailable = false;
  writeAnswer(w, access::AuthStatus(env, in));
}

void Server::authSetup(http::ResponseWriter& w, http::Request& r) {
  access::SetupInputs in;
  // A false from decode ends the handler without an answer of its own, as decode was given w;
  // writing another here would answer twice. The same holds for pathID below.
  if (!http::decode(w, r, in.Body)) return;
  in.HeaderToken = r.Header().Get("X-KR-Setup-Token");
  // The token sent and the token configured travel side by side; the verdict on them is left to
  // AuthSetup.
  in.ConfiguredToken = SetupToken;
  in.ClientIP = access::ClientIPOf(r, trusted);
  in.DirectLocal = access::DirectLocalCaller(r.RemoteAddr(), access::HasForwardingHeaders(r));
  // A pointer to the server's one mutex, so setup requests running at the same time meet at the
  // same lock. A mutex per request would exclude nobody.
  in.SetupMu = &setupMu;
  in.DemoBundle = DemoBundle;
  access::AccountsEnv env = accountsEnv(r);
  writeAnswer(w, access::AuthSetup(env, std::move(in)));
}

void Server::authLogin(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  access::AccountsEnv env = accountsEnv(r);
  // The address is resolved with the trusted proxies, and the limiter it can be counted against
  // travels in env.
  writeAnswer(w, access::AuthLogin(env, std::move(body), access::ClientIPOf(r, trusted)));
}

void Server::authLogout(http::ResponseWriter& w, http::Request& r) {
  access::LogoutInputs in;
  // Logging out asks for no session: a missing user or cookie is passed on as empty instead of
  // being answered with 401.
  in.User = sessionUser(r);
  in.Cookie = sessionCookie(r);
  // Captures r by reference, so the callback is usable only during this request.
  in.SSOLogoutURL = [this, &r](const store::SSOSession& s) { return ssoLogoutURL(r, s); };
  access::AccountsEnv env = accountsEnv(r);
  writeAnswer(w, access::AuthLogout(env, in));
}

void Server::authPassword(http::ResponseWriter& w, http::Request& r) {
  access::PasswordChange body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  // Guards the dereference below. As the body is decoded first, a malformed body is reported
  // before a missing session.
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  access::AccountsEnv env = accountsEnv(r);
  writeAnswer(w, access::AuthPassword(env, *user, body, sessionCookie(r)));
}

// ---- API tokens ----

void Server::listTokens(http::ResponseWriter& w, http::Request&) { writeAnswer(w, access::ListTokens(*Store)); }

void Server::createToken(http::ResponseWriter& w, http::Request& r) {
  access::TokenRequest body;
  if (!http::decode(w, r, body)) return;
  writeAnswer(w, access::CreateToken(*Store, body));
}

void Server::deleteToken(http::ResponseWriter& w, http::Request& r) {
  // An unusable id ends the request before the store is touched.
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  writeAnswer(w, access::DeleteToken(*Store, *id));
}

// ---- Users ----

void Server::listUsers(http::ResponseWriter& w, http::Request&) { writeAnswer(w, access::ListUsers(*Store)); }

void Server::createUser(http::ResponseWriter& w, http::Request& r) {
  access::Credentials body;
  if (!http::decode(w, r, body)) return;
  writeAnswer(w, access::CreateUser(*Store, std::move(body)));
}

void Server::deleteUser(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto user = sessionUser(r);
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  // The acting user comes first, the account to delete second; keep that order when changing the
  // call.
  writeAnswer(w, access::DeleteUser(*Store, user->ID, *id));
}

void Server::resetPassword(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::PasswordReset body;
  if (!http::decode(w, r, body)) return;
  auto user = sessionUser(r);
  if (!user) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
  // Takes actor, target, new password and the caller's own cookie, in that order. The cookie lets
  // the access module tell the session making the change from others.
  writeAnswer(w, access::ResetPassword(*Store, user->ID, *id, body, sessionCookie(r)));
}

// ---- The admin switch and the security settings ----

namespace {
access::SystemInfo systemInfo(bool headless, const std::string& master, const std::string& version) {
  // Reduces the master token to whether one is set, so its text never enters the system answer.
  return access::SystemInfo{headless, !master.empty(), version};
}
}  // namespace

void Server::getSystem(http::ResponseWriter& w, http::Request&) {
  writeAnswer(w, access::GetSystem(*Store, systemInfo(Headless, MasterToken, Version), adminOff));
}

void Server::putSystem(http::ResponseWriter& w, http::Request& r) {
  access::SystemRequest body;
  if (!http::decode(w, r, body)) return;
  // adminOff is the same object getSystem reads, so both handlers work on one switch state.
  writeAnswer(w, access::PutSystem(*Store, systemInfo(Headless, MasterToken, Version), adminOff, body));
}

void Server::getSecurity(http::ResponseWriter& w, http::Request&) { writeAnswer(w, access::GetSecurity(security)); }

void Server::putSecurity(http::ResponseWriter& w, http::Request& r) {
  access::SecuritySettings merged;
  // Decoding starts from a copy of the current settings, so a field that decode does not write
  // keeps its present value instead of a default. A body that fails to decode spoils the copy
  // only. With no current settings the type's defaults are the base.
  if (auto cur = security.Current()) merged = cur->settings;
  if (!http::decode(w, r, merged)) return;
  writeAnswer(w, access::PutSecurity(*Store, security, std::move(merged)));
}

// ---- Signed media URLs ----

void Server::createSignedURL(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  access::SignedURLRequest body;
  // The body is optional: a length of 0 skips decoding and leaves the request at its defaults,
  // while any other reported length is decoded and must succeed.
  if (r.ContentLength() != 0 && !http::decode(w, r, body)) return;
  writeAnswer(w, access::CreateSignedURL(*Store, *signer, *id, body));
}

}  // namespace kr::server
