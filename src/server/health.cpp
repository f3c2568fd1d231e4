// The health probe and the build identity.
#include "server/health.h"

#include <algorithm>

#include "access/security.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "server/buildinfo.h"
#include "server/server.h"
#include "store/errors.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace kr::server {

namespace {

// How long a write refused for want of space keeps the probe failing when
// nothing writes after it (a commit ends it at once): longer than a
// container runtime's usual run of failed checks (three at 30 s), so that a
// full disk on a quiet site is still noticed.
constexpr auto kWriteRefusalWindow = std::chrono::minutes(5);

}  // namespace

std::string adminBuild(const api::FileTree* fs) {
  if (fs == nullptr) return "dev";
  auto index = fs->Read("index.html");
  if (!index) return "dev";
  return Sha256Hex(*index).substr(0, 12);
}

std::string vcsCommit(std::string_view revision, std::string_view modified) {
  std::string out(revision.substr(0, 12));
  if (modified == "true" && !out.empty()) out += "-dirty";
  return out;
}

std::string vcsCommit() { return vcsCommit(kBuildRevision, kBuildModified); }

Result<void> DBProbe::Ping(const Context& ctx, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    // The context is looked at between short waits: registering a callback
    // on it would outlive this call on a context that never ends.
    const auto slice = std::min(deadline, clock::now() + std::chrono::milliseconds(50));
    if (auto r = st_.RawDB().PingUntil(slice)) return *r;
    if (auto e = ctx.Err()) return Fail(*e);
    if (clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
  }
}

std::optional<Error> DBProbe::WriteRefused(std::chrono::steady_clock::duration window) const {
  auto at = st_.RawDB().NoSpaceSince();
  if (!at || std::chrono::steady_clock::now() - *at >= window) return std::nullopt;
  return store::ErrNoSpace;
}

std::unique_ptr<HealthAPI> HealthAPI::New(api::FamilyContext& c) {
  Server& srv = c.Objects.Need<Server>();
  return std::make_unique<HealthAPI>(srv, c.Store, c.Security, srv.StartOptions().HealthTimeout);
}

std::span<const api::Route<HealthAPI>> HealthAPI::Routes() {
  using R = api::Route<HealthAPI>;
  static constexpr R table[] = {
      R::open("GET", "/healthz", "healthz", &HealthAPI::healthz),
  };
  return table;
}

HealthAPI::HealthAPI(Server& srv, store::Store& st, const access::SecurityPublisher& security,
                     std::chrono::milliseconds timeout)
    : srv_(srv), security_(security), timeout_(timeout), started_(std::chrono::steady_clock::now()), probe_(st) {}

void HealthAPI::healthz(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const bool full = !security_.HideVersion() || srv_.Authenticate(r).has_value();
  if (full) w.Header().Set("X-KR-Build", srv_.BuildID());

  // A store that lately refused a write for want of space answers its
  // reads still, so the ping alone would call it healthy.
  std::optional<Error> failure = probe_.WriteRefused(kWriteRefusalWindow);
  const bool refused = failure.has_value();
  if (!failure) {
    if (auto ping = probe_.Ping(r.Ctx(), timeout_); !ping) failure = ping.error();
  }
  if (failure) log::Printf("healthz: {}", *failure);
  const int status = failure ? 503 : 200;
  const char* state = failure ? "error" : "ok";

  JSONWriter j;
  j.BeginObject().Key("status").String(state).Key("db").String(state);
  if (refused) j.Key("reason").String(failure->Message());
  if (full) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    j.Key("version").String(srv_.StartOptions().Version);
    j.Key("build").String(srv_.BuildID());
    j.Key("commit").String(srv_.Commit());
    j.Key("uptime_s").Int(up.count());
    j.Key("headless").Bool(srv_.Headless());
  }
  j.EndObject();
  http::writeJSON(w, status, j);
}

}  // namespace kr::server
