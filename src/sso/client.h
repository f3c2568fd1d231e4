// Client: the browser side of an OpenID Connect authorization-code sign-in
// for any number of providers (discovery with a bounded cache, PKCE S256,
// state and nonce sealed into a short-lived flow cookie, ID-token checks,
// user info), and what follows a sign-in: refresh, the RP-initiated logout
// URL and back-channel logout tokens. It holds no sessions and no accounts.
//
// Client authentication at the token endpoint: client_secret_basic when the
// provider has a secret; a public client (no secret) sends its client_id in
// the form.
//
// Thread-safety: one Client serves all threads; a mutex guards only the
// discovery cache and no request runs under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "http/client.h"
#include "http/http.h"
#include "sso/provider.h"

namespace kr::sso {

using SysClock = std::chrono::system_clock;

struct Options {
  std::string Key;  // at least 32 bytes; the flow-cookie key is derived from it
  std::string CookieName = "sso_flow";
  bool Secure = false;
  // The base for all provider requests; unset: the address guard's transport
  // with a 10 s time-out. Redirects are always followed by the client itself.
  std::optional<http::ClientOptions> HTTP{};
  int64_t MaxResponseBytes = 0;             // <= 0: 1 MiB
  std::chrono::seconds FlowTTL{0};          // 0: 10 minutes
  std::chrono::seconds DiscoveryTTL{0};     // 0: 1 hour
  std::function<SysClock::time_point()> Now{};  // unset: the system clock
};

struct Discovery {
  std::string Issuer;
  std::string EndSessionEndpoint;
  bool BackchannelLogout = false;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> GrantTypes;
  // The endpoints the client itself uses.
  std::string AuthorizationEndpoint, TokenEndpoint, UserInfoEndpoint, JWKSURI;

  bool Refresh() const;
};

struct LogoutEvent {
  std::string Provider, Issuer, Subject, SessionID;
};

// The provider refused a refresh (400 or 401, or a bad new ID token).
extern const Error ErrRevoked;  // sso.revoked "the provider no longer accepts this login"

// The event type of a back-channel logout token.
inline constexpr std::string_view kBackchannelEvent = "http://schemas.openid.net/event/backchannel-logout";

class Client {
 public:
  // Applies the defaults; a key under 32 bytes stops the process.
  static std::unique_ptr<Client> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& CookieName() const;

  // A fresh discovery (bypassing and refilling the cache).
  Result<Discovery> Discover(const Context& ctx, const Provider& p);
  // Drops the cache entry of the issuer (trailing "/" removed).
  void Forget(std::string_view issuer);
  // Places a known document in the cache as it is, as if just discovered
  // (tests; a caller that knows a provider's endpoints).
  void Seed(const Discovery& d);

  // Sets the flow cookie on `w` and returns the provider's authorization URL.
  Result<std::string> Begin(const Context& ctx, http::ResponseWriter& w, const Provider& p,
                            std::string_view redirectURI, std::string_view data);
  // Completes the sign-in from the callback request. `data` receives the
  // caller data of Begin once the identity was obtained, also when the
  // acceptance rules refuse it; it is cleared on every earlier failure.
  Result<Identity> Finish(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const Provider& p,
                          std::string& data);

  // The refresh token to keep from now on, ErrRevoked, or another error.
  Result<std::string> Refresh(const Context& ctx, const Provider& p, std::string_view refreshToken,
                              std::string_view subject);
  // The provider's end-session URL, or "" when there is none or anything fails.
  std::string LogoutURL(const Context& ctx, const Provider& p, std::string_view idTokenHint,
                        std::string_view postLogoutRedirect);
  Result<LogoutEvent> VerifyLogoutToken(const Context& ctx, const Provider& p, std::string_view token);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d_;
};

}  // namespace kr::sso
