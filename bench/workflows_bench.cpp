// The engine's compact JSON encoder on a 1 MB message next to Boost.JSON's
// serialize of the same value (which keeps insertion order and escapes less),
// and placeholder filling of a 20-placeholder template over 100,000 messages.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "workflows/escape.h"
#include "workflows/values.h"

namespace {

using namespace kr::workflows;
using Clock = std::chrono::steady_clock;

// About 1 MB: 2,000 entries of mixed values with keys out of order, some text
// needing escapes and some UTF-8.
Message bigMessage() {
  boost::json::array items;
  for (int i = 0; i < 2000; ++i) {
    boost::json::object o;
    o["title"] = "Entry number " + std::to_string(i) + " – über <b>bold</b> & more";
    o["id"] = i;
    o["price"] = i * 1.25 + 0.01;
    o["published"] = i % 2 == 0;
    o["body"] = std::string(300, 'x') + "\n\t\"quoted\" text";
    o["tags"] = boost::json::array{"news", "tech", "résumé"};
    o["author"] = boost::json::object{{"name", "Ann Example"}, {"email", "ann@example.com"}, {"age", 41}};
    o["created_at"] = 1700000000 + i;
    o["a_note"] = nullptr;
    items.push_back(std::move(o));
  }
  Message m;
  m["topic"] = "bench";
  m["payload"] = boost::json::object{{"items", std::move(items)}, {"count", 2000}};
  return m;
}

void EncoderVsBoost(benchmark::State& state) {
  Message m = bigMessage();
  boost::json::value v = m;
  std::string out;
  double ours = 0, theirs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    out.clear();
    AppendCompactJSON(out, m);
    auto t1 = Clock::now();
    std::string s = boost::json::serialize(v);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(s.data());
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    bytes = out.size();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["compact_ms"] = ours / n;
  state.counters["boost_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;  // goal: at most 1.5
}
BENCHMARK(EncoderVsBoost)->Unit(benchmark::kMillisecond)->MinTime(2);

void Interpolate20(benchmark::State& state) {
  std::vector<Message> msgs;
  msgs.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    Message m;
    std::string num = std::to_string(i);
    std::string name = "Person ", email = "p";
    name += num;
    email += num;
    email += "@example.com";
    m["payload"] = boost::json::object{{"name", name},
                                       {"email", email},
                                       {"n", i},
                                       {"price", i * 0.5},
                                       {"list", boost::json::array{"a", "b", i}},
                                       {"flag", i % 3 == 0}};
    std::string topic = "t";
    topic += std::to_string(i % 10);
    m["topic"] = topic;
    msgs.push_back(std::move(m));
  }
  std::string tpl;
  const char* paths[] = {"payload.name", "payload.email", "payload.n", "payload.price", "payload.list.2",
                         "payload.flag", "topic", "payload.list.0", "payload.missing", "payload.name"};
  for (int i = 0; i < 20; ++i) {
    tpl += "field ";
    tpl += std::to_string(i);
    tpl += ": {{ msg.";
    tpl += paths[i % 10];
    tpl += " }}, ";
  }
  for (auto _ : state) {
    for (const auto& m : msgs) benchmark::DoNotOptimize(Interpolate(tpl, m));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(msgs.size()));
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(msgs.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Interpolate20)->Unit(benchmark::kMillisecond);

}  // namespace
