// The workflow engine: the registry of node types and the operations that
// need it (labels, output counts, start nodes, schedules, validation).
//
// The engine knows nothing of the server. A host makes one engine with New,
// registers its own node types with Register before the first run, and from
// then on only reads it: every const method may be called from any number of
// threads at once; Register must not run concurrently with anything.
//
// Validate checks a parsed graph before it is stored or run and gives the
// first problem as a coded error ("workflow." codes, or a node type's
// "flowNode." code made by NodeError, whose text reads
// "node “<label>”: <message>").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "workflows/errors.h"
#include "workflows/graph.h"
#include "workflows/run.h"
#include "workflows/run_options.h"

namespace kr::workflows {

class Engine;
class Queue;
struct QueueOptions;

// One registry entry.
struct NodeType {
  std::string Label;  // display name; a node's label falls back to it
  bool Trigger = false;  // a start node type, unless IsTrigger decides
  std::function<bool(const Node&)> IsTrigger;
  std::function<int(const Node&)> Outputs;  // absent: 1
  std::function<Result<void>(const Engine&, const Node&)> Validate;  // absent: always valid
  // Runs one delivery; absent: the message leaves on output 1 unchanged.
  std::function<Result<OutputLists>(workflows::Run&, const Node&, Message)> Run;
  // Its failures are never worth retrying, so the executor keeps no copy of
  // the input to hand back (routing nodes on the hot path set it).
  bool NeverRetryable = false;
};

struct Options {
  Duration MaxDelay{};     // the longest wait a delay node may have
  std::string HookPrefix;  // URL prefix of HTTP inputs, for error texts
};

class Engine {
 public:
  // Stores a copy of `t` under `key`, replacing an entry of that key.
  void Register(std::string key, NodeType t);
  bool Known(std::string_view key) const;
  // The entry of `key`, or nullptr.
  const NodeType* Type(std::string_view key) const;

  // The node's name when not empty, else its type's label, else "".
  std::string Label(const Node& n) const;
  // The type's output count for `n`; 1 for unknown types and types without one.
  int Outputs(const Node& n) const;
  // false for unknown types; else the type's IsTrigger, else its Trigger.
  bool IsTrigger(const Node& n) const;
  // The trimmed schedule of a start node ("inject", or a "custom" start
  // node); "" for every other node.
  std::string Cron(const Node& n) const;

  const std::string& HookPrefix() const { return opts_.HookPrefix; }
  Duration MaxDelay() const { return opts_.MaxDelay; }

  // The first problem of `g`, or success.
  Result<void> Validate(const Graph& g) const;

  // Runs `g` from `start` (a node of `g`) with `msg`, on the caller's thread,
  // until the flow is done, 1000 deliveries were taken or the context ends
  // (the caller's cancellation, or its deadline capped at start + Timeout).
  // The start node gets `msg` itself, every other receiver a copy of its own.
  RunResult Execute(const Context& ctx, const Graph& g, const Node& start, Message msg, RunOptions opts) const;

  // A durable job queue over this engine (queue.h); the engine must outlive it.
  std::unique_ptr<Queue> NewQueue(QueueOptions o) const;

  // The error of one node: a "flowNode.<what>" row of a catalogue, text
  // "node “<label>”: <msg>", params {node: label, pairs...}.
  template <class... A>
  Error NodeError(const Node& n, const ErrorCode& row, std::string_view msg, const A&... pairs) const {
    if constexpr (sizeof...(A) == 0) {
      return nodeErrorFrom(n, row, msg, {});
    } else {
      const ParamArg args[] = {ParamArg(pairs)...};
      return nodeErrorFrom(n, row, msg, args);
    }
  }

 private:
  friend Engine New(Duration maxDelay, std::string hookPrefix);
  explicit Engine(Options o) : opts_(std::move(o)) {}
  Error nodeErrorFrom(const Node& n, const ErrorCode& row, std::string_view msg, std::span<const ParamArg> pairs) const;

  Options opts_;
  std::map<std::string, NodeType, std::less<>> types_;
};

// A maximum delay of 0 or less becomes 5 minutes, an empty prefix "/flows/".
// The engine starts with the built-in node types.
Engine New(Duration maxDelay, std::string hookPrefix);

// The schedule check of start nodes: an empty schedule is valid; "@every"
// fails with flowNode.everyUnsupported, anything cron cannot read with
// flowNode.scheduleInvalid (param `error`). Without a TZ= prefix the
// schedule is read in the server's local zone.
Result<void> validateCron(const Engine& e, const Node& n);

}  // namespace kr::workflows
