// Runs small flows on an engine with the built-in types and a few test
// types, on a clock that jumps instead of sleeping.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "wf_cases.h"
#include "workflows/engine.h"
#include "workflows/graph.h"
#include "workflows/run.h"

namespace kr::workflows::test {

struct JumpClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1'700'000'000));
  void install(RunOptions& o) const {
    auto p = now;
    o.Now = [p] { return *p; };
    o.Sleep = [p](const Context&, TimePoint until) {
      if (until > *p) *p = until;
    };
  }
};

// The built-ins plus:
//   emit   sends config `payloads` (an array) as messages on output 1
//   mark   sets payload.seen to its node id and passes the message on
//   fail   fails with config `error`, marked retryable when `retry` is true
//   throw  throws
//   logger logs config `times` lines of `bytes` bytes
//   pass   no run function
inline Engine testEngine() {
  Engine e = New({}, "");
  NodeType emit = Type("Emit");
  emit.Run = [](Run&, const Node& n, Message m) -> Result<OutputLists> {
    OutputLists out(1);
    auto it = n.Config.find("payloads");
    if (it != n.Config.end() && it->value().is_array()) {
      for (const auto& p : it->value().get_array()) {
        Message c = m;
        c["payload"] = p;
        out[0].push_back(std::move(c));
      }
    }
    return out;
  };
  e.Register("emit", emit);
  NodeType mark = Type("Mark");
  mark.Run = [](Run&, const Node& n, Message m) -> Result<OutputLists> {
    m["payload"] = boost::json::object{{"seen", n.ID}};
    return One(std::move(m));
  };
  e.Register("mark", mark);
  NodeType fail = Type("Fail");
  fail.Run = [](Run&, const Node& n, Message) -> Result<OutputLists> {
    Error err = Error::Plain(n.Str("error"));
    return Fail(n.Flag("retry") ? Retryable(err) : err);
  };
  e.Register("fail", fail);
  NodeType thrower = Type("Throw");
  thrower.Run = [](Run&, const Node&, Message) -> Result<OutputLists> { throw std::runtime_error("boom"); };
  e.Register("throw", thrower);
  NodeType logger = Type("Logger");
  logger.Run = [](Run& r, const Node& n, Message m) -> Result<OutputLists> {
    for (int64_t i = 0; i < n.Num("times", 1); ++i)
      r.Log("info", &n, std::string(static_cast<size_t>(n.Num("bytes", 1)), 'x'));
    return One(std::move(m));
  };
  e.Register("logger", logger);
  e.Register("pass", Type("Pass"));
  return e;
}

inline const Node& nodeByID(const Graph& g, std::string_view id) {
  for (const Node& n : g.Nodes) {
    if (n.ID == id) return n;
  }
  throw std::logic_error("no node " + std::string(id));
}

inline std::string traceNodes(const RunResult& r) {
  std::string out;
  for (const auto& t : r.Trace) {
    if (!out.empty()) out += ',';
    out += t.Node;
  }
  return out;
}

}  // namespace kr::workflows::test
