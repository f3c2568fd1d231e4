// A small WithTx write and a single-row read on a warm store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "store/store.h"

namespace {

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    store = std::move(*kr::store::Store::Open((dir / "korvane.db").string()));
    (void)store->SetSetting("read_me", "value");
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<kr::store::Store> store;
};

void BM_WithTxWrite(benchmark::State& state) {
  Fixture f;
  int64_t i = 0;
  for (auto _ : state) {
    auto r = f.store->WithTx(kr::Context::Background(), [&](kr::store::Store& s) -> kr::Result<void> {
      return s.SetSetting("bench_key", std::to_string(++i));
    });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_WithTxWrite)->Unit(benchmark::kMicrosecond);

void BM_SingleRowRead(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto v = f.store->Setting("read_me");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SingleRowRead)->Unit(benchmark::kMicrosecond);

}  // namespace
