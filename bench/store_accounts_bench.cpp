// An API-token lookup (the hash, the indexed read and the last-use stamp) and
// a full-text search over 10,000 documents of one website, on a warm store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_store.h"
#include "store/accounts.h"
#include "store/records_accounts.h"
#include "store/search.h"

namespace {

using Fixture = BenchStore;

// Only the state loop is timed; creating the 100 tokens comes before it. The token looked up is
// number 50, from the middle of the table, and as 50 is even it was created with the flag set to
// true.
void BM_LookupAPIToken(benchmark::State& state) {
  Fixture f;
  std::string token;
  for (int i = 0; i < 100; ++i) {
    auto made = kr::store::CreateAPIToken(*f.store, "token " + std::to_string(i), i % 2 == 0);
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    if (i == 50) token = made->second;
  }
  for (auto _ : state) {
    auto t = kr::store::LookupAPIToken(*f.store, token);
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LookupAPIToken)->Unit(benchmark::kMicrosecond);

// Pseudo-text from a small vocabulary, so that terms recur across documents.
std::string words(uint64_t seed, int n) {
  static const char* vocab[] = {"garden", "river", "Müller", "café",   "station", "winter", "market", "bridge",
                                "school", "forest", "harbour", "museum", "theatre", "library", "castle", "meadow"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    // A linear congruential step that wraps at 64 bits, so the same seed gives the same text in
    // each run. The picks use bits from 33 upwards because the low bits of such a generator repeat
    // after short periods. The 16 must match the length of vocab.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i) out += ' ';
    out += vocab[(seed >> 33) % 16];
    out += std::to_string((seed >> 40) % 500);
  }
  return out;
}

void BM_SearchMatch10k(benchmark::State& state) {
  Fixture f;
  std::vector<kr::store::SearchDoc> docs(10000);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].Path = "/page-" + std::to_string(i);
    docs[i].Title = words(i, 6);
    // The offset keeps body seeds apart from the title seeds 0 to 9999.
    docs[i].Body = words(i + 1'000'000, 200);
    docs[i].Section = kr::store::SearchSection(docs[i].Path);
  }
  if (auto r = kr::store::ReplaceSearchDocs(*f.store, 1, docs); !r)
    return state.SkipWithError(r.error().Message().c_str());
  for (auto _ : state) {
    // The vocabulary has "café", so hits depend on the search treating é as e. With 16 * 500 =
    // 8000 equally likely terms and 10000 * 206 words, about 257 occurrences are to be expected.
    auto hits = kr::store::SearchMatch(*f.store, 1, "\"cafe12\"", 2000);
    if (!hits) state.SkipWithError(hits.error().Message().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchMatch10k)->Unit(benchmark::kMillisecond);

}  // namespace
