// Request bodies of write handlers.
#include "api/body.h"

#include "util/fields.h"
#include "util/strings.h"

namespace kr::api {

Result<Body> Body::Parse(std::string text) {
  auto doc = JSONDoc::Parse(text);
  if (!doc) return Fail(doc.error());
  return Body(std::move(text), std::move(*doc));
}

// The result is dereferenced unchecked, which holds because the literal "{}" is valid JSON.
Body Body::Empty() { return std::move(*Parse("{}")); }

namespace {

std::optional<JSONView> memberFold(JSONView root, std::string_view key) {
  if (root.kind() != JSONView::Kind::Object) return std::nullopt;
  std::optional<JSONView> found;
  // The scan goes on after a match, so {"ID":1,"id":2} yields 2 for "id".
  for (size_t i = 0; i < root.Size(); ++i)
    if (EqualFoldASCII(root.KeyAt(i), key)) found = root.ValueAt(i);  // the last one wins
  return found;
}

}  // namespace

std::optional<JSONView> Body::Member(std::string_view key) const { return memberFold(Root(), key); }

int64_t Body::BaseUpdatedAt() const {
  auto v = Member("base_updated_at");
  // A quoted "17" also gives 0, and checkBase takes 0 as no lock wanted.
  return v && v->kind() == JSONView::Kind::Int ? v->AsInt() : 0;
}

bool hasKey(std::string_view text, std::string_view key) {
  // Text that does not parse counts as not holding the key.
  auto doc = JSONDoc::Parse(text);
  return doc && memberFold(doc->Root(), key).has_value();
}

}  // namespace kr::api
