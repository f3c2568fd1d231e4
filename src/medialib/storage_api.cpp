// The storage setting, the activation of backends and the three settings
// routes. The migration routes and the run live in storage_migrate.cpp.
#include "medialib/storage_api.h"
#include "medialib/errors.h"
#include "media/media.h"

#include <sys/stat.h>

#include <filesystem>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "secrets/secrets.h"
#include "storage/cached.h"
#include "storage/tracker.h"
#include "store/settings.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::medialib {

namespace fsys = std::filesystem;
using storage::S3Config;
using storage::StorageSettings;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr auto kRetireAfter = std::chrono::seconds(120);

// An absent member leaves that part of the setting as it is, which the optionals keep apart from
// an empty or zero value.
struct putBody {
  std::optional<S3Config> S3;
  std::optional<int64_t> CacheMB;
  static const FieldTable<putBody>& Fields() {
    static const FieldTable<putBody> t{{"s3", &putBody::S3}, {"cache_mb", &putBody::CacheMB}};
    return t;
  }
};

struct checkBody {
  std::optional<S3Config> S3;
  static const FieldTable<checkBody>& Fields() {
    static const FieldTable<checkBody> t{{"s3", &checkBody::S3}};
    return t;
  }
};

// Makes two spellings of one endpoint compare equal: " host// " becomes "host".
std::string trimmedEndpoint(std::string_view e) {
  std::string out(TrimSpace(e));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Releases what a retired backend holds, down its chain of wrappers.
void closeStorage(std::shared_ptr<storage::Storage> s) {
  while (s) {
    // Each layer is closed before the next is fetched, because the assignment below may drop the
    // last reference to the wrapper. A failed close does not stop the descent.
    if (auto* c = storage::Offers<storage::Closer>(s)) (void)c->Close();
    auto* u = storage::Offers<storage::Unwrapper>(s);
    if (!u) break;
    s = u->Unwrap();
  }
}

// A best-effort sum: entries whose size cannot be read are left out, a missing directory gives 0,
// and an error while iterating ends the walk with what was added so far.
int64_t dirSize(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, fsys::directory_options::skip_permission_denied, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) {
      auto sz = it->file_size(e2);
      if (!e2) n += static_cast<int64_t>(sz);
    }
  }
  return n;
}

}  // namespace

// ---- errors ----

// A backend failure as a coded storage.* error: the five sentinels (and a
// passed deadline) by identity, anything else with `fallback`.
Error storageErr(const Error& err, const ErrorCode& fallback) {
  // An error that is already coded passes unchanged, so callers may wrap a result that came
  // through here before.
  if (err.As()) return err;
  const ErrorCode* row = &fallback;
  if (err.Is(storage::ErrS3ConfigInvalid)) {
    row = &kS3ConfigInvalid;
  } else if (err.Is(storage::ErrS3Unreachable) || err.Is(ErrDeadlineExceeded)) {
    row = &kUnreachable;
  } else if (err.Is(storage::ErrS3AuthFailed)) {
    row = &kAuthFailed;
  } else if (err.Is(storage::ErrS3NoBucket)) {
    row = &kNoBucket;
  } else if (err.Is(storage::ErrS3AccessDenied)) {
    row = &kAccessDenied;
  }
  return Error::Of(*row, err.Message(), {{"error", ParamText(err.Message())}});
}

// A live test's failure: every one is the backend's, an invalid
// configuration included.
Error checkFailure(const Error& e) {
  // Only the kind is changed, and only for an invalid configuration; other errors go back as they
  // came.
  if (e.Row() != &kS3ConfigInvalid) return e;
  return Error::Kinded(e, Kind::Upstream);
}

// A live test of a backend, at most 30 s: its self-test when it has one,
// else a walk up to the first object.
Result<void> checkRemote(const Context& ctx, storage::Storage& s) {
  Context c = ctx.WithTimeout(std::chrono::seconds(30));
  Result<void> r;
  if (auto* ch = storage::Offers<storage::Checker>(s)) {
    r = ch->Check(c);
  } else {
    // The callback stops the walk at the first object, and that stop is turned back into success
    // below. An empty bucket passes as well, since its walk ends without an error.
    r = s.Walk(c, [](const std::string&, const storage::Info&) -> Result<void> { return Fail(storage::SkipAll); });
    if (!r && storage::IsSkipAll(r.error())) r = Ok();
  }
  if (!r) return Fail(storageErr(r.error(), kCheckFailed));
  return Ok();
}

