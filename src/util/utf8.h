// Code-point access to UTF-8 text, for rules that count or classify
// characters rather than bytes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kr {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point of the UTF-8 sequence at s[i], advancing i past it. An
// invalid, overlong or truncated sequence (or a surrogate) yields
// kReplacementChar and advances by one byte. Requires i < s.size().
char32_t DecodeUTF8(std::string_view s, size_t& i);

// Whether every byte of s belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view s);

}  // namespace kr
