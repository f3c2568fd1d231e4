// Custom node definitions: node types that administrators write themselves
// (a name, a key, zero or one input, named outputs, typed parameters and a
// script of `msg` and `config`), the `custom` node that uses one in a flow,
// and the one-node test run behind the definitions' test button.
//
// ValidateCustomDef checks and normalises a definition before it is stored;
// it compiles the code but never runs it. Definitions are looked up once per
// run and key through the run's Custom hook.
//
// Thread-safety: CustomKey, ValidateCustomDef and customConfig are pure;
// runCustom runs on the run's thread; TestCustom is an ordinary run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/graph.h"
#include "workflows/run.h"
#include "workflows/values.h"

namespace kr::workflows {

class Engine;

struct Param {
  std::string Name;
  std::string Label;
  std::string Type;  // "text", "textarea", "number", "checkbox" or "select"
  Value Default;     // null when absent
  std::vector<std::string> Options;
  std::string Help;
};

struct CustomDef {
  std::string Key;
  std::string Name;
  std::string Color;
  int64_t Inputs = 1;  // 0: a start node
  std::vector<std::string> Outputs;
  std::string Params;  // JSON: a list of Param
  std::string Code;
};

struct CustomTest {
  std::string Status;  // "ok" or "error"
  std::string Error;
  std::vector<std::string> Outputs;  // one preview per output of the node
  std::vector<workflows::Log> Logs;
  int64_t DurationMS = 0;
};

inline constexpr int kMaxCustomOutputs = 10;

// The key for a new definition named `name`: lower case, German umlauts and
// ß spelled out, other runs of characters as one "-", at most 64 bytes; may
// be empty.
std::string CustomKey(std::string_view name);

// Checks `d` and normalises it in place (trimmed name, "[]" for no params,
// params re-encoded with their known fields only); the first problem as a
// coded error, or a plain error with the compiler's text for code that does
// not compile.
Result<void> ValidateCustomDef(CustomDef& d);

// The params of a definition: a JSON list of Param (the form stored).
Result<std::vector<Param>> ParseParams(std::string_view json);
std::string ParamsJSON(const std::vector<Param>& params);

// A syntax check of a definition's code under the definition's name.
Result<void> compileCustom(std::string_view name, std::string_view code);

Result<void> validateCustomNode(const Engine& e, const Node& n);
// The definition of `key` for this run (cached per run).
Result<std::shared_ptr<const CustomDef>> customDef(Run& r, std::string_view key);
// The parameter values the code of `d` receives for node `n` and `msg`.
Message customConfig(const Node& n, const CustomDef& d, const Message& msg);
Result<OutputLists> runCustom(Run& r, const Node& n, Message msg);

// Runs `d` as a one-node flow with `msg` (default {"payload": {}}) and the
// parameter values `params` (default {}); a zero time-out becomes 30 s. A
// definition that fails ValidateCustomDef is the error of the call.
Result<CustomTest> TestCustom(const Engine& e, const Context& ctx, CustomDef d, std::optional<Message> params,
                              std::optional<Message> msg, RunOptions opts);

}  // namespace kr::workflows