// ---- routes ----

std::unique_ptr<StorageAPI> StorageAPI::New(api::FamilyContext& c) {
  Options so;
  so.DataDir = c.Options.DataDir;
  so.MediaCacheBytes = c.Options.MediaCacheBytes;
  so.EncryptionFromEnv = c.Options.EncryptionFromEnv;
  so.PurgePages = c.PurgePages;
  return std::make_unique<StorageAPI>(c.Store, c.Media->Storage(), c.Secrets, std::move(so));
}

std::span<const api::Route<StorageAPI>> StorageAPI::Routes() {
  using R = api::Route<StorageAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/storage", api::Access::Write, "getStorage", &StorageAPI::getStorage),
      R::guarded("PUT", "/api/v1/storage", api::Access::Write, "putStorage", &StorageAPI::putStorage),
      R::guarded("POST", "/api/v1/storage/check", api::Access::Write, "checkStorage", &StorageAPI::checkStorage),
      R::guarded("GET", "/api/v1/storage/migrate", api::Access::Write, "migrationStatus", &StorageAPI::migrationStatus),
      R::guarded("POST", "/api/v1/storage/migrate", api::Access::Write, "startMigration", &StorageAPI::startMigration),
      R::guarded("DELETE", "/api/v1/storage/migrate", api::Access::Write, "cancelMigration", &StorageAPI::cancelMigration),
  };
  return table;
}

// Whatever backend is current at construction is remembered as the local one, and activeType later
// compares against that very pointer. So this object has to be built before another backend is
// switched in.
StorageAPI::StorageAPI(store::Store& st, storage::Switchable& media, secrets::SecretKeeper& secrets, Options opts)
    : store_(st), media_(media), localMedia_(media.Current()), secrets_(secrets), opts_(std::move(opts)) {
  // The timer thread exists only when the options bring no scheduler of their own. It is started
  // in the body, when all members it uses are initialised.
  if (!opts_.After) timer_ = std::thread([this] { timerLoop(); });
}

StorageAPI::~StorageAPI() {
  // Cancelling comes first, so that a running job and a live test can end early. The run is joined
  // before the timer thread is told to stop, so nothing it schedules comes too late to be picked
  // up.
  stop_.Cancel();
  if (run_.joinable()) run_.join();
  if (timer_.joinable()) {
    {
      std::lock_guard l(tmu_);
      // Set under the lock, so that the timer thread cannot check the flag, miss the change and
      // then sleep through the notification.
      stopping_ = true;
    }
    tcv_.notify_all();
    timer_.join();
  }
}

// Runs the due retirements; at shutdown all that are pending.
void StorageAPI::timerLoop() {
  std::unique_lock l(tmu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (stopping_ || it->first <= now) {
        due.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        next = next ? std::min(*next, it->first) : it->first;
        ++it;
      }
    }
    if (!due.empty()) {
      // The lock is released while the functions run, because they may call after, as a failed
      // retryStart does, and that takes the same mutex. The list is then read afresh, since new
      // timers may have been added and others become due.
      l.unlock();
      for (auto& fn : due) fn();
      l.lock();
      continue;
    }
    if (stopping_) return;
    if (next) {
      tcv_.wait_until(l, *next);
    } else {
      tcv_.wait(l);
    }
  }
}

// ---- settings ----

Result<StorageSettings> StorageAPI::storageConfig() {
  auto raw = store::Setting(store_, "storage");
  if (!raw) return Fail(raw.error());
  return storage::ParseSettings(*raw);
}

Result<void> StorageAPI::saveStorageConfig(const StorageSettings& s) {
  return store::SetSetting(store_, "storage", storage::EncodeSettings(s));
}

