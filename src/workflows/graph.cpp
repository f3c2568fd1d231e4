/*
 * Converts flow documents between JSON text and Graph, and reads single settings out of a node's
 * config. Parse builds a JSON tree, then decodeList walks each list and hands every element to
 * decodeNode or decodeWire. The decoders report plain errors that carry a field path, and Parse
 * turns the first one into the coded error. The accessors work later on the stored Config and
 * answer unsuitable values with a default instead of failing.
 */
#include "workflows/graph.h"

#include <boost/json/parse.hpp>
#include <cmath>

#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "workflows/errors.h"
#include "workflows/internal/json.h"

namespace kr::workflows {

namespace json = boost::json;

namespace {

// Replaces Boost.JSON's default nesting limit of 32. The document's own levels count too: root,
// nodes array, node and config already use four. Deeper input fails in Parse as invalid JSON.
constexpr int kMaxFlowDepth = 256;

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Has no catalogue code of its own; Parse takes only its message and puts it into a
// workflow.flowInvalidJSON error.
Error typeError(std::string_view path, std::string_view want, const json::value& v) {
  return Error::Plain(Format("field {}: cannot decode {} as {}", path, kindName(v), want));
}

Result<void> decodeString(const json::value& v, std::string& out, std::string_view path) {
  // Null leaves the target as it was: "" in a fresh element, or the value of an earlier spelling
  // of the key, so {"id":"a","ID":null} keeps "a".
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(typeError(path, "string", v));
  out = std::string(v.get_string());
  return Ok();
}

Result<void> decodeDouble(const json::value& v, double& out, std::string_view path) {
  if (v.is_null()) return Ok();
  auto d = internal::numberOf(v);
  if (!d) return Fail(typeError(path, "number", v));
  out = *d;
  return Ok();
}

// Calls `member(key, value)` for each member of an object (null reads as no
// members), stopping at the first failure.
template <class F>
Result<void> decodeMembers(const json::value& v, std::string_view path, F&& member) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(typeError(path, "object", v));
  for (const auto& kv : v.get_object()) {
    if (auto r = member(std::string_view(kv.key()), kv.value()); !r) return r;
  }
  return Ok();
}

// Keys that differ only in case are separate members of the JSON object and are applied in order,
// so {"id":"a","ID":"b"} ends with "b".
Result<void> decodeNode(const json::value& v, Node& n, std::string_view path) {
  return decodeMembers(v, path, [&](std::string_view k, const json::value& x) -> Result<void> {
    if (EqualFoldASCII(k, "id")) return decodeString(x, n.ID, Format("{}.id", path));
    if (EqualFoldASCII(k, "type")) return decodeString(x, n.Type, Format("{}.type", path));
    if (EqualFoldASCII(k, "name")) return decodeString(x, n.Name, Format("{}.name", path));
    if (EqualFoldASCII(k, "x")) return decodeDouble(x, n.X, Format("{}.x", path));
    if (EqualFoldASCII(k, "y")) return decodeDouble(x, n.Y, Format("{}.y", path));
    if (!EqualFoldASCII(k, "config")) return Ok();
    if (x.is_object()) n.Config = x.get_object();
    else if (x.is_null()) n.Config.clear();
    else return Fail(typeError(Format("{}.config", path), "object", x));
    return Ok();
  });
}

Result<void> decodeWire(const json::value& v, Wire& w, std::string_view path) {
  return decodeMembers(v, path, [&](std::string_view k, const json::value& x) -> Result<void> {
    if (EqualFoldASCII(k, "from")) return decodeString(x, w.From, Format("{}.from", path));
    if (EqualFoldASCII(k, "to")) return decodeString(x, w.To, Format("{}.to", path));
    if (!EqualFoldASCII(k, "out")) return Ok();
    // Only a number parsed as a signed integer passes: 1 is accepted, while 1.0 arrives as a
    // double and 9223372036854775808 as unsigned, and both fail. Negative values are not refused
    // here.
    if (x.is_int64()) w.Out = x.get_int64();
    else if (!x.is_null()) return Fail(typeError(Format("{}.out", path), "integer", x));
    return Ok();
  });
}

template <class T, class F>
Result<void> decodeList(const json::value& v, std::vector<T>& out, std::string_view name, F&& one) {
  // Cleared first, so a second spelling such as "Nodes" replaces the earlier list instead of
  // adding to it.
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(typeError(name, "array", v));
  // Creates default elements for the decoder to fill. A null entry therefore still counts: [null]
  // gives one node with an empty ID.
  out.resize(v.get_array().size());
  for (size_t i = 0; i < out.size(); ++i) {
    // The index goes into the path, so a bad ID in the third node is reported as nodes[2].id.
    if (auto r = one(v.get_array()[i], out[i], Format("{}[{}]", name, i)); !r) return r;
  }
  return Ok();
}

Error invalidJSON(const std::string& why) {
  return NewError(kFlowInvalidJSON, "flow is not valid JSON: " + why, "error", why);
}

}  // namespace

