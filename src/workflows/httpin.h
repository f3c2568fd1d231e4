// Paths of HTTP inputs: how an "http-in" node's path and method are
// normalised, when two inputs collide, and how a request path matches one.
//
// A normalised path has no leading or trailing "/"; its segments are
// literals, {name} placeholders and, last only, a {name...} rest placeholder
// (the input's validator enforces that grammar). MatchHook still copes with
// paths stored without validation: a lone "{" is an ordinary literal.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "workflows/graph.h"

namespace kr::workflows {

// config `path` trimmed of blanks and slashes, without a pasted
// "api/v1/flows/" and then "flows/" in front.
std::string HookPath(const Node& n);
// config `method` trimmed and upper-cased; "GET" when empty.
std::string HookMethod(const Node& n);
// Whether two inputs answer the same requests: the same path once every
// {...} group is read as one, and the same method or either "ANY".
bool HookOverlap(const Node& a, const Node& b);
// The placeholder values when `path` (the request path below the prefix)
// matches `pattern` (a HookPath); none otherwise. Values are not decoded.
std::optional<std::map<std::string, std::string>> MatchHook(std::string_view pattern, std::string_view path);

}  // namespace kr::workflows
