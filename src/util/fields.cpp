#include "util/fields.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/format.h"
#include "util/log.h"

namespace kr {

namespace json = boost::json;

namespace {
const json::value& val(const void* p) { return *static_cast<const json::value*>(p); }

void writeValue(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); break;
    case json::kind::bool_: w.Bool(v.get_bool()); break;
    case json::kind::int64: w.Int(v.get_int64()); break;
    case json::kind::uint64: w.Uint(v.get_uint64()); break;
    case json::kind::double_: w.Double(v.get_double()); break;
    case json::kind::string: w.String(std::string_view(v.get_string())); break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& x : v.get_array()) writeValue(w, x);
      w.EndArray();
      break;
    case json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key()));
        writeValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}
}  // namespace

// ---- JsonView ----

JsonView::Kind JsonView::kind() const {
  switch (val(v_).kind()) {
    case json::kind::null: return Kind::Null;
    case json::kind::bool_: return Kind::Bool;
    case json::kind::int64: return Kind::Int;
    case json::kind::uint64: return Kind::Uint;
    case json::kind::double_: return Kind::Double;
    case json::kind::string: return Kind::String;
    case json::kind::array: return Kind::Array;
    case json::kind::object: return Kind::Object;
  }
  return Kind::Null;
}

bool JsonView::AsBool() const { return val(v_).is_bool() && val(v_).get_bool(); }
int64_t JsonView::AsInt() const { return val(v_).is_int64() ? val(v_).get_int64() : 0; }
uint64_t JsonView::AsUint() const { return val(v_).is_uint64() ? val(v_).get_uint64() : 0; }
double JsonView::AsDouble() const {
  const auto& v = val(v_);
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return 0;
}
std::string_view JsonView::AsString() const {
  return val(v_).is_string() ? std::string_view(val(v_).get_string()) : std::string_view();
}
size_t JsonView::Size() const {
  const auto& v = val(v_);
  if (v.is_array()) return v.get_array().size();
  if (v.is_object()) return v.get_object().size();
  return 0;
}
JsonView JsonView::Item(size_t i) const { return JsonView(&val(v_).get_array()[i]); }
std::string_view JsonView::KeyAt(size_t i) const { return std::string_view(val(v_).get_object().begin()[i].key()); }
JsonView JsonView::ValueAt(size_t i) const { return JsonView(&val(v_).get_object().begin()[i].value()); }
std::optional<JsonView> JsonView::Find(std::string_view key) const {
  const auto& v = val(v_);
  if (!v.is_object()) return std::nullopt;
  const auto* p = v.get_object().if_contains(key);
  if (!p) return std::nullopt;
  return JsonView(p);
}
std::string JsonView::Text() const {
  JsonWriter w;
  writeValue(w, val(v_));
  return w.Take();
}
const char* JsonView::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// ---- JsonDoc ----

struct JsonDoc::Impl {
  json::value root;
};

JsonDoc::JsonDoc(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&&) noexcept = default;
JsonDoc::~JsonDoc() = default;
JsonView JsonDoc::Root() const { return JsonView(&p_->root); }

Result<JsonDoc> JsonDoc::Parse(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return Fail(Error::Plain("unexpected end of JSON input"));
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  json::error_code ec;
  auto impl = std::make_unique<Impl>();
  impl->root = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), opt);
  if (ec) return Fail(Error::Plain(ec.message()));
  return JsonDoc(std::move(impl));
}

// ---- FieldSet ----

bool FieldSet::Has(std::string_view key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
void FieldSet::Add(std::string_view key) {
  if (!Has(key)) keys_.push_back(key);
}

namespace fields {

std::string joinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return Format("{}.{}", path, key);
}
std::string indexPath(std::string_view path, size_t i) { return Format("{}[{}]", path, i); }

Error typeError(std::string_view path, std::string_view want, JsonView v) {
  if (path.empty()) return Error::Plain(Format("cannot decode {} as {}", JsonView::KindName(v.kind()), want));
  return Error::Plain(Format("field {}: cannot decode {} as {}", path, JsonView::KindName(v.kind()), want));
}

Result<void> decodeInt(JsonView v, int64_t lo, int64_t hi, int64_t& out, std::string_view path) {
  if (v.kind() == JsonView::Kind::Uint) return Fail(typeError(path, "smaller number", v));
  if (v.kind() != JsonView::Kind::Int) return Fail(typeError(path, "integer", v));
  int64_t x = v.AsInt();
  if (x < lo || x > hi) return Fail(typeError(path, "smaller number", v));
  out = x;
  return Ok();
}

Result<void> decodeUint(JsonView v, uint64_t& out, std::string_view path) {
  if (v.kind() == JsonView::Kind::Uint) {
    out = v.AsUint();
    return Ok();
  }
  if (v.kind() != JsonView::Kind::Int || v.AsInt() < 0) return Fail(typeError(path, "unsigned integer", v));
  out = static_cast<uint64_t>(v.AsInt());
  return Ok();
}

void encodeRaw(JsonWriter& w, const std::string& text, std::string_view key) {
  if (text.empty()) return void(w.Null());
  json::error_code ec;
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  (void)json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), opt);
  if (ec) {
    log::Printf("json: field {} holds invalid JSON ({}), written as null", key, ec.message());
    return void(w.Null());
  }
  w.Raw(text);
}

void decodeRaw(JsonView v, std::string& out) {
  if (v.IsNull()) out.clear();
  else out = v.Text();
}

}  // namespace fields
}  // namespace kr
