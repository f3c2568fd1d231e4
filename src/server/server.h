// Server: the composition root of the process. It owns what every request
// and background loop needs (store, media service, renderer, import manager,
// admin files, start options, secrets, caches and locks) and every HTTP
// handler of the system is one of its methods.
//
// Lifetime: built once by New at start and kept until the process ends.
// Thread-safety: after main has set the plain start fields (Version,
// Headless, MasterToken, DataDir, EncryptionKey, SetupToken,
// MediaCacheBytes) and before the listener starts, those fields are only
// read. ServeHTTP, OnEvent and the background loops may then be called from
// any number of threads; each piece of mutable state is atomic or guarded by
// its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "access/clientip.h"
#include "access/login_limiter.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/security.h"
#include "apierr/error.h"
#include "server/auth.h"
#include "server/events.h"
#include "server/filetree.h"
#include "secrets/secrets.h"
#include "server/neighbours.h"
#include "util/context.h"
#include "store/records_accounts.h"
#include "store/records_library.h"

namespace kr::http {
class Request;
class ResponseWriter;
class Router;
class Client;
}  // namespace kr::http

namespace kr::store {
class Store;
}
namespace kr::access {
struct AccountsEnv;
}

namespace kr::server {

// One entry of the route table, as data (tests walk it).
struct RouteInfo {
  std::string_view Method;   // "GET", ...
  std::string_view Pattern;  // "/api/v1/pages/{id}"
  bool Guarded;              // passes handle() with Level
  Access Level;              // accessPublic for routes without the guard
  std::string_view Handler;  // the method's name
};

// Every route of the table in registration order: 219 guarded and 13 without
// the guard (the six workflow-input methods count one each).
std::span<const RouteInfo> RouteTable();

struct routeTableAccess;
class dbProbe;

inline constexpr const char* kProductName = "KorvaneCMS";

class Server {
 public:
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&);

