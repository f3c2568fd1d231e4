// Fuzz target: Markdown. Any text converts with each configuration, and the
// HTML is valid UTF-8 ending in a line feed (or empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/markdown.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto* conv : {&kr::render::Markdown, &kr::render::MarkdownHTML, &kr::render::MarkdownDoc}) {
    auto html = (*conv)(in);
    if (!html) std::abort();
    if (!html->empty() && html->back() != '\n') std::abort();
    if (!kr::ValidUTF8(*html)) std::abort();
  }
  (void)kr::render::HeadingSlug(in);
  (void)kr::render::Dedent(in);
  return 0;
}
