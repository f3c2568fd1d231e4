// The health probe (GET /healthz) and the build identity it reports: the
// admin app's build id and the source revision recorded at build time.
//
// HealthAPI is owned by Server and answers from any request thread; each
// probe pings the database on its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "api/filetree.h"
#include "api/family.h"
#include "util/context.h"
#include "store/store_fwd.h"

namespace kr::access {
class SecurityPublisher;
}

namespace kr::server {

class Server;

// Runs "SELECT 1" on the store's connection for the health probe, on the
// calling thread: a probe takes one short turn at the connection like any
// request, with no handoff to another thread. Its wait for a busy
// connection is bounded, and looked at in short slices so that an ended
// context stops it.
class DBProbe {
 public:
  explicit DBProbe(store::Store& st) : st_(st) {}
  // The outcome of a ping started after this call, or the context's error
  // (a deadline of `limit` from now at the latest).
  Result<void> Ping(const Context& ctx, std::chrono::milliseconds limit);
  // The error of the store's newest write refused for want of space, when
  // it failed within `window` and no write has committed since.
  std::optional<Error> WriteRefused(std::chrono::steady_clock::duration window) const;

 private:
  store::Store& st_;
};

// The health route. The full answer (version, build, uptime) goes to
// everybody unless the security settings hide the version, and then only to
// authenticated callers; a database that does not answer within `timeout`,
// or one that lately refused a write for want of space, makes it 503.
class HealthAPI : public api::Family {
 public:
  // Every reference must outlive the object.
  HealthAPI(Server& srv, store::Store& st, const access::SecurityPublisher& security,
            std::chrono::milliseconds timeout);

  // Built from what every family may use.
  static std::unique_ptr<HealthAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<HealthAPI>> Routes();

 private:
  void healthz(http::ResponseWriter& w, http::Request& r);

  Server& srv_;
  const access::SecurityPublisher& security_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::steady_clock::time_point started_;
  DBProbe probe_;
};

// The first 12 lower-case hex digits of the SHA-256 of the tree's
// "index.html"; "dev" when the tree has none.
std::string adminBuild(const api::FileTree* fs);

// The revision cut to 12 characters, with "-dirty" when `modified` is "true"
// and a revision is present; empty without a revision.
std::string vcsCommit(std::string_view revision, std::string_view modified);
// The same for the revision recorded when this program was built.
std::string vcsCommit();

}  // namespace kr::server
