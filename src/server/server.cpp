// New: builds the Server, the shared objects its families use and every
// family of the list, and the background loops whose work arrives with later
// subsystems.
#include "server/server.h"

#include "access/request.h"
#include "access/system.h"
#include "api/apply.h"
#include "api/family.h"
#include "api/filetree.h"
#include "bundle/bundles_api.h"
#include "api/nightly.h"
#include "collections/sources.h"
#include "content/activity.h"
#include "content/batch_api.h"
#include "content/scheduler.h"
#include "connectors/services_api.h"
#include "content/trash_api.h"
#include "delivery/page_cache.h"
#include "delivery/site_hosts.h"
#include "delivery/sitemap_kdb.h"
#include "delivery/sitemap_sources.h"
#include "flowhost/workflows_api.h"
#include "http/router.h"
#include "importer/importer.h"
#include "media/media.h"
#include "medialib/storage_api.h"
#include "render/fetcher.h"
#include "render/renderer.h"
#include "search/search_api.h"
#include "secrets/secrets.h"
#include "sso/sso_api.h"
#include "stats/country_data.h"
#include "stats/visits.h"
#include "sync/connections_api.h"
#include "server/health.h"
#include "api/loop.h"
#include "storage/storage.h"
#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/log.h"
#include "util/time.h"
#include "webhooks/webhooks.h"

