// Run: the program's whole lifetime, from the command line to the exit status.
#include "program.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "access/system.h"

#include "http/server.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/store.h"
#include "util/flags.h"
#include "util/log.h"

namespace kr::app {

const std::string_view kVersion = KR_VERSION;

namespace {

constexpr int64_t kMB = 1048576;
constexpr size_t kMinSecretLen = 32;

struct options {
  bool version = false;
  bool healthcheck = false;
  std::string addr;
  std::string data;
  int64_t cacheMB = 0;
  int64_t mediaCacheMB = 0;
  bool secureCookies = false;
  int64_t rateLimit = 0;
  bool headless = false;
  bool enableAdmin = false;
  std::string createToken;
};

std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : def;
}

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

void defineFlags(FlagSet& fs, options& o) {
  fs.Bool("version", &o.version, false, "print version and exit");
  fs.Bool("healthcheck", &o.healthcheck, false,
          "check /healthz of the running server (for Docker HEALTHCHECK) and exit 0/1");
  fs.String("addr", &o.addr, envOr("KR_ADDR", ":8080"), "listen address");
  fs.String("data", &o.data, envOr("KR_DATA", "./data"), "data directory (database + uploads)");
  fs.Int("cache-mb", &o.cacheMB, envInt("KR_CACHE_MB", 128), "page cache size in MB (0 = disabled)");
  fs.Int("media-cache-mb", &o.mediaCacheMB, envInt("KR_MEDIA_CACHE_MB", 512),
         "disk cache for media in S3 storage in MB (data/cache/media, 0 = disabled)");
  fs.Bool("secure-cookies", &o.secureCookies, envIsOne("KR_SECURE_COOKIES"),
          "set Secure flag on session cookies (use behind HTTPS)");
  fs.Int("rate-limit", &o.rateLimit, envInt("KR_RATE_LIMIT", 120),
         "API requests per minute and IP without login (logged in: 10x; 0 = off)");
  fs.Bool("headless", &o.headless, envIsOne("KR_HEADLESS"),
          "run without admin app, login and sessions – only website, token API, workflow endpoints and public "
          "pens");
  fs.Bool("enable-admin", &o.enableAdmin, false,
          "switch the admin app back on (if it was switched off in the settings) and exit");
  fs.String("create-token", &o.createToken, "",
            "create an API token with write access under this name, print it and exit (e.g. for a headless server)");
}

int fatal(std::string_view msg) {
  log::Line(msg);
  return 1;
}

// Takes a secret out of the environment: it is read once and removed at once,
// so that nothing started later (or a crash dump of the environment) sees it.
std::string takeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string out = v != nullptr ? v : "";
  ::unsetenv(name);
  return out;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after,
// so that the signal is taken by sigwait alone (a pending one is not lost).
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Applies the values that only the process knows; fails on a bad secret.
Result<void> applyProcessValues(server::Server& s, const options& o) {
  s.DataDir = o.data;
  s.MediaCacheBytes = o.mediaCacheMB * kMB;
  s.Version = std::string(kVersion);
  s.SetRateLimit(o.rateLimit);
  s.Headless = o.headless;

  std::string master = takeEnv("KR_MASTER_TOKEN");
  if (!master.empty() && master.size() < kMinSecretLen) {
    return Fail(Error::Plain(Format(
        "KR_MASTER_TOKEN is too short (at least {} characters, e.g. openssl rand -hex 32)", kMinSecretLen)));
  }
  s.MasterToken = std::move(master);

  std::string key = takeEnv("KR_ENCRYPTION_KEY");
  if (!key.empty() && key.size() < kMinSecretLen) {
    return Fail(Error::Plain(Format(
        "KR_ENCRYPTION_KEY is too short (at least {} characters, e.g. openssl rand -hex 32)", kMinSecretLen)));
  }
  s.EncryptionKey = std::move(key);

  s.SetupToken = takeEnv("KR_SETUP_TOKEN");

  std::string providers = takeEnv("KR_SSO_PROVIDERS");
  if (!providers.empty()) {
    auto parsed = sso::ParseSSOEnv(providers);
    if (!parsed) return Fail(parsed.error().Wrap("KR_SSO_PROVIDERS"));
    s.SetSSOEnv(std::move(*parsed));
  }
  return Ok();
}

}  // namespace

int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  std::string_view s = v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return def;
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return def;
  return out;
}

