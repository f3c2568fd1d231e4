// Server: the composition root of the process. It owns what every request
// and background loop shares (the route guard, the rate limit, the
// published security headers, the page cache, the event bus and the search
// signal) and one feature object per built route family; each family lists
// its routes next to its handlers (see route.h).
//
// Lifetime: made once by New with its dependencies and options, which are
// fixed from then on; the dependencies must outlive it.
// Thread-safety: ServeHTTP, authenticate, the event calls, SetRateLimit and
// the background loops may be called from any number of threads; every
// piece of mutable state is atomic or guarded by its own mutex.
// Failure: New never fails; problems with stored settings are logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/clientip.h"
#include "access/login_limiter.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/security.h"
#include "apierr/error.h"
#include "http/http.h"
#include "search/search.h"
#include "server/auth.h"
#include "server/events.h"
#include "server/filetree.h"
#include "server/route.h"
#include "sso/sso.h"
#include "util/context.h"
#include "store/store_fwd.h"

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

namespace kr::server {

class PageCache;
class WebhookManager;
class AccountsAPI;
class SystemAPI;
class FilesAPI;
class HealthAPI;
class AdminApp;
class CatchAllAPI;
class Applier;
class PagesAPI;
class PreviewAPI;
class SnippetsAPI;
class AssetsAPI;
class RevisionsAPI;
class TranslationsAPI;
class TrashAPI;
class BlocksAPI;
class StorageAPI;
class RedirectsAPI;
class ActivityLog;
class SiteHosts;
class SiteAPI;
class CacheAPI;
class HistoryAPI;
class ScheduledPublishing;
class SitemapSources;
class SitemapsAPI;
class PreviewLinksAPI;
class PensAPI;
class MHTMLAPI;
class StaticAPI;

class Server {
 public:
  // What the server works with; all of it must outlive the server.
  struct Deps {
    store::Store& Store;
    std::shared_ptr<media::Media> Media;
    std::shared_ptr<const FileTree> AdminFS;  // the admin app's files
    secrets::SecretKeeper& Secrets;           // configured once, before New
  };

  // The start options, fixed for the server's lifetime.
  struct Options {
    std::string Version;
    bool Headless = false;       // no admin app, no sign-in, no sessions
    bool SecureCookies = false;  // session cookies only over HTTPS
    std::string MasterToken;     // a write token that is not stored; empty: none
    std::string SetupToken;      // KR_SETUP_TOKEN: required for first-run setup from other hosts
    // The one-time code a fresh instance made at start (no account, no
    // setup token): taken in place of the setup token until the first
    // account exists. Empty: none.
    std::string SetupCode;
    // The peers whose forwarding headers are believed (-trusted-proxies).
    access::TrustedProxies Proxies = access::TrustedProxies::Default();
    std::string DataDir;
    int64_t PageCacheBytes = 0;   // 0: no page cache
    int64_t MediaCacheBytes = 0;  // disk cache of media on remote storage
    bool EncryptionFromEnv = false;  // the sealing key comes from KR_ENCRYPTION_KEY
    int64_t RateLimit = 120;      // API requests per minute and client; 0: off
    std::vector<sso::ProviderConfig> SSOProviders;  // from the environment
    std::chrono::milliseconds HealthTimeout{2000};  // how long the probe waits for the database
    std::string Minifier = "esbuild";  // the CSS and JavaScript minifier program
  };