// The stored secret is given back only for the place it was entered for:
// the same endpoint, access key and bucket.
Result<S3Config> StorageAPI::withSecret(S3Config cfg, const StorageSettings& cur) {
  // A secret in the request wins. With none there and none stored, the configuration goes back
  // unchanged.
  if (!cfg.SecretKey.empty() || cur.SecretEnc.empty()) return cfg;
  if (cfg.AccessKey != cur.S3.AccessKey || trimmedEndpoint(cfg.Endpoint) != trimmedEndpoint(cur.S3.Endpoint) ||
      std::string(TrimSpace(cfg.Bucket)) != cur.S3.Bucket) {
    // For another place this is no error here: the configuration is returned with its secret still
    // empty.
    return cfg;
  }
  auto plain = secrets_.DecryptSecret(cur.SecretEnc);
  if (!plain) return Fail(plain.error());
  cfg.SecretKey = std::move(*plain);
  return cfg;
}

Result<std::shared_ptr<storage::Storage>> StorageAPI::newRemote(const S3Config& cfg) {
  auto s = storage::NewS3(cfg, opts_.S3);
  if (!s) return Fail(storageErr(s.error(), kS3ConfigInvalid));
  return std::shared_ptr<storage::Storage>(std::move(*s));
}

int64_t StorageAPI::cacheBytes(const StorageSettings& s) const {
  // A setting of 64 gives 67108864 bytes; 0 means the size from the server's options.
  return s.CacheMB > 0 ? s.CacheMB * kMiB : opts_.MediaCacheBytes;
}

// Returns the backend to serve from and its cache directory. An empty directory name means that it
// runs uncached, because caching is off, there is no data directory or the cache directory could
// not be made. With reuse, the newest generation is taken over, which keeps the cache warm across
// a restart; without it a new generation is started, so the old backend can go on using its own
// until it is retired.
std::pair<std::shared_ptr<storage::Storage>, std::string> StorageAPI::cached(std::shared_ptr<storage::Storage> s,
                                                                             bool reuse, const StorageSettings& set) {
  int64_t size = cacheBytes(set);
  if (size <= 0 || opts_.DataDir.empty()) return {std::move(s), ""};
  std::string dir = reuse ? newestCacheDir() : "";
  if (dir.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    dir = (fsys::path(opts_.DataDir) / "cache" / "media" / ("g" + std::to_string(ns.count()))).string();
  }
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) {
    log::Printf("media cache: {}", ec.message());
    // The cache is optional: without its directory, media are served straight from the backend.
    return {std::move(s), ""};
  }
  return {storage::NewCached(std::move(s), dir, size), dir};
}

// The greatest generation directory; everything else there goes.
std::string StorageAPI::newestCacheDir() {
  // Names are "g" and a count of nanoseconds, which has 19 digits for present-day clocks, so the
  // greatest text is also the latest. Because the rest is deleted, this must not run while another
  // generation is still in use.
  const fsys::path root = fsys::path(opts_.DataDir) / "cache" / "media";
  std::error_code ec;
  std::vector<fsys::directory_entry> all;
  for (const auto& e : fsys::directory_iterator(root, ec)) all.push_back(e);
  if (ec) return "";
  std::string best;
  for (const auto& e : all) {
    std::string name = e.path().filename().string();
    std::error_code e2;
    if (name.starts_with("g") && e.is_directory(e2) && name > best) best = name;
  }
  for (const auto& e : all) {
    if (e.path().filename().string() != best) fsys::remove_all(e.path(), ec);
  }
  return best.empty() ? "" : (root / best).string();
}

void StorageAPI::switchStorage(std::shared_ptr<storage::Storage> next, std::string dir,
                               std::shared_ptr<storage::Storage> previous) {
  std::string oldDir;
  {
    // The directory name is exchanged under the lock, so that each switch gets exactly the one its
    // predecessor set.
    std::lock_guard l(mu_);
    oldDir = std::exchange(activeCacheDir_, dir);
  }
  media_.Set(std::move(next));
  // Without a previous backend nothing is retired, and the old cache directory is left alone as
  // well.
  if (!previous) return;
  // Calls that loaded the previous backend have 120 s to finish on it.
  after(kRetireAfter, [previous = std::move(previous), oldDir, dir]() mutable {
    closeStorage(std::move(previous));
    std::error_code ec;
    // The directory goes only after the backend using it was closed, and never when the new
    // backend has taken over the same one.
    if (!oldDir.empty() && oldDir != dir) fsys::remove_all(oldDir, ec);
  });
}

