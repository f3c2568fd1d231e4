// A small WithTx write, a single-row read and the page list (what a token
// GET of /api/v1/pages reads, on the store bench/server.sh starts) on a
// warm store.
#include <benchmark/benchmark.h>

#include "bench_store.h"
#include "store/pages.h"
#include "store/settings.h"

namespace {

struct Fixture : BenchStore {
  Fixture() { (void)kr::store::SetSetting(*store, "read_me", "value"); }
};

void BM_WithTxWrite(benchmark::State& state) {
  Fixture f;
  int64_t i = 0;
  for (auto _ : state) {
    auto r = f.store->WithTx(kr::Context::Background(), [&](kr::store::Store& s) -> kr::Result<void> {
      return kr::store::SetSetting(s, "bench_key", std::to_string(++i));
    });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_WithTxWrite)->Unit(benchmark::kMicrosecond);

void BM_SingleRowRead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto v = kr::store::Setting(*f.store, "read_me");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SingleRowRead)->Unit(benchmark::kMicrosecond);

void BM_ListPages(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto v = kr::store::ListPages(*f.store);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ListPages)->Unit(benchmark::kMicrosecond);

}  // namespace
