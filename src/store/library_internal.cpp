// Helpers shared by the library domains: JSON texts normalised for storing
// and comparing, id lists for json_each.
#include "store/internal/library.h"

#include "util/fields.h"
#include "util/json_canonical.h"

namespace kr::store::lib {

std::string objectOr(std::string_view text, std::string_view fallback, bool nonEmpty) {
  auto doc = JSONDoc::Parse(text);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return std::string(fallback);
  if (nonEmpty && doc->Root().Size() == 0) return std::string(fallback);
  return canonicalJSON(doc->Root());
}

std::string canonicalJSON(const JSONView& v) { return CanonicalJSONText(v); }

std::string idsJSON(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace kr::store::lib
