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

// Appends `s` as a JSON string literal (with quotes). `<`, `>`, `&`, U+2028
// and U+2029 are escaped as \u003c-style sequences and every invalid UTF-8
// byte becomes U+FFFD; it never fails. Without `escapeHTML`, `<`, `>` and
// `&` stand as they are (files that no browser reads as HTML).
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);

}  // namespace kr
