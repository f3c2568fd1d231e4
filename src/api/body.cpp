// Request bodies of write handlers.
#include "api/body.h"

#include "http/http.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::api {

std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::readJSONBody(w, r);
  if (!body) return std::nullopt;
  if (auto doc = JsonDoc::Parse(*body); !doc) {
    http::answerInvalidJSON(w, doc.error());
    return std::nullopt;
  }
  return body;
}

bool hasKey(std::string_view body, std::string_view key) {
  auto doc = JsonDoc::Parse(body);
  if (!doc || doc->Root().kind() != JsonView::Kind::Object) return false;
  JsonView root = doc->Root();
  for (size_t i = 0; i < root.Size(); ++i)
    if (EqualFoldASCII(root.KeyAt(i), key)) return true;
  return false;
}

int64_t baseUpdatedAt(std::string_view body) {
  auto doc = JsonDoc::Parse(body);
  if (!doc) return 0;
  JsonView root = doc->Root();
  if (root.kind() != JsonView::Kind::Object) return 0;
  int64_t base = 0;
  for (size_t i = 0; i < root.Size(); ++i) {
    if (!EqualFoldASCII(root.KeyAt(i), "base_updated_at")) continue;
    JsonView v = root.ValueAt(i);
    base = v.kind() == JsonView::Kind::Int ? v.AsInt() : 0;  // the last one wins
  }
  return base;
}

}  // namespace kr::api
