// The collection routes against the store's bare operations, in the same run:
// a bulk create of 1000 entries through loopback HTTP and the full guard
// next to the store's CreateItems of the same entries, and the schema
// document of a site of 100 collections and 1000 pages next to the bare
// ListCollections plus ListPages it is built from.
//
// Each iteration times both ways; the counters give the milliseconds of each
// and the ratio of the route's time to the store's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_server.h"
#include "store/accounts.h"
#include "store/collections.h"
#include "store/pages.h"
#include "store/sites.h"

namespace {

using namespace kr;
using benchhttp::Client;
using Clock = std::chrono::steady_clock;
constexpr int kEntries = 1000;
constexpr int kCollections = 100;
constexpr int kPages = 1000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// 100 collections of three fields, a website of 1000 pages, a write token
// and a Server on loopback.
struct World : BenchServer {
  World() {
    token = store::CreateAPIToken(*store, "bench", true)->second;
    for (int i = 0; i < kCollections; ++i) {
      store::Collection c;
      c.Slug = "coll-" + std::to_string(i);
      c.Name = "Collection " + std::to_string(i);
      for (const char* type : {"text", "number", "boolean"}) c.Fields.push_back({std::string("f_") + type, "", type});
      (void)store::CreateCollection(*store, c);
      if (i == 0) target = c.ID;
    }
    auto site = store::CreateSite(*store, "Bench", "bench.example");
    for (int i = 0; i < kPages; ++i) {
      store::Page p;
      p.ParentID = site->ID;
      p.Slug = "page-" + std::to_string(i);
      p.Title = "Page";
      p.Published = true;
      (void)store::CreatePage(*store, p);
    }
    Start();
    base = Listen();
  }
  std::string token, base;
  int64_t target = 0;
};

World& world() {
  static World w;
  return w;
}

std::string entryData(int round, int i) {
  return R"({"f_text":"entry )" + std::to_string(round) + "-" + std::to_string(i) + R"(","f_number":)" +
         std::to_string(i) + R"(,"f_boolean":true})";
}

void BM_BulkCreateAgainstStore(benchmark::State& state) {
  World& w = world();
  Client client(w.token);
  const std::string url = w.base + "/api/v1/collections/coll-0/items";
  double routeMs = 0, storeMs = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::string body = "[";
    for (int i = 0; i < kEntries; ++i) body += (i ? ",{\"data\":" : "{\"data\":") + entryData(round, i) + "}";
    body += "]";
    auto t0 = Clock::now();
    if (client.send("POST", url, body) != 201) {
      state.SkipWithError("bulk create failed");
      return;
    }
    routeMs += msSince(t0);

    std::vector<store::Item> items(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      items[i].CollectionID = w.target;
      items[i].Data = entryData(round, i);
      items[i].Published = true;
    }
    auto t1 = Clock::now();
    if (!store::CreateItems(*w.store, w.target, items)) {
      state.SkipWithError("CreateItems failed");
      return;
    }
    storeMs += msSince(t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = routeMs / n;
  state.counters["store_ms"] = storeMs / n;
  state.counters["ratio"] = storeMs > 0 ? routeMs / storeMs : 0;
  std::printf("bulk create of %d entries: route %.1f ms, store CreateItems %.1f ms, ratio %.2f\n", kEntries,
              routeMs / n, storeMs / n, storeMs > 0 ? routeMs / storeMs : 0);
}

void BM_SchemaAgainstStore(benchmark::State& state) {
  World& w = world();
  Client client(w.token);
  const std::string url = w.base + "/api/v1/schema";
  double routeMs = 0, storeMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (client.send("GET", url, "") != 200) {
      state.SkipWithError("schema failed");
      return;
    }
    routeMs += msSince(t0);
    auto t1 = Clock::now();
    auto colls = store::ListCollections(*w.store);
    auto pages = store::ListPages(*w.store);
    if (!colls || !pages) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(pages->size());
    storeMs += msSince(t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = routeMs / n;
  state.counters["store_ms"] = storeMs / n;
  state.counters["ratio"] = storeMs > 0 ? routeMs / storeMs : 0;
  std::printf("schema of %d collections and %d pages: route %.2f ms, store listings %.2f ms, ratio %.2f\n",
              kCollections, kPages, routeMs / n, storeMs / n, storeMs > 0 ? routeMs / storeMs : 0);
}

BENCHMARK(BM_BulkCreateAgainstStore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SchemaAgainstStore)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
