// The engine's compact JSON encoder on a 1 MB message next to Boost.JSON's
// serialize of the same value (which keeps insertion order and escapes less),
// placeholder filling of a 20-placeholder template over 100,000 messages, and
// the executor on a chain of switch nodes next to bare message copies.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "workflows/engine.h"
#include "workflows/placeholders.h"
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
  // The value for Boost is built once before the loop, so the cost of converting the message stays
  // out of both timings.
  boost::json::value v = m;
  std::string out;
  double ours = 0, theirs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Clearing keeps the buffer's capacity in practice, so after the first pass the compact
    // encoder writes into memory already grown, while serialize returns a new string each time;
    // the ratio includes that difference.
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
  // The iteration count cancels out, so the sums are divided directly: 60 ms against 40 ms gives
  // 1.5, the highest value that meets the goal.
  state.counters["ratio"] = ours / theirs;  // goal: at most 1.5
}
BENCHMARK(EncoderVsBoost)->Unit(benchmark::kMillisecond)->MinTime(2);

void Interpolate20(benchmark::State& state) {
  std::vector<Message> msgs;
  // The messages are built before the loop, so that only Interpolate is timed.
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
  // The loop below uses these ten paths twice. payload.missing names a key that no message has,
  // payload.list.2 and payload.list.0 index into an array and reach a number and a text, and
  // payload.name is listed twice, so it fills four of the twenty placeholders.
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
  // The rate is calls per second of measured time, and inverting it gives seconds per call:
  // 200,000 calls in 0.1 s come out as 5e-7, which is 500 ns.
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(msgs.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Interpolate20)->Unit(benchmark::kMillisecond);

// 1000 deliveries through a chain of switch nodes with a 2 KB message, next
// to 1000 bare CloneMsg copies of the same message: the executor's own floor
// is one copy per delivery, the rest is routing, previews and bookkeeping.
Message twoKB() {
  boost::json::array items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(boost::json::object{{"id", i}, {"title", "Item " + std::to_string(i) + " <b>" + std::string(40, 'x')},
                                        {"price", i * 1.5}, {"tags", boost::json::array{"a", "b"}}});
  }
  Message m;
  m["topic"] = "bench";
  m["payload"] = boost::json::object{{"n", 7}, {"status", "open"}, {"items", std::move(items)}};
  return m;
}

// Builds a straight line of nodes, where the count includes the inject node at its head: 1000
// gives one inject node, 999 switch nodes and 999 wires.
Graph switchChain(int nodes) {
  Graph g;
  Node start;
  start.ID = "s";
  start.Type = "inject";
  g.Nodes.push_back(start);
  for (int i = 1; i < nodes; ++i) {
    Node n;
    n.ID = "n" + std::to_string(i);
    n.Type = "switch";
    // twoKB sets payload.n to 7, so the gt rule with 5 holds at each switch and the message goes
    // on along the wire from output 0.
    n.Config = boost::json::parse(R"({"property":"payload.n","rules":[{"op":"gt","value":"5"},{"op":"else"}]})")
                   .as_object();
    g.Nodes.push_back(std::move(n));
    // The new node must be in the list before it is wired, because n has been moved from and its
    // ID is read back from the list. For i = 1 the wire runs from s to n1.
    g.Wires.push_back({g.Nodes[static_cast<size_t>(i) - 1].ID, 0, g.Nodes.back().ID});
  }
  return g;
}

void SwitchChainVsClone(benchmark::State& state) {
  Engine e = New({}, "");
  Graph g = switchChain(1000);
  Message m = twoKB();
  RunOptions o;
  o.Timeout = std::chrono::seconds(60);
  double run = 0, clone = 0;
  size_t bytes = CompactJSON(m)->size();
  for (auto _ : state) {
    auto t0 = Clock::now();
    RunResult r = e.Execute(kr::Context::Background(), g, g.Nodes[0], m, o);
    auto t1 = Clock::now();
    // The count must stay equal to the node count given to switchChain, or the ratio no longer
    // compares one copy per delivery.
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(CloneMsg(m));
    auto t2 = Clock::now();
    // Checked after the last clock reading, so it adds to neither span. The trace must hold
    // exactly 300 entries although the chain has 1000 nodes; without this check a run that fails
    // could pass for a fast one.
    if (r.Status != "ok" || r.Trace.size() != 300) state.SkipWithError("unexpected run result");
    run += std::chrono::duration<double, std::milli>(t1 - t0).count();
    clone += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["msg_bytes"] = static_cast<double>(bytes);
  state.counters["run_ms"] = run / n;
  state.counters["clone_ms"] = clone / n;
  state.counters["ratio"] = run / clone;
}
BENCHMARK(SwitchChainVsClone)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
