/*
 * Holds the untemplated helpers behind the field tables: the set of keys found, error paths,
 * range-checked integers and raw JSON text. The header's templates call them member by member,
 * handing down a path that grows with nesting and ends up in the error text.
 */
#include "util/fields.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/format.h"
#include "util/log.h"

namespace kr {

namespace json = boost::json;

// ---- FieldSet ----

bool FieldSet::Has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
// Keeps the view itself, so the key's text must outlive the set; a repeated key stays at its first
// place.
void FieldSet::Add(std::string_view key) {
  if (!Has(key)) keys_.push_back(key);
}

namespace fields {

std::string joinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return Format("{}.{}", path, key);
}
// Path "rows" with i = 2 gives "rows[2]"; joinPath then makes "rows[2].id".
std::string indexPath(std::string_view path, size_t i) { return Format("{}[{}]", path, i); }

Error typeError(std::string_view path, std::string_view want, JSONView v) {
  if (path.empty()) return Error::Plain(Format("cannot decode {} as {}", JSONView::KindName(v.kind()), want));
  return Error::Plain(Format("field {}: cannot decode {} as {}", path, JSONView::KindName(v.kind()), want));
}

Result<void> decodeInt(JSONView v, int64_t lo, int64_t hi, int64_t& out, std::string_view path) {
  if (v.kind() == JSONView::Kind::Uint) return Fail(typeError(path, "smaller number", v));
  if (v.kind() != JSONView::Kind::Int) return Fail(typeError(path, "integer", v));
  int64_t x = v.AsInt();
  // For an int8_t member the bounds are -128 and 127: 200 fails here and out stays untouched.
  if (x < lo || x > hi) return Fail(typeError(path, "smaller number", v));
  out = x;
  return Ok();
}

Result<void> decodeUint(JSONView v, uint64_t& out, std::string_view path) {
  if (v.kind() == JSONView::Kind::Uint) {
    out = v.AsUint();
    return Ok();
  }
  if (v.kind() != JSONView::Kind::Int || v.AsInt() < 0) return Fail(typeError(path, "unsigned integer", v));
  out = static_cast<uint64_t>(v.AsInt());
  return Ok();
}

void encodeRaw(JSONWriter& w, const std::string& text, std::string_view key) {
  if (text.empty()) return void(w.Null());
  json::error_code ec;
  json::parse_options opt;
  // The parse only validates; its result is dropped and the original text written.
  opt.max_depth = kMaxJSONDepth;
  (void)json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), opt);
  if (ec) {
    log::Printf("json: field {} holds invalid JSON ({}), written as null", key, ec.message());
    return void(w.Null());
  }
  w.Raw(text);
}

void decodeRaw(JSONView v, std::string& out) {
  // Null is stored as empty text, which encodeRaw writes as null again.
  if (v.IsNull()) out.clear();
  else out = v.Text();
}

}  // namespace fields
}  // namespace kr
