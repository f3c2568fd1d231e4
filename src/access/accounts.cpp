/*
 * Carries out the account routes against the store and returns a reply or a coded error. Where a
 * secret can be guessed (setup, login, password change) the order is the same: ask the limiter
 * whether the key is blocked, then compare, then count a failure. Setup and login end by opening a
 * session and sending its token as a cookie, while logout deletes the session and expires that
 * cookie. NewSetupCode makes the setup code, SetupCode holds it in normalised form, and AuthSetup
 * retires it once an account exists.
 */
#include "access/accounts.h"

#include "access/clientip.h"
#include "access/errors.h"
#include "store/accounts.h"
#include "store/identities.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::access {

// ---- Field tables ----

const FieldTable<Credentials>& Credentials::Fields() {
  // Like the tables below, this one is built on the first call, which the language makes safe
  // between threads, and the returned reference stays valid afterwards.
  static const FieldTable<Credentials> t{{"username", &Credentials::Username}, {"password", &Credentials::Password}};
  return t;
}

const FieldTable<SetupRequest>& SetupRequest::Fields() {
  static const FieldTable<SetupRequest> t{
      {"username", &SetupRequest::Username},
      {"password", &SetupRequest::Password},
      {"demo", &SetupRequest::Demo},
      {"setup_token", &SetupRequest::SetupToken},
  };
  return t;
}

const FieldTable<PasswordChange>& PasswordChange::Fields() {
  static const FieldTable<PasswordChange> t{{"current", &PasswordChange::Current}, {"new", &PasswordChange::New}};
  return t;
}

const FieldTable<TokenRequest>& TokenRequest::Fields() {
  static const FieldTable<TokenRequest> t{{"name", &TokenRequest::Name}, {"can_write", &TokenRequest::CanWrite}};
  return t;
}

const FieldTable<PasswordReset>& PasswordReset::Fields() {
  static const FieldTable<PasswordReset> t{{"password", &PasswordReset::Password}};
  return t;
}

const FieldTable<UserUpdate>& UserUpdate::Fields() {
  static const FieldTable<UserUpdate> t{{"email", &UserUpdate::Email}, {"sso_only", &UserUpdate::SSOOnly}};
  return t;
}

const FieldTable<DemoResult>& DemoResult::Fields() {
  static const FieldTable<DemoResult> t{
      {"pages", &DemoResult::Pages}, {"files", &DemoResult::Files}, {"sources", &DemoResult::Sources}};
  return t;
}

// ---- Errors ----

Error DemoFailed(const Error& cause) {
  return Error::Of(kDemoFailed,
                   "the admin account was created, but the demo website could not be installed: " + cause.Message(),
                   {{"error", ParamText(cause.Message())}});
}

// ---- Rules ----

Result<void> ValidCredentials(std::string& username, std::string_view password) {
  // Trimming comes first, so a name of blanks only counts as empty, and the caller goes on with
  // the trimmed text. The password is passed on as typed.
  username = std::string(TrimSpace(username));
  if (username.empty() || username.size() > kUsernameMax) return Fail(ErrUsernameRequired);
  return ValidNewPassword(password);
}

Result<void> ValidNewPassword(std::string_view password) {
  // Lengths are bytes, not characters: four two-byte letters already reach the minimum of 8.
  // Longer passwords are refused rather than cut, since bcrypt would treat two that share their
  // first 72 bytes as equal.
  if (password.size() < kPasswordMin) return Fail(ErrPasswordTooShort);
  if (password.size() > kPasswordMax) return Fail(ErrPasswordTooLong);
  return Ok();
}

// ---- Cookie ----

namespace {

// Starting and ending a session both build their cookie here, so name and path agree; a browser
// would otherwise keep the old cookie beside the cleared one. The value is inserted without
// escaping. "abc" with 1209600 and secure gives "kr_session=abc; Path=/; Max-Age=1209600;
// HttpOnly; Secure; SameSite=Lax".
std::string cookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                  std::to_string(maxAge) + "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

void record(AccountsEnv& env, std::string_view action, std::string_view username) {
  // Calling an empty std::function throws, so an unset Activity is skipped.
  if (env.Activity) env.Activity(action, username);
}

std::string userObject(const store::User& u) {
  JSONWriter w;
  w.BeginObject().Key("user");
  EncodeJSON(w, u);
  w.EndObject();
  return w.Take();
}

std::string okObject() { return R"({"ok":true})"; }

// Creates the session; its cookie, or the store's failure.
Result<std::string> openSession(AccountsEnv& env, const store::User& u) {
  auto token = store::CreateSession(env.Store, u.ID);
  if (!token) return Fail(token.error());
  return SessionCookie(*token, env.SecureCookies);
}

Answer startSession(AccountsEnv& env, const store::User& u) {
  // A session that cannot be opened returns its error from here, so no success reply goes out
  // without a cookie.
  KR_ASSIGN_OR_RETURN(std::string cookie, openSession(env, u));
  http::Reply a = JSONReply(200, userObject(u));
  a.Headers.emplace_back("Set-Cookie", std::move(cookie));
  return a;
}

// A taken name comes back as the store's error, or from a plain insert as
// the unique constraint.
bool usernameTaken(const Error& e) { return e.Is(store::ErrUsernameTaken) || store::IsUniqueViolation(e); }

}  // namespace

