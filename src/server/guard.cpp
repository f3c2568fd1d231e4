// The request dispatch and the per-route guard: security headers and the
// API rate limit on every request, the remote proxy, then for guarded
// routes the headless refusal, authentication, the CSRF and on-behalf-of
// rules, the access level, and the page-cache purge after a successful
// content write of a route that does not announce its changes (the others
// purge what their changes touch, as they announce them).
#include <algorithm>
#include <functional>

#include "access/errors.h"
#include "access/request.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "http/router.h"
#include "content/activity.h"
#include "content/errors.h"
#include "api/errors.h"
#include "api/guard_rules.h"
#include "delivery/page_cache.h"
#include "delivery/site_hosts.h"
#include "server/errors.h"
#include "server/server.h"
#include "sync/remote_api.h"
#include "api/status_recorder.h"
#include "util/format.h"

namespace kr::server {

namespace {

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Routes that announce every content change they make (and so every root
// page they touch), so that the host table and the page cache follow their
// content events instead of being emptied by every write.
constexpr std::string_view kAnnouncedRoutes[] = {
    "/api/v1/pages",
    "/api/v1/pages/{id}",
    "/api/v1/pages/{id}/assets",
    "/api/v1/pages/{id}/move",
    "/api/v1/pages/{id}/translations",
    "/api/v1/revisions/{id}/restore",
    "/api/v1/collections/{ref}/items",
    "/api/v1/collections/{ref}/items/{id}",
    "/api/v1/collections/{ref}/items/reorder",
    "/api/v1/collections/{ref}/item",
    "/api/v1/snippets",
    "/api/v1/snippets/{id}",
    "/api/v1/global-blocks",
    "/api/v1/global-blocks/{id}",
    "/api/v1/assets",
    "/api/v1/assets/{id}",
};

bool announcesPageChanges(std::string_view pattern) {
  return std::ranges::find(kAnnouncedRoutes, pattern) != std::end(kAnnouncedRoutes);
}

// Runs `before` once, ahead of the first status below 400 that a content
// write answers: an answer too long to hold back goes out while the handler
// still runs, and its client may ask for a page the moment it has it.
class BeforeAnswer final : public http::ResponseWriter {
 public:
  BeforeAnswer(http::ResponseWriter& w, std::function<void()> before) : w_(w), before_(std::move(before)) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (before_ && status < 400) before_();
    before_ = nullptr;
    w_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (before_) WriteHeader(200);
    return w_.Write(data);
  }
  bool WriteFile(int fd, int64_t offset, int64_t n) override {
    if (before_) WriteHeader(200);
    return w_.WriteFile(fd, offset, n);
  }
  void Flush() override { w_.Flush(); }
  void Abort() override { w_.Abort(); }

 private:
  http::ResponseWriter& w_;
  std::function<void()> before_;
};

}  // namespace

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  setSecurityHeaders(w, r);
  if (r.Path().starts_with("/api/") && !rateOK(w, r)) return;
  // A browser working in a connected instance's admin is served by that
  // instance, past the route table.
  if (auto* remote = find<sync::RemoteAPI>(); remote != nullptr && remote->serveRemote(w, r)) return;
  mux_->ServeHTTP(w, r);
}

void Server::setSecurityHeaders(http::ResponseWriter& w, http::Request& r) {
  access::HeaderSetterOf<http::Headers> h(w.Header());
  auto snap = security_.Current();
  access::SetSecurityHeaders(h, r.Path(), snap.get(), [&] { return access::IsHTTPSOf(r, false, opts_.Proxies); });
}

void Server::OwnAnswerHeaders(http::Headers& h) {
  access::HeaderSetterOf<http::Headers> set(h);
  access::SetRefusalHeaders(set, security_.Current().get());
}

// An authenticated caller gets a bucket of its own; in-process calls
// (workflows) are not limited.
bool Server::rateOK(http::ResponseWriter& w, http::Request& r) {
  const int64_t limit = rateLimit_.load();
  if (limit <= 0 || api::InternalDepth(r.Ctx()) > 0) return true;
  std::optional<api::Principal> caller;
  if (const api::AuthResult* cached = api::CachedAuth(r.Ctx()); cached != nullptr) {
    caller = cached->Caller;
  } else {
    caller = Authenticate(r);
    r.SetContext(api::WithCachedAuth(r.Ctx(), api::AuthResult{caller}));
  }
  access::RateDecision d = access::CheckAPIRate(rate_, rateClock_(), limit, caller.has_value(),
                                                access::ClientIPOf(r, opts_.Proxies));
  if (d.Allowed) return true;
  w.Header().Set("Retry-After", std::to_string(d.RetryAfter));
  api::storeErr(w, access::ErrRateLimited);
  return false;
}

void Server::handle(api::Access level, const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
                    std::string_view pattern) {
  const bool api = r.Path().starts_with("/api/");
  if (api) w.Header().Set("X-KR-Build", build_);

  if (Headless() && (level == api::Access::Session || r.Path().starts_with("/api/v1/auth/"))) {
    api::storeErr(w, Error::Of(kHeadless));
    return;
  }

  std::optional<api::Principal> caller;
  const api::AuthResult* cached = api::InternalDepth(r.Ctx()) > 0 ? nullptr : api::CachedAuth(r.Ctx());
  if (cached != nullptr) {
    caller = cached->Caller;
  } else {
    caller = Authenticate(r);
  }
  if (caller) r.SetContext(api::WithPrincipal(r.Ctx(), *caller));

  const bool write = !isRead(r.Method());
  if (caller && caller->User && write && r.Header().Get("X-KR-CSRF").empty()) {
    api::storeErr(w, access::ErrCSRFMissing);
    return;
  }
  if (caller && caller->Token && write && api::onBehalfTooLong(api::onBehalfFromHeader(r.Header().Get("X-KR-On-Behalf-Of")))) {
    api::storeErr(w, Error::Of(content::kBatchOnBehalfTooLong,
                               Format("{}: at most {} characters", "X-KR-On-Behalf-Of", api::kOnBehalfMax),
                               {{"max", ParamInt(api::kOnBehalfMax)}}));
    return;
  }

  if (const Error* refused = api::levelRefusal(level, caller ? &*caller : nullptr)) return api::storeErr(w, *refused);

  // The route pattern, not the path: a collection named like an exempt
  // route must not keep its writes from purging.
  const bool content =
      api::changesContent(r.Method(), pattern.empty() ? std::string_view(r.Path()) : pattern, r.Query("dry_run"));
  // Announced changes purge what they touch when they are announced, after
  // their commit and before the handler answers.
  const bool announced = announcesPageChanges(pattern);
  auto purge = [&] {
    if (announced) return;
    if (cache_) cache_->Purge();
    hosts_->Drop();
  };
  content::ActivityLog* activity = find<content::ActivityLog>();
  std::optional<store::Activity> entry = activity->activityStart(r, pattern);
  BeforeAnswer gate(w, content ? std::function<void()>(purge) : nullptr);
  api::StatusRecorder rec(gate, entry ? api::kActivityCapture : 0);
  handler(rec, r);

  if (rec.status() >= 400) return;
  // Again after the handler: a page rendered between the answer's head and
  // the end of the write must not stay.
  if (content) purge();
  if (entry) activity->activityFinish(*entry, r, rec);
}

}  // namespace kr::server
