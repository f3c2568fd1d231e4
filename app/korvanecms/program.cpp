// Run: the program's whole lifetime, from the command line to the exit
// status: flags, one-shot modes, start-up, serving and the ordered shutdown.
#include "program.h"

#include "data_dir.h"
#include "media_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "access/accounts.h"
#include "access/clientip.h"
#include "access/system.h"
#include "bundle/bundle.h"
#include "collections/sources.h"
#include "http/server.h"
#include "media/media.h"
#include "medialib/files_api.h"
#include "secrets/secrets.h"
#include "server/health.h"
#include "server/server.h"
#include "sso/sso.h"
#include "storage/storage.h"
#include "store/accounts.h"
#include "store/store.h"
#include "util/flags.h"
#include "util/ip.h"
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
  std::string trustedProxies;
  std::string mhtmlPrivateHosts;
  bool webhooksPublicOnly = false;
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
  fs.Int("rate-limit", &o.rateLimit, envInt("KR_RATE_LIMIT", server::Server::Options{}.RateLimit),
         "API requests per minute and IP without login (logged in: 10x; 0 = off)");
  fs.Bool("headless", &o.headless, envIsOne("KR_HEADLESS"),
          "run without admin app, login and sessions – only website, token API, workflow endpoints and public "
          "pens");
  fs.Bool("enable-admin", &o.enableAdmin, false,
          "switch the admin app back on (if it was switched off in the settings) and exit");
  fs.String("trusted-proxies", &o.trustedProxies, envOr("KR_TRUSTED_PROXIES", ""),
            "comma-separated addresses and CIDR ranges of reverse proxies whose X-Forwarded-* headers are "
            "believed (replaces the default: loopback only)");
  fs.String("mhtml-private-hosts", &o.mhtmlPrivateHosts, envOr("KR_MHTML_PRIVATE_HOSTS", ""),
            "comma-separated addresses and CIDR ranges on loopback or private networks from which MHTML page "
            "archives may fetch the images, styles and fonts a page refers to (default: none; public hosts "
            "are always allowed)");
  fs.Bool("webhooks-public-only", &o.webhooksPublicOnly, envIsOne("KR_WEBHOOKS_PUBLIC_ONLY"),
          "send outgoing webhooks only to public addresses (refuse loopback and private networks)");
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
  char* v = std::getenv(name);
  std::string out = v != nullptr ? v : "";
  ::unsetenv(name);
  // unsetenv only unlinks the string: the bytes stay where the kernel shows
  // them (/proc/PID/environ) for the life of the process.
  if (v != nullptr) std::memset(v, 0, out.size());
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

// The secrets of the environment. Each is taken out as soon as the program
// starts, so that nothing started later sees it; their lengths are checked
// once the one-shot modes are past.
struct processSecrets {
  std::string masterToken;
  std::string encryptionKey;
  std::string setupToken;
  std::string ssoProviders;
};

processSecrets takeSecrets() {
  processSecrets p;
  p.masterToken = takeEnv("KR_MASTER_TOKEN");
  p.encryptionKey = takeEnv("KR_ENCRYPTION_KEY");
  p.setupToken = takeEnv("KR_SETUP_TOKEN");
  p.ssoProviders = takeEnv("KR_SSO_PROVIDERS");
  return p;
}

Result<void> checkSecretLength(const char* name, const std::string& value) {
  if (value.empty() || value.size() >= kMinSecretLen) return Ok();
  return Fail(Error::Plain(
      Format("{} is too short (at least {} characters, e.g. openssl rand -hex 32)", name, kMinSecretLen)));
}

