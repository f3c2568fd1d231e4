// webhooks_fanout [ROUNDS]: 20 webhooks on one loopback receiver each get one
// bundle of 1000 changes (bundle delay 0). Prints the time from the event to
// the receiver's 20th body, next to the time the same receiver takes to
// accept the same 20 bodies posted by 20 curl processes at once, and their
// ratio (the median of ROUNDS rounds, 5 by default). Needs the curl program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/events.h"
#include "http/server.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "webhooks/webhook_rules.h"
#include "webhooks/webhooks.h"

// Measures webhook delivery against plain curl on the same loopback HTTP server. Each round hands
// one event to the webhook manager and waits until the receiver has counted 20 bodies, then starts
// 20 curl processes that post a body built from the same changes to the same address. The
// receiver's handler and main share only the counter, which is reset before each half of a round.
// The medians of both halves and their ratio are printed at the end.
extern char** environ;

using namespace kr;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kHooks = 20;

// Counts received bodies; the mutex is needed because the receiver's handler adds while main
// waits. Bodies are not marked by sender or round, so Reset has to come before the first send of
// each measurement.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    n_ = 0;
  }
  // Returns true once n bodies have arrived and false after 60 seconds. The condition is tested
  // before sleeping, so bodies that arrived before the call are not missed.
  bool Wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper of the two
// middle values: with 4 rounds, the third smallest. The list must not be empty, which the minimum
// of one round ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto dir = std::filesystem::temp_directory_path() / ("kr-webhooks-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  Counter got;
  http::ServerOptions so;
  // Port 0 lets the system pick a free port, so the URL can be built only after Start.
  so.Addr = "127.0.0.1:0";
  // Counts a request only after reading its body, so a measurement covers the transfer and not
  // just the connection.
  so.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    (void)r.ReadAll(64 << 20);
    w.WriteHeader(204);
    got.Add();
  };
  http::Server receiver(so);
  if (auto ok = receiver.Start(); !ok) return std::fprintf(stderr, "%s\n", ok.error().Message().c_str()), 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/hook";

  auto st = store::Store::Open((dir / "korvane.db").string());
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
  secrets::SecretKeeper keeper;
  keeper.Configure("", dir.string());

  webhooks::WebhookManager::Options o;
  // Both callbacks hold keeper by reference. It is declared before the manager and so is destroyed
  // after it.
  o.Seal = [&](std::string_view p) { return keeper.EncryptSecret(p); };
  o.Open = [&](std::string_view s) { return keeper.DecryptSecret(s); };
  o.BundleDelay = std::chrono::milliseconds(0);
  webhooks::WebhookManager m(**st, std::move(o));
  std::vector<webhooks::WebhookConf> hooks;
  for (int i = 0; i < kHooks; ++i) {
    webhooks::WebhookConf h;
    h.ID = *webhooks::newWebhookID();
    h.URL = url;
    h.Events = {api::kContentChanged};
    h.Enabled = true;
    // Sealed with the same keeper that the manager's Open callback decrypts with.
    h.SecretEnc = *keeper.EncryptSecret("bench-secret-0123456789");
    hooks.push_back(h);
  }
  if (auto ok = m.save(hooks); !ok) return std::fprintf(stderr, "%s\n", ok.error().Message().c_str()), 1;

  api::Event ev;
  ev.Name = api::kContentChanged;
  ev.At = std::chrono::system_clock::now();
  for (int i = 0; i < 1000; ++i) ev.Changes.push_back({"item", "updated", i + 1, "news", "entry-" + std::to_string(i), ""});
  // Built once, outside the timing, and written to a file for curl to send.
  const std::string body = webhooks::contentBody(1700000000, ev.Changes, false);
  const std::string bodyFile = (dir / "body.json").string();
  std::ofstream(bodyFile) << body;

  std::vector<double> hookTimes, curlTimes;
  for (int round = 0; round < rounds; ++round) {
    got.Reset();
    auto t = Steady::now();
    m.onEvent(ev);
    if (!got.Wait(kHooks)) return std::fprintf(stderr, "webhooks: timed out\n"), 1;
    hookTimes.push_back(ms(Steady::now() - t));

    got.Reset();
    t = Steady::now();
    std::vector<pid_t> pids;
    const std::string data = "@" + bodyFile;
    for (int i = 0; i < kHooks; ++i) {
      // The leading @ in data makes curl read the body from the file, and --data-binary sends it
      // unchanged. The array only borrows the strings' memory, so data and url must live until the
      // spawn returns.
      const char* args[] = {"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json",
                            "--data-binary", data.c_str(), url.c_str(), nullptr};
      pid_t pid = 0;
      // posix_spawnp searches PATH and returns an error number directly, so anything but 0 is a
      // failure.
      if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(args), environ) != 0)
        return std::fprintf(stderr, "curl could not be started\n"), 1;
      pids.push_back(pid);
    }
    if (!got.Wait(kHooks)) return std::fprintf(stderr, "curl: timed out\n"), 1;
    curlTimes.push_back(ms(Steady::now() - t));
    // Reaps the children after the time was taken: their exit is not measured, and no zombies pile
    // up over the rounds.
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
  const double hook = median(hookTimes), curl = median(curlTimes);
  std::printf("bodies of %zu bytes to %d webhooks, median of %d rounds\n", body.size(), kHooks, rounds);
  std::printf("webhooks (emit to last receipt): %.2f ms\n", hook);
  std::printf("curl in parallel (20 processes): %.2f ms\n", curl);
  std::printf("ratio webhooks/curl: %.2f\n", hook / curl);
  // Closed before the directory is removed, since the manager works with the database stored
  // there.
  m.Close(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
  return 0;
}
