// Local accounts: validation rules, the session cookie, the setup-token
// check, and the request logic of the account routes (status, setup, login,
// logout, password change, API tokens, users) as functions over plain
// inputs that answer an Answer for the server core to write.
//
// Secrets (passwords, tokens, session ids) are never logged; every secret
// comparison is constant-time. Failed guesses are counted in the
// LoginLimiter, and a limited key is refused before any password check.
//
// Thread-safety: the functions may run concurrently; the store, the limiter
// and the setup mutex carry their own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "access/answer.h"
#include "access/login_limiter.h"
#include "apierr/error.h"
#include "store/records_accounts.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::access {

// ---- Request bodies ----

struct Credentials {
  std::string Username;
  std::string Password;
  static const FieldTable<Credentials>& Fields();
};

struct SetupRequest {
  std::string Username;
  std::string Password;
  bool Demo = false;
  std::string SetupToken;
  static const FieldTable<SetupRequest>& Fields();
};

struct PasswordChange {
  std::string Current;
  std::string New;
  static const FieldTable<PasswordChange>& Fields();
};

struct TokenRequest {
  std::string Name;
  bool CanWrite = false;
  static const FieldTable<TokenRequest>& Fields();
};

struct PasswordReset {
  std::string Password;
  static const FieldTable<PasswordReset>& Fields();
};

// PUT /api/v1/users/{id}: an absent key leaves its value unchanged.
struct UserUpdate {
  std::optional<std::string> Email;
  std::optional<bool> SSOOnly;
  static const FieldTable<UserUpdate>& Fields();
};

// Answer of a setup with the demo website.
struct DemoResult {
  int64_t Pages = 0;
  int64_t Files = 0;
  int64_t Sources = 0;
  static const FieldTable<DemoResult>& Fields();
};

// ---- Errors of the account routes ----

extern const Error ErrUsernameRequired;      // user.usernameRequired
extern const Error ErrPasswordTooShort;      // auth.passwordTooShort
extern const Error ErrPasswordTooLong;       // auth.passwordTooLong
extern const Error ErrTooManyAttempts;       // auth.tooManyAttempts
extern const Error ErrSetupTokenInvalid;     // setup.tokenInvalid
extern const Error ErrSetupCodeInvalid;      // setup.tokenInvalid, without KR_SETUP_TOKEN
extern const Error ErrSetupDone;             // auth.setupDone
extern const Error ErrDemoUnavailable;       // setup.demoUnavailable
extern const Error ErrInvalidCredentials;    // auth.invalidCredentials
extern const Error ErrWrongPassword;         // auth.wrongPassword
extern const Error ErrNameRequired;          // common.nameRequired
extern const Error ErrDeleteSelf;            // user.deleteSelf
// setup.demoFailed with the install error's text.
Error DemoFailed(const Error& cause);

// ---- Rules ----

inline constexpr size_t kUsernameMax = 64;
inline constexpr size_t kPasswordMin = 8;
inline constexpr size_t kPasswordMax = 72;  // bcrypt reads no further

// Trims the username in place (1..64 bytes), then checks the password.
Result<void> ValidCredentials(std::string& username, std::string_view password);
// 8..72 bytes, untrimmed.
Result<void> ValidNewPassword(std::string_view password);

// ---- Session cookie ----

inline constexpr std::string_view kSessionCookie = "kr_session";
// Equal to the store's session lifetime.
inline constexpr int64_t kSessionMaxAge = 14 * 24 * 3600;

// Set-Cookie values that start a session and end it.
std::string SessionCookie(std::string_view rawToken, bool secure, int64_t maxAge = kSessionMaxAge);
std::string ClearSessionCookie(bool secure);

// ---- First-run setup gate ----

