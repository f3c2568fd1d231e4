// Tool arguments: the input record of a tool and its one table, which gives
// the tool's JSON Schema (announced in tools/list), validates the arguments
// of a call against it, and decodes them into the record.
//
//   struct PageIn {
//     std::string Site, Page;
//     static const mcp::InputTable<PageIn>& Input();
//   };
//   const mcp::InputTable<PageIn>& PageIn::Input() {
//     static const mcp::InputTable<PageIn> t{
//         {"site", &PageIn::Site, "website", mcp::kOptional},
//         {"page", &PageIn::Page, "page ID or path"},
//     };
//     return t;
//   }
//
// The schema is an object with the fields' keys in table order, their types
// and descriptions, `required` for every field not optional and no other
// property. Member types: bool, integers (64-bit integers are "integer"),
// double ("number"), std::string, std::optional<X> (as X), std::vector<X>
// (an array, also null), std::map<std::string, std::string> (an object of
// strings), Object (any JSON object) and Any (any JSON value).
//
// Validation compares keys exactly, as JSON Schema does; a failure reads
// "validating \"arguments\": " and the reason.
//
// Thread-safety: a table is immutable after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apierr/error.h"
#include "util/fields.h"
#include "util/json_reader.h"

namespace kr::mcp {

// A JSON object argument kept as its compact JSON text ("" when absent).
struct Object {
  std::string JSON;
  bool Present() const { return !JSON.empty(); }
};
// Any JSON value kept as its compact JSON text ("" when absent).
struct Any {
  std::string JSON;
  bool Present() const { return !JSON.empty(); }
};

enum class ArgOpt { Required, Optional };
inline constexpr ArgOpt kOptional = ArgOpt::Optional;

// The shape of one value, made from the member's type.
struct SchemaNode {
  enum class Kind { Boolean, Integer, Number, String, Array, StringMap, Object, Any };
  Kind kind = Kind::Any;
  std::shared_ptr<const SchemaNode> item;  // arrays
};

namespace schema {

using fields::IsOptional;
using fields::IsVector;

template <class M>
SchemaNode nodeOf() {
  using Kd = SchemaNode::Kind;
  if constexpr (std::is_same_v<M, bool>) return {Kd::Boolean, nullptr};
  else if constexpr (std::is_integral_v<M>) return {Kd::Integer, nullptr};
  else if constexpr (std::is_floating_point_v<M>) return {Kd::Number, nullptr};
  else if constexpr (std::is_same_v<M, std::string>) return {Kd::String, nullptr};
  else if constexpr (std::is_same_v<M, Object>) return {Kd::Object, nullptr};
  else if constexpr (std::is_same_v<M, Any>) return {Kd::Any, nullptr};
  else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) return {Kd::StringMap, nullptr};
  else if constexpr (IsOptional<M>::value) return nodeOf<typename M::value_type>();
  else if constexpr (IsVector<M>::value)
    return {Kd::Array, std::make_shared<const SchemaNode>(nodeOf<typename M::value_type>())};
  else static_assert(!sizeof(M), "argument member type without a schema");
}

// Checks `v` against `n`; the reason names the value's place (`path`).
Result<void> check(const SchemaNode& n, JSONView v, const std::string& path);
// Appends the schema of `n` (without description) as JSON members.
void appendSchema(std::string& out, const SchemaNode& n);

// Decoding after validation: the value has the member's shape.
template <class M>
void decode(JSONView v, M& out) {
  if (v.IsNull()) {
    out = M{};
    return;
  }
  if constexpr (std::is_same_v<M, bool>) out = v.AsBool();
  else if constexpr (std::is_integral_v<M>) {
    if (v.kind() == JSONView::Kind::Double) out = static_cast<M>(v.AsDouble());
    else out = static_cast<M>(v.AsInt());
  } else if constexpr (std::is_floating_point_v<M>) out = static_cast<M>(v.AsDouble());
  else if constexpr (std::is_same_v<M, std::string>) out.assign(v.AsString());
  else if constexpr (std::is_same_v<M, Object> || std::is_same_v<M, Any>) out.JSON = v.Text();
  else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    out.clear();
    for (size_t i = 0; i < v.Size(); ++i) out.insert_or_assign(std::string(v.KeyAt(i)), std::string(v.ValueAt(i).AsString()));
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type x{};
    decode(v, x);
    out = std::move(x);
  } else if constexpr (IsVector<M>::value) {
    out.assign(v.Size(), typename M::value_type{});
    for (size_t i = 0; i < v.Size(); ++i) decode(v.Item(i), out[i]);
  }
}

}  // namespace schema

template <class T>
class InputTable;

// One argument of a tool.
template <class T>
class Arg {
 public:
  template <class M>
  Arg(std::string_view key, M T::*member, std::string_view description, ArgOpt opt = ArgOpt::Required)
      : key_(key), description_(description), required_(opt == ArgOpt::Required), node_(schema::nodeOf<M>()) {
    decode_ = [member](JSONView v, T& rec) { schema::decode(v, rec.*member); };
  }

 private:
  friend class InputTable<T>;
  std::string key_, description_;
  bool required_;
  SchemaNode node_;
  std::function<void(JSONView, T&)> decode_;
};

// The shared part of every input table (schema text and validation).
class InputSchema {
 public:
  struct Entry {
    std::string key, description;
    bool required;
    SchemaNode node;
  };
  explicit InputSchema(std::vector<Entry> entries);
  // The input schema as JSON text.
  const std::string& JSON() const { return json_; }
  // Checks an arguments object; the error is the tool error text.
  Result<void> Validate(JSONView args) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::string json_;
};

template <class T>
class InputTable {
 public:
  InputTable(std::initializer_list<Arg<T>> args) : schema_(entries(args)) {
    for (const Arg<T>& a : args) decoders_.push_back({a.key_, a.decode_});
  }
  const InputSchema& Schema() const { return schema_; }
  // Validates `args` (an object) and decodes it into a fresh record.
  Result<T> Read(JSONView args) const {
    if (auto ok = schema_.Validate(args); !ok) return Fail(ok.error());
    T rec{};
    for (const auto& [key, fn] : decoders_)
      if (auto v = args.Find(key)) fn(*v, rec);
    return rec;
  }

 private:
  static std::vector<InputSchema::Entry> entries(std::initializer_list<Arg<T>> args) {
    std::vector<InputSchema::Entry> out;
    for (const Arg<T>& a : args) out.push_back({a.key_, a.description_, a.required_, a.node_});
    return out;
  }
  InputSchema schema_;
  std::vector<std::pair<std::string, std::function<void(JSONView, T&)>>> decoders_;
};

// A tool without arguments.
struct NoInput {
  static const InputTable<NoInput>& Input();
};

}  // namespace kr::mcp
