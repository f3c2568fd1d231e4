// The connection routes and their status probe.
#include "sync/connections_api.h"

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "bundle/bundle.h"
#include "bundle/bundles_api.h"
#include "http/client.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "safenet/safenet.h"
#include "store/connections.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::sync {

// `c` is kept by reference and must outlive this object. Both HTTP clients exist once setOptions
// returns.
ConnectionsAPI::ConnectionsAPI(api::FamilyContext& c, Options o) : c_(c) { setOptions(o); }

// The transfer task has to end before the members it works with are destroyed, and destroying a
// std::thread that is still joinable would terminate the process.
ConnectionsAPI::~ConnectionsAPI() { Stop(); }

std::unique_ptr<ConnectionsAPI> ConnectionsAPI::New(api::FamilyContext& c) {
  return std::make_unique<ConnectionsAPI>(c, Options{});
}

// connectionStatus dereferences bundles_, so this has to run before requests are served.
void ConnectionsAPI::Link(api::FamilyContext& c) { bundles_ = &c.Objects.Need<bundle::BundlesAPI>(); }

std::span<const api::Route<ConnectionsAPI>> ConnectionsAPI::Routes() {
  using R = api::Route<ConnectionsAPI>;
  using A = ConnectionsAPI;
  // Static storage, because the returned span only points at the table.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/bundle/push", api::Access::Session, "pushStatus", &A::pushStatus),
      R::guarded("POST", "/api/v1/bundle/push", api::Access::Session, "pushStart", &A::pushStart),
      R::guarded("POST", "/api/v1/bundle/pull", api::Access::Session, "pullStart", &A::pullStart),
      R::guarded("GET", "/api/v1/connections", api::Access::Session, "listConnections", &A::listConnections),
      R::guarded("POST", "/api/v1/connections", api::Access::Session, "createConnection", &A::createConnection),
      R::guarded("PUT", "/api/v1/connections/{id}", api::Access::Session, "updateConnection", &A::updateConnection),
      R::guarded("DELETE", "/api/v1/connections/{id}", api::Access::Session, "deleteConnection",
                 &A::deleteConnection),
      R::guarded("GET", "/api/v1/connections/{id}/status", api::Access::Session, "connectionStatus",
                 &A::connectionStatus),
  };
  return table;
}

// Assigning the new clients destroys the previous ones, so no request may be using them. The two
// differ in their limits: the information request gets a plain time-out, while a large transfer
// may run long as long as it progresses.
void ConnectionsAPI::setOptions(Options o) {
  opts_ = o;
  http::ClientOptions info = safenet::Transport();
  info.Timeout = o.InfoTimeout;
  info_ = std::make_unique<http::Client>(std::move(info));
  http::ClientOptions xfer = safenet::Transport();
  xfer.IdleTimeout = o.IdleTimeout;
  xfer.AnswerTimeout = o.AnswerTimeout;
  transfer_ = std::make_unique<http::Client>(std::move(xfer));
}

LocalBuild ConnectionsAPI::local() const {
  // Filled by position: Version and Commit are both strings, so swapping them would still compile
  // and break versionMismatch.
  return {store::Store::SchemaVersion(), c_.Options.Version, c_.Commit};
}

Result<store::Connection> ConnectionsAPI::connectionOf(const http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  return store::GetConnection(c_.Store, *id);
}

// On false the error answer is already written, so the caller must write nothing more, and `out`
// is unchanged.
bool ConnectionsAPI::connectionFromPath(http::ResponseWriter& w, http::Request& r, store::Connection& out) {
  auto c = connectionOf(r);
  if (!c) {
    api::storeErr(w, c.error());
    return false;
  }
  out = std::move(*c);
  return true;
}

// ---- Handlers ----

