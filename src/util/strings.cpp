#include "util/strings.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kr {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimOWS(std::string_view s) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = LowerASCII(c);
  return t;
}

std::string UpperASCII(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = UpperASCII(c);
  return t;
}

namespace {

// A search needle lower-cased once, so that each candidate position compares
// one folded byte of the text against one byte of the needle. Needles are
// short words of markup; a longer one goes to the heap.
class LoweredNeedle {
 public:
  explicit LoweredNeedle(std::string_view n) {
    char* p = n.size() <= sizeof small_ ? small_ : (big_.resize(n.size()), big_.data());
    for (size_t i = 0; i < n.size(); ++i) p[i] = LowerASCII(n[i]);
    s_ = std::string_view(p, n.size());
  }
  char First() const { return s_[0]; }
  bool FirstIsLetter() const { return s_[0] >= 'a' && s_[0] <= 'z'; }
  // Whether text at p (with s_.size() bytes left at least) matches.
  bool At(const char* p) const {
    for (size_t i = 0; i < s_.size(); ++i) {
      if (LowerASCII(p[i]) != s_[i]) return false;
    }
    return true;
  }

 private:
  char small_[32];
  std::string big_;
  std::string_view s_;
};

}  // namespace

size_t FindFoldASCII(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > text.size()) return std::string_view::npos;
  const LoweredNeedle low(needle);
  const size_t last = text.size() - needle.size();
  const char* base = text.data();
  for (size_t i = 0; i <= last; ++i) {
    if (low.FirstIsLetter()) {
      if (LowerASCII(base[i]) != low.First()) continue;
    } else {
      const void* p = std::memchr(base + i, low.First(), last - i + 1);
      if (p == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(p) - base);
    }
    if (low.At(base + i)) return i;
  }
  return std::string_view::npos;
}

size_t RFindFoldASCII(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text.size();
  if (needle.size() > text.size()) return std::string_view::npos;
  const LoweredNeedle low(needle);
  const char* base = text.data();
  for (size_t end = text.size() - needle.size() + 1; end > 0;) {
    size_t i = end - 1;
    if (low.FirstIsLetter()) {
      end = i;
      if (LowerASCII(base[i]) != low.First()) continue;
    } else {
      const void* p = memrchr(base, low.First(), end);
      if (p == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(p) - base);
      end = i;
    }
    if (low.At(base + i)) return i;
  }
  return std::string_view::npos;
}

namespace {

// Where the first byte at or above 0x80 is, s.size() when none.
size_t firstNonASCII(std::string_view s, size_t from) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHighBits) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsASCII(std::string_view s) { return firstNonASCII(s, 0) == s.size(); }

namespace {

// Cases a text code point by code point, in one pass: eight ASCII bytes are
// folded at once (the Unicode mapping of an ASCII letter is its ASCII one)
// and Latin-1 letters by a rule of their own, so that a long text with one
// accented letter costs the Unicode tables for that letter at most. The
// other case of a code point takes at most twice its bytes (two to four),
// so the room is made once.
template <class F, class A>
void mapCaseUTF8(std::string& out, std::string_view s, F f, A ascii) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");
  const size_t start = out.size(), need = start + 2 * s.size() + 4;
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  out.resize_and_overwrite(need, [&](char* o, size_t) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t used = start, i = 0;
    size_t runStart = 0;  // where the bytes since the last code point outside ASCII begin
    while (i < n) {
      // A block is cased and stored whole; where it holds a byte outside
      // ASCII, only the bytes before that one count (the rest is written
      // again). SWAR carries run toward later bytes, so the bytes before the
      // first one outside ASCII are cased right.
      bool outside = false;  // the next byte is outside ASCII
#if defined(__SSE2__)
      while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + used), ascii.block(v));
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v))) {
          const size_t j = static_cast<size_t>(__builtin_ctz(m));
          i += j;
          used += j;
          outside = true;
          break;
        }
        i += 16;
        used += 16;
      }
