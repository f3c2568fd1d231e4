// New: builds the Server and its feature objects, and the background loops
// whose work arrives with later subsystems.
#include "server/server.h"

#include "access/system.h"
#include "http/router.h"
#include "importer/importer.h"
#include "media/media.h"
#include "render/renderer.h"
#include "secrets/secrets.h"
#include "server/accounts_api.h"
#include "server/activity.h"
#include "server/admin_app.h"
#include "server/apply.h"
#include "server/assets_api.h"
#include "server/cache_api.h"
#include "server/catchall_api.h"
#include "server/files_api.h"
#include "server/health.h"
#include "server/history_api.h"
#include "server/loop.h"
#include "server/page_cache.h"
#include "server/pages_api.h"
#include "access/request.h"
#include "server/mhtml.h"
#include "server/pens_api.h"
#include "server/preview_api.h"
#include "server/feeds.h"
#include "server/preview_links.h"
#include "server/redirects.h"
#include "server/revisions_api.h"
#include "server/scheduler.h"
#include "server/translations_api.h"
#include "server/site_api.h"
#include "server/site_hosts.h"
#include "server/sitemap_sources.h"
#include "server/sitemaps.h"
#include "server/static_export.h"
#include "server/snippets_api.h"
#include "server/blocks_api.h"
#include "server/storage_api.h"
#include "server/system_api.h"
#include "server/trash_api.h"
#include "server/webhooks.h"
#include "storage/storage.h"
#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::server {

std::unique_ptr<Server> Server::New(Deps deps, Options opts) {
  return std::unique_ptr<Server>(new Server(std::move(deps), std::move(opts)));
}

