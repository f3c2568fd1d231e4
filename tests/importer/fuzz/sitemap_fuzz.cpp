// Fuzz target: the sitemap reader's decoding. Any bytes are gunzipped by
// their magic bytes within the cap and parsed as XML or refused; entities
// are never expanded, so no address is longer than the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer/internal/scan.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  constexpr size_t kCap = 1 << 20;
  if (body.size() > 2 && body[0] == '\x1f' && body[1] == '\x8b') {
    if (auto g = kr::importer::gunzipCapped(body, kCap)) {
      if (g->size() > kCap) std::abort();
      body = std::move(*g);
    }
  }
  auto parsed = kr::importer::parseSitemap(body);
  if (!parsed) return 0;
  for (const auto* list : {&parsed->first, &parsed->second})
    for (const std::string& loc : *list) {
      if (loc.size() > body.size()) std::abort();
      if (kr::TrimSpace(loc).size() != loc.size()) std::abort();
    }
  return 0;
}
