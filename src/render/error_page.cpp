// The built-in error page.
#include "render/internal/render.h"

namespace kr::render {

// Builds a complete HTML page as one string, with its CSS inline. Both inputs are escaped before
// insertion; the escaped title serves as page title and heading, and the message's line breaks
// survive in the pre block.
std::string ErrorPage(std::string_view title, std::string_view message) {
  std::string t = HTMLEscaped(title);
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         t +
         "</title><style>body{font:16px/1.5 system-ui,sans-serif;max-width:46rem;margin:4rem auto;padding:0 "
         "1rem;color:#222}pre{white-space:pre-wrap;background:#f4f4f5;padding:1rem;border-radius:6px}</style>"
         "</head><body><h1>" +
         t + "</h1><pre>" + HTMLEscaped(message) + "</pre></body></html>";
}

}  // namespace kr::render
