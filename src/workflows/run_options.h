// What a host hands to one run: a time limit and hooks into the host (HTTP,
// mail, the workflow's key-value store, custom node definitions, its own
// script objects and its own per-run object). Every hook may be empty; a
// node that needs a missing hook fails.
//
// Hooks are called on the run's thread, possibly by several runs at once, so
// a host's hooks must be safe for concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::workflows {

using Duration = std::chrono::nanoseconds;
// Wall-clock time: the stamps of logs and traces and the due times of
// delayed messages.
using TimePoint = std::chrono::system_clock::time_point;

class Run;        // one execution of a flow
struct CustomDef;  // a custom node definition

struct FetchResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// Performs one HTTP request for a run: method, URL, request headers, body.
using FetchFunc = std::function<Result<FetchResponse>(const Context&, std::string_view method, std::string_view url,
                                                      const std::map<std::string, std::string>& headers,
                                                      std::string_view body)>;

// One mail for the host's mail hook.
struct Mail {
  std::string To, ReplyTo, Subject, Body;
  bool HTML = false;  // Body is HTML
};

// The per-workflow key-value store of a run.
class KV {
 public:
  virtual ~KV() = default;
  virtual Result<void> Delete(std::string_view key) = 0;
  // A missing key is none, not an error.
  virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual Result<std::vector<std::string>> Keys() = 0;
  virtual Result<void> Set(std::string_view key, std::string_view value) = 0;
};

struct RunOptions {
  Duration Timeout{};  // the run's context gets start + Timeout as deadline
  FetchFunc Fetch;
  std::function<Result<void>(const Context&, const workflows::Mail&)> Mail;
  std::shared_ptr<KV> Store;
  std::function<Result<std::shared_ptr<const CustomDef>>(const Context&, std::string_view key)> Custom;
  // Called once per run after the engine's script globals exist and before
  // the first node runs.
  std::function<void(workflows::Run&)> Setup;
  std::any App;  // the host's own run object, handed to its node types
  // The run's clock and its wait for delayed messages (returns at `until` or
  // earlier when the context ends). Absent: the system clock and a real wait.
  // Tests inject a clock that jumps instead of sleeping.
  std::function<TimePoint()> Now;
  std::function<void(const Context&, TimePoint until)> Sleep;
  // The interpreter heap a run's scripts may use, in bytes; 0: 64 MiB.
  size_t ScriptMemory = 0;
};

// The HTTP answer a flow produced (at most one per run).
struct Response {
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

}  // namespace kr::workflows