void StorageAPI::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  // A scheduler given in the options replaces the timer thread, which does not exist in that case.
  if (opts_.After) return opts_.After(d, std::move(fn));
  {
    std::lock_guard l(tmu_);
    timers_.emplace_back(std::chrono::steady_clock::now() + d, std::move(fn));
  }
  // The timer thread may be sleeping towards a later deadline; waking it makes it work out the
  // nearest one again.
  tcv_.notify_all();
}

Result<void> StorageAPI::activate(std::shared_ptr<storage::Storage> next, std::string dir,
                                  std::shared_ptr<storage::Storage> previous) {
  // The copy keeps the tracker alive to the end of this function. The gate locked below belongs to
  // it, and held_ is reset while that lock is still held.
  const std::shared_ptr<storage::Tracker> held = held_;
  // With no tracker serving there are no noted writes to carry over, so a plain switch is enough.
  // Both callers in this file hold switchMu_, which keeps held_ and the current backend from
  // changing under this check.
  if (!held || media_.Current() != held) {
    switchStorage(std::move(next), std::move(dir), std::move(previous));
    return Ok();
  }
  // What was written locally goes to the new backend first: most of it
  // while writes go on, the keys written again meanwhile with the writes
  // held, then the swap, so that no write lands between the two.
  auto carry = [&]() -> Result<int64_t> {
    auto keys = held->TakeDirty();
    auto n = replayDirty(stop_, *localMedia_, *next, keys);
    if (!n) {
      // Taking the keys removed them from the tracker. After a failed copy they are all noted
      // again, so the next attempt repeats them and no write is forgotten.
      for (const auto& k : keys) held->Mark({k});
    }
    return n;
  };
  auto first = carry();
  if (!first) return Fail(first.error());
  // From here until return, writes wait. If 100 objects went over in the first round and 3 were
  // written meanwhile, only those 3 are copied while writes are held.
  std::unique_lock gate(held->Gate());
  auto rest = carry();
  if (!rest) return Fail(rest.error());
  // The local backend is never retired.
  switchStorage(next, std::move(dir), nullptr);
  held->SetTarget(next);
  held_.reset();
  if (*first + *rest > 0) {
    log::Printf("media storage: {} objects written while S3 was not active were copied to it", *first + *rest);
  }
  return Ok();
}

// Local files serve, and the writes from now on are noted for the S3
// backend that is activated later.
void StorageAPI::keepLocal(Error why) {
  // The tracker is created once. Replacing it on a later failure would lose the keys it has noted
  // so far.
  if (!held_) {
    held_ = std::make_shared<storage::Tracker>(localMedia_);
    media_.Set(held_);
  }
  std::lock_guard l(mu_);
  startErr_ = std::move(why);
}

void StorageAPI::retryLater(std::chrono::milliseconds wait) {
  // The doubled wait is handed on for the attempt after this one: with a first wait of 5 s and a
  // maximum of 60 s, the waits are 5, 10, 20, 40, 60 and then 60 again.
  after(wait, [this, wait] { retryStart(std::min(wait * 2, opts_.RetryMax)); });
}

