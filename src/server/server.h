// Server: the composition root of the process. It owns what every request
// and background loop shares (the route guard, the authenticator, the rate
// limit, the published security headers, the page cache and the event bus) and builds every route family of the family list (routes.cpp)
// from one api::FamilyContext; each family lists its routes next to its
// handlers (api/route.h, api/family.h).
//
// Lifetime: made once by New with its dependencies and options, which are
// fixed from then on; the dependencies must outlive it.
// Thread-safety: ServeHTTP, Authenticate, the event calls, SetRateLimit and
// the background loops may be called from any number of threads; every
// piece of mutable state is atomic or guarded by its own mutex.
// Failure: New never fails; problems with stored settings are logged. A
// wiring fault between families (one needs an object nobody provides) throws
// std::logic_error at construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/clientip.h"
#include "access/login_limiter.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/security.h"
#include "api/authenticator.h"
#include "api/events.h"
#include "api/family.h"
#include "api/options.h"
#include "api/principal.h"
#include "api/route.h"
#include "apierr/error.h"
#include "http/http.h"
#include "sso/sso.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "webhooks/webhooks.h"

namespace kr::http {
class Router;
}
namespace kr::media {
class Media;
}
namespace kr::render {
class Renderer;
}
namespace kr::importer {
class Manager;
}
namespace kr::secrets {
class SecretKeeper;
}
namespace kr::api {
class Applier;
class Family;
class FileTree;
struct FamilyContext;
}  // namespace kr::api
namespace kr::delivery {
class PageCache;
class SiteHosts;
class SitemapSources;
}  // namespace kr::delivery
namespace kr::content {
class ScheduledPublishing;
}

namespace kr::server {

class Server {
 public:
  // What the server works with; all of it must outlive the server.
  struct Deps {
    store::Store& Store;
    std::shared_ptr<media::Media> Media;
    std::shared_ptr<const api::FileTree> AdminFS;  // the admin app's files
    secrets::SecretKeeper& Secrets;                // configured once, before New
  };

  // The start options, fixed for the server's lifetime: what route families
  // read, and what only the server core does.
  struct Options : api::StartOptions {
    std::vector<sso::Config> SSOProviders;  // from the environment (locked)
    std::chrono::milliseconds HealthTimeout{2000};  // how long the probe waits for the database
    // Outgoing webhooks reach only public addresses (-webhooks-public-only);
    // by default loopback and private networks are allowed too.
    bool WebhooksPublicOnly = false;
    // The admin files' build id when it was fixed with them at build time
    // (the embedded app); empty: hashed from AdminFS at start, which costs
    // the crypto library's whole set-up before the first request.
    std::string AdminBuild;
  };