  // Builds the server and wires its subsystems together. Never fails;
  // problems with stored settings are logged. `store` must outlive the server.
  static std::unique_ptr<Server> New(store::Store& store, std::shared_ptr<media::Media> mediaService,
                                     std::shared_ptr<const FileTree> adminFS, bool secureCookies,
                                     int64_t pageCacheBytes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the process.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Who the caller of the request is (workflow call, bearer token, token
  // query parameter on GET/HEAD, session cookie), or nothing.
  std::optional<principal> authenticate(const http::Request& r);
  // The caller the guard stored in the request's context.
  static std::optional<principal> principalFrom(const http::Request& r);

  // ---- Events ----
  void OnEvent(EventSink sink);
  void notifyContent(const Context& ctx, std::vector<Change> changes);
  void notifySchema(const Context& ctx, std::vector<Change> changes);
  void batchApplied(const Context& ctx, std::string idempotencyKey, std::vector<batchResult> results);

  // ---- Start options and background work (called by main) ----
  void SetRateLimit(int64_t perMinute);
  int64_t RateLimit() const { return rateLimit.load(); }
  void SetSSOEnv(std::vector<sso::ProviderConfig> providers);
  Result<void> PrepareSSO();
  Result<void> InitStorage();
  void NightlyJobs(const Context& ctx);
  void WorkflowScheduler(const Context& ctx);
  void Scheduler(const Context& ctx);
  void SearchIndexer(const Context& ctx);
  void SSOSessionChecker(const Context& ctx);
  void StatsWriter(const Context& ctx);
  void FlushStats();
  void CloseWebhooks(std::chrono::milliseconds limit);

  // True when started headless or the admin app is switched off.
  bool headless() const { return Headless || adminOff.load(); }
  // The admin app's build id and the source revision of this program.
  const std::string& BuildID() const { return build; }
  const std::string& Commit() const { return commit; }

  // Stored secrets, sealed under the instance key (EncryptionKey, else the
  // key file in DataDir, made on first use). The plain pair is what the
  // store's SecretSeal / SecretOpen options call; the bound pair ties a value to a
  // context string (a provider, a user) so it opens nowhere else.
  Result<std::string> encKey();
  Result<std::string> encryptSecret(std::string_view plain);
  Result<std::string> decryptSecret(std::string_view sealed);
  Result<std::string> encryptBound(std::string_view plain, std::string_view context);
  Result<std::string> decryptBound(std::string_view sealed, std::string_view context);

  // ---- Fields ----
  store::Store* Store = nullptr;
  std::shared_ptr<media::Media> Media;
  std::shared_ptr<render::Renderer> Renderer;
  std::shared_ptr<importer::Manager> Importer;
  std::shared_ptr<const FileTree> AdminFS;
  bool Secure = false;
  std::string Version;
  bool Headless = false;
  std::string MasterToken;
  std::string DataDir;
  std::string EncryptionKey;
  std::string SetupToken;
  int64_t MediaCacheBytes = 0;
  std::function<std::optional<std::string>()> DemoBundle;

 private:
  friend struct ServerTestAccess;
  friend struct routeTableAccess;
  Server();

  // ---- Handlers (one group per route family) ----
#include "server/handlers.inc"

  // The route guard: wraps a handler with the access rules of its level.
  void handle(Access level, Method fn, http::ResponseWriter& w, http::Request& r);
  void routes();
  // 501 common.notImplemented, for routes whose feature is not built yet.
  void notImplemented(http::ResponseWriter& w, http::Request& r);

  void emit(Event ev);
  std::optional<principal> tokenCaller(std::string_view presented);

  // Hooks that neighbouring subsystems fill in (see neighbours.cpp).
  void setSecurityHeaders(http::ResponseWriter& w, http::Request& r);
  bool rateOK(http::ResponseWriter& w, http::Request& r);
  bool serveRemote(http::ResponseWriter& w, http::Request& r);
  bool hideVersion() const;
  std::optional<pendingActivity> activityStart(const http::Request& r);
  void activityFinish(const pendingActivity& a, const http::Request& r, int status, std::string_view captured);
  void onSearchEvent(const Event& ev);
  // Sign-on, remote instances, bundles and the activity log, as far as the
  // accounts code needs them.
  std::vector<ssoButton> ssoButtons();
  std::string ssoLogoutURL(const http::Request& r, const store::SSOSession& s);
  std::optional<store::Connection> activeRemote(const http::Request& r);
  std::optional<Error> importBusy();
  // {result, HTTP status, error}; the caller holds bundleMu.
  std::tuple<importResult, int, std::optional<Error>> importBundle(const Context& ctx, const std::string& path,
                                                                   bool keepItems, bool liveFromBundle,
                                                                   bool backupFirst);
  void logLoginDetails(const http::Request& r, std::string_view action, std::string_view user,
                       const std::optional<std::string>& details);
  Result<void> loadGeo();
  void loadSettings();

  std::atomic<bool> adminOff{false};
  // Access control: sign-in guesses, the API rate limit, the published
  // security headers, private media and their signatures, trusted proxies.
  access::LoginLimiter limiter;
  access::RateLimiter rate;
  access::Clock rateClock = access::SteadyClock();  // replaced by tests
  access::SecurityPublisher security;
  access::PrivateFiles privateFiles;
  std::unique_ptr<access::MediaSigner> signer;
  access::TrustedProxies trusted = access::TrustedProxies::Default();
  access::AccountsEnv accountsEnv(const http::Request& r);
  void writeAnswer(http::ResponseWriter& w, const access::Answer& a);
  std::unique_ptr<http::Router> mux;
  std::unique_ptr<pageCache> cache;
  std::atomic<int64_t> rateLimit{120};
  std::string build;
  std::string commit;
  std::chrono::steady_clock::time_point started;
  std::mutex bundleMu;
  std::mutex setupMu;
  std::string nightlyDay;
  std::atomic<bool> geoOff{false};
  std::atomic<bool> geoRunning{false};
  std::mutex geoMu;
  // Registry downloads: the default transport, 600 s per request.
  std::shared_ptr<http::Client> geoClient;
  std::shared_ptr<storage::Switchable> mediaSw;
  std::shared_ptr<storage::Storage> localMedia;
  std::mutex storageMu;
  std::optional<Error> storageStartErr;
  std::mutex encMu;  // guards keeper's configuration against the start fields
  secrets::SecretKeeper keeper;
  std::string keeperKey, keeperDir;
  bool keeperSet = false;
  secrets::SecretKeeper& secretKeeper();
  std::vector<sso::ProviderConfig> ssoEnv;
  std::mutex ssoMu;
  std::mutex ssoSaveMu;
  std::mutex eventMu;
  std::vector<EventSink> eventSinks;
  std::unique_ptr<webhookManager> webhooks;
  std::unique_ptr<searchIndex> search;
  std::unique_ptr<dbProbe> probe;
  // How long the health probe waits for the database.
  std::chrono::milliseconds healthTimeout{2000};
};

}  // namespace kr::server