std::string SessionCookie(std::string_view rawToken, bool secure, int64_t maxAge) {
  return cookie(rawToken, maxAge, secure);
}

// Max-Age=0 is how a negative age (delete now) goes on the wire.
std::string ClearSessionCookie(bool secure) { return cookie("", 0, secure); }

// ---- Setup gate ----

bool SetupTokenMatches(std::string_view configured, std::string_view presented) {
  // Without the check for empty, an unset token would equal an empty presented one.
  return !configured.empty() && ConstantTimeEqual(presented, configured);
}

// A proxy on this host makes remote callers look like loopback peers, so a forwarding header rules
// the caller out. A peer that does not parse as an IP address is not local either.
bool DirectLocalCaller(std::string_view remoteAddr, bool hasForwardingHeaders) {
  auto peer = ParseIP(PeerHost(remoteAddr));
  return peer && peer->IsLoopback() && !hasForwardingHeaders;
}

// This is the same condition under which AuthSetup asks for a token or code; the two must change
// together, or the status misinforms the caller.
bool SetupTokenRequired(std::string_view configured, bool directLocal) { return !configured.empty() || !directLocal; }

namespace {
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";  // 32 symbols: 5 bits each
constexpr size_t kCodeSymbols = 16;                                          // 80 bits
constexpr size_t kCodeGroup = 4;

// Lower case without dashes and blanks, so that a code typed in any common
// way compares equal.
std::string normaliseCode(std::string_view s) {
  // "7KQM-X2PD" becomes "7kqmx2pd". Other characters stay in, so a stray one still causes a
  // mismatch.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-' && c != ' ' && c != '\t') out += LowerASCII(c);
  }
  return out;
}
}  // namespace

Result<std::string> NewSetupCode() {
  // 16 symbols of 5 bits are 80 bits, exactly 10 bytes, so the encoding leaves no bits over.
  // Another symbol count should keep this division even.
  auto raw = RandomBytes(kCodeSymbols * 5 / 8);
  if (!raw) return Fail(raw.error());
  const std::string symbols = Base32(*raw, kCodeAlphabet);
  std::string out;
  for (size_t i = 0; i < symbols.size(); ++i) {
    // Dashes go before symbols 4, 8 and 12, counted from zero, so none leads or trails.
    if (i > 0 && i % kCodeGroup == 0) out += '-';
    out += symbols[i];
  }
  return out;
}

SetupCode::SetupCode(std::string_view code) : code_(normaliseCode(code)) {}

bool SetupCode::Matches(std::string_view presented) const {
  // The lock keeps a comparison from reading the code while another request retires it. The check
  // for empty matters after Retire: a presented "-" also normalises to an empty text and would
  // match.
  std::lock_guard lock(mu_);
  return !code_.empty() && ConstantTimeEqual(normaliseCode(presented), code_);
}

void SetupCode::Retire() {
  std::lock_guard lock(mu_);
  code_.clear();
}

// ---- Status ----

Answer AuthStatus(AccountsEnv& env, const StatusInputs& in) {
  auto n = store::UserCount(env.Store);
  if (!n) return Fail(n.error());
  JSONWriter w;
  w.BeginObject().Key("user");
  if (in.User) EncodeJSON(w, *in.User);
  else w.Null();
  // The user count decides the shape of the answer: with no accounts it carries the setup fields,
  // otherwise the sso list.
  w.Key("setup_required").Bool(*n == 0);
  if (*n == 0) {
    w.Key("setup_token_required").Bool(in.SetupTokenRequired);
    w.Key("demo_available").Bool(in.DemoAvailable);
  } else {
    // Raw inserts text as it is, so SSOButtons must already be valid JSON; an empty one is
    // replaced to keep the document well formed.
    w.Key("sso").Raw(in.SSOButtons.empty() ? "[]" : in.SSOButtons);
  }
  if (in.User && !in.Remote.empty()) w.Key("remote").Raw(in.Remote);
  w.EndObject();
  return JSONReply(200, w.Take());
}

// ---- Setup ----

