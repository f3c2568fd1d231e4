// The health probe and the build identity.
#include "server/health.h"

#include <algorithm>

#include "http/http.h"
#include "http/json_answer.h"
#include "server/buildinfo.h"
#include "server/server.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace kr::server {

std::string adminBuild(const FileTree* fs) {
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

dbProbe::dbProbe(store::Store& st) : st_(st), worker_([this] { run(); }) {}

dbProbe::~dbProbe() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void dbProbe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || wanted_ > finished_; });
    if (stop_) return;
    uint64_t seq = wanted_;
    lock.unlock();
    auto r = st_.RawDB().Plain().QueryInt("SELECT 1");
    lock.lock();
    lastErr_ = r ? std::nullopt : std::optional<Error>(r.error());
    finished_ = seq;
    cv_.notify_all();
  }
}

Result<void> dbProbe::Ping(const Context& ctx, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  uint64_t seq = ++wanted_;
  cv_.notify_all();
  // The context is looked at between short waits: registering a callback on
  // it would outlive this call on a context that never ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (finished_ < seq && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                std::chrono::milliseconds(50));
    cv_.wait_for(lock, slice, [&] { return finished_ >= seq; });
  }
  if (finished_ < seq) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrDeadlineExceeded);
  }
  if (lastErr_) return Fail(*lastErr_);
  return Ok();
}

void Server::healthz(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const bool full = !hideVersion() || authenticate(r).has_value();
  if (full) w.Header().Set("X-KR-Build", build);

  int status = 200;
  const char* state = "ok";
  if (auto ping = probe->Ping(r.Ctx(), healthTimeout); !ping) {
    log::Printf("healthz: {}", ping.error());
    status = 503;
    state = "error";
  }

  JsonWriter j;
  j.BeginObject().Key("status").String(state).Key("db").String(state);
  if (full) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    j.Key("version").String(Version);
    j.Key("build").String(build);
    j.Key("commit").String(commit);
    j.Key("uptime_s").Int(up.count());
    j.Key("headless").Bool(headless());
  }
  j.EndObject();
  http::writeJSON(w, status, j);
}

}  // namespace kr::server
