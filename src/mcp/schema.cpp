/*
 * Describes a tool's arguments as JSON Schema text and checks actual arguments against the same
 * entries. The InputSchema constructor writes the text once into json_, using appendSchema for
 * each property, while Validate walks the arguments and calls check on each value. The two sides
 * must agree: a change to what check accepts for a kind needs the matching change in appendSchema.
 * Both recurse through n.item for arrays.
 */
#include "mcp/schema.h"

#include <cmath>

#include "apierr/text.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::mcp {

namespace schema {

namespace {

using K = JSONView::Kind;
using N = SchemaNode::Kind;

// The three numeric kinds share one word because JSON itself has a single number type.
const char* kindWord(K k) {
  switch (k) {
    case K::Null: return "null";
    case K::Bool: return "boolean";
    case K::Int:
    case K::Uint:
    case K::Double: return "number";
    case K::String: return "string";
    case K::Array: return "array";
    case K::Object: return "object";
  }
  return "value";
}

Error typeError(const std::string& path, std::string_view want, JSONView v) {
  std::string msg = "property " + Quote(path) + ": want " + std::string(want) + ", got " + kindWord(v.kind());
  return Error::Plain(std::move(msg));
}

// Integers within 64 bits, written with or without a fraction of zero.
bool isInt64(JSONView v) {
  switch (v.kind()) {
    case K::Int: return true;
    // An unsigned value above the int64 maximum is refused rather than wrapped to a negative one.
    case K::Uint: return v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case K::Double: {
      const double d = v.AsDouble();
      // The upper bound is exclusive because 2^63 is exactly representable as a double but does
      // not fit int64, while -2^63 does. So 3.0 passes, and 3.5 fails at trunc.
      return std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18;
    }
    default: return false;
  }
}

}  // namespace

// Stops at the first mismatch and returns it; path grows on the way down so that the message names
// the exact spot, such as ids[2] for the third element of ids.
Result<void> check(const SchemaNode& n, JSONView v, const std::string& path) {
  switch (n.kind) {
    case N::Any: return Ok();
    case N::Boolean:
      if (v.kind() != K::Bool) return Fail(typeError(path, "boolean", v));
      return Ok();
    case N::Integer:
      if (!isInt64(v)) {
        // "got number" would not explain why 1.5 is refused, so a numeric value is shown by its
        // text, cut to 40 characters.
        if (v.kind() == K::Int || v.kind() == K::Uint || v.kind() == K::Double)
          return Fail(Error::Plain("property " + Quote(path) + ": want a 64-bit integer, got " + v.Text().substr(0, 40)));
        return Fail(typeError(path, "integer", v));
      }
      return Ok();
    case N::Number:
      if (v.kind() != K::Int && v.kind() != K::Uint && v.kind() != K::Double) return Fail(typeError(path, "number", v));
      return Ok();
    case N::String:
      if (v.kind() != K::String) return Fail(typeError(path, "string", v));
      return Ok();
    case N::Object:
      // Only the kind is checked here; members of a plain object are not looked at.
      if (v.kind() != K::Object) return Fail(typeError(path, "object", v));
      return Ok();
    case N::StringMap:
      if (v.kind() != K::Object) return Fail(typeError(path, "object", v));
      for (size_t i = 0; i < v.Size(); ++i) {
        if (v.ValueAt(i).kind() != K::String)
          return Fail(typeError(path + "." + std::string(v.KeyAt(i)), "string", v.ValueAt(i)));
      }
      return Ok();
    case N::Array:
      // Null stands in for an array, matching the ["null","array"] type that appendSchema
      // declares.
      if (v.IsNull()) return Ok();
      if (v.kind() != K::Array) return Fail(typeError(path, "array", v));
      for (size_t i = 0; i < v.Size(); ++i) {
        if (auto r = check(*n.item, v.Item(i), path + "[" + std::to_string(i) + "]"); !r) return r;
      }
      return Ok();
  }
  return Ok();
}

// Appends bare members without the enclosing braces, so that the caller can add a description to
// the same object.
void appendSchema(std::string& out, const SchemaNode& n) {
  switch (n.kind) {
    case N::Any: return;
    case N::Boolean: out += "\"type\":\"boolean\""; return;
    case N::Integer: out += "\"type\":\"integer\""; return;
    case N::Number: out += "\"type\":\"number\""; return;
    case N::String: out += "\"type\":\"string\""; return;
    case N::Object: out += "\"type\":\"object\""; return;
    case N::StringMap: out += "\"type\":\"object\",\"additionalProperties\":{\"type\":\"string\"}"; return;
    case N::Array: {
      out += "\"type\":[\"null\",\"array\"],\"items\":{";
      appendSchema(out, *n.item);
      out += "}";
      return;
    }
  }
}

}  // namespace schema

// Reads entries_ in the body, since the parameter has been moved from. Properties and required
// keys both follow entry order.
InputSchema::InputSchema(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::string& out = json_;
  out = "{\"type\":\"object\",\"properties\":{";
  bool first = true;
  for (const Entry& e : entries_) {
    if (!first) out += ",";
    first = false;
    AppendJSONString(out, e.key);
    out += ":{";
    const size_t before = out.size();
    schema::appendSchema(out, e.node);
    if (!e.description.empty()) {
      // An Any node appends nothing, and a comma then would give {,"description":...}. Comparing
      // sizes tells whether a member came before.
      if (out.size() != before) out += ",";
      out += "\"description\":";
      AppendJSONString(out, e.description);
    }
    out += "}";
  }
  out += "}";
  bool anyRequired = false;
  for (const Entry& e : entries_) {
    if (!e.required) continue;
    // The first required key also opens the list, so with none the member is left out; keys a and
    // b give ,"required":["a","b"].
    out += anyRequired ? "," : ",\"required\":[";
    anyRequired = true;
    AppendJSONString(out, e.key);
  }
  if (anyRequired) out += "]";
  out += ",\"additionalProperties\":false}";
}

// Reports one problem per call: unknown or mistyped properties first, in argument order, then
// missing required ones in entry order.
Result<void> InputSchema::Validate(JSONView args) const {
  auto fail = [](std::string reason) { return Fail(Error::Plain("validating \"arguments\": " + reason)); };
  if (args.kind() != JSONView::Kind::Object) return fail("arguments must be an object");
  for (size_t i = 0; i < args.Size(); ++i) {
    const std::string_view key = args.KeyAt(i);
    const Entry* e = nullptr;
    for (const Entry& x : entries_)
      if (x.key == key) e = &x;
    // Enforces the "additionalProperties":false that the constructor wrote.
    if (e == nullptr) return fail("unexpected property " + Quote(key));
    if (auto r = schema::check(e->node, args.ValueAt(i), e->key); !r) return fail(r.error().Message());
  }
  for (const Entry& e : entries_) {
    if (e.required && !args.Find(e.key)) return fail("missing required property " + Quote(e.key));
  }
  return Ok();
}

const InputTable<NoInput>& NoInput::Input() {
  // Built on the first call and shared by later ones, so the returned reference does not dangle
  // when the function ends.
  static const InputTable<NoInput> t{};
  return t;
}

}  // namespace kr::mcp
