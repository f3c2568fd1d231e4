// What counting costs a request thread: one cached-page view of a browser
// (counted and buffered) next to the same view of a crawler (classified
// and dropped), from one thread and from eight at once. The flusher writes
// the full buffers on its own thread, as in the server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "access/clientip.h"
#include "bench_store.h"
#include "http/http.h"
#include "stats/visits.h"
#include "store/records_content.h"

namespace {

using namespace kr;

constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
constexpr const char* kCrawler = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

// One counter for all benchmarks of the program, as a server has one.
struct Counter {
  Counter()
      : visits(stats::Visits::Deps{*bs.store, nullptr, access::TrustedProxies::Default(), nullptr},
               stats::Visits::Options{}) {
    site.ID = 1;
  }
  BenchStore bs;
  stats::Visits visits;
  store::Page site;
};
Counter& counter() {
  static Counter c;
  return c;
}

void trackViews(benchmark::State& state, const char* ua) {
  Counter& c = counter();
  auto req = http::Request::Make("GET", "/");
  if (!req) {
    state.SkipWithError("request");
    return;
  }
  req->Header().Add("User-Agent", ua);
  req->SetHost("bench.test");
  req->SetRemoteAddr("127.0.0.1:" + std::to_string(40000 + state.thread_index()));
  for (auto _ : state) c.visits.Track(*req, c.site, false);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) c.visits.Flush();
}

void BM_TrackBrowserView(benchmark::State& state) { trackViews(state, kBrowser); }
void BM_TrackCrawlerView(benchmark::State& state) { trackViews(state, kCrawler); }

BENCHMARK(BM_TrackBrowserView)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TrackCrawlerView)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