namespace kr::server {

// The constructor is private, which std::make_unique could not call, so the object is created with
// new and wrapped at once.
std::unique_ptr<Server> Server::New(Deps deps, Options opts) {
  return std::unique_ptr<Server>(new Server(std::move(deps), std::move(opts)));
}

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// build_ needs opts_ and adminFS_, while signer_ and auth_ need store_. Moving a declaration in
// the header can break this. The body then makes the shared objects, the family context and the
// families, in that order, because each step uses the one before.
Server::Server(Deps deps, Options opts)
    : opts_(std::move(opts)),
      store_(deps.Store),
      media_(std::move(deps.Media)),
      secrets_(deps.Secrets),
      adminFS_(std::move(deps.AdminFS)),
      build_(opts_.AdminBuild.empty() ? adminBuild(adminFS_.get()) : opts_.AdminBuild),
      commit_(vcsCommit()),
      rateLimit_(opts_.RateLimit),
      signer_(std::make_unique<access::MediaSigner>(store_)),
      auth_(store_, {opts_.MasterToken, [this] { return Headless(); }}),
      mux_(std::make_unique<http::Router>()) {
  // When the setting cannot be read, adminOff_ keeps its initial false and the admin app stays on.
  if (auto v = store::Setting(store_, "admin_disabled"); v) adminOff_.store(access::AdminOffFromSetting(*v));
  security_.Load(store_);
  if (media_) {
    // The hooks capture this while media_ is shared and may live longer, so the destructor
    // replaces them with empty ones.
    media_->SetPrivateHooks({[this](std::string_view key) { privateFiles_.AddPending(key); },
                             [this](std::string_view key) { privateFiles_.DonePending(key); }});
  }
  // With a size of zero or less there is no cache and cache_ stays null, so code that uses it has
  // to test it first.
  if (opts_.PageCacheBytes > 0) cache_ = std::make_unique<delivery::PageCache>(opts_.PageCacheBytes);
  importer_ = std::make_unique<importer::Manager>(importer::ManagerOptions(
      store_, media_, opts_.DataDir, [this] { if (cache_) cache_->Purge(); },
      [this](const Context& ctx, std::vector<api::Change> c) { NotifyContent(ctx, std::move(c)); }));

  webhooks_ = std::make_unique<webhooks::WebhookManager>(store_, webhookOptions());
  // The null test matters during shutdown: the destructor resets webhooks_ while other parts can
  // still raise events.
  OnEvent([this](const api::Event& ev) {
    if (webhooks_) webhooks_->onEvent(ev);
  });
  // Search is told the name of each event; only content and schema changes go on to the site hosts
  // and the page cache. The cache is purged by what the changes touch, not emptied. find() reads
  // familyCtx_ unchecked, so no event may be raised before that is set.
  OnEvent([this](const api::Event& ev) {
    if (auto* s = find<search::SearchAPI>()) s->onSearchEvent(ev.Name);
    if (ev.Name != api::kContentChanged && ev.Name != api::kSchemaChanged) return;
    if (hosts_) hosts_->OnChanges(ev.Changes);
    if (cache_) cache_->Purge(delivery::TouchOf(ev.Changes));
  });

  // The workflow host is made with the families, after the objects whose
  // hooks reach it.
  const flowhost::WorkflowsAPI::Finder flows = [this] { return find<flowhost::WorkflowsAPI>(); };
  // These hooks run only when the applier calls them, so they may refer to families that do not
  // exist yet. The same goes for the finders given to the renderer and the sitemap loaders below.
  api::Applier::Hooks hooks;
  hooks.ReloadPrivate = [this] { reloadPrivateFiles(); };
  hooks.NotifyContent = [this](const Context& ctx, std::vector<api::Change> c) { NotifyContent(ctx, std::move(c)); };
  hooks.NotifySchema = [this](const Context& ctx, std::vector<api::Change> c) { NotifySchema(ctx, std::move(c)); };
  hooks.CollectionEvent = flowhost::WorkflowsAPI::CollectionEventHook(flows);
  apply_ = std::make_unique<api::Applier>(store_, std::move(hooks));
  render::Renderer::Options ro;
  ro.Workflow = flowhost::WorkflowsAPI::TemplateWorkflowHook(flows);
  ro.FormsURL = connectors::ServicesAPI::FormsURLHook([this] { return find<connectors::ServicesAPI>(); });
  ro.Search = search::SearchAPI::TemplateSearchHook([this] { return find<search::SearchAPI>(); });
  ro.SignMedia = [this](std::string_view file, std::string_view url) { return signer_->PreviewSign(file, url); };
  render::FetcherOptions fetch = render::FetcherOptions::FromEnvironment();
  // Stored header values are opened through the secret keeper when the fetcher asks for them, so
  // the options themselves carry no opened value.
  fetch.OpenHeader = [this](std::string_view name, std::string_view stored) {
    return collections::OpenSourceHeader(secrets_, name, stored);
  };
  ro.Fetcher = render::Fetcher::New(std::move(fetch));
  renderer_ = std::make_unique<render::Renderer>(store_, std::move(ro));
  hosts_ = std::make_unique<delivery::SiteHosts>(store_);
  delivery::SitemapSources::Options so;
  so.Loaders.Workflow = flowhost::WorkflowsAPI::SitemapWorkflowHook(flows);
  delivery::FillKDBLoaders(so.Loaders, [this] { return find<connectors::ServicesAPI>(); });
  sitemapSources_ = std::make_unique<delivery::SitemapSources>(std::move(so));

  // Dereferences apply_, renderer_ and signer_, so all three must have been made above. The
  // function members capture this and look at the server's state when they are called.
  familyCtx_ = std::unique_ptr<api::FamilyContext>(new api::FamilyContext{
      .Store = store_,
      .Apply = *apply_,
      .Events = bus_,
      .Media = media_,
      .Renderer = *renderer_,
      .Secrets = secrets_,
      .Options = opts_,
      .AdminFS = adminFS_,
      .BuildID = build_,
      .Commit = commit_,
      .Private = privateFiles_,
      .Signer = *signer_,
      .Limiter = limiter_,
      .Security = security_,
      .AdminOff = adminOff_,
      .Headless = [this] { return Headless(); },
      .PurgePages = [this] { purgePages(); },
      .ForgetTokens = [this] { auth_.ForgetTokens(); },
      .Authenticate = [this](const http::Request& r) { return auth_.Authenticate(r); },
      .RateCheck =
          [this](const http::Request& r) {
            // The limit and the clock are read on each call, so a change through SetRateLimit
            // counts from the next check. The client address is worked out with the configured
            // proxies.
            return access::CheckAPIRate(rate_, rateClock_(), rateLimit_.load(), false,
                                        access::ClientIPOf(r, opts_.Proxies));
          },
      .ServeHTTP = [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); },
      .Mux = [this](http::ResponseWriter& w, http::Request& r) { mux_->ServeHTTP(w, r); },
      .Objects = {},
  });
  // Shared objects are registered before buildFamilies, since a family may look them up while it
  // is being made. The cache is registered only if it exists; without it, a lookup finds nothing.
  api::Registry& shared = familyCtx_->Objects;
  shared.Provide<Server>(this);
  shared.Provide<webhooks::WebhookManager>(webhooks_.get());
  shared.Provide<delivery::SiteHosts>(hosts_.get());
  shared.Provide<importer::Manager>(importer_.get());
  shared.Provide<delivery::SitemapSources>(sitemapSources_.get());
  if (cache_) shared.Provide<delivery::PageCache>(cache_.get());
  buildFamilies();
  find<sso::SSOAPI>()->SetSSOEnv(opts_.SSOProviders);
  importer_->SweepLeftovers();

