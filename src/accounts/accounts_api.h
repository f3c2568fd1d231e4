// AccountsAPI: the routes of local sign-in, first-run setup, API tokens and
// users. The decisions live in the access module; these handlers decode the
// request, pass what it needs and write the answer.
//
// Owned by Server and called from any request thread after the guard; the
// only state of its own is the lock that makes setup happen once and the
// one-time setup code.
#pragma once

#include <memory>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "access/accounts.h"
#include "api/family.h"
#include "http/reply.h"
#include "store/store_fwd.h"

namespace kr::access {
class LoginLimiter;
class TrustedProxies;
struct AccountsEnv;
}  // namespace kr::access

namespace kr::content {
class ActivityLog;
}

namespace kr::accounts {

// The first-run demo install, offered by the subsystem of site bundles
// through the family registry; absent: setup answers that the build has no
// demo website.
struct DemoHooks {
  // Whether the build carries one, and the embedded demo bundle (nothing
  // when the build has none).
  std::function<bool()> Available;
  std::function<std::optional<std::string>()> Bundle;
  // Imports it for the caller of `r` (whose address the demo's data sources
  // are pointed at).
  std::function<Result<access::DemoResult>(const http::Request& r, std::string_view bundle)> Install;
};

// What the account routes ask of single sign-on, offered by that subsystem
// through the family registry; absent: no buttons, no logout at a provider,
// and linked logins labelled by their provider id.
struct SSOHooks {
  // The JSON list of {id, label} of the providers offered for sign-in.
  std::function<std::string()> Buttons;
  // The provider's end-session URL for a session of `r`'s caller, or "".
  std::function<std::string(const http::Request& r, const store::SSOSession& s)> LogoutURL;
  // The label of a provider, or "" when there is no such provider.
  std::function<std::string(std::string_view id)> Label;
};

// The remote instance a signed-in browser works in, offered by the
// subsystem of connected instances through the family registry; absent: the
// auth status names none.
struct RemoteHooks {
  // The JSON of the connection selected by the caller of `r`, or "".
  std::function<std::string(const http::Request& r)> Selected;
};

class AccountsAPI : public api::Family {
 public:
  struct Options {
    bool SecureCookies = false;
    std::string SetupToken;  // required from callers that are not direct local ones
    std::string SetupCode;   // the one-time code taken in its place while no token is set
    std::function<void()> TokenDeleted;  // after a token is gone; may be empty
    // Records a sign-in, sign-out or password change of `user`; may be empty.
    std::function<void(const http::Request&, std::string_view action, std::string_view user)> LoginLog;
  };
  // Every reference must outlive the object.
  AccountsAPI(store::Store& st, access::LoginLimiter& limiter, const access::TrustedProxies& trusted,
              Options opts);

  // Built from what every family may use.
  static std::unique_ptr<AccountsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<AccountsAPI>> Routes();

 private:
  Result<http::Reply> authStatus(http::Request& r);
  Result<http::Reply> authSetup(http::Request& r);
  Result<http::Reply> authLogin(http::Request& r);
  Result<http::Reply> authLogout(http::Request& r);
  Result<http::Reply> authPassword(http::Request& r);
  Result<http::Reply> listTokens(http::Request& r);
  Result<http::Reply> createToken(http::Request& r);
  Result<http::Reply> deleteToken(http::Request& r);
  Result<http::Reply> listUsers(http::Request& r);
  Result<http::Reply> createUser(http::Request& r);
  Result<http::Reply> deleteUser(http::Request& r);
  Result<http::Reply> resetPassword(http::Request& r);
  Result<http::Reply> updateUser(http::Request& r);
  Result<http::Reply> unlinkIdentity(http::Request& r);

  access::AccountsEnv env(const http::Request& r);
  void Link(api::FamilyContext& c) override;

  store::Store& store_;
  access::LoginLimiter& limiter_;
  const access::TrustedProxies& trusted_;
  const Options opts_;
  access::SetupCode setupCode_;
  std::mutex setupMu_;
  DemoHooks* demo_ = nullptr;
  SSOHooks* sso_ = nullptr;
  content::ActivityLog* activity_ = nullptr;
  RemoteHooks* remote_ = nullptr;
};

}  // namespace kr::accounts
