// The least of the neighbouring subsystems (see neighbours.h) and the
// server's hooks into them. Each later subsystem replaces its part here.
#include "server/neighbours.h"

#include <algorithm>

#include "access/request.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "safenet/safenet.h"
#include "server/events.h"
#include "server/server.h"
#include "store/records_accounts.h"
#include "store/records_library.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/log.h"

namespace kr::server {

Error NotBuilt(std::string_view feature) { return Error::Plain(std::string(feature) + " is not built yet"); }

}  // namespace kr::server

namespace kr::render {

void Fetcher::Invalidate() {
  std::lock_guard lock(mu_);
  cache_ = {};
}

size_t Fetcher::CachedCount() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace kr::render

namespace kr::sso {

Result<std::vector<ProviderConfig>> ParseSSOEnv(std::string_view json) {
  return Fail(server::NotBuilt("single sign-on"));
}

}  // namespace kr::sso

namespace kr::server {

void pageCache::Purge() { gen_.fetch_add(1); }

webhookManager::webhookManager(store::Store& st) {
  auto cfg = store::Setting(st, "webhooks");
  if (!cfg) {
    log::Printf("webhooks: {}", cfg.error());
  } else if (!cfg->empty() && *cfg != "[]") {
    log::Line("webhooks: outgoing webhooks are not built yet; the stored configuration is not used");
  }
}

void webhookManager::onEvent(const Event&) {}

void webhookManager::Close(std::chrono::milliseconds) { closed_.store(true); }

void searchIndex::markDirty() {
  {
    std::lock_guard lock(mu);
    dirty = true;
  }
  cv.notify_one();
}

bool searchIndex::takeDirty() {
  std::lock_guard lock(mu);
  bool was = dirty;
  dirty = false;
  return was;
}

namespace {

constexpr std::string_view kQuietFragments[] = {
    "/preview",     "/template-data",  "/markdown",        "/sources/test", "/import/scan",
    "/auth/login",  "/auth/logout",    "/auth/password",   "/auth/setup",   "/tokens",
    "/users",       "/bundle/push",    "/bundle/pull",     "/pens",         "/connections",
    "/remote",      "/system",         "/security",        "/geo",          "/preview-links",
    "/korvanedb",   "/korvaneforms/test", "/sitemap-preview", "/flow-nodes/test", "/signed-url",
    "/files/usage", "/v1/storage",     "/v1/webhooks",     "/v1/search/",   "/auth/sso",
    "/v1/sso",
};

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one unit.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += n;
  return c;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = nextRune(s, i);
    if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

bool isSpaceOrControl(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  switch (c) {
    case U' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

namespace {
bool trustedPeer(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  auto ip = safenet::ParseIP(host);
  if (!ip) return false;
  auto b = ip->bytes();
  if (b.size() == 16) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b.begin(), b.begin() + 12, mapped)) b = b.subspan(12);
  }
  if (b.size() == 4) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  static constexpr uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(b.begin(), b.end(), loop6) || (b[0] & 0xFE) == 0xFC;  // ::1, fc00::/7
}
}  // namespace

std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost) {
  std::string scheme = "http";
  std::string h(host);
  if (trustedPeer(remoteAddr)) {
    if (forwardedProto == "http" || forwardedProto == "https") scheme = forwardedProto;
    if (!forwardedHost.empty()) {
      std::string_view last = forwardedHost.substr(forwardedHost.rfind(',') + 1);
      while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
      while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
      if (!last.empty() && last.find_first_of(" /\\?#@\r\n\t") == std::string_view::npos) h = last;
    }
  }
  return scheme + "://" + h;
}

bool changesContent(std::string_view method, std::string_view path, std::string_view dryRun) {
  if (method == "GET" || method == "HEAD") return false;
  if (!path.starts_with("/api/")) return false;
  if (dryRun == "1") return false;
  for (std::string_view frag : kQuietFragments) {
    if (path.ends_with(frag)) return false;
    std::string withSlash = std::string(frag) + "/";
    if (path.find(withSlash) != std::string_view::npos) return false;
  }
  return true;
}

std::string onBehalfFromHeader(std::string_view raw) {
  if (raw.find('%') != std::string_view::npos) {
    if (auto dec = http::PathUnescape(raw); dec && validUTF8(*dec)) return *dec;
  }
  return std::string(raw);
}

std::string normOnBehalf(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = nextRune(s, i);
    if (isSpaceOrControl(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

bool onBehalfTooLong(std::string_view s) {
  std::string norm = normOnBehalf(s);
  int count = 0;
  for (size_t i = 0; i < norm.size(); ++count) nextRune(norm, i);
  return count > kOnBehalfMax;
}

// ---- Server hooks into the neighbours ----

void Server::setSecurityHeaders(http::ResponseWriter& w, http::Request& r) {
  access::HeaderSetterOf<http::Headers> h(w.Header());
  auto snap = security.Current();
  access::SetSecurityHeaders(h, r.Path(), snap.get(), [&] { return access::IsHTTPSOf(r, false, trusted); });
}

// The API rate limit. The caller is authenticated here once (an
// authenticated caller gets a bucket of its own) and the result is kept for
// the guard. In-process calls (workflows) are not limited.
bool Server::rateOK(http::ResponseWriter& w, http::Request& r) {
  const int64_t limit = rateLimit.load();
  if (limit <= 0 || InternalDepth(r.Ctx()) > 0) return true;
  std::optional<principal> caller;
  if (const authResult* cached = CachedAuth(r.Ctx()); cached != nullptr) {
    caller = cached->caller;
  } else {
    caller = authenticate(r);
    r.SetContext(WithCachedAuth(r.Ctx(), authResult{caller}));
  }
  access::RateDecision d = access::CheckAPIRate(rate, rateClock(), limit, caller.has_value(),
                                                access::ClientIPOf(r, trusted));
  if (d.Allowed) return true;
  w.Header().Set("Retry-After", std::to_string(d.RetryAfter));
  http::writeError(w, 429, access::ErrRateLimited);
  return false;
}

// Remote instances cannot be connected yet, so no request is proxied.
bool Server::serveRemote(http::ResponseWriter&, http::Request&) { return false; }

bool Server::hideVersion() const { return security.HideVersion(); }

// The activity log arrives with the content API; nothing is recorded yet.
std::optional<pendingActivity> Server::activityStart(const http::Request&) { return std::nullopt; }
void Server::activityFinish(const pendingActivity&, const http::Request&, int, std::string_view) {}

// No provider can be configured before single sign-on exists.
std::vector<ssoButton> Server::ssoButtons() { return {}; }
std::string Server::ssoLogoutURL(const http::Request&, const store::SSOSession&) { return ""; }

// Remote instances cannot be connected yet.
std::optional<store::Connection> Server::activeRemote(const http::Request&) { return std::nullopt; }

// Website import jobs cannot run yet, so none is ever running.
std::optional<Error> Server::importBusy() { return std::nullopt; }

std::tuple<importResult, int, std::optional<Error>> Server::importBundle(const Context&, const std::string&, bool,
                                                                         bool, bool) {
  return {importResult{}, 501, NotBuilt("bundle import")};
}

// Sign-in events go to the activity log, which arrives with the content API.
void Server::logLoginDetails(const http::Request&, std::string_view, std::string_view,
                             const std::optional<std::string>&) {}

void Server::onSearchEvent(const Event& ev) {
  if (ev.Name == kContentChanged || ev.Name == kSchemaChanged) search->markDirty();
}

// The country table arrives with visitor statistics; there is nothing to load.
Result<void> Server::loadGeo() { return Ok(); }

void Server::SetSSOEnv(std::vector<sso::ProviderConfig> providers) {
  std::lock_guard lock(ssoMu);
  ssoEnv = std::move(providers);
}

Result<void> Server::PrepareSSO() {
  auto stored = store::Setting(*Store, "sso");
  if (!stored) return Fail(stored.error());
  std::lock_guard lock(ssoMu);
  if (ssoEnv.empty() && (stored->empty() || *stored == "{}")) return Ok();
  return Fail(NotBuilt("single sign-on"));
}

Result<void> Server::InitStorage() {
  auto cfg = store::Setting(*Store, "storage");
  if (!cfg) return Fail(cfg.error());
  std::lock_guard lock(storageMu);
  storageStartErr.reset();
  if (cfg->empty()) return Ok();
  // Any stored configuration may select the S3-compatible backend, which
  // does not exist yet: say so instead of quietly staying on local files.
  Error e = NotBuilt("configurable media storage");
  storageStartErr = e;
  return Fail(e);
}

namespace {
// Blocks until the context ends.
void waitDone(const Context& ctx) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<waiter>();
  ctx.OnDone([w] {
    {
      std::lock_guard lock(w->mu);
      w->done = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}
}  // namespace

// The six background loops. Their work (nightly upkeep, workflow schedules,
// publishing schedules, the search index, sign-on session checks, statistics)
// arrives with the owning subsystems; until then each holds its place and
// ends when the context is cancelled.
void Server::NightlyJobs(const Context& ctx) { waitDone(ctx); }
void Server::WorkflowScheduler(const Context& ctx) { waitDone(ctx); }
void Server::Scheduler(const Context& ctx) { waitDone(ctx); }
void Server::SearchIndexer(const Context& ctx) { waitDone(ctx); }
void Server::SSOSessionChecker(const Context& ctx) { waitDone(ctx); }
void Server::StatsWriter(const Context& ctx) { waitDone(ctx); }

// Visitor statistics are not buffered yet: there is nothing to flush.
void Server::FlushStats() {}

void Server::CloseWebhooks(std::chrono::milliseconds limit) { webhooks->Close(limit); }

void Server::SetRateLimit(int64_t perMinute) { rateLimit.store(perMinute); }

}  // namespace kr::server
