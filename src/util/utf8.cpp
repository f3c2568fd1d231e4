// UTF-8 decoding on top of utf8proc.
#include "util/utf8.h"

#include <utf8proc.h>

namespace kr {

namespace {
// The length of the valid sequence at s[i] with its code point, or 0.
utf8proc_ssize_t sequenceAt(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? n : 0;
}
}  // namespace

char32_t DecodeUTF8(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = sequenceAt(s, i, cp);
  if (n == 0) {
    ++i;
    return kReplacementChar;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = sequenceAt(s, i, cp);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kr
