// The one list of route families: the server builds and mounts it and
// RouteTable() shows it, so both always agree. A family is one line here.
#include <stdexcept>
#include <vector>

#include "accounts/accounts_api.h"
#include "accounts/system_api.h"
#include "api/family.h"
#include "blocks/blocks_api.h"
#include "bundle/bundles_api.h"
#include "collections/collections_api.h"
#include "connectors/services_api.h"
#include "content/activity.h"
#include "content/assets_api.h"
#include "content/batch_api.h"
#include "content/pages_api.h"
#include "content/preview_api.h"
#include "content/redirects.h"
#include "content/revisions_api.h"
#include "content/snippets_api.h"
#include "content/translations_api.h"
#include "content/trash_api.h"
#include "delivery/admin_app.h"
#include "delivery/asset_delivery.h"
#include "delivery/cache_api.h"
#include "delivery/catchall_api.h"
#include "delivery/front_door.h"
#include "delivery/pens_api.h"
#include "delivery/preview_links.h"
#include "delivery/sitemaps.h"
#include "docs/docs_api.h"
#include "exports/mhtml.h"
#include "exports/static_export.h"
#include "flowhost/workflows_api.h"
#include "http/http.h"
#include "http/router.h"
#include "importer/import_api.h"
#include "mail/mail_api.h"
#include "mcp/mcp_api.h"
#include "medialib/files_api.h"
#include "medialib/storage_api.h"
#include "search/search_api.h"
#include "server/health.h"
#include "server/server.h"
#include "sso/sso_api.h"
#include "sync/connections_api.h"
#include "sync/remote_api.h"
#include "stats/stats_api.h"
#include "webhooks/webhooks_api.h"

namespace kr::server {

namespace {

// In the order they are made: a family that another one needs when it is
// made (New) comes first; links found later go through Family::Link.
const api::FamilyEntry kFamilies[] = {
    api::Entry<content::ActivityLog>(),
    api::Entry<accounts::AccountsAPI>(),
    api::Entry<sso::SSOAPI>(),
    api::Entry<accounts::SystemAPI>(),
    api::Entry<mail::MailAPI>(),
    api::Entry<content::PagesAPI>(),
    api::Entry<content::PreviewAPI>(),
    api::Entry<delivery::PreviewLinksAPI>(),
    api::Entry<content::AssetsAPI>(),
    api::Entry<content::SnippetsAPI>(),
    api::Entry<blocks::BlocksAPI>(),
    api::Entry<content::RedirectsAPI>(),
    api::Entry<content::RevisionsAPI>(),
    api::Entry<content::TranslationsAPI>(),
    api::Entry<content::BatchAPI>(),
    api::Entry<content::TrashAPI>(),
    api::Entry<medialib::FilesAPI>(),
    api::Entry<medialib::StorageAPI>(),
    api::Entry<collections::CollectionsAPI>(),
    api::Entry<connectors::ServicesAPI>(),
    api::Entry<flowhost::WorkflowsAPI>(),
    api::Entry<webhooks::WebhooksAPI>(),
    api::Entry<delivery::AdminApp>(),
    api::Entry<delivery::PensAPI>(),
    api::Entry<importer::ImportAPI>(),
    api::Entry<bundle::BundlesAPI>(),
    api::Entry<sync::ConnectionsAPI>(),
    api::Entry<sync::RemoteAPI>(),
    api::Entry<stats::StatsAPI>(),
    api::Entry<search::SearchAPI>(),
    api::Entry<delivery::CacheAPI>(),
    api::Entry<docs::DocsAPI>(),
    api::Entry<delivery::CatchAllAPI>(),
    api::Entry<delivery::FrontDoor>(),
    api::Entry<delivery::AssetDelivery>(),
    api::Entry<delivery::SitemapsAPI>(),
    api::Entry<exports::StaticAPI>(),
    api::Entry<HealthAPI>(),
    api::Entry<mcp::McpAPI>(),
    api::Entry<exports::MHTMLAPI>(),
};

}  // namespace

// Needs no Server: the rows come from the family entries themselves, so the routes can be listed
// without making a family. Rows keep the order of kFamilies, with those of one family next to each
// other.
std::span<const api::RouteInfo> RouteTable() {
  // Built by the first call; the language makes initialisation of a local static safe when several
  // threads arrive at once, and later calls reuse the same vector.
  static const std::vector<api::RouteInfo> all = [] {
    std::vector<api::RouteInfo> v;
    for (const api::FamilyEntry& e : kFamilies) {
      auto rows = e.Rows();
      v.insert(v.end(), rows.begin(), rows.end());
    }
    return v;
  }();
  // The span stays valid because the vector is static and is not changed after it is filled.
  return all;
}

// Works in three passes whose order matters: make every family, link them, then bind and mount
// their routes. Link runs only when the whole list exists, so a family can reach one that stands
// later in the list.
void Server::buildFamilies() {
  std::vector<api::Family*> made;
  for (const api::FamilyEntry& e : kFamilies) {
    // An entry without a Make function still adds a null element. That keeps positions aligned, so
    // made[i] belongs to kFamilies[i] in the binding pass below.
    families_.push_back(e.Make ? e.Make(*familyCtx_) : nullptr);
    made.push_back(families_.back().get());
  }
  for (api::Family* f : made)
    if (f) f->Link(*familyCtx_);
  // Goes by index because Bind needs both the entry and its object; the object is null for an
  // entry without Make.
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    for (api::Endpoint& ep : kFamilies[i].Bind(made[i])) {
      // A row with no handler is mounted all the same and answers through api::notImplemented, so
      // a declared route does not fall through to another pattern.
      http::Handler h = ep.Handler ? std::move(ep.Handler) : http::Handler(api::notImplemented);
      // Only the handler sees the shortened path; the pattern mounted below keeps its prefix. The
      // wrapping has to happen before h is moved into the router or the guard's closure.
      if (!ep.Strip.empty()) h = http::StripPrefix(std::string(ep.Strip), std::move(h));
      // Method and path are joined by one space, so GET and /api/v1/pages become "GET
      // /api/v1/pages".
      const std::string pattern = std::string(ep.Info.Method) + " " + std::string(ep.Info.Pattern);
      if (ep.Info.Guarded) {
        // The closure carries the route's own level and its unexpanded pattern to handle(), which
        // decides whether h runs.
        mux_->Handle(pattern, [this, level = ep.Info.Level, path = ep.Info.Pattern, h = std::move(h)](
                                  http::ResponseWriter& w, http::Request& q) { handle(level, h, w, q, path); });
      } else {
        // An open route goes to the router directly, so handle() applies no access rule to it.
        mux_->Handle(pattern, std::move(h));
      }
    }
  }
}

}  // namespace kr::server