  static std::unique_ptr<Server> New(Deps deps, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the process.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The security headers for the answers the listener makes itself.
  void OwnAnswerHeaders(http::Headers& h);

  // Who the caller of the request is (api/authenticator.h), or nothing.
  std::optional<api::Principal> Authenticate(const http::Request& r) { return auth_.Authenticate(r); }

  // ---- Events: delivered synchronously, in order, on the caller's thread ----
  void OnEvent(api::EventSink sink) { bus_.OnEvent(std::move(sink)); }
  void NotifyContent(const Context& ctx, std::vector<api::Change> changes) {
    bus_.notifyContent(ctx, std::move(changes));
  }
  void NotifySchema(const Context& ctx, std::vector<api::Change> changes) {
    bus_.notifySchema(ctx, std::move(changes));
  }
  void BatchApplied(const Context& ctx, std::string idempotencyKey, std::vector<api::BatchResult> results) {
    bus_.batchApplied(ctx, std::move(idempotencyKey), std::move(results));
  }

  // ---- Start-up and background work (called by the program) ----
  // The API rate limit may be changed while serving; 0 switches it off.
  void SetRateLimit(int64_t perMinute) { rateLimit_.store(perMinute); }
  int64_t RateLimit() const { return rateLimit_.load(); }
  // The start-up maintenance of sign-on (linked logins of changed or removed
  // providers, secrets and refresh tokens sealed in the unbound form).
  Result<void> PrepareSSO();
  // Switches media to the stored storage backend; on failure media stays on
  // local files. Then starts making the variants imports left for later.
  Result<void> InitStorage();
  // The background loops: each returns when `ctx` is cancelled.
  void MaintenanceJobs(const Context& ctx);
  void WorkflowScheduler(const Context& ctx);
  void Scheduler(const Context& ctx);
  void SearchIndexer(const Context& ctx);
  void SSOSessionChecker(const Context& ctx);
  void StatsWriter(const Context& ctx);
  void FlushStats();
  void CloseWebhooks(std::chrono::milliseconds limit);
  // Cancels the website import and scan jobs and the making of imported
  // files' variants, and waits for them until the deadline; false when one
  // still runs then.
  bool StopImports(std::chrono::steady_clock::time_point deadline);

  const Options& StartOptions() const { return opts_; }
  // True when started headless or the admin app is switched off.
  bool Headless() const { return opts_.Headless || adminOff_.load(); }
  // The admin app's build id and the source revision of this program.
  const std::string& BuildID() const { return build_; }
  const std::string& Commit() const { return commit_; }

  // Stored secrets, sealed under the instance key; the bound pair ties a
  // value to a context string (a provider, a user) so it opens nowhere else.
  Result<std::string> EncryptSecret(std::string_view plain);
  Result<std::string> DecryptSecret(std::string_view sealed);
  Result<std::string> EncryptBound(std::string_view plain, std::string_view context);
  Result<std::string> DecryptBound(std::string_view sealed, std::string_view context);

 private:
  friend struct ServerTestAccess;
  friend std::span<const api::RouteInfo> RouteTable();

  Server(Deps deps, Options opts);

  // The route guard: the access rules of `level` around `handler`;
  // `pattern` is the route's path pattern, wildcards unexpanded.
  void handle(api::Access level, const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
              std::string_view pattern = {});
  // Empties the page cache and what is kept beside it.
  void purgePages();
  // The API rate limit; authenticates the caller once and keeps the result
  // for the guard. False when it answered 429.
  bool rateOK(http::ResponseWriter& w, http::Request& r);
  void setSecurityHeaders(http::ResponseWriter& w, http::Request& r);

  // Builds every family of the list, links them and mounts their routes.
  void buildFamilies();
  // Rebuilds the private-file set: private files, and private files in the
  // trash until their entry is purged.
  void reloadPrivateFiles();
  webhooks::WebhookManager::Options webhookOptions();
  // The family or shared object of type T (nullptr when none).
  template <class T>
  T* find() const;

  const Options opts_;
  store::Store& store_;
  std::shared_ptr<media::Media> media_;
  secrets::SecretKeeper& secrets_;
  std::shared_ptr<const api::FileTree> adminFS_;
  std::string build_;
  std::string commit_;

  std::atomic<bool> adminOff_{false};
  // Access control: sign-in guesses, the API rate limit, the published
  // security headers (trusted proxies are opts_.Proxies).
  access::LoginLimiter limiter_;
  access::RateLimiter rate_;
  access::Clock rateClock_ = access::SteadyClock();  // replaced by tests
  std::atomic<int64_t> rateLimit_;
  access::SecurityPublisher security_;
  // Private media paths; the media service registers new private uploads here.
  access::PrivateFiles privateFiles_;
  // The key of signed media URLs and preview links of private files.
  std::unique_ptr<access::MediaSigner> signer_;
  // The callers of requests: tokens and session cookies.
  api::Authenticator auth_;

  std::unique_ptr<http::Router> mux_;
  api::EventBus bus_;
  std::unique_ptr<delivery::PageCache> cache_;
  std::unique_ptr<importer::Manager> importer_;
  std::unique_ptr<webhooks::WebhookManager> webhooks_;
  std::unique_ptr<api::Applier> apply_;
  std::unique_ptr<render::Renderer> renderer_;
  // Objects that several families use: the website roots by host and the
  // detail paths of catch-all pages.
  std::unique_ptr<delivery::SiteHosts> hosts_;
  std::unique_ptr<delivery::SitemapSources> sitemapSources_;
  // What every family is built from, and the families, in list order.
  std::unique_ptr<api::FamilyContext> familyCtx_;
  std::vector<std::unique_ptr<api::Family>> families_;
  // The publishing loop's passes and their failing records.
  std::unique_ptr<content::ScheduledPublishing> publishing_;
};

template <class T>
T* Server::find() const {
  return familyCtx_->Objects.Find<T>();
}

// Every route of every family, family by family.
std::span<const api::RouteInfo> RouteTable();

}  // namespace kr::server
