// The health probe and the build identity.
#include "server/health.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/http.h"
#include "server/answer.h"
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

namespace {

// Runs "SELECT 1" on the store's connection, giving up after `limit` or when
// the request's context ends. The statement runs on a helper thread, because
// waiting for a busy connection cannot be interrupted.
Result<void> pingDB(store::Store& st, const Context& ctx, std::chrono::milliseconds limit) {
  struct pingState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<int64_t>> result;
  };
  auto state = std::make_shared<pingState>();
  ctx.OnDone([state] { state->cv.notify_all(); });
  std::thread([state, db = &st.RawDB()] {
    auto r = db->Plain().QueryInt("SELECT 1");
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  bool got = state->cv.wait_for(lock, limit, [&] { return state->result.has_value() || ctx.Done(); });
  if (!got || !state->result) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrDeadlineExceeded);
  }
  if (!*state->result) return Fail(state->result->error());
  return Ok();
}

}  // namespace

void Server::healthz(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  const bool full = !hideVersion() || authenticate(r).has_value();
  if (full) w.Header().Set("X-KR-Build", build);

  int status = 200;
  const char* state = "ok";
  if (auto ping = pingDB(*Store, r.Ctx(), healthTimeout); !ping) {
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
  writeJSONText(w, status, j.str());
}

}  // namespace kr::server
