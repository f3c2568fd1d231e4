// Fuzz target: rendered pages. Any bytes extract without a crash, the body
// stays within its byte limit and ends on a whole character, and a page the
// simple tree builder takes reads as the HTML parser's tree reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/extract.h"
#include "search/internal/doc_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto ex = kr::search::Extract(html);
  if (ex.Body.size() > kr::search::kMaxBodyBytes) std::abort();
  if (!ex.Body.empty() && (static_cast<unsigned char>(ex.Body.back()) & 0xC0) == 0xC0) std::abort();
  if (auto simple = kr::search::ExtractSimple(html)) {
    const auto parsed = kr::search::ExtractParsed(html);
    if (simple->Title != parsed.Title || simple->Description != parsed.Description || simple->Body != parsed.Body) {
      std::abort();
    }
  }
  return 0;
}
