// UTF-8 decoding for every module: DecodeUTF8 (strict, one code point at a
// time) is defined with the JSON escaper in apierr/text.h, the lowest module,
// so that both can share it; the walking helpers here build on it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apierr/text.h"

namespace kr {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at s[i], advancing i past it. An invalid, overlong or
// truncated sequence (or a surrogate) yields kReplacementChar and advances by
// one byte. Requires i < s.size().
char32_t NextCodePoint(std::string_view s, size_t& i);

// The number of code points of s, each invalid byte counting as one (as
// NextCodePoint walks it): the length of a text as users count it.
size_t CountCodePoints(std::string_view s);

// Appends the UTF-8 bytes of the code point cp (at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);

// Whether every byte of s belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view s);

}  // namespace kr
