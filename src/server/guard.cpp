// The per-route guard and the request dispatch of the server.
#include "http/http.h"
#include "http/router.h"
#include "server/answer.h"
#include "server/server.h"
#include "util/format.h"

namespace kr::server {

namespace {

constexpr size_t kActivityCapture = 8192;

// Forwards everything to the wrapped writer and remembers the status and the
// start of the body for the activity log. Offers nothing beyond plain
// buffered answers: Flush is not passed on.
class statusRecorder final : public http::ResponseWriter {
 public:
  statusRecorder(http::ResponseWriter& w, size_t capture) : w_(w), capture_(capture) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (!wrote_) status_ = code;
    wrote_ = true;
    w_.WriteHeader(code);
  }
  bool Write(std::string_view data) override {
    wrote_ = true;
    if (captured_.size() < capture_) {
      captured_.append(data.substr(0, capture_ - captured_.size()));
    }
    return w_.Write(data);
  }
  void Flush() override {}

  int status() const { return status_; }
  const std::string& captured() const { return captured_; }

 private:
  http::ResponseWriter& w_;
  size_t capture_;
  int status_ = 200;
  bool wrote_ = false;
  std::string captured_;
};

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
    writeCode(w, 404, "system.headless", "not available (headless)");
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
    writeCode(w, 403, "auth.csrfMissing", "missing X-KR-CSRF header", {{"header", ParamText("X-KR-CSRF")}});
    return;
  }
  if (caller && caller->Token && write && onBehalfTooLong(onBehalfFromHeader(r.Header().Get("X-KR-On-Behalf-Of")))) {
    writeCode(w, 400, "batch.onBehalfTooLong", Format("{}: at most {} characters", "X-KR-On-Behalf-Of", kOnBehalfMax),
              {{"max", ParamInt(kOnBehalfMax)}});
    return;
  }

  switch (level) {
    case accessPublic:
      break;
    case accessRead:
      if (!caller) return writeCode(w, 401, "auth.required", "authentication required");
      break;
    case accessWrite:
      if (!caller) return writeCode(w, 401, "auth.required", "authentication required");
      if (!caller->canWrite()) return writeCode(w, 403, "auth.tokenReadOnly", "token is read-only");
      break;
    case accessSession:
      if (!caller || !caller->User) return writeCode(w, 401, "auth.sessionRequired", "admin session required");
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
  writeCode(w, 501, "common.notImplemented", "not implemented yet");
}

void Server::unknownEndpoint(http::ResponseWriter& w, http::Request&) {
  writeCode(w, 404, "common.unknownEndpoint", "unknown endpoint");
}

}  // namespace kr::server
