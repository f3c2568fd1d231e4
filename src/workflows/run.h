// One execution of a flow (Run) and what it leaves behind (RunResult).
//
// Engine::Execute makes a Run, moves messages along the wires until the
// queue is empty, 1000 deliveries were taken or the run's context ended
// (its time limit, or the caller's cancellation), and gives a RunResult.
// Nothing here fails: every problem of a flow becomes a run error inside the
// result.
//
// Thread-safety: a Run belongs to the thread of its Execute call, and node
// types call its methods from that thread only. The one exception is the
// interrupt registered with SetInterrupt, which the engine's timer thread or
// a cancelling thread calls.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "workflows/graph.h"
#include "workflows/run_options.h"
#include "workflows/values.h"

namespace kr::js {
class VM;
}

namespace kr::workflows {

class Engine;

struct Log {
  std::string Level;  // "debug", "info", "warn" or "error"
  std::string Node;   // empty for run-wide lines
  std::string Label;
  std::string Message;  // at most 4000 bytes and the cut mark
  int64_t Time = 0;     // Unix milliseconds
};

struct Trace {
  std::string Node;
  int64_t Time = 0;  // Unix milliseconds at which the step began
  int64_t MS = 0;
  std::string In;  // preview of the incoming message
  // One preview per output; none when the step failed.
  std::optional<std::vector<std::string>> Out;
  std::string Error;  // empty when the step succeeded
};

struct Failure {
  std::string Node;
  std::string Error;  // without the label
  bool Retryable = false;
  std::optional<Message> Msg;  // the node's input, only when retryable
};

// What a run leaves behind. (Named apart from kr::Result, the error-or-value
// type every module uses.)
struct RunResult {
  std::string Status;  // "ok" or "error"
  std::string Error;   // the first run error and " (and N more errors)"
  std::vector<workflows::Log> Logs;
  std::vector<workflows::Trace> Trace;
  std::optional<workflows::Response> Response;
  std::vector<workflows::Failure> Failures;
  TimePoint Started;
  workflows::Duration Duration{};

  // "" without a response; else "HTTP <status>\n<body>", cut at 65536 bytes.
  std::string Summary() const;
};

// The JSON forms stored by the host (keys in the order of the records
// above; a message in compact JSON).
std::string LogsJSON(const std::vector<Log>& logs);
std::string TraceJSON(const std::vector<Trace>& trace);
std::string FailuresJSON(const std::vector<Failure>& failures);

// A duration as "1m30s", "5m0s", "10s", "500ms", "0s".
std::string DurationText(Duration d);

inline constexpr int kMaxSteps = 1000;
inline constexpr size_t kMaxTrace = 300;
inline constexpr size_t kMaxLogs = 500;  // and one line saying the rest was dropped
inline constexpr size_t kMaxLogBytes = 4000;
inline constexpr size_t kMaxPreviewBytes = 8000;
inline constexpr size_t kMaxSummaryBytes = 65536;

class Run {
 public:
  Run(const workflows::Engine& e, RunOptions opts, kr::Context ctx);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The run's context: carries the deadline; pass it to everything that blocks.
  const kr::Context& Context() const { return ctx_; }
  const workflows::Engine& Engine() const { return e_; }
  // The node whose delivery is executing (nullptr between deliveries).
  const Node* Current() const { return cur_; }
  const RunOptions& Options() const { return opts_; }
  std::any& App() { return opts_.App; }

  // The run's Fetch hook with the run's context; fails with ErrFetchUnavailable
  // without one.
  Result<FetchResponse> Fetch(std::string_view method, std::string_view url,
                              const std::map<std::string, std::string>& headers, std::string_view body);
  // Appends a log line (node may be nullptr); keeps at most 501 lines.
  void Log(std::string_view level, const Node* n, std::string_view text);
  // How many messages a join node waits for: config `count` when 1 or more,
  // else its number of accepted incoming wires, at least 1.
  int64_t joinCount(const Node& n) const;

  // Registers how to interrupt the call a node is making (a script, a
  // blocking wait); nullptr removes it. The engine calls it once when the
  // run's context ends, at once when it already has. It runs under a lock,
  // so it must be quick and must not call SetInterrupt; after
  // SetInterrupt(nullptr) returns it is no longer called.
  void SetInterrupt(std::function<void()> fn);

  // Built-in node state: the messages a join holds, the run's HTTP answer.
  std::vector<Message>& joinBuffer(const Node& n) { return joins_[n.ID]; }
  const std::optional<workflows::Response>& response() const { return response_; }
  void setResponse(workflows::Response r) { response_ = std::move(r); }

  TimePoint now() const;

  // The run's script interpreter, made on first use with the engine's
  // globals (setupVM); fails when none can be made (nested too deeply).
  Result<js::VM*> VM();
  // Script and custom node state of this run: compiled functions by node id
  // (a function index, or the error every message of the node fails with),
  // and the custom node definitions by key as the Custom hook answered.
  std::map<std::string, std::expected<uint32_t, std::string>, std::less<>>& scripts() { return scripts_; }
  std::map<std::string, Result<std::shared_ptr<const CustomDef>>, std::less<>>& customs() { return customs_; }

 private:
  friend class workflows::Engine;
  struct Delivery {
    const Node* node;
    Message msg;
    TimePoint at;                        // the zero time: at once
    std::optional<std::string> preview;  // of msg, when already known
  };
  struct Watch;  // shared with the timer and the context's done hook

  void exec(const Node& start, Message msg);
  void deliver(const Node& n, const OutputLists& out, TimePoint t0, workflows::Trace* entry,
               std::deque<Delivery>& queue);
  Result<OutputLists> runNode(const Node& n, Message msg);
  void fail(const Node* n, std::string text);
  bool ended();
  void settleDeadline();
  void sleepUntil(TimePoint until);
  RunResult result(TimePoint started) const;

  const workflows::Engine& e_;
  RunOptions opts_;
  kr::Context ctx_;
  std::map<std::string, const Node*, std::less<>> byID_;
  std::map<std::string, std::vector<std::vector<const Node*>>, std::less<>> wires_;
  std::map<std::string, int64_t, std::less<>> incoming_;
  std::map<std::string, std::vector<Message>, std::less<>> joins_;
  const Node* cur_ = nullptr;
  std::vector<workflows::Log> logs_;
  std::vector<workflows::Trace> trace_;
  std::vector<workflows::Failure> failures_;
  std::vector<std::string> errs_;
  std::optional<workflows::Response> response_;
  int steps_ = 0;
  TimePoint deadline_;
  bool timedOut_ = false;
  std::shared_ptr<Watch> watch_;
  uint64_t timer_ = 0;
  std::unique_ptr<js::VM> vm_;
  std::map<std::string, std::expected<uint32_t, std::string>, std::less<>> scripts_;
  std::map<std::string, Result<std::shared_ptr<const CustomDef>>, std::less<>> customs_;
};

// "HTTP requests are not available": the run has no Fetch hook.
extern const Error ErrFetchUnavailable;

}  // namespace kr::workflows
