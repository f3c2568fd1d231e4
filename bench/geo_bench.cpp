// Country lookups: a merged synthetic table of 300,000 ranges (as many as
// the five registries give), looked up by addresses spread over the space.
// Reports nanoseconds per lookup; a lookup allocates nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "geo/geo.h"

namespace {

std::shared_ptr<const kr::geo::Table> syntheticTable() {
  std::vector<kr::geo::Range> ranges;
  std::mt19937_64 rnd(42);
  const char* countries[] = {"DE", "FR", "US", "CN", "BR", "IN", "JP", "NL"};
  // 240,000 IPv4 ranges of 256 addresses with gaps, neighbours of
  // different countries (so that merging keeps them), and 60,000 IPv6 /32s.
  uint64_t start = 1 << 24;
  for (int i = 0; i < 240000; i++) {
    start += 256 * (1 + rnd() % 60);
    ranges.push_back({false, start, start + 255, countries[i % 8]});
  }
  uint64_t v6 = 0x2000000000000000ULL;
  for (int i = 0; i < 60000; i++) {
    v6 += (uint64_t{1} << 32) * (1 + rnd() % 8);
    ranges.push_back({true, v6, v6 | 0xFFFFFFFFULL, countries[i % 8]});
  }
  return kr::geo::NewTable(std::move(ranges));
}

void BM_LookupIPv4(benchmark::State& state) {
  auto table = syntheticTable();
  std::vector<kr::IP> addrs(4096);
  std::mt19937 rnd(7);
  for (auto& a : addrs) {
    const uint32_t v = rnd();
    a.V4 = true;
    a.Octets = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Lookup(addrs[i++ & 4095]));
  }
  state.counters["ranges"] = static_cast<double>(table->Len());
}
BENCHMARK(BM_LookupIPv4);

void BM_LookupIPv6(benchmark::State& state) {
  auto table = syntheticTable();
  std::vector<kr::IP> addrs(4096);
  std::mt19937_64 rnd(9);
  for (auto& a : addrs) {
    const uint64_t hi = 0x2000000000000000ULL + rnd() % (uint64_t{1} << 52);
    for (int b = 0; b < 8; b++) a.Octets[static_cast<size_t>(b)] = static_cast<uint8_t>(hi >> (56 - 8 * b));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Lookup(addrs[i++ & 4095]));
  }
}
BENCHMARK(BM_LookupIPv6);

}  // namespace