  static std::unique_ptr<Server> New(Deps deps, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the process.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The security headers for the answers the listener makes itself.
  void OwnAnswerHeaders(http::Headers& h);

  // Who the caller of the request is (workflow call, bearer token, token
  // query parameter on GET/HEAD, session cookie), or nothing.
  std::optional<Principal> authenticate(const http::Request& r);

  // ---- Events: delivered synchronously, in order, on the caller's thread ----
  void OnEvent(EventSink sink);
  void notifyContent(const Context& ctx, std::vector<Change> changes);
  void notifySchema(const Context& ctx, std::vector<Change> changes);
  void batchApplied(const Context& ctx, std::string idempotencyKey, std::vector<BatchResult> results);

  // ---- Start-up and background work (called by the program) ----
  // The API rate limit may be changed while serving; 0 switches it off.
  void SetRateLimit(int64_t perMinute) { rateLimit_.store(perMinute); }
  int64_t RateLimit() const { return rateLimit_.load(); }
  // Readies sign-on; fails while a provider is configured (not built yet).
  Result<void> PrepareSSO();
  // Switches media to the stored storage backend; on failure media stays on
  // local files.
  Result<void> InitStorage();
  // The background loops: each returns when `ctx` is cancelled.
  void NightlyJobs(const Context& ctx);
  void WorkflowScheduler(const Context& ctx);
  void Scheduler(const Context& ctx);
  void SearchIndexer(const Context& ctx);
  void SSOSessionChecker(const Context& ctx);
  void StatsWriter(const Context& ctx);
  void FlushStats();
  void CloseWebhooks(std::chrono::milliseconds limit);

  const Options& StartOptions() const { return opts_; }
  // True when started headless or the admin app is switched off.
  bool headless() const { return opts_.Headless || adminOff_.load(); }
  // The admin app's build id and the source revision of this program.
  const std::string& BuildID() const { return build_; }
  const std::string& Commit() const { return commit_; }

  // Stored secrets, sealed under the instance key; the bound pair ties a
  // value to a context string (a provider, a user) so it opens nowhere else.
  Result<std::string> encryptSecret(std::string_view plain);
  Result<std::string> decryptSecret(std::string_view sealed);
  Result<std::string> encryptBound(std::string_view plain, std::string_view context);
  Result<std::string> decryptBound(std::string_view sealed, std::string_view context);

 private:
  friend struct ServerTestAccess;
  friend std::span<const RouteInfo> RouteTable();

  Server(Deps deps, Options opts);

  // The route guard: the access rules of `level` around `handler`;
  // `pattern` is the route's path pattern, wildcards unexpanded.
  void handle(Access level, const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
              std::string_view pattern = {});
  // Empties the page cache and what is kept beside it.
  void purgePages();
  // The API rate limit; authenticates the caller once and keeps the result
  // for the guard. False when it answered 429.
  bool rateOK(http::ResponseWriter& w, http::Request& r);
  void setSecurityHeaders(http::ResponseWriter& w, http::Request& r);

  // Calls visit(F*) for every route family in table order, with the
  // family's object (nullptr without a server or for a family not built).
  template <class Visit>
  static void eachFamily(Server* s, Visit&& visit);
  template <class F>
  void mount(F* family);
  void routes();

  void emit(Event ev);
  // Rebuilds the private-file set: private files, and private files in the
  // trash until their entry is purged.
  void reloadPrivateFiles();
  void importChanged();
  std::optional<Principal> tokenCaller(std::string_view presented);
  void forgetTokens();

  const Options opts_;
  store::Store& store_;
  std::shared_ptr<media::Media> media_;
  secrets::SecretKeeper& secrets_;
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
  // API tokens found in the store, by the token's hash, each believed for
  // the second in which it was read: an authenticated read then waits on
  // the one connection at most once a second per token. Deleting a token
  // through the API forgets them all. Failed lookups are never kept.
  struct CheckedToken {
    store::APIToken Token;
    int64_t Second = 0;
  };
  std::mutex tokenMu_;
  std::unordered_map<std::string, CheckedToken> tokens_;

  std::unique_ptr<http::Router> mux_;
  std::unique_ptr<PageCache> cache_;
  search::Index search_;
  std::unique_ptr<importer::Manager> importer_;
  std::unique_ptr<WebhookManager> webhooks_;
  std::mutex eventMu_;
  std::vector<EventSink> eventSinks_;

  // The route families that have handlers.
  std::unique_ptr<AccountsAPI> accounts_;
  std::unique_ptr<SystemAPI> system_;
  std::unique_ptr<FilesAPI> files_;
  std::unique_ptr<HealthAPI> health_;
  std::unique_ptr<AdminApp> admin_;
  std::unique_ptr<CatchAllAPI> catchAll_;
  std::unique_ptr<Applier> apply_;
  std::unique_ptr<PagesAPI> pages_;
  std::unique_ptr<render::Renderer> renderer_;
  std::unique_ptr<PreviewAPI> preview_;
  std::unique_ptr<SnippetsAPI> snippets_;
  std::unique_ptr<AssetsAPI> assets_;
  std::unique_ptr<RevisionsAPI> revisions_;
  std::unique_ptr<TranslationsAPI> translations_;
  std::unique_ptr<TrashAPI> trash_;
  std::unique_ptr<BlocksAPI> blocks_;
  std::unique_ptr<StorageAPI> storage_;
  std::unique_ptr<RedirectsAPI> redirects_;
  std::unique_ptr<ActivityLog> activity_;
  // The public front door and the page cache's routes.
  std::unique_ptr<SiteHosts> hosts_;
  std::unique_ptr<SiteAPI> site_;
  std::unique_ptr<CacheAPI> cacheAPI_;
  // Batch writes.
  std::unique_ptr<HistoryAPI> history_;
  // The publishing loop's passes and their failing records.
  std::unique_ptr<ScheduledPublishing> publishing_;
  // Sitemaps and robots.txt; the detail paths of sitemap sources, kept for
  // every caller of the public paths.
  std::unique_ptr<SitemapSources> sitemapSources_;
  std::unique_ptr<SitemapsAPI> sitemaps_;
  // Shared preview links: their routes and the kr_preview road.
  std::unique_ptr<PreviewLinksAPI> previewLinks_;
  // Code pens and the page archive.
  std::unique_ptr<PensAPI> pens_;
  std::unique_ptr<MHTMLAPI> mhtml_;
  std::unique_ptr<StaticAPI> static_;
};

}  // namespace kr::server
