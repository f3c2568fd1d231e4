// The cost of cleaning a submitted block tree of the largest size accepted
// (1 MiB), next to a plain Boost.JSON parse and serialise of the same bytes
// in the same run: the ratio is the price of the checks and the canonical
// output. Also the template outline analysis on the largest page fixture
// and on a 20-level diamond of includes.
//
// BM_CleanVsParse reports both times and their ratio as counters.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bench_store.h"
#include "blocks/blocks_clean.h"
#include "blocks/layouts.h"
#include "store/records_material.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"

namespace {

using namespace kr;
using Clock = std::chrono::steady_clock;

// A store with the block types of a realistic page builder.
struct World {
  World() {
    add("section", R"({"block":true,"params":[{"name":"title","type":"text"},{"name":"tone","type":"color"}],
                       "slots":[{"name":"main"}]})");
    add("card", R"({"block":true,"params":[{"name":"text","type":"textarea"},{"name":"img","type":"image"},
                    {"name":"wide","type":"boolean"},{"name":"n","type":"number"}]})");
    tree = makeTree();
  }
  void add(const std::string& name, const std::string& schema) {
    store::Snippet s;
    (void)DecodeJSON(R"({"name":")" + name + R"(","schema":)" + schema + "}", s);
    (void)store::CreateSnippet(*bs.store, s);
  }
  // Sections of ten cards each, up to just under 1 MiB as the cleaner counts
  // it: the canonical form, where "<" and ">" take six bytes each.
  static std::string makeTree() {
    std::string out = "[";
    size_t counted = 2;  // the brackets
    for (int s = 0;; ++s) {
      std::string sec = R"({"id":"s)" + std::to_string(s) + R"(","type":"section","params":{"title":"Section )" +
                        std::to_string(s) + R"(","tone":"#1E40AF"},"slots":{"main":[)";
      for (int c = 0; c < 10; ++c) {
        if (c) sec += ',';
        sec += R"({"id":"c)" + std::to_string(s) + "_" + std::to_string(c) +
               R"(","type":"card","params":{"text":"Lorem ipsum dolor sit amet, consectetur <b>adipiscing</b> elit.","img":"42","wide":true,"n":3.5}})";
      }
      sec += "]}}";
      const size_t more = blocks::CanonicalJSON(boost::json::parse(sec)).size() + (s ? 1 : 0);
      if (counted + more > blocks::kMaxTreeBytes) break;
      counted += more;
      if (s) out += ',';
      out += sec;
    }
    return out + "]";
  }
  BenchStore bs;
  store::Store& st = *bs.store;
  std::string tree;
};

World& world() {
  static World w;
  return w;
}

void BM_CleanBlocks(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = blocks::CleanBlocksRaw(w.st, w.tree, 0);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(blocks::CanonicalJSON(*r));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.tree.size()));
}
BENCHMARK(BM_CleanBlocks)->Unit(benchmark::kMillisecond);

void BM_BoostParseSerialize(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(w.tree)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.tree.size()));
}
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMillisecond);

// Both, alternating in one loop, with their ratio.
void BM_CleanVsParse(benchmark::State& state) {
  World& w = world();
  double clean = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = blocks::CleanBlocksRaw(w.st, w.tree, 0);
    benchmark::DoNotOptimize(blocks::CanonicalJSON(*r));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(w.tree)));
    auto t2 = Clock::now();
    clean += std::chrono::duration<double, std::milli>(t1 - t0).count();
    plain += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["clean_ms"] = clean / n;
  state.counters["boost_ms"] = plain / n;
  state.counters["ratio"] = plain > 0 ? clean / plain : 0;
  state.counters["tree_bytes"] = double(w.tree.size());
}
BENCHMARK(BM_CleanVsParse)->Unit(benchmark::kMillisecond);

std::map<std::string, std::string, std::less<>> fixturePages() {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& e : std::filesystem::directory_iterator(KR_BENCH_PAGES)) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    out[e.path().filename().string()] = ss.str();
  }
  return out;
}

void BM_AnalyseLargestFixture(benchmark::State& state) {
  auto texts = fixturePages();
  std::string largest;
  size_t size = 0;
  for (const auto& [name, text] : texts)
    if (text.size() > size) {
      largest = name;
      size = text.size();
    }
  for (auto _ : state) benchmark::DoNotOptimize(blocks::TplEval(texts).snippetRendersBlocks(largest));
  state.SetLabel(largest);
}
BENCHMARK(BM_AnalyseLargestFixture)->Unit(benchmark::kMicrosecond);

void BM_AnalyseIncludeDiamond(benchmark::State& state) {
  std::map<std::string, std::string, std::less<>> t;
  for (int i = 0; i < 20; ++i) {
    std::string next = std::to_string(i + 1);
    t["a" + std::to_string(i)] = "{% include \"a" + next + "\" %}{% include \"b" + next + "\" %}";
    t["b" + std::to_string(i)] = t["a" + std::to_string(i)];
  }
  t["a20"] = t["b20"] = "x";
  for (auto _ : state) benchmark::DoNotOptimize(blocks::TplEval(t).snippetRendersBlocks("a0"));
}
BENCHMARK(BM_AnalyseIncludeDiamond)->Unit(benchmark::kMicrosecond);

}  // namespace