// Whether the presented setup token equals the configured one (constant
// time; a different length never matches).
bool SetupTokenMatches(std::string_view configured, std::string_view presented);
// A caller on this host that reached us without a proxy: the loopback peer
// sent no forwarding header. Only such a caller may run the first-run setup
// when no setup token is configured.
bool DirectLocalCaller(std::string_view remoteAddr, bool hasForwardingHeaders);
// What the status reports as setup_token_required for this caller.
bool SetupTokenRequired(std::string_view configured, bool directLocal);

// A new one-time setup code: 80 random bits as four groups of four capital
// letters and digits ("7KQM-X2PD-9HTW-C4RB"), without 0, 1, I and O, which
// are easily mistaken. Fails when the secure random source does.
Result<std::string> NewSetupCode();

// The one-time setup code of a fresh instance, taken from callers that are
// not direct local ones when no setup token is configured. It is held in
// memory only and retired for good once the first account exists.
// Thread-safe.
class SetupCode {
 public:
  explicit SetupCode(std::string_view code);  // empty: no code
  SetupCode(const SetupCode&) = delete;
  SetupCode& operator=(const SetupCode&) = delete;

  // Whether the presented text is the code, in any letter case and with or
  // without its dashes and blanks (constant time). Never after Retire.
  bool Matches(std::string_view presented) const;
  void Retire();

 private:
  mutable std::mutex mu_;
  std::string code_;  // normalised; empty when none or retired
};

// ---- Route logic ----

// Records a login activity ("login", "login_failed", "login_blocked",
// "logout", "password_changed") for a username.
using LoginActivity = std::function<void(std::string_view action, std::string_view username)>;

struct AccountsEnv {
  store::Store& Store;
  LoginLimiter& Limiter;
  bool SecureCookies = false;
  LoginActivity Activity;  // may be empty
};

struct StatusInputs {
  std::optional<store::User> User;  // the session user, never a token caller
  bool SetupTokenRequired = false;
  bool DemoAvailable = false;
  std::string SSOButtons = "[]";  // JSON list of {id, label}
  std::string Remote;             // JSON of the selected remote instance, or empty
};
Answer AuthStatus(AccountsEnv& env, const StatusInputs& in);

struct SetupInputs {
  SetupRequest Body;
  std::string HeaderToken;      // X-KR-Setup-Token
  std::string ConfiguredToken;  // KR_SETUP_TOKEN
  // The one-time code, asked for in place of a configured token; may be null.
  SetupCode* Code = nullptr;
  std::string ClientIP;
  bool DirectLocal = false;  // DirectLocalCaller
  std::mutex* SetupMu = nullptr;
  // The embedded demo bundle, and its installer; either empty means the
  // build offers no demo.
  std::function<std::optional<std::string>()> DemoBundle;
  std::function<Result<DemoResult>(std::string_view bundle)> InstallDemo;
};
Answer AuthSetup(AccountsEnv& env, SetupInputs in);

Answer AuthLogin(AccountsEnv& env, Credentials body, std::string_view clientIP);

struct LogoutInputs {
  std::optional<store::User> User;
  std::optional<std::string> Cookie;
  // The provider's end-session URL for a session that came from single
  // sign-on; may be empty.
  std::function<std::string(const store::SSOSession&)> SSOLogoutURL;
};
Answer AuthLogout(AccountsEnv& env, const LogoutInputs& in);

Answer AuthPassword(AccountsEnv& env, const store::User& caller, const PasswordChange& body,
                    const std::optional<std::string>& cookie);

Answer ListTokens(store::Store& st);
Answer CreateToken(store::Store& st, const TokenRequest& body);
Answer DeleteToken(store::Store& st, int64_t id);

Answer ListUsers(store::Store& st);
Answer CreateUser(store::Store& st, Credentials body);
Answer DeleteUser(store::Store& st, int64_t callerID, int64_t id);
Answer ResetPassword(store::Store& st, int64_t callerID, int64_t id, const PasswordReset& body,
                     const std::optional<std::string>& cookie);

}  // namespace kr::access
