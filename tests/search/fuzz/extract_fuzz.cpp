// Fuzz target: rendered pages. Any bytes extract without a crash, and the
// body stays within its byte limit and ends on a whole character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ex = kr::search::Extract(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ex.Body.size() > kr::search::kMaxBodyBytes) std::abort();
  if (!ex.Body.empty() && (static_cast<unsigned char>(ex.Body.back()) & 0xC0) == 0xC0) std::abort();
  return 0;
}
