// Small text helpers shared by the modules. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// FNV-1a over the bytes (32 bits): a quick hash for tables of fixed keys
// and for the index's token tags, whose stored bytes depend on it. Not for
// keys a visitor may choose to collide.
constexpr uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The character that a one-letter JSON escape stands for (the letter after
// the backslash: a quote, a backslash, a slash, b, f, n, r or t), or '\0'
// for any other letter, u among them.
constexpr char JSONShortEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

// ASCII white space: space, \t, \n, \v, \f, \r.
constexpr bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view TrimOWS(std::string_view s);
// An ASCII letter lower-cased (upper-cased); every other byte unchanged.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerASCII(std::string_view s);
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string UpperASCII(std::string_view s);

// Comparisons and searches that ignore the case of ASCII letters (header
// names, tokens, tag names in markup); bytes above 0x7f compare as they are.
// Inline: page assembly runs them over whole documents.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}
constexpr bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}
constexpr bool EndsWithFoldASCII(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}
// The first (last) position of `needle` in `text` in any ASCII case; npos
// when there is none, 0 (text.size()) for an empty needle. Fastest when the
// needle starts with a byte that is not a letter: candidates are then found
// with memchr (memrchr).
size_t FindFoldASCII(std::string_view text, std::string_view needle);
size_t RFindFoldASCII(std::string_view text, std::string_view needle);

// Whether every byte is below 0x80.
bool IsASCII(std::string_view s);
// Unicode simple lower (upper) case of valid UTF-8; invalid bytes stay as
// they are. An ASCII text takes a fast path.
std::string LowerUTF8(std::string_view s);
std::string UpperUTF8(std::string_view s);
// The same, appended to `out`.
void AppendLowerUTF8(std::string& out, std::string_view s);
void AppendUpperUTF8(std::string& out, std::string_view s);
// The first `max` bytes of s, shortened further so that no UTF-8 character
// is split (a length cut of outside text).
std::string_view CutUTF8(std::string_view s, size_t max);
// `s` when it has at most `n` bytes; else its first n bytes and " …" (the cut
// may split a multi-byte character).
std::string Truncate(std::string_view s, size_t n);
// `s` in double quotes with backslash escapes for quotes, backslashes,
// control and unprintable characters (\n, \x01, \u2028) and bytes that are
// not UTF-8 (\xff): the quoted form of values inside error messages.
std::string Quote(std::string_view s);

// Appends s with the five HTML special characters escaped as generated markup
// writes them: &amp; &lt; &gt; &#34; &#39;.
void AppendHTMLEscaped(std::string& out, std::string_view s);
// The same as a text of its own.
inline std::string HTMLEscaped(std::string_view s) {
  std::string out;
  AppendHTMLEscaped(out, s);
  return out;
}
// Appends s as the HTML serialization algorithm escapes a text node
// (attribute false: & < > and U+00A0) or an attribute value (attribute true:
// & " and U+00A0), so that re-serialised markup reads as it was parsed.
void AppendHTMLSerialized(std::string& out, std::string_view s, bool attribute);

}  // namespace kr