  // The activity log is looked up once, here, and its pointer kept, so this must come after
  // buildFamilies. publishing_ is the last member declared and therefore destroyed first, before
  // the families it points to.
  publishing_ = std::make_unique<content::ScheduledPublishing>(
      content::ScheduledPublishing::Deps{
          *apply_,
          [activity = find<content::ActivityLog>()](store::Activity a) { activity->logActivity(std::move(a)); },
          [this] { purgePages(); }},
      content::ScheduledPublishing::Options{});
  // Fills the private-file set before New returns, so the first request already meets it.
  reloadPrivateFiles();
}

// The cache is optional, but hosts_ is made for every server and needs no test.
void Server::purgePages() {
  if (cache_) cache_->Purge();
  hosts_->Drop();
}

// The media service may outlive the server: it must not call into it later.
// Background workflow runs call the server's handler: they end first.
Server::~Server() {
  importer_->Stop();  // import jobs call back into the server (OnChange)
  // A transfer imports through the bundle family, which goes before it.
  if (auto* sync = find<sync::ConnectionsAPI>()) sync->Stop();
  // Resetting also leaves the pointer null, which the event sink tests, so events raised by the
  // steps below skip webhooks.
  webhooks_.reset();  // its tasks reach the families
  if (auto* flows = find<flowhost::WorkflowsAPI>()) flows->Close();
  if (media_) {
    media_->SetPrivateHooks({});
    media_->StopLaterVariants();  // it writes rows through the store
  }
}

webhooks::WebhookManager::Options Server::webhookOptions() {
  webhooks::WebhookManager::Options o = webhooks::ManagerOptions(secrets_, store_, opts_.WebhooksPublicOnly);
  // The webhook manager is made before familyCtx_, and find() would dereference a null pointer
  // until then, so this finder tests it first and reports no workflow family.
  o.NoteDelivery = flowhost::WorkflowsAPI::NoteDeliveryHook(
      [this] { return familyCtx_ ? find<flowhost::WorkflowsAPI>() : nullptr; });
  return o;
}

// Replaces the set as a whole or not at all. If either query fails, the error is logged and the
// previous set stays in force, because a partial list would drop paths that are still private.
void Server::reloadPrivateFiles() {
  auto paths = store::PrivateFilePaths(store_);
  // The second query is skipped when the first has failed; the empty result only fills the
  // variable.
  auto trashed = paths ? store::TrashedPrivatePaths(store_) : Result<std::vector<std::string>>{};
  if (!paths || !trashed) {
    // When paths loaded, the failure must be the trash query's; otherwise trashed is only the
    // filler and the error is in paths.
    log::Printf("private files: {}", paths ? trashed.error() : paths.error());
    return;
  }
  paths->insert(paths->end(), trashed->begin(), trashed->end());
  privateFiles_.Rebuild(*paths);
}

Result<std::string> Server::EncryptSecret(std::string_view plain) { return secrets_.EncryptSecret(plain); }
Result<std::string> Server::DecryptSecret(std::string_view sealed) { return secrets_.DecryptSecret(sealed); }
Result<std::string> Server::EncryptBound(std::string_view plain, std::string_view context) {
  return secrets_.EncryptBound(plain, context);
}
Result<std::string> Server::DecryptBound(std::string_view sealed, std::string_view context) {
  return secrets_.DecryptBound(sealed, context);
}