Server::Server(Deps deps, Options opts)
    : opts_(std::move(opts)),
      store_(deps.Store),
      media_(std::move(deps.Media)),
      secrets_(deps.Secrets),
      build_(adminBuild(deps.AdminFS.get())),
      commit_(vcsCommit()),
      rateLimit_(opts_.RateLimit),
      mux_(std::make_unique<http::Router>()) {
  if (auto v = store::Setting(store_, "admin_disabled"); v) adminOff_.store(access::AdminOffFromSetting(*v));
  security_.Load(store_);
  if (media_) {
    media_->SetPrivateHooks({[this](std::string_view key) { privateFiles_.AddPending(key); },
                             [this](std::string_view key) { privateFiles_.DonePending(key); }});
  }
  if (opts_.PageCacheBytes > 0) cache_ = std::make_unique<PageCache>(opts_.PageCacheBytes);
  importer_ = std::make_unique<importer::Manager>(importer::Manager::Options{[this] { importChanged(); }});

  webhooks_ = std::make_unique<WebhookManager>(store_);
  OnEvent([this](const Event& ev) { webhooks_->onEvent(ev); });
  OnEvent([this](const Event& ev) {
    if (ev.Name != kContentChanged && ev.Name != kSchemaChanged) return;
    search_.MarkDirty();
    if (hosts_) hosts_->Drop();  // the website roots may have changed
  });

  accounts_ = std::make_unique<AccountsAPI>(store_, limiter_, opts_.Proxies,
                                            AccountsAPI::Options{opts_.SecureCookies, opts_.SetupToken, opts_.SetupCode,
                                                                 [this] { forgetTokens(); },
                                                                 [this](const http::Request& r, std::string_view action,
                                                                        std::string_view user) {
                                                                   activity_->logLoginDetails(r, action, user);
                                                                 }});
  system_ = std::make_unique<SystemAPI>(
      store_, access::SystemInfo{opts_.Headless, !opts_.MasterToken.empty(), opts_.Version}, adminOff_, security_);
  health_ = std::make_unique<HealthAPI>(*this, store_, security_, opts_.HealthTimeout);
  admin_ = std::make_unique<AdminApp>(
      AdminApp::Deps{deps.AdminFS, [this] { return headless(); }, build_, opts_.Version});
  catchAll_ = std::make_unique<CatchAllAPI>();

  Applier::Hooks hooks;
  hooks.ReloadPrivate = [this] { reloadPrivateFiles(); };
  hooks.NotifyContent = [this](const Context& ctx, std::vector<Change> c) { notifyContent(ctx, std::move(c)); };
  hooks.NotifySchema = [this](const Context& ctx, std::vector<Change> c) { notifySchema(ctx, std::move(c)); };
  apply_ = std::make_unique<Applier>(store_, std::move(hooks));
  pages_ = std::make_unique<PagesAPI>(*apply_);
  files_ = std::make_unique<FilesAPI>(FilesAPI::Deps{store_, *apply_, media_,
                                                     [this](std::string_view key) { privateFiles_.DonePending(key); }});
  render::Renderer::Options ro;
  ro.SignMedia = [this](std::string_view file, std::string_view url) { return files_->Signer().PreviewSign(file, url); };
  renderer_ = std::make_unique<render::Renderer>(store_, std::move(ro));
  sitemapSources_ = std::make_unique<SitemapSources>(SitemapSources::Options{});
  preview_ = std::make_unique<PreviewAPI>(
      store_, *renderer_, [this](const Context& ctx, const store::Page& page) -> Result<std::vector<std::string>> {
        auto paths = catchAllPaths(ctx, {store_, *renderer_, *sitemapSources_}, page);
        if (!paths) return Fail(paths.error());
        std::vector<std::string> out;
        for (DetailPath& p : *paths) out.push_back(std::move(p.Path));
        return out;
      });
  snippets_ = std::make_unique<SnippetsAPI>(*apply_);
  assets_ = std::make_unique<AssetsAPI>(*apply_);
  revisions_ = std::make_unique<RevisionsAPI>(*apply_);
  translations_ = std::make_unique<TranslationsAPI>(*apply_, *renderer_);
  trash_ = std::make_unique<TrashAPI>(*apply_, [this](const Context& ctx, const store::File& f) -> Result<void> {
    media_->Remove(ctx, f);
    return Ok();
  });
  blocks_ = std::make_unique<BlocksAPI>(*apply_);
  StorageAPI::Options so;
  so.DataDir = opts_.DataDir;
  so.MediaCacheBytes = opts_.MediaCacheBytes;
  so.EncryptionFromEnv = opts_.EncryptionFromEnv;
  so.PurgePages = [this] { purgePages(); };
  storage_ = std::make_unique<StorageAPI>(store_, media_->Storage(), secrets_, std::move(so));
  redirects_ = std::make_unique<RedirectsAPI>(store_);
  activity_ = std::make_unique<ActivityLog>(store_, opts_.Proxies);
  hosts_ = std::make_unique<SiteHosts>(store_);
  previewLinks_ = std::make_unique<PreviewLinksAPI>(PreviewLinksAPI::Deps{store_, *renderer_, opts_.Proxies});
  site_ = std::make_unique<SiteAPI>(
      SiteAPI::Deps{store_, *renderer_, *hosts_, cache_.get(), media_, privateFiles_, files_->Signer(), opts_.Proxies,
                    [this](const http::Request& r) { return authenticate(r).has_value(); }},
      SiteAPI::Options{opts_.SecureCookies, opts_.Minifier,
                       SiteAPI::Seams{[this](http::ResponseWriter& w, http::Request& r, std::string_view file) {
                                        return sitemaps_->serveSitemapFile(w, r, file);
                                      },
                                      [this](http::ResponseWriter& w, http::Request& r) {
                                        return previewLinks_->serveSharedPreview(w, r);
                                      },
                                      [this](http::ResponseWriter& w, http::Request& r, const store::Page& site,
                                             std::string_view base) { return serveFeed(store_, w, r, site, base); },
                                      [this](http::ResponseWriter& w, http::Request& r, const store::Page& site) {
                                        return redirects_->tryRedirect(w, r, site);
                                      },
                                      [this](http::Request& r, const store::Page& site) {
                                        redirects_->logNotFound(r, site);
                                      }}});
  cacheAPI_ = std::make_unique<CacheAPI>(cache_.get(), [this] { purgePages(); });
  history_ = std::make_unique<HistoryAPI>(*apply_, [this](const Context& ctx, std::string key,
                                                         std::vector<BatchResult> results) {
    batchApplied(ctx, std::move(key), std::move(results));
  });
  publishing_ = std::make_unique<ScheduledPublishing>(
      ScheduledPublishing::Deps{*apply_, [this](store::Activity a) { activity_->logActivity(std::move(a)); },
                                [this] { purgePages(); }},
      ScheduledPublishing::Options{});
  sitemaps_ = std::make_unique<SitemapsAPI>(
      SitemapsAPI::Deps{{store_, *renderer_, *sitemapSources_}, *site_, opts_.Proxies});
  pens_ = std::make_unique<PensAPI>(PensAPI::Deps{
      store_, *renderer_, opts_.Minifier, [this](const http::Request& r) { return authenticate(r); },
      [this](const http::Request& r) {
        return access::CheckAPIRate(rate_, rateClock_(), rateLimit_.load(), false, access::ClientIPOf(r, opts_.Proxies));
      },
      [this](http::ResponseWriter& w, http::Request& r) { admin_->adminHandler(w, r); }});
  mhtml_ = std::make_unique<MHTMLAPI>(MHTMLAPI::Deps{store_, *renderer_, opts_.Proxies,
                                                     [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); }});
  StaticAPI::Seams staticSeams;
  staticSeams.CatchAllPaths = [this](const Context& ctx,
                                     const store::Page& page) -> Result<std::vector<std::string>> {
    auto paths = catchAllPaths(ctx, SitemapDeps{store_, *renderer_, *sitemapSources_}, page);
    if (!paths) return Fail(paths.error());
    std::vector<std::string> out;
    for (auto& p : *paths) out.push_back(std::move(p.Path));
    return out;
  };
  staticSeams.RobotsTxt = [](const Context&, const store::Page& site, std::string_view base) -> Result<std::string> {
    return robotsTxt(&site, base);
  };
  staticSeams.SitemapFiles = [this](const Context& ctx, const store::Page& site, std::string_view base) {
    return sitemapFiles(ctx, SitemapDeps{store_, *renderer_, *sitemapSources_}, site, base);
  };
  staticSeams.FeedFiles = [this](const Context& ctx, const store::Page& site,
                                 std::string_view base) -> Result<std::vector<StaticFile>> {
    return feedFiles(ctx, store_, site, base);
  };
  static_ = std::make_unique<StaticAPI>(
      StaticAPI::Deps{store_, *renderer_, *site_, media_, privateFiles_, std::move(staticSeams)});
  reloadPrivateFiles();
  routes();
}