// Another attempt at the start's activation; `next` is the wait after it
// when it fails too.
void StorageAPI::retryStart(std::chrono::milliseconds next) {
  // At shutdown the timer loop runs all pending functions. Returning here keeps this one from
  // scheduling itself anew, so that the loop can come to an end.
  if (stop_.Done()) return;
  {
    std::lock_guard l(mu_);
    if (!startErr_) return;  // a PUT or a migration switched meanwhile
  }
  auto cfg = storageConfig();
  if (!cfg || cfg->Type != "s3") return;
  auto remote = [&]() -> Result<std::shared_ptr<storage::Storage>> {
    auto c = withSecret(cfg->S3, *cfg);
    if (!c) return Fail(c.error());
    return newRemote(*c);
  }();
  if (!remote) return;  // only a change of the settings helps
  // The test runs without the switch lock, so that a PUT never waits for it.
  if (auto c = checkRemote(stop_, **remote); !c) {
    if (stop_.Done()) return;
    {
      std::lock_guard l(mu_);
      if (!startErr_) return;
      // Keeps the latest reason, which the storage view shows.
      startErr_ = c.error();
    }
    return retryLater(next);
  }
  std::lock_guard sw(switchMu_);
  {
    std::lock_guard l(mu_);
    // Asked again under the switch lock, because a PUT may have completed during the live test and
    // must not be overridden.
    if (!startErr_) return;
  }
  auto now = storageConfig();
  // The test was made with the settings read before it. If they differ now, its result says
  // nothing about the new ones, so another attempt starts from the first wait.
  if (!now || storage::EncodeSettings(*now) != storage::EncodeSettings(*cfg)) return retryLater(opts_.RetryFirst);
  auto [s, dir] = cached(*remote, true, *cfg);
  // No previous backend is passed, since the local one was serving and is kept.
  if (auto a = activate(std::move(s), dir, nullptr); !a) {
    log::Printf("media storage: S3 is reachable again but stays inactive: {}", a.error());
    {
      std::lock_guard l(mu_);
      startErr_ = a.error();
    }
    return retryLater(next);
  }
  clearStartErr();
  // The cached figures were counted on the local files; dropping them makes the next view count
  // the S3 backend.
  resetMediaUsage();
  log::Printf("media storage: S3 is reachable again, media are served from it");
}

void StorageAPI::clearStartErr() {
  std::lock_guard l(mu_);
  startErr_.reset();
}

Result<void> StorageAPI::InitStorage() {
  // Held for the whole start, live test included, so a PUT that arrives meanwhile waits until the
  // outcome is settled.
  std::lock_guard sw(switchMu_);
  auto cfg = storageConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->Type != "s3") return Ok();
  auto remote = [&]() -> Result<std::shared_ptr<storage::Storage>> {
    auto c = withSecret(cfg->S3, *cfg);
    if (!c) return Fail(c.error());
    return newRemote(*c);
  }();
  if (!remote) {
    // When the backend cannot even be built, no retry is scheduled, because time alone does not
    // mend the settings. The error is returned although local files go on serving.
    keepLocal(remote.error());
    return Fail(remote.error());
  }
  // A backend that cannot be reached would answer every media request 404
  // and refuse every upload, while the local files could serve them.
  if (auto c = checkRemote(stop_.WithTimeout(opts_.StartCheckLimit), **remote); !c) {
    keepLocal(c.error());
    retryLater(opts_.RetryFirst);
    return Fail(c.error());
  }
  auto [s, dir] = cached(*remote, true, *cfg);
  switchStorage(std::move(s), std::move(dir), nullptr);
  clearStartErr();
  return Ok();
}

// ---- the view ----

StorageAPI::mediaUsage StorageAPI::usage(const Context& ctx) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(mu_);
    // A recent count is reused, as a walk over all the media is expensive. The walk below runs
    // without the lock, so two views at once may both count, and the later one to finish is kept.
    if (usage_ && now - usage_->at < opts_.UsageMaxAge) return *usage_;
  }
  mediaUsage u;
  u.at = now;
  auto r = media_.Walk(ctx.WithTimeout(opts_.UsageWalkLimit), [&](const std::string&, const storage::Info& in) {
    ++u.Files;
    u.Bytes += in.Size;
    return Ok();
  });
  // A walk that failed or hit its time limit still gives its sums so far, marked as partial.
  if (!r) u.Partial = true;
  std::lock_guard l(mu_);
  usage_ = u;
  return u;
}

void StorageAPI::resetMediaUsage() {
  std::lock_guard l(mu_);
  usage_.reset();
}

