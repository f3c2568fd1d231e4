// RemoteAPI: working in a connected instance's admin through this one. The
// admin app stays this instance's; its API, media and asset requests go to
// the peer that the browser chose (the `kr_remote` cookie, set through the
// select route), signed in there with the connection's token.
//
// serveRemote is the first dispatch step of the server's handler, after the
// security headers and the API rate limit: a request it takes never reaches
// the route table, so no route guard, activity record or page-cache purge
// runs for it. Only a browser session qualifies; API tokens and anonymous
// callers are always served locally, and so are sign-in, accounts, tokens,
// the connections themselves and the transfers.
//
// Thread-safety: no state but the shared outbound client; every call may
// run on any request thread at once. Failure: peers that cannot be reached
// or that lack a route are answered with coded errors (502, or the peer's
// 404/405); every other answer of the peer passes unchanged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "accounts/accounts_api.h"
#include "api/family.h"
#include "api/route.h"
#include "apierr/error.h"
#include "http/client.h"
#include "http/reply.h"
#include "store/records_library.h"

namespace kr::delivery {
class AdminApp;
}

namespace kr::sync {

struct RemoteTestAccess;

class RemoteAPI : public api::Family {
 public:
  struct Options {
    // How long the peer may take to start its answer once the request is
    // sent; there is no limit on the whole exchange (bodies stream).
    std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(600);
    // The version probe after a route the peer does not know.
    std::chrono::milliseconds HealthTimeout = std::chrono::seconds(5);
  };

  RemoteAPI(api::FamilyContext& c, Options o);
  static std::unique_ptr<RemoteAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<RemoteAPI>> Routes();
  void Link(api::FamilyContext& c) override;

  // Proxies the request to the selected peer when it qualifies; true when
  // it answered (also with a refusal), false when the request goes on to
  // the local route table.
  bool serveRemote(http::ResponseWriter& w, http::Request& r);
  // The connection that the signed-in browser session of `r` selected, or
  // none (headless, no or a bad cookie, no session, a deleted connection).
  std::optional<store::Connection> activeRemote(const http::Request& r);

 private:
  friend struct RemoteTestAccess;

  // Takes the options and makes the proxy client from them.
  void configure(Options o);
  Result<http::Reply> selectConnection(http::Request& r);
  std::string remoteCookie(int64_t id) const;
  void forward(http::ResponseWriter& w, http::Request& r, const store::Connection& c);
  // The error for an API route the peer does not have, naming both versions.
  Error remoteUnknownRoute(const Context& ctx, const store::Connection& c, int peerStatus);
  void servePenPage(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  std::function<bool()> headless_;
  std::function<std::optional<api::Principal>(const http::Request&)> authenticate_;
  bool secureCookies_ = false;
  std::string build_;
  std::string version_;
  Options o_;
  std::unique_ptr<http::Client> client_;
  accounts::RemoteHooks hooks_;
  delivery::AdminApp* admin_ = nullptr;
};

}  // namespace kr::sync
