// Small text helpers shared by the modules. All functions are pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kr {

// ASCII white space: space, \t, \n, \v, \f, \r.
constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view TrimOWS(std::string_view s);
// An ASCII letter lower-cased; every other byte unchanged.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerASCII(std::string_view s);
// Equal when ASCII letters are compared without case (header names, tokens).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Unicode simple lower case of valid UTF-8; invalid bytes stay as they are.
std::string LowerUTF8(std::string_view s);
// The first `max` bytes of s, shortened further so that no UTF-8 character
// is split (a length cut of outside text).
std::string_view CutUTF8(std::string_view s, size_t max);
// `s` in double quotes with backslash escapes for quotes, backslashes,
// control and unprintable characters (\n, \x01, \u2028) and bytes that are
// not UTF-8 (\xff): the quoted form of values inside error messages.
std::string Quote(std::string_view s);

// Appends s with the five HTML special characters escaped as generated markup
// writes them: &amp; &lt; &gt; &#34; &#39;.
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace kr
