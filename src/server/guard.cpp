// The per-route guard and the request dispatch of the server.
#include "http/http.h"
#include "http/router.h"
#include "http/json_answer.h"
#include "server/server.h"
#include "server/status_recorder.h"
#include "util/format.h"

namespace kr::server {

namespace {

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  setSecurityHeaders(w, r);
  if (r.Path().starts_with("/api/") && !rateOK(w, r)) return;
  if (serveRemote(w, r)) return;
  mux->ServeHTTP(w, r);
}

void Server::handle(Access level, Method fn, http::ResponseWriter& w, http::Request& r) {
  const bool api = r.Path().starts_with("/api/");
  if (api) w.Header().Set("X-KR-Build", build);

  if (headless() && (level == accessSession || r.Path().starts_with("/api/v1/auth/"))) {
    http::writeCode(w, 404, "system.headless", "not available (headless)");
    return;
  }

  std::optional<principal> caller;
  const authResult* cached = InternalDepth(r.Ctx()) > 0 ? nullptr : CachedAuth(r.Ctx());
  if (cached != nullptr) {
    caller = cached->caller;
  } else {
    caller = authenticate(r);
  }
  if (caller) r.SetContext(WithPrincipal(r.Ctx(), *caller));

  const bool write = !isRead(r.Method());
  if (caller && caller->User && write && r.Header().Get("X-KR-CSRF").empty()) {
    http::writeCode(w, 403, "auth.csrfMissing", "missing X-KR-CSRF header", "header", "X-KR-CSRF");
    return;
  }
  if (caller && caller->Token && write && onBehalfTooLong(onBehalfFromHeader(r.Header().Get("X-KR-On-Behalf-Of")))) {
    http::writeCode(w, 400, "batch.onBehalfTooLong", Format("{}: at most {} characters", "X-KR-On-Behalf-Of", kOnBehalfMax),
              "max", kOnBehalfMax);
    return;
  }

  switch (level) {
    case accessPublic:
      break;
    case accessRead:
      if (!caller) return http::writeCode(w, 401, "auth.required", "authentication required");
      break;
    case accessWrite:
      if (!caller) return http::writeCode(w, 401, "auth.required", "authentication required");
      if (!caller->canWrite()) return http::writeCode(w, 403, "auth.tokenReadOnly", "token is read-only");
      break;
    case accessSession:
      if (!caller || !caller->User) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
      break;
  }

  std::optional<pendingActivity> activity = activityStart(r);
  statusRecorder rec(w, activity ? kActivityCapture : 0);
  (this->*fn)(rec, r);

  if (rec.status() >= 400) return;
  if (cache && changesContent(r.Method(), r.Path(), r.Query("dry_run"))) cache->Purge();
  if (activity) activityFinish(*activity, r, rec.status(), rec.captured());
}

void Server::notImplemented(http::ResponseWriter& w, http::Request&) {
  http::writeCode(w, 501, "common.notImplemented", "not implemented yet");
}

void Server::unknownEndpoint(http::ResponseWriter& w, http::Request&) {
  http::writeCode(w, 404, "common.unknownEndpoint", "unknown endpoint");
}

}  // namespace kr::server
