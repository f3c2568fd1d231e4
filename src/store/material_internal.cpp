#include "store/material_internal.h"

namespace kr::store::material {

namespace {

bool isSpace(char32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at s[i] and its length; 0 length for a byte that
// starts no valid sequence (which is never white space).
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

// Start of the code point that ends at s[end-1].
size_t lastStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!isSpace(decodeAt(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t st = lastStart(s, e);
    size_t len;
    char32_t c = decodeAt(s, st, len);
    if (st + len != e || !isSpace(c)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace kr::store::material