Answer AuthSetup(AccountsEnv& env, SetupInputs in) {
  SetupRequest& body = in.Body;
  // Without a configured token the setup is open to a direct local caller;
  // anyone else must bring the one-time code from the log, and both secrets
  // are checked and counted alike.
  if (!in.ConfiguredToken.empty() || !in.DirectLocal) {
    // A token in the body wins over the header, which is read only when the body has none.
    std::string_view given = body.SetupToken.empty() ? std::string_view(in.HeaderToken) : body.SetupToken;
    if (env.Limiter.BlockedN(in.ClientIP, kAddressLimit)) return Fail(ErrTooManyAttempts);
    // A configured token shuts out the one-time code. With neither a token nor a code object, a
    // caller who is not local fails here and is counted.
    const bool ok = !in.ConfiguredToken.empty() ? SetupTokenMatches(in.ConfiguredToken, given)
                                                 : in.Code != nullptr && in.Code->Matches(given);
    if (!ok) {
      env.Limiter.Fail(in.ClientIP);
      return Fail(!in.ConfiguredToken.empty() ? ErrSetupTokenInvalid : ErrSetupCodeInvalid);
    }
  }
  if (auto v = ValidCredentials(body.Username, body.Password); !v) return Fail(v.error());

  // Declared outside the condition so that the lock lasts until the function returns. It spans the
  // count and the insert; otherwise two setups at once could both see zero users and each create
  // an account.
  std::unique_lock<std::mutex> lock;
  if (in.SetupMu) lock = std::unique_lock(*in.SetupMu);

  auto n = store::UserCount(env.Store);
  if (!n) return Fail(n.error());
  if (*n > 0) {
    if (in.Code) in.Code->Retire();
    return Fail(ErrSetupDone);
  }

  // The bundle is fetched before the account is created: a missing demo then leaves no account
  // behind, and the caller can repeat the setup without it.
  std::optional<std::string> bundle;
  if (body.Demo) {
    if (in.DemoBundle && in.InstallDemo) bundle = in.DemoBundle();
    if (!bundle) return Fail(ErrDemoUnavailable);
  }

  auto u = store::CreateUser(env.Store, body.Username, body.Password);
  if (!u) return Fail(u.error());
  // Retired only after the insert succeeded, so a failed attempt can be repeated with the same
  // code.
  if (in.Code) in.Code->Retire();
  if (!body.Demo) return startSession(env, *u);

  // The session is opened before the demo is installed, because a failed installation must still
  // hand over the cookie: a second setup would be refused now that an account exists.
  KR_ASSIGN_OR_RETURN(std::string cookie, openSession(env, *u));
  auto demo = in.InstallDemo(*bundle);
  if (!demo) {
    log::Printf("demo website: {}", demo.error().Message());
    // The account and its session exist: the refusal signs the caller in.
    return Fail(Error::WithHeaders(DemoFailed(demo.error()), {{"Set-Cookie", std::move(cookie)}}));
  }
  JSONWriter w;
  w.BeginObject().Key("user");
  EncodeJSON(w, *u);
  w.Key("demo");
  EncodeJSON(w, *demo);
  w.EndObject();
  http::Reply a = JSONReply(200, w.Take());
  a.Headers.emplace_back("Set-Cookie", std::move(cookie));
  return a;
}

// ---- Login, logout, password ----

Answer AuthLogin(AccountsEnv& env, Credentials body, std::string_view clientIP) {
  const std::string username(TrimSpace(body.Username));
  // No account has a longer name: a wrong login, counted on the address only.
  if (username.size() > kUsernameMax) {
    if (env.Limiter.BlockedN(clientIP, kAddressLimit)) return Fail(ErrTooManyAttempts);
    env.Limiter.Fail(clientIP);
    return Fail(ErrInvalidCredentials);
  }
  // The address key slows one caller trying many names, the user key many addresses trying one
  // name.
  const std::string userKey = UserLimitKey(username);
  // Both keys are checked (and left in place) before any password work.
  const bool addrBlocked = env.Limiter.BlockedN(clientIP, kAddressLimit);
  const bool userBlocked = env.Limiter.BlockedN(userKey, kUserLimit);
  if (addrBlocked || userBlocked) {
    record(env, "login_blocked", username);
    return Fail(ErrTooManyAttempts);
  }
  // Every failure of this call gets the same answer, so the reply does not tell an unknown name
  // from a wrong password.
  auto u = store::CheckPassword(env.Store, username, body.Password);
  if (!u) {
    env.Limiter.Fail(clientIP);
    env.Limiter.Fail(userKey);
    record(env, "login_failed", username);
    return Fail(ErrInvalidCredentials);
  }
  record(env, "login", u->Username);
  // Purging is housekeeping: its failure is logged and the login goes on.
  if (auto p = store::PurgeSessions(env.Store); !p) log::Printf("sessions: {}", p.error().Message());
  return startSession(env, *u);
}