Result<void> Server::PrepareSSO() { return find<sso::SSOAPI>()->PrepareSSO(); }

Result<void> Server::InitStorage() {
  // The result is kept rather than returned at once, so the later variants start after a failure
  // too and the caller still learns of it.
  auto r = find<medialib::StorageAPI>()->InitStorage();
  // The variants imports leave for later read the files from the storage
  // now active (after a failed activation, from the local files that serve).
  if (media_) media_->StartLaterVariants(store_);
  return r;
}

// The maintenance loop: a first pass a minute after start, then ten
// minutes after each pass ends: the nightly backup, the country data, then
// the pruning of the batch log, the activity log and the trash.
void Server::MaintenanceJobs(const Context& ctx) {
  // A country-data download that POST /api/v1/geo/update started ends with
  // the process as well, not only the loop's own.
  struct StopDownloads {
    stats::CountryData* geo;
    // A destructor does this so that the downloads stop however the function is left, by return or
    // by exception.
    ~StopDownloads() { geo->Stop(); }
  } stopDownloads{find<stats::CountryData>()};
  using Pass = std::chrono::system_clock::time_point;
  // The pruning jobs and the country data take whole Unix seconds, the backup takes the time point
  // itself. One minute after the epoch becomes 60.
  auto unix = [](Pass t) { return int64_t(std::chrono::system_clock::to_time_t(t)); };
  // Fits a job that returns no value to the string result the job list expects: an error passes
  // through, success becomes an empty string.
  auto done = [](Result<void> r) -> Result<std::string> {
    if (!r) return Fail(r.error());
    return std::string();
  };
  // Apart from the backup, the jobs capture unix and done by reference, so they may not be run
  // once this function has returned.
  const api::NightlyJob jobs[] = {
      {"nightly backup", [this](const Context& c, Pass t) { return find<bundle::BundlesAPI>()->nightlyBackup(c, t); }},
      {"country data", [&](const Context& c, Pass t) { return done(find<stats::CountryData>()->Nightly(c, unix(t))); }},
      {"batch log", [&](const Context&, Pass t) { return done(find<content::BatchAPI>()->batchLogNightly(unix(t))); }},
      {"activity log",
       [&](const Context&, Pass t) { return done(find<content::ActivityLog>()->activityNightly(unix(t))); }},
      {"trash", [&](const Context&, Pass t) { return done(find<content::TrashAPI>()->trashNightly(unix(t))); }},
  };
  api::StopWait wait(ctx);
  // Pauses are measured in steady-clock durations and passes are stamped with the system clock, so
  // setting the wall clock does not stretch or shorten a pause.
  api::NightlyJobs(ctx, jobs,
                      {[&](std::chrono::steady_clock::duration d) { return wait.Sleep(d); },
                       [] { return std::chrono::system_clock::now(); }});
}

// The loops of the subsystems; each ends when the context is cancelled.
void Server::WorkflowScheduler(const Context& ctx) { find<flowhost::WorkflowsAPI>()->WorkflowScheduler(ctx); }
void Server::Scheduler(const Context& ctx) { publishing_->Scheduler(ctx); }
void Server::SearchIndexer(const Context& ctx) { find<search::SearchAPI>()->Indexer(ctx); }
void Server::SSOSessionChecker(const Context& ctx) { find<sso::SSOAPI>()->SSOSessionChecker(ctx); }
void Server::StatsWriter(const Context& ctx) { find<stats::Visits>()->Writer(ctx); }
void Server::FlushStats() { find<stats::Visits>()->Flush(); }

void Server::CloseWebhooks(std::chrono::milliseconds limit) { webhooks_->Close(limit); }
bool Server::StopImports(std::chrono::steady_clock::time_point deadline) {
  // The deadline is a point in time, not a duration, so both stops share it and the second gets
  // only what the first left over.
  const bool jobs = importer_->Stop(deadline);
  // jobs stands last on purpose: && stops at the first false, so with jobs in front a job that is
  // still running would keep StopLaterVariants from being called. With jobs false and media
  // present, the variants are still told to stop and the result is false.
  return (!media_ || media_->StopLaterVariants(deadline)) && jobs;
}

}  // namespace kr::server
