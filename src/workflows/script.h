// Script nodes: the `function` node, the globals every run's interpreter
// gets (console, node, store, fetch), the crossing of values between the
// engine and scripts, and the text of script errors. Custom nodes (custom.h)
// run their code through the same machinery.
//
// A node's code is wrapped as a function of `msg`, compiled once per node and
// run, and called once per message. Scripts are untrusted: what they hand to
// the host is bounded (log texts, store values, returned messages, request
// bodies), and the run's deadline and heap cap end any call.
//
// Thread-safety: everything runs on the run's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "js/js.h"
#include "workflows/graph.h"
#include "workflows/run.h"
#include "workflows/values.h"

namespace kr::workflows {

class Engine;

// The largest value a script may hand over in one piece: a returned message,
// a request body.
inline constexpr size_t kMaxScriptValueBytes = size_t(8) << 20;
// The largest value store.set accepts.
inline constexpr size_t kMaxStoreValueBytes = 64 << 10;
inline constexpr int kMaxScriptOutputs = 10;

Result<void> validateFunction(const Engine& e, const Node& n);
Result<OutputLists> runFunction(Run& r, const Node& n, Message msg);

// Installs console, node, store and fetch in the run's interpreter.
void setupVM(Run& r);

// Compiles `code` (wrapped already) for node `n` once per run and calls it
// with the arguments; the outputs for `outputs` outputs.
// A node body that uses await at its top level is a syntax error in the
// plain wrapper: the same wrapper as an async function, whose returned
// promise the call awaits. Bodies valid as they are keep the plain form
// (await is an ordinary name there). nullopt when no await is written.
std::optional<std::string> AwaitingForm(std::string_view wrapped);
Result<OutputLists> callScript(Run& r, const Node& n, std::string_view name, std::string_view code,
                               std::span<const js::Arg> args, int outputs);

// A message as a script's argument: written straight into its heap.
js::Arg MessageArg(const Message& m);

// A script's return value (JSON text, none for undefined, null or a
// function) as the messages of `n` outputs.
Result<OutputLists> scriptOutputs(const std::optional<std::string>& value, int n);

// The text of a failed compile or call of the script named `name`: the
// thrown value's text, and " (line L, column C)" from the first frame in
// that script.
std::string ScriptError(const js::Failure& f, std::string_view name);
// "cancelled" for an interrupted call, else ScriptError.
std::string callError(const js::Failure& f, std::string_view name);

// An engine value for a script (a reply of a host function).
js::Reply ImportJSON(const Value& v);
// A script argument as an engine value: null for undefined, null and
// functions, and for text that does not decode. Fails with the exception
// left pending (stringify threw) or TooLarge past `limit` bytes.
std::expected<Value, js::Args::JSONError> ExportJSON(const js::Args& a, size_t i, size_t limit);

// Whether argument `i` is a string.
inline bool isString(const js::Args& a, size_t i) { return a.IsString(i); }

}  // namespace kr::workflows
