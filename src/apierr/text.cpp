// Strict UTF-8 decoding and the one JSON string escaper of the system.
#include "apierr/text.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kr {

UTF8Char DecodeUTF8(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = cp << 6 | (cc & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return {};
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return {};
  return {cp, n};
}

namespace {

// Bytes that may be copied as they are: printable ASCII other than the quote,
// the backslash and < > &. Everything else takes the careful path below.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The length of the run of plain bytes at the start of `s`.
inline size_t plainRun(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time: a signed compare with 0x20 catches control bytes and
  // every byte with the high bit set in one go.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    if (int mask = _mm_movemask_epi8(bad)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape form) {
  const bool escapeHTML = form != JSONEscape::Plain, canonical = form == JSONEscape::Canonical;
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i + plainRun(s.substr(i));
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (canonical) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:  // < > &, other control characters and DEL
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(esc, 6);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    UTF8Char u = DecodeUTF8(s, i);
    if (u.Len == 0) {
      out += canonical ? "\\ufffd" : "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (u.CP == 0x2028 || u.CP == 0x2029) {
      out += u.CP == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, u.Len);
    }
    i += u.Len;
  }
  out += '"';
}

}  // namespace kr
