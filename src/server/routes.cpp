// The one list of route families: the router mounts it and RouteTable()
// shows it, so both always agree.
#include <stdexcept>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "server/accounts_api.h"
#include "server/activity.h"
#include "server/admin_app.h"
#include "server/assets_api.h"
#include "server/blocks_api.h"
#include "server/bundles_api.h"
#include "server/cache_api.h"
#include "server/catchall_api.h"
#include "server/collections_api.h"
#include "server/docs_api.h"
#include "server/files_api.h"
#include "server/health.h"
#include "server/history_api.h"
#include "server/import_api.h"
#include "server/mcp_api.h"
#include "server/mhtml.h"
#include "server/pages_api.h"
#include "server/pens_api.h"
#include "server/preview_api.h"
#include "server/preview_links.h"
#include "server/redirects.h"
#include "server/revisions_api.h"
#include "server/server.h"
#include "server/services_api.h"
#include "server/site_api.h"
#include "server/sitemaps.h"
#include "server/snippets_api.h"
#include "server/static_export.h"
#include "server/sso_api.h"
#include "server/stats_api.h"
#include "server/storage_api.h"
#include "server/system_api.h"
#include "server/trash_api.h"
#include "server/translations_api.h"
#include "server/workflows_api.h"

namespace kr::server {

template <class Visit>
void Server::eachFamily(Server* s, Visit&& visit) {
  visit(s ? s->accounts_.get() : nullptr);
  visit(static_cast<SSOAPI*>(nullptr));
  visit(s ? s->system_.get() : nullptr);
  visit(s ? s->pages_.get() : nullptr);
  visit(s ? s->static_.get() : nullptr);
  visit(s ? s->preview_.get() : nullptr);
  visit(s ? s->previewLinks_.get() : nullptr);
  visit(s ? s->assets_.get() : nullptr);
  visit(s ? s->snippets_.get() : nullptr);
  visit(s ? s->blocks_.get() : nullptr);
  visit(s ? s->redirects_.get() : nullptr);
  visit(s ? s->revisions_.get() : nullptr);
  visit(s ? s->translations_.get() : nullptr);
  visit(s ? s->history_.get() : nullptr);
  visit(s ? s->activity_.get() : nullptr);
  visit(s ? s->trash_.get() : nullptr);
  visit(s ? s->files_.get() : nullptr);
  visit(s ? s->storage_.get() : nullptr);
  visit(static_cast<CollectionsAPI*>(nullptr));
  visit(static_cast<ServicesAPI*>(nullptr));
  visit(static_cast<WorkflowsAPI*>(nullptr));
  visit(s ? s->pens_.get() : nullptr);
  visit(static_cast<ImportAPI*>(nullptr));
  visit(static_cast<BundlesAPI*>(nullptr));
  visit(static_cast<StatsAPI*>(nullptr));
  visit(s ? s->cacheAPI_.get() : nullptr);
  visit(static_cast<DocsAPI*>(nullptr));
  visit(s ? s->catchAll_.get() : nullptr);
  visit(s ? s->sitemaps_.get() : nullptr);
  visit(s ? s->site_.get() : nullptr);
  visit(s ? s->health_.get() : nullptr);
  visit(s ? s->admin_.get() : nullptr);
  visit(static_cast<McpAPI*>(nullptr));
  visit(s ? s->mhtml_.get() : nullptr);
}

std::span<const RouteInfo> RouteTable() {
  static const std::vector<RouteInfo> all = [] {
    std::vector<RouteInfo> v;
    Server::eachFamily(nullptr, [&v]<class F>(F*) {
      for (const Route<F>& r : F::Routes()) v.push_back({r.Method, r.Pattern, r.Guarded, r.Level, r.Name});
    });
    return v;
  }();
  return all;
}

template <class F>
void Server::mount(F* family) {
  for (const Route<F>& r : F::Routes()) {
    http::Handler h = notImplemented;
    if (r.Handler != nullptr) {
      // A family with handlers but no object is a wiring fault, found at start.
      if (family == nullptr) throw std::logic_error("route family without its object: " + std::string(r.Name));
      h = [family, fn = r.Handler](http::ResponseWriter& w, http::Request& q) { (family->*fn)(w, q); };
    }
    if (!r.Strip.empty()) h = http::StripPrefix(std::string(r.Strip), std::move(h));
    const std::string pattern = std::string(r.Method) + " " + std::string(r.Pattern);
    if (r.Guarded) {
      mux_->Handle(pattern, [this, level = r.Level, path = r.Pattern, h = std::move(h)](http::ResponseWriter& w,
                                                                                       http::Request& q) {
        handle(level, h, w, q, path);
      });
    } else {
      mux_->Handle(pattern, std::move(h));
    }
  }
}

void Server::routes() {
  eachFamily(this, [this]<class F>(F* family) { mount(family); });
}

}  // namespace kr::server