#endif
      while (!outside && i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t h = w & kHighBits;
        w = ascii.word(w);
        std::memcpy(o + used, &w, 8);
        if (h) {
          const size_t j = static_cast<size_t>(__builtin_ctzll(h)) / 8;
          i += j;
          used += j;
          outside = true;
          break;
        }
        i += 8;
        used += 8;
      }
      // A tail of the run under eight bytes: the last eight bytes at once
      // when they are all of this run (the ones cased already get the same).
      if (i < n && n - i < 8 && n >= 8 && n - 8 >= runStart) {
        uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        if (!(w & kHighBits)) {
          w = ascii.word(w);
          std::memcpy(o + used - (i - (n - 8)), &w, 8);
          used += n - i;
          break;
        }
      }
      while (i < n && static_cast<unsigned char>(p[i]) < 0x80) o[used++] = ascii.one(p[i++]);
      if (i == n) break;
      // Latin-1 letters (U+00C0 to U+00FF, "\xC3" and one byte) case within
      // that block, but for the few the rule leaves to the Unicode mapping.
      if (p[i] == '\xC3' && i + 1 < n) {
        const int b = ascii.latin1(static_cast<unsigned char>(p[i + 1]));
        if (b >= 0) {
          o[used++] = '\xC3';
          o[used++] = static_cast<char>(b);
          i += 2;
          runStart = i;
          continue;
        }
      }
      const auto* u = reinterpret_cast<const utf8proc_uint8_t*>(p + i);
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t len = utf8proc_iterate(u, static_cast<utf8proc_ssize_t>(n - i), &cp);
      if (len <= 0) {  // an invalid byte stays as it is
        o[used++] = p[i++];
        runStart = i;
        continue;
      }
      used += static_cast<size_t>(utf8proc_encode_char(f(cp), reinterpret_cast<utf8proc_uint8_t*>(o + used)));
      i += static_cast<size_t>(len);
      runStart = i;
    }
    return used;
  });
}

// ASCII case of one byte, and of eight bytes below 0x80 at once: a byte in
// [lo, hi] gets its 0x20 bit flipped (no byte's sum carries into the next).
template <char lo, char hi>
struct ASCIICase {
  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static char one(char c) { return c >= lo && c <= hi ? static_cast<char>(c ^ 0x20) : c; }
  static uint64_t word(uint64_t w) {
    const uint64_t geLo = w + kOnes * static_cast<uint64_t>(0x80 - lo);
    const uint64_t gtHi = w + kOnes * static_cast<uint64_t>(0x80 - hi - 1);
    return w ^ (((geLo & ~gtHi) & (kOnes * 0x80)) >> 2);
  }
#if defined(__SSE2__)
  // Sixteen bytes below 0x80 (signed compares see them as they are).
  static __m128i block(__m128i v) {
    const __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(lo - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8(hi + 1)));
    return _mm_xor_si128(v, _mm_and_si128(in, _mm_set1_epi8(0x20)));
  }
#endif
};
// The second byte of a Latin-1 letter's other case, given its second byte
// after "\xC3" (U+00C0 + b - 0x80); -1 where the Unicode mapping decides (a
// byte that is no continuation, and the small letters whose capitals lie
// outside the block, y with diaeresis and sharp s).
struct ToLower : ASCIICase<'A', 'Z'> {
  static int latin1(unsigned char b) {
    if (b < 0x80 || b > 0xBF) return -1;
    return b <= 0x9E && b != 0x97 ? b + 0x20 : b;  // U+00C0 to U+00DE but the times sign
  }
};
struct ToUpper : ASCIICase<'a', 'z'> {
  static int latin1(unsigned char b) {
    if (b < 0x80 || b > 0xBF || b == 0xBF || b == 0x9F) return -1;
    return b >= 0xA0 && b != 0xB7 ? b - 0x20 : b;  // U+00E0 to U+00FE but the division sign
  }
};

}  // namespace

void AppendLowerUTF8(std::string& out, std::string_view s) { mapCaseUTF8(out, s, utf8proc_tolower, ToLower{}); }
void AppendUpperUTF8(std::string& out, std::string_view s) { mapCaseUTF8(out, s, utf8proc_toupper, ToUpper{}); }

std::string LowerUTF8(std::string_view s) {
  std::string out;
  AppendLowerUTF8(out, s);
  return out;
}

std::string UpperUTF8(std::string_view s) {
  std::string out;
  AppendUpperUTF8(out, s);
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += " \xE2\x80\xA6";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  auto hex = [&](const char* fmt, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, v);
    out += buf;
  };
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      hex("\\x%02x", *p);
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        auto cat = utf8proc_category(cp);
        bool printable = cp == ' ' || (cat != UTF8PROC_CATEGORY_CN && cat < UTF8PROC_CATEGORY_ZS);
        if (printable) {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (cp < 0x80) {
          hex("\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          hex("\\u%04x", static_cast<unsigned>(cp));
        } else {
          hex("\\U%08x", static_cast<unsigned>(cp));
        }
      }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

// Runs of plain bytes are appended whole: most text holds few specials.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendHTMLSerialized(std::string& out, std::string_view s, bool attribute) {
  out.reserve(out.size() + s.size());
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    size_t len = 1;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '"': if (attribute) rep = "&quot;"; break;
      case '<': if (!attribute) rep = "&lt;"; break;
      case '>': if (!attribute) rep = "&gt;"; break;
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') rep = "&nbsp;", len = 2;
        break;
      default: break;
    }
    if (rep.empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(rep);
    i += len - 1;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace kr
