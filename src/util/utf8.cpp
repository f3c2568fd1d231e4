// Walking UTF-8 text one code point at a time over the strict decoder.
#include "util/utf8.h"

namespace kr {

char32_t NextCodePoint(std::string_view s, size_t& i) {
  UTF8Char c = DecodeUTF8(s, i);
  if (c.Len == 0) {
    // Length 0 marks an invalid sequence; stepping one byte keeps callers' loops moving.
    ++i;
    return kReplacementChar;
  }
  i += c.Len;
  return c.CP;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) NextCodePoint(s, i);
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Asks the decoder itself, as NextCodePoint's replacement character could equally be a genuine
    // U+FFFD in the text.
    size_t n = DecodeUTF8(s, i).Len;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The lead byte takes the top bits and each following byte six more: U+20AC gives E2 82 AC.
    // Surrogates are not rejected here, so callers must keep them out.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kr
