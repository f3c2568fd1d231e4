// Message values: the JSON data that travels along the wires of a flow, and
// the helpers that read, convert, copy and print it. Also used outside the
// engine (CSV import, connectors), so their text forms are fixed:
//
//   ValueString  null and missing give "", texts themselves, booleans
//                true/false, whole numbers below 1e15 as digits (-0 as 0),
//                other numbers in shortest form without exponent, arrays and
//                objects as compact JSON.
//   ToNumber     numbers; texts in decimal (the first comma counts as the
//                point), with exponent, inf/nan words or hex forms read but
//                non-finite results refused.
//   CompactJSON  no white space, keys in ascending byte order, <, >, &,
//                U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
//                numbers shortest with an exponent outside [1e-6, 1e21), and
//                non-finite numbers (which JSON cannot hold) as null.
//
// All numbers count as 64-bit floating point whatever Boost.JSON kind holds
// them. A value nested deeper than kMaxDepth has no JSON form.
//
// Thread-safety: pure functions; a value must not change while one reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_tree.h"
#include "util/strings.h"

namespace kr::js {
class ValueWriter;
}

namespace kr::workflows {

using Value = JSONValue;
using Message = JSONObject;

inline constexpr int kMaxDepth = 512;

// Follows `steps` (object keys, or decimal indexes into arrays) from `v`:
// the value reached, or nullptr when a step finds nothing. A member that
// holds null is found (a pointer to that null). No steps give `v` itself.
const Value* LookupPath(const Value& v, const std::vector<std::string>& steps);
// The same from a message's members. A message is not a Value, so with no
// steps this gives nullptr: callers take an empty path as the whole message.
const Value* LookupPath(const Message& m, const std::vector<std::string>& steps);

// "msg.payload.a" and "payload.a" both give {payload, a}; "", "msg" and
// "msg." give the empty list (the whole message). Empty parts are kept.
std::vector<std::string> MsgPath(std::string_view path);

std::string ValueString(const Value& v);
inline std::string ValueString(const Value* v) { return v ? ValueString(*v) : std::string(); }
// Appends ValueString(v) to `out` (nullptr counts as missing).
void AppendValueString(std::string& out, const Value* v);

// The number a value stands for, or none (see above).
std::optional<double> ToNumber(const Value& v);
std::optional<double> ToNumber(std::string_view text);

// Null, a blank text, [] and {} (and a missing value: nullptr).
bool IsEmpty(const Value* v);
inline bool IsEmpty(const Value& v) { return IsEmpty(&v); }

// A deep copy through compact JSON; numbers come back as doubles. A message
// without JSON form gives an empty object.
Message CloneMsg(const Message& m);

// Appends the compact JSON of `v`; false (with `out` unchanged) when it has no
// JSON form.
bool AppendCompactJSON(std::string& out, const Value& v);
bool AppendCompactJSON(std::string& out, const Message& m);
// Truncate(CompactJSON(m), n) without encoding more than about n bytes;
// empty when the message cannot be encoded.
std::string PreviewJSON(const Message& m, size_t n);
std::optional<std::string> CompactJSON(const Value& v);
std::optional<std::string> CompactJSON(const Message& m);
// Writes into a script's heap what CompactJSON(m) parses to there; false
// (part written) when it has no JSON form.
bool WriteMessage(const Message& m, js::ValueWriter& w);

}  // namespace kr::workflows
