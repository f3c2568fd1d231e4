// Internal helpers shared by the snippet, block and pen operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::store::material {

// `s` without leading and trailing Unicode white space (ASCII blanks and
// controls \t..\r, U+0085, U+00A0 and the space separators).
std::string_view TrimSpace(std::string_view s);

}  // namespace kr::store::material
