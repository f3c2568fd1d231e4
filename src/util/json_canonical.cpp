/*
 * Writes a JSON value as compact text with sorted keys, whichever of three tree types holds it.
 * The public overloads pick an adapter and start one recursive template, which handles brackets,
 * order and repeated keys itself and asks the adapter for sizes, children and scalar text. The
 * form travels down unchanged, while the key to skip is handed to the top call only.
 */
#include "util/json_canonical.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <vector>

#include "util/json_literal.h"
#include "util/json_writer.h"

namespace kr {

namespace json = boost::json;

namespace {

// One writer over three trees: each adapter says what a node is.
struct BoostTree {
  using Node = json::value;
  // Asked only of arrays and objects: write() sends every other kind to scalar() before it needs a
  // size.
  static size_t size(const Node& v) { return v.is_array() ? v.get_array().size() : v.get_object().size(); }
  static const Node& item(const Node& v, size_t i) { return v.get_array()[i]; }
  static std::string_view key(const Node& v, size_t i) { return v.get_object().begin()[i].key(); }
  static const Node& member(const Node& v, size_t i) { return v.get_object().begin()[i].value(); }
  static bool isArray(const Node& v) { return v.is_array(); }
  static bool isObject(const Node& v) { return v.is_object(); }
  static void scalar(std::string& out, const Node& v, const CanonicalForm& f) {
    switch (v.kind()) {
      case json::kind::null: out += "null"; return;
      case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
      case json::kind::string: AppendJSONString(out, v.get_string(), f.Strings); return;
      case json::kind::int64:
        // As doubles, an integer 1 and a double 1.0 give the same bytes. Integers beyond 2^53 may
        // round: 9007199254740993 is written from the double 9007199254740992.
        if (f.NumbersAsDouble) return AppendJSONDouble(out, double(v.get_int64()));
        out += std::to_string(v.get_int64());
        return;
      case json::kind::uint64:
        if (f.NumbersAsDouble) return AppendJSONDouble(out, double(v.get_uint64()));
        out += std::to_string(v.get_uint64());
        return;
      case json::kind::double_: AppendJSONDouble(out, v.get_double()); return;
      default: return;
    }
  }
};

struct ViewTree {
  using Node = JSONView;
  using K = JSONView::Kind;
  static size_t size(const Node& v) { return v.Size(); }
  // A view comes back by value, not by reference as in the other adapters; write() binds the
  // temporary to its parameter, and it lives until that call returns.
  static JSONView item(const Node& v, size_t i) { return v.Item(i); }
  static std::string_view key(const Node& v, size_t i) { return v.KeyAt(i); }
  static JSONView member(const Node& v, size_t i) { return v.ValueAt(i); }
  static bool isArray(const Node& v) { return v.kind() == K::Array; }
  static bool isObject(const Node& v) { return v.kind() == K::Object; }
  static void scalar(std::string& out, const Node& v, const CanonicalForm& f) {
    switch (v.kind()) {
      case K::Null: out += "null"; return;
      case K::Bool: out += v.AsBool() ? "true" : "false"; return;
      case K::String: AppendJSONString(out, v.AsString(), f.Strings); return;
      case K::Int:
        if (f.NumbersAsDouble) return AppendJSONDouble(out, v.AsDouble());
        out += std::to_string(v.AsInt());
        return;
      case K::Uint:
        if (f.NumbersAsDouble) return AppendJSONDouble(out, v.AsDouble());
        out += std::to_string(v.AsUint());
        return;
      case K::Double: AppendJSONDouble(out, v.AsDouble()); return;
      default: return;
    }
  }
};

struct LitTree {
  using Node = JSONLit;
  using K = JSONLit::Kind;
  static size_t size(const Node& v) { return v.K == K::Array ? v.Items.size() : v.Members.size(); }
  static const Node& item(const Node& v, size_t i) { return v.Items[i]; }
  static std::string_view key(const Node& v, size_t i) { return v.Members[i].first; }
  static const Node& member(const Node& v, size_t i) { return v.Members[i].second; }
  static bool isArray(const Node& v) { return v.K == K::Array; }
  static bool isObject(const Node& v) { return v.K == K::Object; }
  static void scalar(std::string& out, const Node& v, const CanonicalForm& f) {
    switch (v.K) {
      case K::Null: out += "null"; return;
      case K::Bool: out += v.B ? "true" : "false"; return;
      // Equal numbers spelled differently, such as 100 and 1e2, therefore stay different bytes.
      // Text must have been kept by the parser: a number at KeepDepth or deeper has an empty Text
      // and would add nothing here.
      case K::Number: out += v.Text; return;  // the literal as written
      case K::String: AppendJSONString(out, v.Text, f.Strings); return;
      default: return;
    }
  }
};

template <class T>
void write(std::string& out, const typename T::Node& v, const CanonicalForm& f, std::string_view skip) {
  if (T::isArray(v)) {
    out += '[';
    for (size_t i = 0, n = T::size(v); i < n; ++i) {
      if (i) out += ',';
      // The empty skip confines the left-out key to the top level; a member of that name inside an
      // element is written.
      write<T>(out, T::item(v, i), f, {});
    }
    out += ']';
    return;
  }
  if (!T::isObject(v)) return T::scalar(out, v, f);
  // Sorted by key, stable, so that of a repeated key the last written is
  // the last of its run and the one kept.
  const size_t n = T::size(v);
  // Each key is paired with its index in the tree, so that the member can be found again after
  // sorting. The keys are views, so the tree must not change while they are in use.
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) order.emplace_back(T::key(v, i), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  // A flag rather than k == 0 decides on the comma, since the first entries in order may be passed
  // over and a comma would then lead the list.
  bool first = true;
  for (size_t k = 0; k < n; ++k) {
    const auto& [key, i] = order[k];
    // For {"b":1,"a":2,"b":3} the order is a, b (index 0), b (index 2). The first b sees an equal
    // key after it and is dropped, which leaves {"a":2,"b":3}.
    if (k + 1 < n && order[k + 1].first == key) continue;
    // Earlier repeats of the skipped key are gone by now, so this drops its last one and none
    // remains. An empty skip leaves out nothing, not even a member whose key is empty.
    if (!skip.empty() && key == skip) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key, f.Strings);
    out += ':';
    write<T>(out, T::member(v, i), f, {});
  }
  out += '}';
}

}  // namespace

void AppendCanonicalJSON(std::string& out, const JSONView& v, const CanonicalForm& form) {
  write<ViewTree>(out, v, form, form.SkipKey);
}
void AppendCanonicalJSON(std::string& out, const json::value& v, const CanonicalForm& form) {
  write<BoostTree>(out, v, form, form.SkipKey);
}
void AppendCanonicalJSON(std::string& out, const JSONLit& v, const CanonicalForm& form) {
  write<LitTree>(out, v, form, form.SkipKey);
}

}  // namespace kr
