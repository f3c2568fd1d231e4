#pragma once

#include <string>
#include <string_view>

namespace kr::workflows::internal {

// A HookPath with every brace group ("{" up to the next "}") read as "{}":
// two inputs can collide only when their shapes are equal.
std::string hookShape(std::string_view path);

}  // namespace kr::workflows::internal
