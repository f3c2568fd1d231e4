// Text primitives at the bottom of the link order: strict UTF-8 decoding and
// JSON string escaping. Error params are JSON text, so the escaper lives here
// and every module above (util's JSONWriter included) shares this one copy;
// util/utf8.h and util/json_writer.h make them visible from util.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

// The code point of the UTF-8 sequence that starts at s[i] and its length in
// bytes. Overlong forms, surrogates, values above U+10FFFF and truncated or
// broken sequences are invalid: Len is 0.
struct UTF8Char {
  char32_t CP = 0;
  size_t Len = 0;
};
UTF8Char DecodeUTF8(std::string_view s, size_t i);

// The forms of AppendJSONString. All escape `"` and `\` with a backslash,
// \n \r \t as such, other bytes below 0x20 as \u00xx (lower-case hex), U+2028
// and U+2029 as \u2028 and \u2029, and copy every other valid character.
//  - HTML: also `<`, `>`, `&` as \u003c-style; invalid UTF-8 bytes become
//    U+FFFD (answers, stored JSON, hashing forms).
//  - Plain: as HTML but `<`, `>` and `&` stand as they are (files that no
//    browser reads as HTML).
//  - Canonical: as HTML but backspace and form feed as \b and \f and each
//    invalid byte as the escape \ufffd: the canonical text that request
//    hashes are taken of, which peers compute the same way.
enum class JSONEscape { HTML, Plain, Canonical };

// Appends `s` as a JSON string literal (with quotes) in the given form; it
// never fails.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape form = JSONEscape::HTML);
inline void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  AppendJSONString(out, s, escapeHTML ? JSONEscape::HTML : JSONEscape::Plain);
}

}  // namespace kr
