// Runs a function node's body (a file) as a one-node flow many times, each
// run paying for its fresh global and for instantiating its script there (the
// compile itself is kept per thread, as in the server), and prints the times:
//   bench_js [script.js] [runs] [message file to write] [untimed runs first]
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "js/js.h"
#include "util/heap.h"
#include "workflows/engine.h"

using namespace kr;
using namespace kr::workflows;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Message orders() {
  boost::json::array items;
  const char* statuses[] = {"open", "paid", "cancelled", "shipped"};
  for (int i = 0; i < 1000; ++i) {
    boost::json::object it;
    it["id"] = "o-" + std::to_string(i);
    it["customer"] = "  Customer " + std::to_string(i % 37) + " ";
    it["status"] = statuses[i % 4];
    it["qty"] = i % 7;
    it["price"] = 3.5 + (i % 11) * 1.25;
    it["tags"] = boost::json::array{"a", "gift", "express", i % 2 ? "eu" : "intl"};
    items.push_back(std::move(it));
  }
  Message m;
  m["payload"] = boost::json::object{{"items", std::move(items)}};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  UseServerHeap();
  std::string file = argc > 1 ? argv[1] : KR_BENCH_DIR "/js_transform.js";
  int runs = argc > 2 ? std::stoi(argv[2]) : 10000;
  int warm = argc > 4 ? std::stoi(argv[4]) : 0;
  std::ifstream in(file);
  std::stringstream code;
  code << in.rdbuf();
  Message msg = orders();
  if (argc > 3) std::ofstream(argv[3]) << CompactJSON(msg).value_or("{}");

  constexpr int kSamples = 500;
  auto t0 = Clock::now();
  for (int i = 0; i < kSamples; ++i) (void)js::VM::New();
  double realm = msSince(t0) / kSamples;
  std::string wrapped = "(function(msg){\"use strict\";" + code.str() + "\n})";
  t0 = Clock::now();
  for (int i = 0; i < kSamples; ++i) {
    auto vm = js::VM::New();
    if (!vm) return std::fprintf(stderr, "no interpreter: %s\n", vm.error().Text.c_str()), 1;
    if (auto f = (*vm)->Compile("Function", wrapped); !f) {
      return std::fprintf(stderr, "compile failed: %s\n", f.error().Text.c_str()), 1;
    }
  }
  double compile = msSince(t0) / kSamples - realm;

  Engine e = New({}, "");
  Graph g;
  g.Nodes.resize(1);
  g.Nodes[0].ID = "f";
  g.Nodes[0].Type = "function";
  g.Nodes[0].Config["code"] = code.str();
  RunOptions o;
  o.Timeout = std::chrono::seconds(30);
  RunResult last;
  double total = 0;
  for (int i = -warm; i < runs; ++i) {
    // Each run gets a message of its own, as it would from a request. The
    // copy stands in for that arrival and is not timed; Node's driver has no
    // host copy either. Crossing into the script (text and JSON.parse) is
    // timed, as Node's JSON.parse of the text is.
    Message m = msg;
    t0 = Clock::now();
    last = e.Execute(Context::Background(), g, g.Nodes[0], std::move(m), o);
    if (i >= 0) total += msSince(t0);
    if (last.Status != "ok") return std::fprintf(stderr, "run failed: %s\n", last.Error.c_str()), 1;
  }
  std::printf("realm_ms=%.3f\ncompile_ms=%.3f\nengine_ms=%.1f\n", realm, compile, total);
  std::printf("engine_result=%s\n", last.Trace.empty() || !last.Trace[0].Out ? "" : last.Trace[0].Out->at(0).c_str());
}
