// The route table: every method-and-path pattern of the system with its
// access level and handler, registered once by New.
#include <array>
#include <stdexcept>

#include "http/http.h"
#include "http/router.h"
#include "http/json_answer.h"
#include "server/server.h"

namespace kr::server {

namespace {

struct openRoute {
  const char* method;
  const char* pattern;
  const char* name;
};

constexpr const char* kHookMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// The MCP endpoint is a handler of its own, not a method of Server.
http::Handler newMCP(Server&) {
  return [](http::ResponseWriter& w, http::Request&) {
    http::writeCode(w, 501, "common.notImplemented", "not implemented yet");
  };
}

}  // namespace

// Inside the class's scope so that the table may name private handlers.
struct routeTableAccess {
  struct guardedRoute {
    const char* method;
    const char* pattern;
    Access level;
    const char* name;
    Server::Method fn;
  };
  static const std::vector<guardedRoute>& guarded() {
    static const std::vector<guardedRoute> t = {
    // Local sign-in, tokens and users
    {"GET", "/api/v1/auth/status", accessPublic, "authStatus", &Server::authStatus},
    {"POST", "/api/v1/auth/setup", accessPublic, "authSetup", &Server::authSetup},
    {"POST", "/api/v1/auth/login", accessPublic, "authLogin", &Server::authLogin},
    {"POST", "/api/v1/auth/logout", accessPublic, "authLogout", &Server::authLogout},
    {"POST", "/api/v1/auth/password", accessSession, "authPassword", &Server::authPassword},
    {"GET", "/api/v1/tokens", accessSession, "listTokens", &Server::listTokens},
    {"POST", "/api/v1/tokens", accessSession, "createToken", &Server::createToken},
    {"DELETE", "/api/v1/tokens/{id}", accessSession, "deleteToken", &Server::deleteToken},
    {"GET", "/api/v1/users", accessSession, "listUsers", &Server::listUsers},
    {"POST", "/api/v1/users", accessSession, "createUser", &Server::createUser},
    {"DELETE", "/api/v1/users/{id}", accessSession, "deleteUser", &Server::deleteUser},
    {"PUT", "/api/v1/users/{id}/password", accessSession, "resetPassword", &Server::resetPassword},
    {"PUT", "/api/v1/users/{id}", accessSession, "updateUser", &Server::updateUser},
    {"DELETE", "/api/v1/users/{id}/identities/{iid}", accessSession, "unlinkIdentity", &Server::unlinkIdentity},
    // Single sign-on
    {"GET", "/api/v1/auth/sso/{id}/start", accessPublic, "ssoStart", &Server::ssoStart},
    {"GET", "/api/v1/auth/sso/{id}/callback", accessPublic, "ssoCallback", &Server::ssoCallback},
    {"POST", "/api/v1/auth/sso/{id}/link", accessSession, "ssoLinkStart", &Server::ssoLinkStart},
    {"POST", "/api/v1/auth/sso/{id}/backchannel", accessPublic, "ssoBackchannel", &Server::ssoBackchannel},
    {"GET", "/api/v1/sso", accessSession, "getSSO", &Server::getSSO},
    {"POST", "/api/v1/sso/providers", accessSession, "saveSSOProvider", &Server::saveSSOProvider},
    {"PUT", "/api/v1/sso/providers/{id}", accessSession, "saveSSOProvider", &Server::saveSSOProvider},
    {"DELETE", "/api/v1/sso/providers/{id}", accessSession, "deleteSSOProvider", &Server::deleteSSOProvider},
    {"POST", "/api/v1/sso/test", accessSession, "testSSOProvider", &Server::testSSOProvider},
    // System settings, security, mail
    {"GET", "/api/v1/system", accessWrite, "getSystem", &Server::getSystem},
    {"GET", "/api/v1/security", accessWrite, "getSecurity", &Server::getSecurity},
    {"PUT", "/api/v1/security", accessWrite, "putSecurity", &Server::putSecurity},
    {"PUT", "/api/v1/system", accessWrite, "putSystem", &Server::putSystem},
    {"GET", "/api/v1/system/mail", accessWrite, "getMailSettings", &Server::getMailSettings},
    {"PUT", "/api/v1/system/mail", accessWrite, "putMailSettings", &Server::putMailSettings},
    {"POST", "/api/v1/system/mail/test", accessWrite, "testMail", &Server::testMail},
    // Websites and pages
    {"POST", "/api/v1/sites", accessWrite, "createSite", &Server::createSite},
    {"GET", "/api/v1/sites/{id}/static", accessRead, "staticExportHandler", &Server::staticExportHandler},
    {"GET", "/api/v1/pages", accessRead, "listPages", &Server::listPages},
    {"POST", "/api/v1/pages", accessWrite, "createPage", &Server::createPage},
    {"GET", "/api/v1/pages/{id}", accessRead, "getPage", &Server::getPage},
    {"PUT", "/api/v1/pages/{id}", accessWrite, "updatePage", &Server::updatePage},
    {"DELETE", "/api/v1/pages/{id}", accessWrite, "deletePage", &Server::deletePage},
    {"PUT", "/api/v1/pages/{id}/assets", accessWrite, "setPageAssets", &Server::setPageAssets},
    {"POST", "/api/v1/pages/{id}/move", accessWrite, "movePage", &Server::movePage},
    {"POST", "/api/v1/pages/{id}/preview", accessWrite, "previewPage", &Server::previewPage},
    {"POST", "/api/v1/pages/{id}/template-data", accessRead, "pageTemplateData", &Server::pageTemplateData},
    {"POST", "/api/v1/pages/{id}/sitemap-preview", accessWrite, "previewSitemapSource", &Server::previewSitemapSource},
    {"GET", "/api/v1/pages/{id}/preview-links", accessWrite, "listPreviewLinks", &Server::listPreviewLinks},
    {"POST", "/api/v1/pages/{id}/preview-links", accessWrite, "createPreviewLink", &Server::createPreviewLink},
    {"DELETE", "/api/v1/preview-links/{id}", accessWrite, "deletePreviewLink", &Server::deletePreviewLink},
    {"GET", "/api/v1/pages/{id}/render", accessRead, "renderPageAPI", &Server::renderPageAPI},
    {"GET", "/api/v1/pages/{id}/mhtml", accessRead, "pageMHTML", &Server::pageMHTML},
    {"POST", "/api/v1/pages/{id}/reimport", accessWrite, "reimportPage", &Server::reimportPage},
    {"GET", "/api/v1/pages/{id}/translations", accessRead, "getPageTranslations", &Server::getPageTranslations},
    {"POST", "/api/v1/pages/{id}/translations", accessWrite, "linkPageTranslation", &Server::linkPageTranslation},
    {"DELETE", "/api/v1/pages/{id}/translations", accessWrite, "unlinkPageTranslation", &Server::unlinkPageTranslation},
    // Assets, snippets, blocks and layouts
    {"GET", "/api/v1/assets", accessRead, "listAssets", &Server::listAssets},
    {"POST", "/api/v1/assets", accessWrite, "createAsset", &Server::createAsset},
    {"GET", "/api/v1/assets/{id}", accessRead, "getAsset", &Server::getAsset},
    {"PUT", "/api/v1/assets/{id}", accessWrite, "updateAsset", &Server::updateAsset},
    {"DELETE", "/api/v1/assets/{id}", accessWrite, "deleteAsset", &Server::deleteAsset},
    {"GET", "/api/v1/snippets", accessRead, "listSnippets", &Server::listSnippets},
    {"POST", "/api/v1/snippets", accessWrite, "createSnippet", &Server::createSnippet},
    {"GET", "/api/v1/snippets/{id}", accessRead, "getSnippet", &Server::getSnippet},
    {"PUT", "/api/v1/snippets/{id}", accessWrite, "updateSnippet", &Server::updateSnippet},
    {"DELETE", "/api/v1/snippets/{id}", accessWrite, "deleteSnippet", &Server::deleteSnippet},
    {"GET", "/api/v1/blocks/types", accessRead, "listBlockTypes", &Server::listBlockTypes},
    {"GET", "/api/v1/page-layouts", accessRead, "listPageLayouts", &Server::listPageLayouts},
    {"GET", "/api/v1/global-blocks", accessRead, "listGlobalBlocks", &Server::listGlobalBlocks},
    {"POST", "/api/v1/global-blocks", accessWrite, "createGlobalBlock", &Server::createGlobalBlock},
    {"GET", "/api/v1/global-blocks/{id}", accessRead, "getGlobalBlock", &Server::getGlobalBlock},
    {"PUT", "/api/v1/global-blocks/{id}", accessWrite, "updateGlobalBlock", &Server::updateGlobalBlock},
    {"DELETE", "/api/v1/global-blocks/{id}", accessWrite, "deleteGlobalBlock", &Server::deleteGlobalBlock},
    {"GET", "/api/v1/global-blocks/{id}/usage", accessRead, "globalBlockUsage", &Server::globalBlockUsage},
    // Redirects and the 404 log
    {"GET", "/api/v1/redirects", accessRead, "listRedirects", &Server::listRedirects},
    {"GET", "/api/v1/redirects/export", accessRead, "exportRedirects", &Server::exportRedirects},
    {"POST", "/api/v1/redirects/import", accessWrite, "importRedirects", &Server::importRedirects},
    {"POST", "/api/v1/redirects", accessWrite, "createRedirect", &Server::createRedirect},
    {"PUT", "/api/v1/redirects/{id}", accessWrite, "updateRedirect", &Server::updateRedirect},
    {"DELETE", "/api/v1/redirects/{id}", accessWrite, "deleteRedirect", &Server::deleteRedirect},
    {"GET", "/api/v1/notfound", accessRead, "listNotFound", &Server::listNotFound},
    {"PUT", "/api/v1/notfound", accessWrite, "ignoreNotFound", &Server::ignoreNotFound},
    {"DELETE", "/api/v1/notfound", accessWrite, "clearNotFound", &Server::clearNotFound},
    {"GET", "/api/v1/notfound/export", accessRead, "exportNotFound", &Server::exportNotFound},
    {"POST", "/api/v1/notfound/import", accessWrite, "importNotFound", &Server::importNotFound},
    // Revisions, batch, trash and activity
    {"GET", "/api/v1/revisions", accessRead, "listRevisions", &Server::listRevisions},
    {"GET", "/api/v1/revisions/{id}", accessRead, "getRevision", &Server::getRevision},
    {"POST", "/api/v1/revisions/{id}/restore", accessWrite, "restoreRevision", &Server::restoreRevision},
    {"POST", "/api/v1/batch", accessWrite, "postBatch", &Server::postBatch},
    {"GET", "/api/v1/batch/{key}", accessRead, "getBatch", &Server::getBatch},
    {"GET", "/api/v1/activity", accessRead, "listActivity", &Server::listActivity},
    {"GET", "/api/v1/activity/export", accessRead, "exportActivity", &Server::exportActivity},
    {"GET", "/api/v1/trash", accessRead, "listTrash", &Server::listTrash},
    {"POST", "/api/v1/trash/{id}/restore", accessWrite, "restoreTrash", &Server::restoreTrash},
    {"DELETE", "/api/v1/trash/{id}", accessWrite, "deleteTrash", &Server::deleteTrash},
    {"DELETE", "/api/v1/trash", accessWrite, "emptyTrash", &Server::emptyTrash},
    // Files, folders, storage and cleanup
    {"GET", "/api/v1/folders", accessRead, "listFolders", &Server::listFolders},
    {"POST", "/api/v1/folders", accessWrite, "createFolder", &Server::createFolder},
    {"PUT", "/api/v1/folders/{id}", accessWrite, "renameFolder", &Server::renameFolder},
    {"DELETE", "/api/v1/folders/{id}", accessWrite, "deleteFolder", &Server::deleteFolder},
    {"GET", "/api/v1/files", accessRead, "listFiles", &Server::listFiles},
    {"POST", "/api/v1/files", accessWrite, "uploadFiles", &Server::uploadFiles},
    {"POST", "/api/v1/files/usage", accessRead, "postFilesUsage", &Server::postFilesUsage},
    {"GET", "/api/v1/files/{id}", accessRead, "getFile", &Server::getFile},
    {"PUT", "/api/v1/files/{id}", accessWrite, "updateFile", &Server::updateFile},
    {"DELETE", "/api/v1/files/{id}", accessWrite, "deleteFile", &Server::deleteFile},
    {"POST", "/api/v1/files/{id}/replace", accessWrite, "replaceFile", &Server::replaceFile},
    {"POST", "/api/v1/files/{id}/signed-url", accessRead, "createSignedURL", &Server::createSignedURL},
    {"GET", "/api/v1/storage", accessWrite, "getStorage", &Server::getStorage},
    {"PUT", "/api/v1/storage", accessWrite, "putStorage", &Server::putStorage},
    {"POST", "/api/v1/storage/check", accessWrite, "checkStorage", &Server::checkStorage},
    {"GET", "/api/v1/storage/migrate", accessWrite, "migrationStatus", &Server::migrationStatus},
    {"POST", "/api/v1/storage/migrate", accessWrite, "startMigration", &Server::startMigration},
    {"DELETE", "/api/v1/storage/migrate", accessWrite, "cancelMigration", &Server::cancelMigration},
    {"GET", "/api/v1/cleanup", accessWrite, "getCleanup", &Server::getCleanup},
    {"POST", "/api/v1/cleanup", accessWrite, "runCleanup", &Server::runCleanup},
    // Collections, data, schema and sources
    {"GET", "/api/v1/schema", accessRead, "getSchema", &Server::getSchema},
    {"GET", "/api/v1/collections", accessRead, "listCollections", &Server::listCollections},
    {"POST", "/api/v1/collections", accessWrite, "createCollection", &Server::createCollection},
    {"GET", "/api/v1/collections/{ref}", accessPublic, "getCollection", &Server::getCollection},
    {"PUT", "/api/v1/collections/{ref}", accessWrite, "updateCollection", &Server::updateCollection},
    {"DELETE", "/api/v1/collections/{ref}", accessWrite, "deleteCollection", &Server::deleteCollection},
    {"GET", "/api/v1/collections/{ref}/items", accessPublic, "listItems", &Server::listItems},
    {"POST", "/api/v1/collections/{ref}/items", accessWrite, "createItem", &Server::createItem},
    {"POST", "/api/v1/collections/{ref}/items/reorder", accessWrite, "reorderItems", &Server::reorderItems},
    {"POST", "/api/v1/collections/{ref}/import", accessWrite, "importItems", &Server::importItems},
    {"POST", "/api/v1/collections/import", accessWrite, "importCollection", &Server::importCollection},
    {"GET", "/api/v1/collections/{ref}/export", accessRead, "exportItems", &Server::exportItems},
    {"GET", "/api/v1/collections/{ref}/items/{id}", accessPublic, "getItem", &Server::getItem},
    {"PUT", "/api/v1/collections/{ref}/items/{id}", accessWrite, "updateItem", &Server::updateItem},
    {"DELETE", "/api/v1/collections/{ref}/items/{id}", accessWrite, "deleteItem", &Server::deleteItem},
    {"PUT", "/api/v1/collections/{ref}/item", accessWrite, "putSingleton", &Server::putSingleton},
    {"GET", "/api/v1/collections/{ref}/items/{id}/translations", accessRead, "getItemTranslations", &Server::getItemTranslations},
    {"POST", "/api/v1/collections/{ref}/items/{id}/translations", accessWrite, "linkItemTranslation", &Server::linkItemTranslation},
    {"DELETE", "/api/v1/collections/{ref}/items/{id}/translations", accessWrite, "unlinkItemTranslation", &Server::unlinkItemTranslation},
    {"GET", "/api/v1/sources", accessRead, "listSources", &Server::listSources},
    {"POST", "/api/v1/sources", accessWrite, "createSource", &Server::createSource},
    {"POST", "/api/v1/sources/test", accessWrite, "testSource", &Server::testSource},
    {"GET", "/api/v1/sources/{id}", accessRead, "getSource", &Server::getSource},
    {"PUT", "/api/v1/sources/{id}", accessWrite, "updateSource", &Server::updateSource},
    {"DELETE", "/api/v1/sources/{id}", accessWrite, "deleteSource", &Server::deleteSource},
    {"POST", "/api/v1/markdown", accessRead, "renderMarkdown", &Server::renderMarkdown},
    {"GET", "/api/v1/data/{slug}", accessRead, "getData", &Server::getData},
    // Sibling services
    {"GET", "/api/v1/korvanedb", accessWrite, "listKDBConns", &Server::listKDBConns},
    {"PUT", "/api/v1/korvanedb", accessWrite, "putKDBConns", &Server::putKDBConns},
    {"POST", "/api/v1/korvanedb/{name}/test", accessWrite, "testKDBConn", &Server::testKDBConn},
    {"GET", "/api/v1/korvanedb/{name}/tables", accessWrite, "getKDBTables", &Server::getKDBTables},
    {"GET", "/api/v1/korvanedb/{name}/tables/{table...}", accessWrite, "getKDBTable", &Server::getKDBTable},
    {"GET", "/api/v1/korvaneforms", accessWrite, "getFormsConn", &Server::getFormsConn},
    {"PUT", "/api/v1/korvaneforms", accessWrite, "putFormsConn", &Server::putFormsConn},
    {"POST", "/api/v1/korvaneforms/test", accessWrite, "testFormsConn", &Server::testFormsConn},
    {"GET", "/api/v1/korvaneforms/forms", accessRead, "listPublishedForms", &Server::listPublishedForms},
    {"GET", "/api/v1/korvaneforms/bookings", accessRead, "listEmbeddableBookings", &Server::listEmbeddableBookings},
    // Workflows, custom nodes and webhooks
    {"GET", "/api/v1/webhooks", accessWrite, "listWebhooks", &Server::listWebhooks},
    {"POST", "/api/v1/webhooks", accessWrite, "createWebhook", &Server::createWebhook},
    {"GET", "/api/v1/webhooks/{id}", accessWrite, "getWebhook", &Server::getWebhook},
    {"PUT", "/api/v1/webhooks/{id}", accessWrite, "updateWebhook", &Server::updateWebhook},
    {"DELETE", "/api/v1/webhooks/{id}", accessWrite, "deleteWebhook", &Server::deleteWebhook},
    {"POST", "/api/v1/webhooks/{id}/test", accessWrite, "testWebhook", &Server::testWebhook},
    {"GET", "/api/v1/webhooks/{id}/deliveries", accessWrite, "listWebhookDeliveries", &Server::listWebhookDeliveries},
    {"GET", "/api/v1/workflows", accessRead, "listWorkflows", &Server::listWorkflows},
    {"POST", "/api/v1/workflows", accessWrite, "createWorkflow", &Server::createWorkflow},
    {"GET", "/api/v1/workflows/{id}", accessRead, "getWorkflow", &Server::getWorkflow},
    {"PUT", "/api/v1/workflows/{id}", accessWrite, "updateWorkflow", &Server::updateWorkflow},
    {"DELETE", "/api/v1/workflows/{id}", accessWrite, "deleteWorkflow", &Server::deleteWorkflow},
    {"GET", "/api/v1/workflows/{id}/store", accessWrite, "getWorkflowStore", &Server::getWorkflowStore},
    {"DELETE", "/api/v1/workflows/{id}/store", accessWrite, "deleteWorkflowStore", &Server::deleteWorkflowStore},
    {"POST", "/api/v1/workflows/{id}/run", accessWrite, "runWorkflowAPI", &Server::runWorkflowAPI},
    {"GET", "/api/v1/workflows/{id}/runs", accessWrite, "listWorkflowRuns", &Server::listWorkflowRuns},
    {"DELETE", "/api/v1/workflows/{id}/runs", accessWrite, "clearWorkflowRuns", &Server::clearWorkflowRuns},
    {"GET", "/api/v1/flow-nodes", accessRead, "listFlowNodes", &Server::listFlowNodes},
    {"POST", "/api/v1/flow-nodes", accessWrite, "createFlowNode", &Server::createFlowNode},
    {"POST", "/api/v1/flow-nodes/test", accessWrite, "testFlowNode", &Server::testFlowNode},
    {"GET", "/api/v1/flow-nodes/{id}", accessRead, "getFlowNode", &Server::getFlowNode},
    {"GET", "/api/v1/flow-nodes/{id}/usage", accessRead, "flowNodeUsageAPI", &Server::flowNodeUsageAPI},
    {"PUT", "/api/v1/flow-nodes/{id}", accessWrite, "updateFlowNode", &Server::updateFlowNode},
    {"DELETE", "/api/v1/flow-nodes/{id}", accessWrite, "deleteFlowNode", &Server::deleteFlowNode},
    // Pens
    {"GET", "/api/v1/pens", accessRead, "listPens", &Server::listPens},
    {"POST", "/api/v1/pens", accessWrite, "createPen", &Server::createPen},
    {"GET", "/api/v1/pens/{uuid}", accessRead, "getPen", &Server::getPen},
    {"PUT", "/api/v1/pens/{uuid}", accessWrite, "updatePen", &Server::updatePen},
    {"DELETE", "/api/v1/pens/{uuid}", accessWrite, "deletePen", &Server::deletePen},
    {"POST", "/api/v1/pens/{uuid}/preview", accessWrite, "previewPen", &Server::previewPen},
    // Website import
    {"POST", "/api/v1/import/scan", accessWrite, "importScan", &Server::importScan},
    {"POST", "/api/v1/import/run", accessWrite, "importRun", &Server::importRun},
    {"GET", "/api/v1/import/jobs", accessWrite, "importJobs", &Server::importJobs},
    {"GET", "/api/v1/import/jobs/{id}", accessWrite, "importJob", &Server::importJob},
    {"DELETE", "/api/v1/import/jobs/{id}", accessWrite, "importCancel", &Server::importCancel},
    // Bundles, backups and connected instances
    {"GET", "/api/v1/bundle/info", accessWrite, "bundleInfo", &Server::bundleInfo},
    {"GET", "/api/v1/bundle", accessWrite, "bundleExport", &Server::bundleExport},
    {"POST", "/api/v1/bundle", accessWrite, "bundleImport", &Server::bundleImport},
    {"GET", "/api/v1/bundle/backups", accessWrite, "listBackups", &Server::listBackups},
    {"GET", "/api/v1/bundle/backups/{name}", accessWrite, "getBackup", &Server::getBackup},
    {"GET", "/api/v1/bundle/push", accessSession, "pushStatus", &Server::pushStatus},
    {"POST", "/api/v1/bundle/push", accessSession, "pushStart", &Server::pushStart},
    {"POST", "/api/v1/bundle/pull", accessSession, "pullStart", &Server::pullStart},
    {"GET", "/api/v1/connections", accessSession, "listConnections", &Server::listConnections},
    {"POST", "/api/v1/connections", accessSession, "createConnection", &Server::createConnection},
    {"POST", "/api/v1/connections/select", accessSession, "selectConnection", &Server::selectConnection},
    {"PUT", "/api/v1/connections/{id}", accessSession, "updateConnection", &Server::updateConnection},
    {"DELETE", "/api/v1/connections/{id}", accessSession, "deleteConnection", &Server::deleteConnection},
    {"GET", "/api/v1/connections/{id}/status", accessSession, "connectionStatus", &Server::connectionStatus},
    // Search, statistics and country data
    {"GET", "/api/v1/stats", accessRead, "getStats", &Server::getStats},
    {"GET", "/api/v1/stats/search", accessRead, "searchTerms", &Server::searchTerms},
    {"GET", "/api/v1/search", accessPublic, "searchAPI", &Server::searchAPI},
    {"GET", "/api/v1/search/status", accessRead, "searchStatus", &Server::searchStatus},
    {"POST", "/api/v1/search/rebuild", accessWrite, "searchRebuild", &Server::searchRebuild},
    {"PUT", "/api/v1/search/settings", accessWrite, "searchSettings", &Server::searchSettings},
    {"GET", "/api/v1/stats/export", accessRead, "exportStats", &Server::exportStats},
    {"DELETE", "/api/v1/stats", accessWrite, "clearStats", &Server::clearStats},
    {"GET", "/api/v1/geo", accessRead, "getGeo", &Server::getGeo},
    {"PUT", "/api/v1/geo", accessWrite, "putGeo", &Server::putGeo},
    {"POST", "/api/v1/geo/update", accessWrite, "updateGeo", &Server::updateGeo},
    {"POST", "/api/v1/geo/upload", accessWrite, "uploadGeo", &Server::uploadGeo},
    // Page cache
    {"GET", "/api/v1/cache", accessRead, "cacheStats", &Server::cacheStats},
    {"DELETE", "/api/v1/cache", accessWrite, "cachePurge", &Server::cachePurge},
    // Manuals
    {"GET", "/api/v1/docs", accessRead, "listDocs", &Server::listDocs},
    {"GET", "/api/v1/docs/{name}", accessRead, "getDoc", &Server::getDoc},
    // Catch-all of the API
    {"GET", "/api/v1/", accessPublic, "unknownEndpoint", &Server::unknownEndpoint},
    // Public site
    {"GET", "/sitemap.xml", accessPublic, "serveSitemap", &Server::serveSitemap},
    {"GET", "/favicon.ico", accessPublic, "serveFavicon", &Server::serveFavicon},
    {"GET", "/robots.txt", accessPublic, "serveRobots", &Server::serveRobots},
    {"GET", "/_assets/{kind}/{file}", accessPublic, "serveAsset", &Server::serveAsset},
    {"GET", "/", accessPublic, "servePage", &Server::servePage},
    };
    return t;
  }
};

std::span<const RouteInfo> RouteTable() {
  static const std::vector<RouteInfo> all = [] {
    std::vector<RouteInfo> v;
    for (const auto& g : routeTableAccess::guarded()) v.push_back({g.method, g.pattern, true, g.level, g.name});
    const openRoute open[] = {
        {"GET", "/healthz", "healthz"},
        {"GET", "/cms-admin/", "adminHandler"},
        {"GET", "/cms-admin/pen/{uuid}", "servePen"},
        {"GET", "/cms-admin/pen/{uuid}/result", "servePenResult"},
        {"GET", "/cms-admin", "adminRedirect"},
        {"GET", "/media/", "mediaHandler"},
        {"POST", "/mcp", "newMCP"},
    };
    for (const auto& o : open) v.push_back({o.method, o.pattern, false, accessPublic, o.name});
    for (const char* m : kHookMethods) v.push_back({m, "/api/v1/flows/{path...}", false, accessPublic, "serveHook"});
    return v;
  }();
  return all;
}

void Server::routes() {
  auto bind = [this](Method fn) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  for (const auto& g : routeTableAccess::guarded()) {
    Access level = g.level;
    Method fn = g.fn;
    mux->Handle(std::string(g.method) + " " + g.pattern,
                [this, level, fn](http::ResponseWriter& w, http::Request& r) { handle(level, fn, w, r); });
  }
  mux->Handle("GET /healthz", bind(&Server::healthz));
  mux->Handle("GET /cms-admin/", http::StripPrefix("/cms-admin", bind(&Server::adminHandler)));
  mux->Handle("GET /cms-admin/pen/{uuid}", bind(&Server::servePen));
  mux->Handle("GET /cms-admin/pen/{uuid}/result", bind(&Server::servePenResult));
  mux->Handle("GET /cms-admin", bind(&Server::adminRedirect));
  mux->Handle("GET /media/", http::StripPrefix("/media", bind(&Server::mediaHandler)));
  mux->Handle("POST /mcp", newMCP(*this));
  for (const char* m : kHookMethods) mux->Handle(std::string(m) + " /api/v1/flows/{path...}", bind(&Server::serveHook));
}

void Server::adminRedirect(http::ResponseWriter& w, http::Request& r) {
  http::Redirect(w, r, "/cms-admin/", 301);
}

}  // namespace kr::server