Result<Graph> Parse(std::string_view data) {
  Graph g;
  // Empty text is not JSON and the parser would refuse it, so it has to be caught before parsing.
  if (data.empty() || data == "null") return g;
  json::parse_options opt;
  opt.max_depth = kMaxFlowDepth;
  json::error_code ec;
  json::value root = json::parse(json::string_view(data.data(), data.size()), ec, json::storage_ptr(), opt);
  if (ec) return Fail(invalidJSON(ec.message()));
  // Null can still arrive here with whitespace around it and gives an empty graph; other
  // non-objects, such as [], share the error code of malformed text.
  if (!root.is_null() && !root.is_object())
    return Fail(invalidJSON(Format("cannot decode {} as flow object", kindName(root))));
  if (root.is_object()) {
    for (const auto& kv : root.get_object()) {
      std::string_view k(kv.key());
      Result<void> r;
      if (EqualFoldASCII(k, "nodes")) r = decodeList(kv.value(), g.Nodes, "nodes", decodeNode);
      else if (EqualFoldASCII(k, "wires")) r = decodeList(kv.value(), g.Wires, "wires", decodeWire);
      // An unknown key leaves r untouched, which reads as success.
      if (!r) return Fail(invalidJSON(r.error().Message()));
    }
  }
  return g;
}

std::string ToJSON(const Graph& g) {
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    const Node& n = g.Nodes[i];
    if (i) out += ',';
    out += "{\"id\":";
    AppendJSONString(out, n.ID);
    out += ",\"type\":";
    AppendJSONString(out, n.Type);
    out += ",\"name\":";
    AppendJSONString(out, n.Name);
    out += ",\"x\":";
    AppendJSONDouble(out, n.X);
    out += ",\"y\":";
    AppendJSONDouble(out, n.Y);
    out += ",\"config\":";
    if (!AppendCompactJSON(out, n.Config)) out += "{}";
    out += '}';
  }
  out += "],\"wires\":[";
  for (size_t i = 0; i < g.Wires.size(); ++i) {
    const Wire& w = g.Wires[i];
    if (i) out += ',';
    out += "{\"from\":";
    AppendJSONString(out, w.From);
    out += Format(",\"out\":{},\"to\":", w.Out);
    AppendJSONString(out, w.To);
    out += '}';
  }
  out += "]}";
  return out;
}

OutputLists One(Message m) {
  OutputLists out(1);
  out[0].push_back(std::move(m));
  return out;
}

std::string Node::Str(std::string_view key) const {
  const Value* v = Config.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  return ValueString(*v);
}

int64_t Node::Num(std::string_view key, int64_t def) const {
  const Value* v = Config.if_contains(key);
  if (!v) return def;
  // Returned directly because a double holds only 53 bits of precision: 9007199254740993 would
  // come back as 9007199254740992.
  if (v->is_int64()) return v->get_int64();
  if (v->is_string()) return internal::parseInt(TrimSpace(std::string_view(v->get_string()))).value_or(def);
  auto d = internal::numberOf(*v);
  // NaN would pass both range comparisons below, and converting it to an integer is undefined.
  if (!d || !std::isfinite(*d)) return def;
  // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3.
  double t = std::trunc(*d);
  // 2^63 itself is out of range; anything below converts exactly.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return def;
  return static_cast<int64_t>(t);
}

bool Node::Flag(std::string_view key) const {
  const Value* v = Config.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::vector<const boost::json::object*> Node::List(std::string_view key) const {
  std::vector<const boost::json::object*> out;
  const Value* v = Config.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& x : v->get_array()) {
    // Other elements are dropped, so a position in the result may differ from the one in the
    // array. The pointers last only while Config is unchanged.
    if (x.is_object()) out.push_back(&x.get_object());
  }
  return out;
}

}  // namespace kr::workflows
