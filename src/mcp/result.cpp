/*
 * Lays JSON text out again character by character and wraps it as a tool result, or turns failures
 * into coded errors. Indent parses its input first and then hands the same text to IndentChecked,
 * which scans it once and tracks nesting with a single depth counter. RawJSON and JSON both go
 * through Indent and pass its error on.
 */
#include "mcp/result.h"

#include "mcp/errors.h"

#include "util/json_reader.h"

namespace kr::mcp {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), ' ');
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

Result<std::string> Indent(std::string_view json, bool html) {
  // The parse serves only as a check: output is built from the original text, so numbers and
  // member order keep their spelling.
  KR_TRY(JSONDoc::Parse(json));
  return IndentChecked(json, html);
}

// Needs valid JSON: newline casts depth to size_t, so brackets must balance. For example,
// {"a":[1,{}]} puts "a" one space deep, and 1 and {} two deep.
std::string IndentChecked(std::string_view json, bool html) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  int depth = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        out += '"';
        for (++i; i < json.size() && json[i] != '"'; ++i) {
          if (json[i] != '\\') {
            // The run up to the next quote or escape in one piece: strings
            // (page templates) are most of an answer.
            size_t end = i;
            while (end < json.size() && json[end] != '"' && json[end] != '\\') ++end;
            out.append(json.data() + i, end - i);
            // The loop's ++i then lands on the quote or backslash at end.
            i = end - 1;
            continue;
          }
          std::string_view esc = json.substr(i, 6);
          if (html && (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026")) {
            out += esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&';
            i += 5;
            continue;
          }
          out += json[i];
          if (i + 1 < json.size()) out += json[++i];
        }
        out += '"';
        break;
      }
      case '{':
      case '[': {
        const size_t next = skipSpace(json, i + 1);
        const char close = c == '{' ? '}' : ']';
        if (next < json.size() && json[next] == close) {
          out += c;
          out += close;
          // Jumps to the closer, so an empty container stays {} or [] and depth is untouched.
          i = next;
          break;
        }
        out += c;
        newline(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // Depth drops first, which aligns the closer with the line that opened it.
        newline(out, --depth);
        out += c;
        break;
      case ',':
        out += ',';
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<ToolResult> RawJSON(std::string_view json) {
  auto text = Indent(json, false);
  if (!text) return Fail(text.error());
  return ToolResult{std::move(*text), false};
}

Result<ToolResult> JSON(std::string_view encoded) {
  auto text = Indent(encoded, true);
  if (!text) return Fail(text.error());
  return ToolResult{std::move(*text), false};
}

Error ToolError(const ErrorCode& row, std::string message) { return Error::Of(row, std::move(message)); }

// The code of the API's answer passed on is data: no row of this module.
Error ErrorFrom(const Error& e) {
  // An error without a code loses its own message; the caller sees just the fixed text below.
  if (auto coded = e.As()) return Error::New(coded->Code(), coded->Message());
  return ToolError(kInternal, "internal error");
}

}  // namespace kr::mcp