int Run(std::span<const std::string> args, const RunHooks& hooks) {
  // 1. Options, with the environment as their defaults.
  options o;
  FlagSet fs("korvanecms");
  defineFlags(fs, o);
  if (auto rest = fs.Parse(args); !rest) {
    if (rest.error().Is(ErrHelp)) {
      std::fputs(fs.Usage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", rest.error().Message().c_str(), fs.Usage().c_str());
    return 2;
  }

  // 2-3. Modes that touch nothing.
  if (o.version) {
    std::printf("KorvaneCMS %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (o.healthcheck) return checkHealth(o.addr);

  // The mask is inherited by every thread started from here on.
  const bool ownSignals = !hooks.waitForStop;
  sigset_t stopSignals{};
  if (ownSignals) stopSignals = blockStopSignals();

  // 4-5. Data directory and database.
  namespace fsys = std::filesystem;
  std::error_code ec;
  fsys::create_directories(fsys::path(o.data) / "media", ec);
  if (ec) return fatal(Format("mkdir {}: {}", (fsys::path(o.data) / "media").string(), ec.message()));
  // Stored secrets are sealed under the server's key; the server is made
  // after the store, so the hooks reach it through `sealer`.
  server::Server* sealer = nullptr;
  store::Store::Options storeOpts;
  storeOpts.SecretSeal = [&sealer](std::string_view plain) -> Result<std::string> {
    if (!sealer) return Fail(Error::Plain("secrets: sealing is not available yet"));
    return sealer->encryptSecret(plain);
  };
  storeOpts.SecretOpen = [&sealer](std::string_view sealed) -> Result<std::string> {
    if (!sealer) return Fail(Error::Plain("secrets: sealing is not available yet"));
    return sealer->decryptSecret(sealed);
  };
  auto opened = store::Store::Open((fsys::path(o.data) / "korvane.db").string(), std::move(storeOpts));
  if (!opened) return fatal(opened.error().Message());
  std::unique_ptr<store::Store> st = std::move(*opened);
  auto closeDB = [&] {
    if (auto r = st->Close(); !r) log::Printf("database: {}", r.error());
  };

  // 6-7. One-shot modes on the database.
  if (o.enableAdmin) {
    if (auto r = access::EnableAdmin(*st); !r) return fatal(r.error().Message());
    std::printf("Admin is switched on again – restart the server if it is running.\n");
    closeDB();
    return 0;
  }
  if (!o.createToken.empty()) {
    auto tok = store::CreateAPIToken(*st, o.createToken, true);
    if (!tok) return fatal(tok.error().Message());
    std::printf("%s\n", tok->second.c_str());
    std::fflush(stdout);
    closeDB();
    return 0;
  }

  // 8-10. Media storage, admin files, the server.
  auto mediaService = std::make_shared<media::Media>();
  mediaService->Storage =
      std::make_shared<storage::Switchable>(std::make_shared<storage::Local>((fsys::path(o.data) / "media").string()));
  auto files = DistFiles();
  auto adminFS = std::make_shared<server::MemFileTree>(server::MemFileTree::FromStatic(files.data(), files.size()));
  auto srv = server::Server::New(*st, mediaService, adminFS, o.secureCookies, o.cacheMB * kMB);
  sealer = srv.get();

  // 11. Values only the process knows.
  if (auto r = applyProcessValues(*srv, o); !r) return fatal(r.error().Message());

  // 12-13.
  if (auto r = srv->PrepareSSO(); !r) log::Printf("sso: preparing linked logins failed: {}", r.error());
  if (auto r = srv->InitStorage(); !r) {
    log::Printf("media storage: S3 could not be activated, using local files: {}", r.error());
  }

  // 14. The listener.
  http::ServerOptions hopts;
  hopts.addr = o.addr;
  hopts.handler = [s = srv.get()](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
  hopts.readHeaderTimeout = std::chrono::seconds(10);
  hopts.readTimeout = std::chrono::hours(1);
  hopts.idleTimeout = std::chrono::seconds(120);
  http::Server listener(hopts);

  // 15. Six background loops on one stop token.
  Context bg = Context::Background().WithCancel();
  std::vector<std::thread> loops;
  using Loop = void (server::Server::*)(const Context&);
  for (Loop loop : {&server::Server::NightlyJobs, &server::Server::WorkflowScheduler, &server::Server::Scheduler,
                    &server::Server::SearchIndexer, &server::Server::SSOSessionChecker,
                    &server::Server::StatsWriter}) {
    loops.emplace_back([s = srv.get(), loop, bg] { (s->*loop)(bg); });
  }

  // 16. Serve. An unusable address is fatal and skips the ordered shutdown.
  if (auto r = listener.Listen(); !r) {
    log::Printf("listen {}: {}", o.addr, r.error());
    std::_Exit(1);
  }
  std::thread serving([&] {
    log::Printf(o.headless ? "KorvaneCMS {} running on {}  (headless: no admin – access via API token)"
                           : "KorvaneCMS {} running on {}  (admin: /cms-admin)",
                kVersion, o.addr);
    if (auto r = listener.Serve(); !r && !r.error().Is(http::ErrServerClosed)) {
      log::Printf("serve: {}", r.error());
      std::_Exit(1);
    }
  });
  if (hooks.listening) hooks.listening(*srv, listener.Port());

  // 17. Wait for the stop.
  if (ownSignals) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } else {
    hooks.waitForStop();
  }

  // Shutdown within 10 s: webhooks get up to 5 s of it first.
  log::Line("shutting down");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  srv->CloseWebhooks(std::chrono::seconds(5));
  if (auto r = listener.Shutdown(deadline); !r) log::Printf("http shutdown: {}", r.error());
  serving.join();
  srv->FlushStats();
  bg.Cancel();
  for (auto& t : loops) t.join();
  closeDB();
  return 0;
}

}  // namespace kr::app
