// The cost of a page write: PUT /api/v1/pages/{id} through the full route
// guard (token lookup, apply transaction, revision check, events, page-cache
// purge) in process and over loopback HTTP, next to a bare store UpdatePage
// of the same change, so that the apply layer's own cost shows.
//
// Each benchmark reports the median and the 99th percentile of single
// writes (p50_us, p99_us) besides Google Benchmark's mean.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/recorder.h"
#include "bench_server.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/store.h"

namespace {

using namespace kr;
using Clock = std::chrono::steady_clock;

// A store with a website and one page of realistic size, a write token and
// a Server listening on loopback.
struct World : BenchServer {
  World() {
    token = store::CreateAPIToken(*store, "bench", true)->second;
    auto site = store::CreateSite(*store, "Bench", "bench.example");
    store::Page p;
    p.ParentID = site->ID;
    p.Slug = "page";
    p.Title = "Page";
    p.Published = true;
    p.HTML = std::string(8000, 'x');
    (void)store::CreatePage(*store, p);
    pageID = p.ID;
    server::Server::Options opts;
    opts.PageCacheBytes = 128 << 20;
    Start(opts);
    Listen();
  }
  std::string token;
  int64_t pageID = 0;
};

World& world() {
  static World w;
  return w;
}

// Times each iteration of `step` and reports p50 and p99 in microseconds.
template <class Step>
void timed(benchmark::State& state, Step step) {
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!step(n++)) {
      state.SkipWithError("write failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(state.iterations());
}

std::string body(int n) { return "{\"title\":\"Title " + std::to_string(n) + "\"}"; }

void BM_StoreUpdatePage(benchmark::State& state) {
  World& w = world();
  auto page = store::GetPage(*w.store, w.pageID);
  timed(state, [&](int n) {
    page->Title = "Title " + std::to_string(n);
    return store::UpdatePage(*w.store, *page).has_value();
  });
}

void BM_PutPageInProcess(benchmark::State& state) {
  World& w = world();
  const std::string target = "/api/v1/pages/" + std::to_string(w.pageID);
  timed(state, [&](int n) {
    std::string b = body(n);
    const auto len = static_cast<int64_t>(b.size());
    auto req = http::Request::Make("PUT", target, std::move(b));
    req->SetContentLength(len);
    req->Header().Set("Authorization", "Bearer " + w.token);
    http::Recorder rec;
    w.srv->ServeHTTP(rec, *req);
    return rec.Status() == 200;
  });
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PutPageLoopback(benchmark::State& state) {
  World& w = world();
  std::string url = "http://127.0.0.1:" + std::to_string(w.listener->Port()) + "/api/v1/pages/" +
                    std::to_string(w.pageID);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  std::string auth = "Authorization: Bearer " + w.token;
  curl_slist* hdr = curl_slist_append(nullptr, auth.c_str());
  hdr = curl_slist_append(hdr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
  timed(state, [&](int n) {
    std::string b = body(n);
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) return false;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  });
  curl_slist_free_all(hdr);
  curl_easy_cleanup(c);
}

BENCHMARK(BM_StoreUpdatePage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PutPageInProcess)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PutPageLoopback)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