Result<std::string> StorageAPI::storageView(const Context& ctx) {
  auto cfg = storageConfig();
  if (!cfg) return Fail(cfg.error());
  const int64_t size = cacheBytes(*cfg);
  const bool enabled = cfg->Type == "s3" && size > 0;
  JSONWriter w;
  w.BeginObject();
  w.Key("type").String(cfg->Type);
  w.Key("active").String(activeType());
  w.Key("s3").BeginObject();
  w.Key("endpoint").String(cfg->S3.Endpoint);
  w.Key("region").String(cfg->S3.Region);
  w.Key("bucket").String(cfg->S3.Bucket);
  w.Key("prefix").String(cfg->S3.Prefix);
  w.Key("access_key").String(cfg->S3.AccessKey);
  w.Key("path_style").Bool(cfg->S3.PathStyle);
  // The view tells only whether a secret is stored; the secret itself is not part of the answer.
  w.Key("secret_set").Bool(!cfg->SecretEnc.empty());
  w.EndObject();
  w.Key("cache_mb").Int(cfg->CacheMB);
  w.Key("cache").BeginObject();
  w.Key("enabled").Bool(enabled);
  w.Key("max_bytes").Int(size);
  std::optional<int64_t> entries;
  int64_t used = 0;
  if (enabled) {
    auto cur = media_.Current();
    // A backend that reports its size gives bytes and entries at once. Otherwise the cache
    // directory is measured, and the number of entries is left out of the answer.
    if (auto* sr = storage::Offers<storage::SizeReporter>(cur)) {
      auto [b, n] = sr->Size();
      used = b;
      entries = n;
    } else {
      used = dirSize((fsys::path(opts_.DataDir) / "cache" / "media").string());
    }
  }
  w.Key("used_bytes").Int(used);
  if (entries) w.Key("entries").Int(*entries);
  w.Key("default_bytes").Int(opts_.MediaCacheBytes);
  w.EndObject();
  auto u = usage(ctx);
  w.Key("media").BeginObject();
  w.Key("files").Int(u.Files);
  w.Key("bytes").Int(u.Bytes);
  if (u.Partial) w.Key("partial").Bool(true);
  w.EndObject();
  w.Key("migration").Raw(ToJSON(snapshot()));
  w.Key("encryption").String(opts_.EncryptionFromEnv ? "env" : "file");
  std::optional<Error> startErr;
  {
    std::lock_guard l(mu_);
    // Copied under the lock and formatted outside it, since a retry may replace the error at the
    // same time.
    startErr = startErr_;
  }
  if (startErr) {
    ErrorBody b = Body(*startErr);
    w.Key("error").String(b.error);
    w.Key("error_code");
    if (b.code) {
      w.String(*b.code);
    } else {
      w.Null();
    }
    w.Key("error_params");
    if (b.params.empty()) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [k, v] : b.params) w.Key(k).Raw(v);
      w.EndObject();
    }
  }
  w.EndObject();
  return w.Take();
}

// The backend that serves the media now: local files until a stored S3
// backend is activated, and again after a migration to local.
std::string StorageAPI::activeType() const {
  auto cur = media_.Current();
  // While writes are being noted, the current backend is the tracker, so its target is compared
  // instead; for the local files that gives "local" even though the stored type is "s3".
  if (auto* t = dynamic_cast<storage::Tracker*>(cur.get())) cur = t->Target();
  return cur == localMedia_ ? "local" : "s3";
}

Result<http::Reply> StorageAPI::viewReply(const Context& ctx) {
  auto v = storageView(ctx);
  if (!v) return Fail(v.error());
  JSONWriter jw;
  jw.Raw(*v);
  return http::Reply::JSON(200, jw);
}

Result<http::Reply> StorageAPI::getStorage(http::Request& r) { return viewReply(r.Ctx()); }

// ---- PUT: connection settings and cache size, never the type or place ----