// The server's start options from the flags and the environment's secrets;
// fails on a bad secret.
Result<server::Server::Options> serverOptions(const options& o, processSecrets p) {
  if (auto r = checkSecretLength("KR_MASTER_TOKEN", p.masterToken); !r) return Fail(r.error());
  if (auto r = checkSecretLength("KR_ENCRYPTION_KEY", p.encryptionKey); !r) return Fail(r.error());
  server::Server::Options so;
  so.Version = std::string(kVersion);
  so.Headless = o.headless;
  so.SecureCookies = o.secureCookies;
  so.WebhooksPublicOnly = o.webhooksPublicOnly;
  so.MasterToken = std::move(p.masterToken);
  so.SetupToken = std::move(p.setupToken);
  so.DataDir = o.data;
  so.AdminBuild = std::string(kDistBuild);
  so.PageCacheBytes = o.cacheMB * kMB;
  so.MediaCacheBytes = o.mediaCacheMB * kMB;
  so.EncryptionFromEnv = !p.encryptionKey.empty();
  so.RateLimit = o.rateLimit;
  if (!o.trustedProxies.empty()) {
    auto proxies = access::TrustedProxies::Parse(o.trustedProxies);
    if (!proxies) return Fail(proxies.error().Wrap("trusted proxies (-trusted-proxies, KR_TRUSTED_PROXIES)"));
    so.Proxies = std::move(*proxies);
  }
  if (!o.mhtmlPrivateHosts.empty()) {
    auto hosts = ParseIPPrefixList(o.mhtmlPrivateHosts);
    if (!hosts) return Fail(hosts.error().Wrap("MHTML private hosts (-mhtml-private-hosts, KR_MHTML_PRIVATE_HOSTS)"));
    so.MHTMLPrivateHosts = std::move(*hosts);
  }
  if (!p.ssoProviders.empty()) {
    auto parsed = sso::ParseSSOEnv(p.ssoProviders);
    if (!parsed) return Fail(parsed.error().Wrap("KR_SSO_PROVIDERS"));
    so.SSOProviders = *parsed;
  }
  return so;
}

// A fresh instance without a setup token makes a one-time setup code, so
// that it can be set up from a browser on another host (through a
// container's port mapping or a reverse proxy). Held in memory only; the
// next start makes a new one while still no account exists.
Result<void> prepareSetupCode(store::Store& st, server::Server::Options& so) {
  if (!so.SetupToken.empty() || so.Headless) return Ok();
  auto n = store::UserCount(st);
  if (!n) return Fail(n.error());
  if (*n > 0) return Ok();
  auto code = access::NewSetupCode();
  if (!code) return Fail(code.error().Wrap("setup code"));
  so.SetupCode = std::move(*code);
  return Ok();
}

// The process's file mode mask for the life of Run: nothing the program
// creates is open to others (the database, media, temporary files); the
// group may read where an administrator gives the directories a group
// (setgid) for a web server.
class FileModeMask {
 public:
  FileModeMask() : old_(::umask(027)) {}
  ~FileModeMask() { ::umask(old_); }
  FileModeMask(const FileModeMask&) = delete;
  FileModeMask& operator=(const FileModeMask&) = delete;

 private:
  mode_t old_;
};

// Where the operator finds the admin app: the listen address, with this
// host's name when it listens on every interface.
std::string adminURL(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return "/cms-admin";
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->second + "/cms-admin";
}

}  // namespace

