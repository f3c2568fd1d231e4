// One batch of 500 page updates against 500 single PUTs of the same changes,
// both over loopback HTTP against the same store in the same run: what the
// batch saves by holding one transaction (one commit, one event, one cache
// purge) instead of 500.
//
// Each iteration times both; the counters give the milliseconds of each way
// and the ratio of the PUTs' time to the batch's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_server.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/store.h"

namespace {

using namespace kr;
using benchhttp::Client;
using Clock = std::chrono::steady_clock;
constexpr int kPages = 500;

// A store with a website of 500 pages, a write token and a Server on loopback.
struct World : BenchServer {
  World() {
    token = store::CreateAPIToken(*store, "bench", true)->second;
    auto site = store::CreateSite(*store, "Bench", "bench.example");
    for (int i = 0; i < kPages; ++i) {
      store::Page p;
      p.ParentID = site->ID;
      p.Slug = "page-" + std::to_string(i);
      p.Title = "Page";
      p.Published = true;
      p.HTML = std::string(2000, 'x');
      (void)store::CreatePage(*store, p);
      pages.push_back(p.ID);
    }
    server::Server::Options opts;
    opts.PageCacheBytes = 16 << 20;
    Start(opts);
    base = Listen();
  }
  std::string token;
  std::string base;
  std::vector<int64_t> pages;
};

std::string change(int round, int i) {
  return "{\"title\":\"Round " + std::to_string(round) + " page " + std::to_string(i) + "\"}";
}

void BM_BatchAgainstSinglePuts(benchmark::State& state) {
  static World w;
  Client client(w.token);
  double putsMs = 0, batchMs = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto t0 = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      if (client.send("PUT", w.base + "/api/v1/pages/" + std::to_string(w.pages[i]), change(round, i)) != 200) {
        state.SkipWithError("PUT failed");
        return;
      }
    }
    auto t1 = Clock::now();
    ++round;
    std::string body = "{\"ops\":[";
    for (int i = 0; i < kPages; ++i) {
      if (i > 0) body += ',';
      body += "{\"op\":\"update\",\"kind\":\"page\",\"id\":" + std::to_string(w.pages[i]) + ",\"data\":" +
              change(round, i) + "}";
    }
    body += "]}";
    auto t2 = Clock::now();
    if (client.send("POST", w.base + "/api/v1/batch", body) != 200) {
      state.SkipWithError("batch failed");
      return;
    }
    auto t3 = Clock::now();
    putsMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    batchMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["puts_ms"] = putsMs / n;
  state.counters["batch_ms"] = batchMs / n;
  state.counters["ratio"] = batchMs > 0 ? putsMs / batchMs : 0;
  std::printf("500 single PUTs: %.1f ms, one batch of 500: %.1f ms, ratio %.2f\n", putsMs / n, batchMs / n,
              batchMs > 0 ? putsMs / batchMs : 0);
}

BENCHMARK(BM_BatchAgainstSinglePuts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
