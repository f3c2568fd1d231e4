// Flow documents for tests: nodes, a chain of them wired output 0 to the
// next one ("n0" -> "n1" -> ...), and scripts as JSON string literals.
#pragma once

#include <string>
#include <vector>

namespace kr::testflows {

inline std::string node(const std::string& id, const std::string& type, const std::string& config) {
  return "{\"id\":\"" + id + "\",\"type\":\"" + type + "\",\"config\":" + config + "}";
}
inline std::string chain(const std::vector<std::string>& nodes) {
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  out += "],\"wires\":[";
  for (size_t i = 1; i < nodes.size(); ++i) {
    out += (i > 1 ? "," : "") + std::string("{\"from\":\"n") + std::to_string(i - 1) + "\",\"out\":0,\"to\":\"n" +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}
// The JSON string literal of a script.
inline std::string js(const std::string& code) {
  std::string out = "\"";
  for (char c : code) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace kr::testflows