// Before a migration rebuilds tables of an existing database, a backup as
// the nightly ones are written (a bundle without media among the backups),
// which the release before can restore. Where the old schema does not hold
// every table a bundle reads, the database file is copied whole instead.
Result<void> backupBeforeMigration(const std::string& data, secrets::SecretKeeper& keeper, store::Store& st) {
  const std::string dir = (std::filesystem::path(data) / "backups").string();
  bundle::Secrets secrets;
  secrets.Open = [&keeper](std::string_view name, std::string_view stored) {
    return collections::OpenSourceHeader(keeper, name, stored);
  };
  bundle::BackupFileOptions o;
  o.Dir = dir;
  o.Prefix = "auto";
  o.At = std::chrono::system_clock::now();
  o.Export.Commit = server::vcsCommit();
  o.Export.Secret = &secrets;
  auto name = bundle::WriteBackupFile(Context::Background(), st, std::move(o));
  if (name) {
    log::Printf("migrate: backup {} written", *name);
    return {};
  }
  log::Printf("migrate: a bundle of the old schema could not be written ({}), copying the database", name.error());
  const std::string copy = dir + "/" + bundle::BackupName("pre-migration", std::chrono::system_clock::now(), "");
  std::string path = copy.substr(0, copy.size() - 4) + ".db";
  if (auto r = st.RawDB().Plain().Exec("VACUUM INTO ?", {path}); !r) return Fail(r.error());
  (void)::chmod(path.c_str(), 0600);
  log::Printf("migrate: database copied to {}", path);
  return {};
}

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

  // Modes that touch nothing.
  if (o.version) {
    std::printf("KorvaneCMS %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (o.healthcheck) return checkHealth(o.addr);
  // Files older than this are left by an earlier process.
  const auto started = std::chrono::system_clock::now();
  FileModeMask mask;

  // The mask is inherited by every thread started from here on.
  const bool ownSignals = !hooks.WaitForStop;
  sigset_t stopSignals{};
  if (ownSignals) stopSignals = blockStopSignals();

  processSecrets secrets = takeSecrets();
  // The keeper of stored secrets is configured once, before the store that
  // seals through it is opened; it outlives the store and the server.
  secrets::SecretKeeper keeper;
  keeper.Configure(secrets.encryptionKey, o.data);

  namespace fsys = std::filesystem;
  const std::string mediaDir = (fsys::path(o.data) / "media").string();
  const std::string dbFile = (fsys::path(o.data) / "korvane.db").string();
  std::error_code ec;
  fsys::create_directories(mediaDir, ec);
  if (ec) return fatal(Format("mkdir {}: {}", mediaDir, ec.message()));
  // Held by a server until Run returns. The one-shot modes take no lock:
  // each is one short transaction, which the database orders beside a
  // running server, and a token made for it (a container's exec) is how a
  // server without an account is first reached.
  const bool oneShot = o.enableAdmin || !o.createToken.empty();
  std::optional<DataDirLock> dirLock;
  if (!oneShot) {
    auto taken = DataDirLock::Take(o.data);
    if (!taken) return fatal(taken.error().Message());
    dirLock.emplace(std::move(*taken));
  }
  if (auto w = CheckWritable(o.data, mediaDir, dbFile); !w) return fatal(w.error().Message());
  // SQLite makes a new database 0644 whatever the mask, and its journal,
  // WAL and shared-memory files take the database's mode: a file made here
  // first keeps them all to the owner. An existing file keeps its mode.
  if (int fd = ::open(dbFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // Stored secrets are sealed with the keeper.
  store::Store::Options storeOpts;
  storeOpts.SecretSeal = [&keeper](std::string_view plain) { return keeper.EncryptSecret(plain); };
  storeOpts.SecretOpen = [&keeper](std::string_view sealed) { return keeper.DecryptSecret(sealed); };
  storeOpts.BeforeRebuild = [&](store::Store& s, int, int) { return backupBeforeMigration(o.data, keeper, s); };
  auto opened = store::Store::Open(dbFile, std::move(storeOpts));
  if (!opened) return fatal(opened.error().Message());
  std::unique_ptr<store::Store> st = std::move(*opened);
  auto closeDB = [&] {
    if (auto r = st->Close(); !r) log::Printf("database: {}", r.error());
  };

  // One-shot modes on the database.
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

  auto serverOpts = serverOptions(o, std::move(secrets));
  if (!serverOpts) return fatal(serverOpts.error().Message());
  if (hooks.ServerOptions) hooks.ServerOptions(*serverOpts);
  if (auto r = prepareSetupCode(*st, *serverOpts); !r) return fatal(r.error().Message());
  const std::string setupCode = serverOpts->SetupCode;
  // What a killed process left below media: its temporary files, and the
  // objects of new files it noted and whose rows never came (swept once the
  // configured backend is active, before anything serves).
  // Only a process that did not stop in order leaves temporary files: after
  // an orderly stop the walk over all media is skipped (10,000 files cost
  // it some milliseconds of the start).
  auto localMedia = std::make_shared<storage::Local>(mediaDir);
  fsys::create_directories(fsys::path(o.data) / "tmp", ec);
  const std::string stoppedInOrder = (fsys::path(o.data) / "tmp" / "stopped-in-order").string();
  if (!fsys::remove(stoppedInOrder, ec)) {
    if (auto swept = localMedia->RemoveTemporary(Context::Background(), started); !swept) {
      log::Printf("media: removing temporary files: {}", swept.error());
    } else if (*swept > 0) {
      log::Printf("media: removed {} temporary files left by an unfinished write", *swept);
    }
  }
  auto journal = std::make_shared<MediaJournal>((fsys::path(o.data) / "tmp" / "media.pending").string());
  journal->SetAside();
  auto mediaService = std::make_shared<media::Media>(
      localMedia, [journal](std::string_view key) { return journal->Note(key); });
  auto files = DistFiles();
  auto adminFS = std::make_shared<api::MemFileTree>(api::MemFileTree::FromStatic(files.data(), files.size()));
  auto srv = server::Server::New({*st, mediaService, adminFS, keeper}, std::move(*serverOpts));

  if (auto r = srv->PrepareSSO(); !r) log::Printf("sso: preparing linked logins failed: {}", r.error());
  if (auto r = srv->InitStorage(); !r) {
    log::Printf("media storage: S3 could not be activated, using local files: {}", r.error());
  }
  if (auto r = journal->Sweep(*st, mediaService->Storage()); !r) log::Printf("media: {}", r.error());

  http::ServerOptions hopts;
  hopts.Addr = o.addr;
  hopts.Handler = [s = srv.get()](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
  hopts.OwnAnswerHeaders = [s = srv.get()](http::Headers& h) { s->OwnAnswerHeaders(h); };
  // An upload holds its whole file in memory, so one request's body charge
  // must reach that far (it was charged 16 MiB while holding up to 64), and
  // one client's share must hold it beside an ordinary request.
  const size_t ordinary = hopts.BodyChargeCap;
  hopts.BodyChargeCap = std::max(ordinary, static_cast<size_t>(medialib::kMaxHeldUploadBytes));
  hopts.BodyBudgetPerClient = std::max(hopts.BodyBudgetPerClient, hopts.BodyChargeCap + ordinary);
  if (hooks.ListenerOptions) hooks.ListenerOptions(hopts);
  http::Server listener(hopts);

  // The background loops share one stop token.
  Context bg = Context::Background().WithCancel();
  std::vector<std::thread> loops;
  using Loop = void (server::Server::*)(const Context&);
  for (Loop loop : {&server::Server::MaintenanceJobs, &server::Server::WorkflowScheduler, &server::Server::Scheduler,
                    &server::Server::SearchIndexer, &server::Server::SSOSessionChecker,
                    &server::Server::StatsWriter}) {
    loops.emplace_back([s = srv.get(), loop, bg] { (s->*loop)(bg); });
  }

  // An unusable address is fatal and skips the ordered shutdown.
  if (auto r = listener.Listen(); !r) {
    log::Printf("listen {}: {}", o.addr, r.error());
    std::_Exit(1);
  }
  // Port 0 lets the system choose: the lines name the port it chose.
  std::string bound = o.addr;
  if (auto hp = SplitHostPort(o.addr); hp && hp->second == "0") {
    const bool v6 = hp->first.find(':') != std::string::npos;
    bound = (v6 ? "[" + hp->first + "]" : hp->first) + ":" + std::to_string(listener.Port());
  }
  std::thread serving([&] {
    log::Printf(o.headless ? "KorvaneCMS {} running on {}  (headless: no admin – access via API token)"
                           : "KorvaneCMS {} running on {}  (admin: /cms-admin)",
                kVersion, bound);
    if (!setupCode.empty()) {
      log::Printf("first-run setup: open {} and enter the setup code {} (valid until the first account exists)",
                  adminURL(bound), setupCode);
    }
    if (auto r = listener.Serve(); !r && !r.error().Is(http::ErrServerClosed)) {
      log::Printf("serve: {}", r.error());
      std::_Exit(1);
    }
  });
  if (hooks.Listener) hooks.Listener(listener);
  if (hooks.Listening) hooks.Listening(*srv, listener.Port());

  if (ownSignals) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } else {
    hooks.WaitForStop();
  }

  // Shutdown within 10 s. The loops are told first, so that their long work
  // winds down while webhooks get up to 5 s and the listener drains; they
  // are joined before the server goes, which they may still be using.
  log::Line("shutting down");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bg.Cancel();
  srv->CloseWebhooks(std::chrono::seconds(5));
  auto drained = listener.Shutdown(deadline);
  if (!drained) log::Printf("http shutdown: {}", drained.error());
  serving.join();
  srv->FlushStats();
  for (auto& t : loops) t.join();
  if (!srv->StopImports(deadline)) {
    // A job thread still uses the server and the store: leaving now keeps
    // the deadline; every committed write is already in the database.
    log::Line("shutting down: an import job did not end in time");
    std::_Exit(0);
  }
  // Nothing saves a file any more (unless a request outlived the drain):
  // the notes of files whose rows committed are dropped now, so that the
  // next start reads none.
  if (drained) {
    journal->SetAside();
    if (auto r = journal->Sweep(*st, mediaService->Storage()); !r) log::Printf("media: {}", r.error());
  }
  srv.reset();
  closeDB();
  if (drained) {
    if (int fd = ::open(stoppedInOrder.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  }
  return 0;
}

}  // namespace kr::app
