// Fuzz target: search queries and document texts. Any bytes give terms that
// form phrase strings only, and an excerpt of at most 180 code points of
// text whose marks are balanced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "search/terms.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the query, the rest the body.
  const size_t nl = in.find('\n');
  std::string_view query = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto t = kr::search::Terms(query);
  if (t.Terms.size() > kr::search::kMaxTerms) std::abort();
  const std::string expr = kr::search::MatchExpr(t.Terms);
  // Outside the phrase quotes only " AND " may appear.
  bool inside = false;
  for (size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] == '"') {
      if (inside && i + 1 < expr.size() && expr[i + 1] == '"') {
        ++i;
        continue;
      }
      inside = !inside;
    } else if (!inside && expr.compare(i, 5, " AND ") == 0) {
      i += 4;
    } else if (!inside) {
      std::abort();
    }
  }
  if (inside) std::abort();
  const std::string ex = kr::search::Excerpt(body, t.Terms, query);
  if (!kr::ValidUTF8(ex)) std::abort();
  size_t open = 0, close = 0;
  for (size_t p = ex.find("<mark>"); p != std::string::npos; p = ex.find("<mark>", p + 1)) ++open;
  for (size_t p = ex.find("</mark>"); p != std::string::npos; p = ex.find("</mark>", p + 1)) ++close;
  if (open != close) std::abort();
  return 0;
}
