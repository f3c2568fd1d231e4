// Helpers shared by the library domains: JSON texts normalised for storing
// and comparing, id lists for json_each.
#include "store/library_internal.h"

#include <map>

#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::store::lib {

std::string objectOr(std::string_view text, std::string_view fallback, bool nonEmpty) {
  auto doc = JSONDoc::Parse(text);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return std::string(fallback);
  if (nonEmpty && doc->Root().Size() == 0) return std::string(fallback);
  return canonicalJSON(doc->Root());
}

namespace {
void appendCanonical(std::string& out, const JSONView& v) {
  using K = JSONView::Kind;
  if (v.kind() == K::Array) {
    out += '[';
    for (size_t i = 0; i < v.Size(); ++i) {
      if (i) out += ',';
      appendCanonical(out, v.Item(i));
    }
    out += ']';
    return;
  }
  if (v.kind() != K::Object) {
    out += v.Text();
    return;
  }
  // A repeated key keeps its last value, as a decoded map would.
  std::map<std::string_view, size_t> order;
  for (size_t i = 0; i < v.Size(); ++i) order[v.KeyAt(i)] = i;
  out += '{';
  bool first = true;
  for (const auto& [key, i] : order) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    appendCanonical(out, v.ValueAt(i));
  }
  out += '}';
}
}  // namespace

std::string canonicalJSON(const JSONView& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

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
