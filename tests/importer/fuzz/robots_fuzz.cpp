// Fuzz target: robots.txt. Any bytes parse, no rule is longer than the
// text, and applying the rules to any key answers without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "importer/internal/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const kr::importer::Robots r = kr::importer::parseRobots(in);
  for (const auto& rule : r.rules)
    if (rule.prefix.size() > in.size()) std::abort();
  for (std::string_view key : {"/", "/a", "/private/x", "/caf%C3%A9", "", "/*.pdf", "/exact"}) (void)r.allowed(key);
  // The text as a key of its own rules.
  (void)r.allowed(in.substr(0, 256));
  return 0;
}
