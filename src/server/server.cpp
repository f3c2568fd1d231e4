// New: builds the Server and wires the subsystems together.
#include "server/server.h"

#include "http/client.h"
#include "http/router.h"
#include "safenet/safenet.h"
#include "access/system.h"
#include "server/health.h"
#include "store/store.h"
#include "util/log.h"
#include "store/settings.h"

namespace kr::server {

namespace {
Change importChange() {
  Change c;
  c.Kind = "import";
  c.Action = "imported";
  return c;
}
}  // namespace

Server::Server() = default;
Server::~Server() = default;

std::unique_ptr<Server> Server::New(store::Store& st, std::shared_ptr<media::Media> mediaService,
                                    std::shared_ptr<const FileTree> adminFS, bool secureCookies,
                                    int64_t pageCacheBytes) {
  // 1. One hot-swappable wrapper, shared by the media service, the importer
  // and the server, so all of them always see the same current backend.
  auto sw = std::dynamic_pointer_cast<storage::Switchable>(mediaService->Storage);
  if (!sw) {
    sw = std::make_shared<storage::Switchable>(mediaService->Storage);
    mediaService->Storage = sw;
  }
  // 2-3. Remote data fetcher and site importer.
  auto fetcher = std::make_shared<render::Fetcher>();
  fetcher->Client = std::make_shared<http::Client>(safenet::Transport());
  auto importer = std::make_shared<importer::Manager>();
  http::ClientOptions importOpts = safenet::Transport();
  importOpts.timeout = std::chrono::seconds(60);
  importer->Client = std::make_shared<http::Client>(importOpts);
  importer->Store = &st;
  importer->Media = mediaService;

  std::unique_ptr<Server> s(new Server());
  s->mux = std::make_unique<http::Router>();
  if (pageCacheBytes > 0) s->cache = std::make_unique<pageCache>(pageCacheBytes);
  s->build = adminBuild(adminFS.get());
  s->commit = vcsCommit();
  s->started = std::chrono::steady_clock::now();

  s->Store = &st;
  s->Media = mediaService;
  s->Renderer = std::make_shared<render::Renderer>();
  s->Renderer->Store = &st;
  s->Renderer->Fetcher = fetcher;
  s->Importer = importer;
  s->AdminFS = std::move(adminFS);
  s->Secure = secureCookies;
  s->mediaSw = sw;
  s->localMedia = sw->Current();
  s->DemoBundle = [] { return std::optional<std::string>(); };  // no demo bundle is embedded yet
  s->rateLimit.store(120);

  http::ClientOptions geoOpts;
  geoOpts.timeout = std::chrono::seconds(600);
  s->geoClient = std::make_shared<http::Client>(geoOpts);
  s->loadSettings();

  Server* self = s.get();
  importer->OnChange = [self] {
    if (self->cache) self->cache->Purge();
    self->notifyContent(Context::Background(), {importChange()});
  };

  s->Renderer->Workflow = [](const Context&, std::string_view, const std::map<std::string, std::string>&,
                              bool) -> Result<std::string> { return Fail(NotBuilt("workflows")); };
  s->security.Load(st);
  s->privateFiles.Reload(st);
  s->signer = std::make_unique<access::MediaSigner>(st);
  mediaService->RegisterPrivate = [self](std::string_view path) { self->privateFiles.AddPending(path); };
  s->Renderer->SignMedia = [self](std::string_view originalPath, std::string_view urlPath) {
    return self->signer->PreviewSign(originalPath, urlPath);
  };
  s->Renderer->FormsURL = [] { return std::string(); };
  s->Renderer->Search = [](std::string_view) -> Result<std::string> { return Fail(NotBuilt("site search")); };

  s->webhooks = std::make_unique<webhookManager>(st);
  s->OnEvent([self](const Event& ev) { self->webhooks->onEvent(ev); });
  s->search = std::make_unique<searchIndex>();
  if (auto v = store::Setting(st, "search_stats_disabled"); v && *v == "1") s->search->statsOff.store(true);
  s->OnEvent([self](const Event& ev) { self->onSearchEvent(ev); });

  s->probe = std::make_unique<dbProbe>(st);
  s->routes();
  return s;
}

// The stored switches that must hold from the first request on.
void Server::loadSettings() {
  if (auto v = store::Setting(*Store, "admin_disabled"); v) adminOff.store(access::AdminOffFromSetting(*v));
  if (auto v = store::Setting(*Store, "geo_disabled"); v && *v == "1") geoOff.store(true);
  if (auto r = loadGeo(); !r) log::Printf("country data: {}", r.error());
}

}  // namespace kr::server
