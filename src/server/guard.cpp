// The request dispatch and the per-route guard: security headers and the
// API rate limit on every request, then for guarded routes the headless
// refusal, authentication, the CSRF and on-behalf-of rules, the access
// level, and the page-cache purge after a successful content write.
#include "access/request.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "http/router.h"
#include "server/activity.h"
#include "server/guard_rules.h"
#include "server/page_cache.h"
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
  if (limit <= 0 || InternalDepth(r.Ctx()) > 0) return true;
  std::optional<Principal> caller;
  if (const AuthResult* cached = CachedAuth(r.Ctx()); cached != nullptr) {
    caller = cached->Caller;
  } else {
    caller = authenticate(r);
    r.SetContext(WithCachedAuth(r.Ctx(), AuthResult{caller}));
  }
  access::RateDecision d = access::CheckAPIRate(rate_, rateClock_(), limit, caller.has_value(),
                                                access::ClientIPOf(r, opts_.Proxies));
  if (d.Allowed) return true;
  w.Header().Set("Retry-After", std::to_string(d.RetryAfter));
  http::writeError(w, 429, access::ErrRateLimited);
  return false;
}

void Server::handle(Access level, const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
                    std::string_view pattern) {
  const bool api = r.Path().starts_with("/api/");
  if (api) w.Header().Set("X-KR-Build", build_);

  if (headless() && (level == Access::Session || r.Path().starts_with("/api/v1/auth/"))) {
    http::writeCode(w, 404, "system.headless", "not available (headless)");
    return;
  }

  std::optional<Principal> caller;
  const AuthResult* cached = InternalDepth(r.Ctx()) > 0 ? nullptr : CachedAuth(r.Ctx());
  if (cached != nullptr) {
    caller = cached->Caller;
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
    case Access::Public:
      break;
    case Access::Read:
      if (!caller) return http::writeCode(w, 401, "auth.required", "authentication required");
      break;
    case Access::Write:
      if (!caller) return http::writeCode(w, 401, "auth.required", "authentication required");
      if (!caller->canWrite()) return http::writeCode(w, 403, "auth.tokenReadOnly", "token is read-only");
      break;
    case Access::Session:
      if (!caller || !caller->User) return http::writeCode(w, 401, "auth.sessionRequired", "admin session required");
      break;
  }

  std::optional<store::Activity> entry = activity_->activityStart(r, pattern);
  StatusRecorder rec(w, entry ? kActivityCapture : 0);
  handler(rec, r);

  if (rec.status() >= 400) return;
  // The route pattern, not the path: a collection named like an exempt
  // route must not keep its writes from purging.
  if (changesContent(r.Method(), pattern.empty() ? std::string_view(r.Path()) : pattern, r.Query("dry_run"))) {
    purgePages();
  }
  if (entry) activity_->activityFinish(*entry, r, rec);
}

void notImplemented(http::ResponseWriter& w, http::Request&) {
  http::writeCode(w, 501, "common.notImplemented", "not implemented yet");
}

}  // namespace kr::server
