// The health probe and the build identity.
#include "server/health.h"

#include <algorithm>

#include "access/security.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "server/buildinfo.h"
#include "server/server.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace kr::server {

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

  int status = 200;
  const char* state = "ok";
  if (auto ping = probe_.Ping(r.Ctx(), timeout_); !ping) {
    log::Printf("healthz: {}", ping.error());
    status = 503;
    state = "error";
  }

  JSONWriter j;
  j.BeginObject().Key("status").String(state).Key("db").String(state);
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
