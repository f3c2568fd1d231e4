// Hexadecimal digits: the digit tables that percent-encoders, escapers and
// hex dumps write with, and the reading of one digit. Header-only, so that
// the encoders on the render path keep their inner loops inline.
//
// Thread-safety: constants and pure functions; any thread.
#pragma once

#include <string>

namespace kr {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// Appends one byte percent-encoded: "%" and two upper-case digits.
inline void AppendPercentByte(std::string& out, unsigned char b) {
  const char esc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
  out.append(esc, 3);
}

}  // namespace kr
