// JSON to template values, shared by the render tool and the benchmark.
// Integers stay integers, other numbers become floats.
#pragma once

#include <boost/json.hpp>

#include "tmpl/value.h"

namespace kr::tmpl {

// Converts by recursion, one call for each nested element, so the depth of the JSON is the depth
// of the call stack. Arrays and objects are built in a local container and moved into the result.
inline Value FromJSON(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(j.get_int64());
    case boost::json::kind::uint64:
      // Boost's parser picks uint64 just for numbers above INT64_MAX: 9223372036854775808 becomes
      // a double and may lose low digits.
      if (j.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(j.get_uint64()));
      return Value(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string(j.get_string()));
    case boost::json::kind::array: {
      List l;
      for (const auto& e : j.get_array()) l.push_back(FromJSON(e));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      Map m;
      for (const auto& [k, v] : j.get_object()) m[std::string(k)] = FromJSON(v);
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace kr::tmpl
