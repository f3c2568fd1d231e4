// One member of a JSON object, as tests compare it.
#pragma once

#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace kr::test {

// A string member's value, any other member's compact JSON text, "" when
// absent, "<not json>" when the text is not JSON.
inline std::string JSONMember(const std::string& json, std::string_view key) {
  auto d = JSONDoc::Parse(json);
  if (!d) return "<not json>";
  auto v = d->Root().Find(key);
  if (!v) return "";
  if (v->kind() == JSONView::Kind::String) return std::string(v->AsString());
  return v->Text();
}

}  // namespace kr::test
