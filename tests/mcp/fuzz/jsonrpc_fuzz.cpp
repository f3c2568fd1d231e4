// Fuzz body: JSON-RPC message parsing and the argument check of a tool's
// input table over arbitrary bodies (built with GCC; see
// tests/support/fuzz_shim.c).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/schema.h"

namespace {

// Feeds arbitrary bytes to the message parser and, when a message comes out, runs its "arguments"
// through an input table that has a string, a number, a list, a map and a free object. Every
// result is thrown away, so a finding is a crash or a sanitizer report, never a wrong value.
struct In {
  std::string Text;
  int64_t N = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Query;
  kr::mcp::Object Fields;
  static const kr::mcp::InputTable<In>& Input() {
    static const kr::mcp::InputTable<In> t{
        {"text", &In::Text, "text"},
        {"n", &In::N, "number", kr::mcp::kOptional},
        {"tags", &In::Tags, "tags", kr::mcp::kOptional},
        {"query", &In::Query, "query", kr::mcp::kOptional},
        {"fields", &In::Fields, "fields", kr::mcp::kOptional},
    };
    return t;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = kr::mcp::ParseMessage(body);
  // A refused body still goes on to the error writer, so that path is fuzzed as well.
  if (!m) {
    (void)kr::mcp::ErrorJSON(m.error());
    return 0;
  }
  if (m->kind == kr::mcp::Message::Kind::Request) (void)kr::mcp::ResultJSON(m->id, "{}");
  if (m->params) {
    if (auto args = m->params->Find("arguments")) (void)In::Input().Read(*args);
  }
  return 0;
}
