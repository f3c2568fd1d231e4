// The names of the edited JSON tree (util/json_tree.h) over forward
// declarations alone, for headers that only pass trees by reference or
// pointer; the including .cpp takes util/json_tree.h.
#pragma once

#include <boost/json/fwd.hpp>

namespace kr {

using JSONValue = boost::json::value;
using JSONObject = boost::json::object;  // members in insertion order
using JSONArray = boost::json::array;
// Where a tree allocates (default: the heap); a reader that builds many
// short-lived trees may hand them one arena.
using JSONStorage = boost::json::storage_ptr;

}  // namespace kr
