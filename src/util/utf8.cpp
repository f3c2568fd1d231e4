// Walking UTF-8 text one code point at a time over the strict decoder.
#include "util/utf8.h"

namespace kr {

char32_t NextCodePoint(std::string_view s, size_t& i) {
  UTF8Char c = DecodeUTF8(s, i);
  if (c.Len == 0) {
    ++i;
    return kReplacementChar;
  }
  i += c.Len;
  return c.CP;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUTF8(s, i).Len;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kr
