// Fuzz target: cron schedules. Any text parses or fails; a parsed schedule
// answers Next, and a next time is always later than its start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = kr::cron::Parse(in, "UTC");
  if (!s) return 0;
  for (int64_t t : {int64_t{0}, int64_t{1711846800}, int64_t{1729990800}, int64_t{4102444800}}) {
    auto next = s->Next(t);
    if (next && *next <= t) std::abort();
    if (next) (void)s->Next(*next);
  }
  return 0;
}