void Server::purgePages() {
  if (cache_) cache_->Purge();
  hosts_->Drop();
}

// The media service may outlive the server: it must not call into it later.
Server::~Server() {
  if (media_) media_->SetPrivateHooks({});
}

void Server::importChanged() {
  if (cache_) cache_->Purge();
  Change c;
  c.Kind = "import";
  c.Action = "imported";
  notifyContent(Context::Background(), {std::move(c)});
}

void Server::reloadPrivateFiles() {
  auto paths = store::PrivateFilePaths(store_);
  auto trashed = paths ? store::TrashedPrivatePaths(store_) : Result<std::vector<std::string>>{};
  if (!paths || !trashed) {
    log::Printf("private files: {}", paths ? trashed.error() : paths.error());
    return;
  }
  paths->insert(paths->end(), trashed->begin(), trashed->end());
  privateFiles_.Rebuild(*paths);
}

Result<std::string> Server::encryptSecret(std::string_view plain) { return secrets_.EncryptSecret(plain); }
Result<std::string> Server::decryptSecret(std::string_view sealed) { return secrets_.DecryptSecret(sealed); }
Result<std::string> Server::encryptBound(std::string_view plain, std::string_view context) {
  return secrets_.EncryptBound(plain, context);
}
Result<std::string> Server::decryptBound(std::string_view sealed, std::string_view context) {
  return secrets_.DecryptBound(sealed, context);
}

Result<void> Server::PrepareSSO() {
  auto stored = store::Setting(store_, "sso");
  if (!stored) return Fail(stored.error());
  return sso::Prepare(opts_.SSOProviders, *stored);
}

Result<void> Server::InitStorage() { return storage_->InitStorage(); }

namespace {
// Blocks until the context ends.
void waitDone(const Context& ctx) {
  StopWait wait(ctx);
  while (wait.Sleep(std::chrono::hours(1))) {
  }
}
}  // namespace

// The maintenance loop: a first pass a minute after start, then every ten
// minutes. The trash expiry and the activity-log retention are built so far.
void Server::NightlyJobs(const Context& ctx) {
  StopWait wait(ctx);
  if (!wait.Sleep(std::chrono::minutes(1))) return;
  do {
    if (auto r = activity_->activityNightly(NowUnix()); !r) log::Printf("activity log: {}", r.error());
    if (auto r = trash_->trashNightly(NowUnix()); !r) log::Printf("trash: {}", r.error());
    if (auto r = history_->batchLogNightly(NowUnix()); !r) log::Printf("batch log: {}", r.error());
  } while (wait.Sleep(std::chrono::minutes(10)));
}

// The work of the other loops (workflow schedules, the
// search index, sign-on session checks, statistics) arrives with the owning
// subsystems; until then each holds its place and ends when the context is
// cancelled.
void Server::WorkflowScheduler(const Context& ctx) { waitDone(ctx); }
void Server::Scheduler(const Context& ctx) { publishing_->Scheduler(ctx); }
void Server::SearchIndexer(const Context& ctx) { waitDone(ctx); }
void Server::SSOSessionChecker(const Context& ctx) { waitDone(ctx); }
void Server::StatsWriter(const Context& ctx) { waitDone(ctx); }

// Visitor statistics are not buffered yet: there is nothing to flush.
void Server::FlushStats() {}

void Server::CloseWebhooks(std::chrono::milliseconds limit) { webhooks_->Close(limit); }

}  // namespace kr::server
