// Whether a text is an HTTP token (a method or a header name): visible
// ASCII without separators, never empty. Outgoing requests check what
// scripts and settings choose before it goes into a request line.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace kr::http {

bool IsToken(std::string_view s);

}  // namespace kr::http
