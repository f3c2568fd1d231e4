// The engine's built-in node types: the start node, the HTTP input, switch,
// delay, join and debug (routing and timing), the HTTP request, HTTP
// response and mail nodes, and the registry entries of the script and
// custom nodes (script.h, custom.h).
//
// Validators give nothing or a NodeError ("flowNode.<key>", the text
// prefixed with the node's label). Runners touch only their run and their
// message; they run on the run's thread.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "workflows/graph.h"
#include "workflows/run_options.h"
#include "workflows/values.h"

namespace kr::workflows {

class Engine;

// Fills the registry with the eleven built-in types; New calls it.
void registerBuiltins(Engine& e);

Result<void> validateHTTPIn(const Engine& e, const Node& n);
Result<void> validateSwitch(const Engine& e, const Node& n);
Result<void> validateDelay(const Engine& e, const Node& n);
Result<void> validateJoin(const Engine& e, const Node& n);
Result<void> validateHTTPRequest(const Engine& e, const Node& n);
Result<void> validateHTTPResponse(const Engine& e, const Node& n);
Result<void> validateMail(const Engine& e, const Node& n);

// Whether a switch rule `op` holds for `value` (nullptr: missing) against
// the comparison text. A "regex" pattern longer than kMaxPattern bytes, or
// one whose compiled program outgrows kMaxPatternProgram instructions (a
// counted repetition multiplies it; matching time grows with it), never
// matches.
bool switchMatch(std::string_view op, const Value* value, std::string_view text);
inline constexpr size_t kMaxPattern = 4096;
inline constexpr int64_t kMaxPatternMemory = 1 << 20;
inline constexpr int kMaxPatternProgram = 2 * kMaxPattern;

// How long a delay node holds its messages: config `seconds`, 1 s when that
// is not a number or negative, never more than the engine's MaxDelay.
Duration delayOf(const Engine& e, const Node& n);

// The body text of an HTTP request in "custom" mode: placeholders filled
// JSON-aware, form-escaped or plain, by the configured Content-Type.
std::string interpolateBody(std::string_view tpl, const std::map<std::string, std::string>& headers,
                            const Message& msg);

}  // namespace kr::workflows