Result<http::Reply> StorageAPI::putStorage(http::Request& r) {
  putBody body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  // From reading the setting to the swap: a change that ran in between would
  // be lost, and two swaps could retire each other's backends.
  std::lock_guard sw(switchMu_);
  if (migrationRunning()) return Fail(Error::Of(kMigrationRunning));
  auto cur = storageConfig();
  if (!cur) return Fail(cur.error());
  StorageSettings next = *cur;
  const bool onS3 = cur->Type == "s3";

  if (body.CacheMB) {
    // The upper limit is 1048576 MiB, that is 1099511627776 bytes, so the multiplication in
    // cacheBytes stays well within 64 bits.
    if (*body.CacheMB < 0 || *body.CacheMB > 1048576) return Fail(Error::Of(kCacheSizeInvalid));
    next.CacheMB = *body.CacheMB;
  }
  // Filled only when the request brings a connection to store; it later decides between the new
  // connection and the stored one, and whether a live test is made.
  std::optional<S3Config> given;
  if (body.S3) {
    S3Config c = *body.S3;
    // Four empty fields clear the stored connection, but only while the type is not S3. On S3 the
    // same body goes on to validation like any other.
    if (c.Endpoint.empty() && c.Bucket.empty() && c.AccessKey.empty() && c.SecretKey.empty() && !onS3) {
      next.S3 = {};
      next.SecretEnc.clear();
    } else {
      auto ws = withSecret(c, *cur);
      if (!ws) return Fail(Error::Kinded(ws.error(), Kind::Conflict));
      c = std::move(*ws);
      if (auto n = storage::normalizeS3(c, onS3); !n) return Fail(n.error());
      // Another bucket or prefix would point at a place without the existing objects, so that
      // needs a migration. Endpoint, region and keys may change here.
      if (onS3 && (c.Bucket != cur->S3.Bucket || c.Prefix != cur->S3.Prefix))
        return Fail(Error::Of(kMigrationRequired));
      next.S3 = c;
      // Cleared first, so that a connection without a secret does not keep the one stored for the
      // previous connection.
      next.SecretEnc.clear();
      if (!c.SecretKey.empty()) {
        auto sealed = secrets_.EncryptSecret(c.SecretKey);
        if (!sealed) return Fail(storageErr(sealed.error(), kEncryptFailed));
        next.SecretEnc = std::move(*sealed);
      }
      given = std::move(c);
    }
  }

  // While the stored S3 backend is not active since the start, a new cache
  // size waits for its activation, which uses it.
  if (!onS3 || (!given && (next.CacheMB == cur->CacheMB || held_))) {
    // Nothing has to be swapped in these cases: the type is not S3, or no connection was given and
    // the cache size is unchanged or waits for activation.
    if (auto s = saveStorageConfig(next); !s) return Fail(s.error());
    return viewReply(r.Ctx());
  }

  S3Config cfg;
  if (given) {
    cfg = *given;
  } else {
    // Only the cache size changed: the backend is rebuilt from the stored connection, and the live
    // test below is skipped.
    auto ws = withSecret(cur->S3, *cur);
    if (!ws) return Fail(Error::Kinded(ws.error(), Kind::Conflict));
    cfg = std::move(*ws);
  }
  auto remote = newRemote(cfg);
  if (!remote) return Fail(remote.error());
  if (given) {
    if (auto c = checkRemote(r.Ctx(), **remote); !c) return Fail(checkFailure(c.error()));
  }
  // Saved after the test and before the swap: a refused connection is not stored, and a failed
  // save leaves the serving backend untouched.
  if (auto s = saveStorageConfig(next); !s) return Fail(s.error());
  auto [s, dir] = cached(*remote, false, next);
  if (auto a = activate(std::move(s), dir, media_.Current()); !a) {
    std::error_code ec;
    // The new cache directory was made for a backend that did not go into service, so it is
    // removed at once.
    if (!dir.empty()) fsys::remove_all(dir, ec);
    return Fail(storageErr(a.error(), kWriteFailed));
  }
  // This also ends the retries of the start: a pending retryStart finds no error and returns.
  clearStartErr();
  return viewReply(r.Ctx());
}

Result<http::Reply> StorageAPI::checkStorage(http::Request& r) {
  checkBody body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  auto cur = storageConfig();
  if (!cur) return Fail(cur.error());
  // Tests the connection in the request, or the stored one when none is sent, and neither saves
  // nor switches anything. The stored secret is filled in when the place matches, so a form can be
  // tested without entering it again.
  auto cfg = withSecret(body.S3 ? *body.S3 : cur->S3, *cur);
  if (!cfg) return Fail(Error::Kinded(cfg.error(), Kind::Conflict));
  if (auto n = storage::normalizeS3(*cfg, true); !n) return Fail(n.error());
  auto remote = newRemote(*cfg);
  // A backend that cannot be built is reported the same way as one that fails its test.
  Result<void> ok = remote ? checkRemote(r.Ctx(), **remote) : Result<void>(Fail(remote.error()));
  if (!ok) return Fail(ok.error());
  JSONWriter jw;
  jw.BeginObject().Key("ok").Bool(true).EndObject();
  return http::Reply::JSON(200, jw);
}

}  // namespace kr::medialib