Answer AuthLogout(AccountsEnv& env, const LogoutInputs& in) {
  if (in.User) record(env, "logout", in.User->Username);
  JSONWriter w;
  w.BeginObject().Key("ok").Bool(true);
  if (in.Cookie) {
    // The sign-on data must be read before the session is deleted below, as it is looked up by the
    // same cookie.
    if (auto s = store::SessionSSO(env.Store, *in.Cookie); s && !s->Provider.empty() && in.SSOLogoutURL) {
      if (std::string url = in.SSOLogoutURL(*s); !url.empty()) w.Key("redirect").String(url);
    }
    (void)store::DeleteSession(env.Store, *in.Cookie);
  }
  w.EndObject();
  http::Reply a = JSONReply(200, w.Take());
  a.Headers.emplace_back("Set-Cookie", ClearSessionCookie(env.SecureCookies));
  return a;
}

Answer AuthPassword(AccountsEnv& env, const store::User& caller, const PasswordChange& body,
                    const std::optional<std::string>& cookie) {
  // Keyed by account rather than address, so guesses made from several places add up.
  const std::string key = PasswordLimitKey(caller.ID);
  if (env.Limiter.BlockedN(key, kPasswordLimit)) return Fail(ErrTooManyAttempts);
  if (!store::CheckPassword(env.Store, caller.Username, body.Current)) {
    env.Limiter.Fail(key);
    return Fail(ErrWrongPassword);
  }
  // Checked after the current password, and a refusal here is not counted as a guess.
  if (auto v = ValidNewPassword(body.New); !v) return Fail(v.error());
  if (auto s = store::SetPassword(env.Store, caller.ID, body.New); !s) return Fail(s.error());
  record(env, "password_changed", caller.Username);
  // The session that made the change stays signed in. Without a cookie there is none to spare, and
  // no session is deleted here.
  if (cookie) (void)store::DeleteOtherSessions(env.Store, caller.ID, *cookie);
  return JSONReply(200, okObject());
}

// ---- Tokens ----

Answer ListTokens(store::Store& st) {
  auto list = store::ListAPITokens(st);
  if (!list) return Fail(list.error());
  return JSONReply(200, ToJSON(*list));
}

Answer CreateToken(store::Store& st, const TokenRequest& body) {
  std::string name(TrimSpace(body.Name));
  if (name.empty()) return Fail(ErrNameRequired);
  // The pair holds the token's record first and its secret second.
  auto made = store::CreateAPIToken(st, name, body.CanWrite);
  if (!made) return Fail(made.error());
  JSONWriter w;
  w.BeginObject().Key("token");
  EncodeJSON(w, made->first);
  w.Key("secret").String(made->second).EndObject();
  return JSONReply(201, w.Take());
}

Answer DeleteToken(store::Store& st, int64_t id) {
  if (auto d = store::DeleteAPIToken(st, id); !d) return Fail(d.error());
  return http::Reply::NoContent();
}

// ---- Users ----

Answer ListUsers(store::Store& st) {
  auto list = store::ListUsers(st);
  if (!list) return Fail(list.error());
  return JSONReply(200, ToJSON(*list));
}

Answer CreateUser(store::Store& st, Credentials body) {
  // This trims the name inside body, which is why body is taken by value: the trimmed name is what
  // gets stored.
  if (auto v = ValidCredentials(body.Username, body.Password); !v) return Fail(v.error());
  auto u = store::CreateUser(st, body.Username, body.Password);
  if (!u) {
    if (usernameTaken(u.error())) return Fail(store::ErrUsernameTaken);
    return Fail(u.error());
  }
  return JSONReply(201, ToJSON(*u));
}

Answer DeleteUser(store::Store& st, int64_t callerID, int64_t id) {
  if (id == callerID) return Fail(ErrDeleteSelf);
  if (auto d = store::DeleteUser(st, id); !d) {
    if (d.error().Is(store::ErrLastAccount)) return Fail(store::ErrLastAccount);
    if (d.error().Is(store::ErrLastPasswordAccount)) return Fail(store::ErrLastPasswordAccount);
    return Fail(d.error());
  }
  return http::Reply::NoContent();
}

Answer ResetPassword(store::Store& st, int64_t callerID, int64_t id, const PasswordReset& body,
                     const std::optional<std::string>& cookie) {
  if (auto v = ValidNewPassword(body.Password); !v) return Fail(v.error());
  if (auto s = store::SetPassword(st, id, body.Password); !s) return Fail(s.error());
  // Resetting someone else's password ends all sessions of that account. For the caller's own
  // account the session of the given cookie survives, and without a cookie none is deleted.
  if (id != callerID) {
    (void)store::DeleteUserSessions(st, id);
  } else if (cookie) {
    (void)store::DeleteOtherSessions(st, id, *cookie);
  }
  return http::Reply::NoContent();
}

}  // namespace kr::access
