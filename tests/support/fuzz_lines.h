// Fuzz bodies that read their input as lines: a request line and headers,
// a mail's fields.
#pragma once

#include <string_view>

namespace kr::fuzz {

// The text up to the next LF (without it); `in` keeps what follows, and is
// empty after the last line.
inline std::string_view nextLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace kr::fuzz
