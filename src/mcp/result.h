// What tools return: a text result holding JSON (JSON, Indent) or a coded
// error whose text reads "code: message" (Error, ErrorFrom).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"
#include "mcp/kit.h"

namespace kr::mcp {

// Re-indents JSON text (one space per level, ": " after keys, no trailing
// line break), keeping members, their order and every escape as they are.
// With html, \u003c, \u003e and \u0026 in strings become the characters
// again (text the kit encoded itself, which is never shown as HTML). Fails
// on text that is not JSON.
Result<std::string> Indent(std::string_view json, bool html = false);
// Indent of text already checked to be JSON (a REST answer that API::Do
// checked): the same output without a second parse.
std::string IndentChecked(std::string_view json, bool html = false);

// A raw JSON answer as a tool result, re-indented.
Result<ToolResult> RawJSON(std::string_view json);
// A value the kit encoded (with the system's writer) as a tool result:
// re-indented, angle brackets and ampersands literal.
Result<ToolResult> JSON(std::string_view encoded);

// The tool error "code: message" of a catalogue row (mcp/errors.h).
Error ToolError(const ErrorCode& row, std::string message);
// A coded error anywhere in the chain keeps its code and message; anything
// else becomes common.internalError "internal error".
Error ErrorFrom(const Error& e);

}  // namespace kr::mcp