Result<http::Reply> ConnectionsAPI::listConnections(http::Request&) {
  auto list = store::ListConnections(c_.Store);
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> ConnectionsAPI::createConnection(http::Request& r) {
  connectionBody body;
  KR_TRY(api::decodeBody(r, body));
  store::Connection c;
  // Runs before the store is touched, so a body that lacks a field or has a bad URL creates
  // nothing.
  KR_TRY(body.apply(c));
  KR_TRY(store::CreateConnection(c_.Store, c));
  return http::Reply::Value(201, c);
}

Result<http::Reply> ConnectionsAPI::updateConnection(http::Request& r) {
  auto found = connectionOf(r);
  if (!found) return Fail(found.error());
  // The body is merged into this copy of the stored record: {"name":"B"} keeps its URL and token,
  // and a failed merge leaves the store as it was.
  store::Connection c = std::move(*found);
  connectionBody body;
  KR_TRY(api::decodeBody(r, body));
  KR_TRY(body.apply(c));
  KR_TRY(store::UpdateConnection(c_.Store, c));
  // Read again so that the answer shows the record as stored, not the merged copy.
  auto back = store::GetConnection(c_.Store, c.ID);
  if (!back) return Fail(back.error());
  return http::Reply::Value(200, *back);
}

Result<http::Reply> ConnectionsAPI::deleteConnection(http::Request& r) {
  // Loading first makes a bad or unknown id fail with the same error as in the other handlers.
  auto found = connectionOf(r);
  if (!found) return Fail(found.error());
  store::Connection c = std::move(*found);
  KR_TRY(store::DeleteConnection(c_.Store, c.ID));
  return http::Reply::NoContent();
}

// Only local failures fail this request. A peer that is down or refuses the token still gives a
// 200, with "reachable" false and the reason in the body, so the page can show the local half.
Result<http::Reply> ConnectionsAPI::connectionStatus(http::Request& r) {
  auto found = connectionOf(r);
  if (!found) return Fail(found.error());
  store::Connection c = std::move(*found);
  // Computed before any JSON is written, since its failure becomes an error answer.
  auto fp = bundle::ContentFingerprint(r.Ctx(), c_.Store, &bundles_->TransferSecrets());
  if (!fp) return Fail(fp.error());
  const LocalBuild me = local();
  JSONWriter j;
  j.BeginObject();
  j.Key("local_schema").Int(me.Schema);
  j.Key("local_version").String(me.Version);
  j.Key("local_commit").String(me.Commit);
  j.Key("synced").Bool(c.LastSyncAt != 0);
  // Without a recorded fingerprint there is nothing to compare with, and the answer is false
  // rather than "changed"; remote_changed follows the same rule.
  j.Key("local_changed").Bool(!c.LocalFP.empty() && c.LocalFP != *fp);
  // The peer is asked without a lock: a slow one holds up only this request.
  auto info = remoteBundleInfo(r.Ctx(), *info_, c.URL, c.Token);
  // False for every failure of remoteBundleInfo, including a peer that answered: a 401 gives false
  // with error_code "sync.tokenRejected".
  j.Key("reachable").Bool(bool(info));
  if (info) {
    j.Key("remote");
    EncodeJSON(j, *info);
    j.Key("remote_changed").Bool(!c.RemoteFP.empty() && c.RemoteFP != info->ContentFP);
    j.Key("version_mismatch").Bool(versionMismatch(*info, me));
  } else {
    j.Key("error").String(info.error().Message());
    if (auto coded = info.error().As()) {
      j.Key("error_code").String(coded->Code());
      j.Key("error_params");
      // A code without parameters gets null, not an empty object; a rejected token is such a case.
      if (coded->ParamsMap().empty()) {
        j.Null();
      } else {
        j.BeginObject();
        // The values are JSON text already, so they go in raw; writing them as strings would quote
        // them a second time.
        for (const auto& [k, v] : coded->ParamsMap()) j.Key(k).Raw(v);
        j.EndObject();
      }
    }
  }
  j.EndObject();
  return http::Reply::JSON(200, j);
}

}  // namespace kr::sync
