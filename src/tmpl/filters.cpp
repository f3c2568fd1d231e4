// Built-in filters with the semantics of the Django template language.
#include <utf8proc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tmpl/internal/engine.h"
#include "util/strings.h"
#include "util/format.h"

namespace kr::tmpl {

namespace {

using R = kr::Result<Value>;

std::string argText(const Value* a, std::string_view def = "") { return a ? a->String() : std::string(def); }


// Whitespace-separated words, at most `max` of them.
std::vector<std::string_view> splitWords(std::string_view s, size_t max = SIZE_MAX) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size() && w.size() < max) {
    while (i < s.size() && IsSpaceASCII(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpaceASCII(s[i])) ++i;
    if (i > b) w.push_back(s.substr(b, i - b));
  }
  return w;
}

// Code points of a text, each as its UTF-8 bytes.
std::vector<std::string_view> chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A filter's text result as an output tag writes it.
void writeText(const FilterEnv& env, bool safe, std::string_view text, std::string& out) {
  if (env.autoescape && !safe) {
    AppendEscaped(out, text);
  } else {
    appendText(out, text);
  }
}

kr::Result<int64_t> intArg(const FilterEnv& env, const Value* a, std::string_view what, int64_t lo, int64_t hi) {
  int64_t v = a ? a->ToInt() : 0;
  if (v < lo || v > hi) return fail(kr::Format("{} must be between {} and {}", what, lo, hi));
  return v;
}

// ---- safety and escaping ---------------------------------------------------

R fSafe(const FilterEnv&, const Value& in, const Value*) {
  if (in.IsNil()) return in;
  return Value::Safe(in.String());
}
R fSafeseq(const FilterEnv&, const Value& in, const Value*) {
  auto l = in.AsList();
  if (!l) return in;
  List out;
  for (const auto& e : *l) out.push_back(Value::Safe(e.String()));
  return Value(std::move(out));
}
R fEscape(const FilterEnv&, const Value& in, const Value*) {
  if (in.IsSafe()) return in;
  std::string buf;
  return Value::Safe(Escape(textOf(in, buf)));
}
R fForceEscape(const FilterEnv&, const Value& in, const Value*) {
  std::string buf;
  return Value::Safe(Escape(textOf(in, buf)));
}


R fEscapejs(const FilterEnv&, const Value& in, const Value*) {
  std::string s = in.String(), out;
  eachCodePoint(s, [&](int32_t cp, std::string_view bytes) {
    bool esc = (cp >= 0 && cp < 0x20) || cp == '\\' || cp == '\'' || cp == '"' || cp == '>' || cp == '<' ||
               cp == '&' || cp == '=' || cp == '-' || cp == ';' || cp == '`' || cp == 0x2028 || cp == 0x2029;
    if (esc) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes;
    }
  });
  return Value::Safe(std::move(out));
}

R fAddslashes(const FilterEnv&, const Value& in, const Value*) {
  std::string out;
  for (char c : in.String()) {
    if (c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return Value(std::move(out));
}

R fStriptags(const FilterEnv&, const Value& in, const Value*) {
  std::string s = in.String(), out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<' && i + 1 < s.size()) {
      char n = s[i + 1];
      bool tag = std::isalpha(static_cast<unsigned char>(n)) || n == '/' || n == '!' || n == '?';
      if (tag) {
        size_t end = s.compare(i, 4, "<!--") == 0 ? s.find("-->", i + 4) : s.find('>', i + 1);
        if (end == std::string::npos) break;  // an unclosed tag swallows the rest
        i = end + (s.compare(i, 4, "<!--") == 0 ? 3 : 1);
        continue;
      }
    }
    out += s[i++];
  }
  return Value(std::move(out));
}

std::string normalizeNewlines(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

R fLinebreaksbr(const FilterEnv& env, const Value& in, const Value*) {
  std::string s = normalizeNewlines(htmlOf(env, in)), out;
  for (char c : s) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return Value::Safe(std::move(out));
}

R fLinebreaks(const FilterEnv& env, const Value& in, const Value*) {
  std::string s = normalizeNewlines(htmlOf(env, in)), out;
  // Paragraphs are separated by two or more line feeds.
  std::vector<std::string> paras;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find("\n\n", i);
    if (j == std::string::npos) {
      paras.push_back(s.substr(i));
      break;
    }
    paras.push_back(s.substr(i, j - i));
    i = j;
    while (i < s.size() && s[i] == '\n') ++i;
  }
  for (size_t k = 0; k < paras.size(); ++k) {
    if (k) out += "\n\n";
    out += "<p>";
    for (char c : paras[k]) {
      if (c == '\n') {
        out += "<br>";
      } else {
        out += c;
      }
    }
    out += "</p>";
  }
  return Value::Safe(std::move(out));
}

R fUrlencode(const FilterEnv&, const Value& in, const Value* a) {
  std::string buf, safe;
  return Value(percentEncode(textOf(in, buf), a ? textOf(*a, safe) : "/"));
}
// Percent-encoding leaves nothing to escape unless a kept character is one.
bool wUrlencode(const FilterEnv&, const Value& in, const Value* a, std::string& out) {
  std::string buf, safeBuf;
  std::string_view safe = a ? textOf(*a, safeBuf) : "/";
  if (hasEscapable(safe)) return false;
  appendPercentEncoded(out, textOf(in, buf), safe);
  return true;
}

// ---- case ------------------------------------------------------------------

R fUpper(const FilterEnv&, const Value& in, const Value*) {
  std::string buf;
  return Value(UpperUTF8(textOf(in, buf)));
}
R fLower(const FilterEnv&, const Value& in, const Value*) {
  std::string buf;
  return Value(LowerUTF8(textOf(in, buf)));
}

// Letters as the digits of a phone keypad ("1-800-CALL" to "1-800-2255");
// the rest of the text lower-cased, as the filter has always done.
R fPhone2numeric(const FilterEnv&, const Value& in, const Value*) {
  static constexpr char kKeys[] = "22233344455566677778889999";
  std::string buf;
  std::string out = LowerUTF8(textOf(in, buf));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = kKeys[c - 'a'];
  return Value(std::move(out));
}

// Texts are cased into a buffer of the thread's and escaped from there (the
// entities escaping writes are in lower case either way): no value is made.
std::string& caseBuffer() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}
// Casing neither makes nor takes a character that escaping replaces (they
// are ASCII signs): a text without one is cased into the output at once.
bool wUpper(const FilterEnv& env, const Value& in, const Value*, std::string& out) {
  const std::string* s = in.AsString();
  if (!s) return false;
  if (!env.autoescape || !hasEscapable(*s)) {
    AppendUpperUTF8(out, *s);
    return true;
  }
  std::string& buf = caseBuffer();
  AppendUpperUTF8(buf, *s);
  writeText(env, false, buf, out);
  return true;
}
bool wLower(const FilterEnv& env, const Value& in, const Value*, std::string& out) {
  const std::string* s = in.AsString();
  if (!s) return false;
  if (!env.autoescape || in.IsSafe() || !hasEscapable(*s)) {
    AppendLowerUTF8(out, *s);
    return true;
  }
  std::string& buf = caseBuffer();
  AppendLowerUTF8(buf, *s);
  writeText(env, false, buf, out);
  return true;
}

R fCapfirst(const FilterEnv&, const Value& in, const Value*) {
  std::string buf;
  std::string_view s = textOf(in, buf);
  if (s.empty()) return Value("");
  size_t n = utf8Offset(s, 1);
  std::string out = UpperUTF8(s.substr(0, n));
  out += s.substr(n);
  return Value(std::move(out));
}

bool capfirstInPlace(std::span<char> s) {
  if (s.empty()) return true;
  if (static_cast<unsigned char>(s[0]) >= 0x80) return false;
  s[0] = UpperASCII(s[0]);
  return true;
}

bool isCased(int32_t cp) {
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}
constexpr bool asciiLower(int32_t cp) { return cp >= 'a' && cp <= 'z'; }
constexpr bool asciiUpper(int32_t cp) { return cp >= 'A' && cp <= 'Z'; }

// Title case as Python's str.title (a cased letter after a cased one is
// lowered, any other is title-cased), then a letter after "x'" or after a
// digit lowered again, so that "they're" and "1st" stay whole words and
// "O'Neil" keeps its capital.
// title for ASCII text, in place: the same steps over bytes.
// Per byte: its form after an uncased byte ([0]: a lower letter raised) and
// after a cased one ([1]: an upper letter lowered).
constexpr auto kTitleAfter = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    t[0][c] = t[1][c] = static_cast<char>(c);
    if (asciiLower(c)) t[0][c] = static_cast<char>(c - 'a' + 'A');
    if (asciiUpper(c)) t[1][c] = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}();
// Per byte: 1 for a cased letter, 2 for an apostrophe or a digit.
constexpr auto kTitleClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = asciiLower(c) || asciiUpper(c) ? 1 : c == '\'' || (c >= '0' && c <= '9') ? 2 : 0;
  return t;
}();

bool titleInPlace(std::span<char> s) {
  if (!IsASCII(std::string_view(s.data(), s.size()))) return false;
  unsigned prevCased = 0, seen = 0;
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    c = kTitleAfter[prevCased][u];
    prevCased = kTitleClass[u] & 1;
    seen |= kTitleClass[u];
  }
  if (!(seen & 2)) return true;  // no apostrophe, no digit: nothing to mend
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (asciiLower(s[i]) && s[i + 1] == '\'' && asciiUpper(s[i + 2])) {
      s[i + 2] = static_cast<char>(s[i + 2] - 'A' + 'a');
      i += 2;
    }
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] >= '0' && s[i] <= '9' && asciiUpper(s[i + 1])) {
      s[i + 1] = static_cast<char>(s[i + 1] - 'A' + 'a');
      ++i;
    }
  return true;
}

// An ASCII text that escaping leaves as it is, titled where it is written
// (escaped text would have its entities' letters cased).
bool wTitle(const FilterEnv& env, const Value& in, const Value*, std::string& out) {
  const std::string* s = in.AsString();
  if (!s) return false;
  size_t i = out.size();
  writeText(env, in.IsSafe(), *s, out);
  if (out.size() - i != s->size() || !titleInPlace(std::span(out).subspan(i))) {
    out.resize(i);
    return false;
  }
  return true;
}

R fTitle(const FilterEnv&, const Value& in, const Value*) {
  if (const std::string* a = in.AsString(); a && IsASCII(*a)) {
    std::string text = *a;
    titleInPlace(text);
    return Value(std::move(text));
  }
  std::string text = in.String(), bad;
  std::vector<int32_t> cps = markedCodePoints(text, bad);
  bool prevCased = false;
  for (auto& cp : cps) {
    if (cp < 0) {
      prevCased = false;
      continue;
    }
    bool cased = isCased(cp);
    cp = prevCased ? utf8proc_tolower(cp) : utf8proc_totitle(cp);
    prevCased = cased;
  }
  for (size_t i = 0; i + 2 < cps.size(); ++i)
    if (asciiLower(cps[i]) && cps[i + 1] == '\'' && asciiUpper(cps[i + 2])) {
      cps[i + 2] += 'a' - 'A';
      i += 2;
    }
  for (size_t i = 0; i + 1 < cps.size(); ++i)
    if (cps[i] >= 0 && utf8proc_category(cps[i]) == UTF8PROC_CATEGORY_ND && asciiUpper(cps[i + 1])) {
      cps[i + 1] += 'a' - 'A';
      ++i;
    }
  std::string out;
  out.reserve(text.size());
  appendMarked(out, cps, bad);
  return Value(std::move(out));
}

R fSlugify(const FilterEnv&, const Value& in, const Value*) {
  std::string s = in.String();
  utf8proc_uint8_t* norm = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()), 0, &norm,
                                    utf8proc_option_t(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                      UTF8PROC_DECOMPOSE));
  std::string ascii;
  if (n >= 0) {
    for (utf8proc_ssize_t i = 0; i < n; ++i)
      if (norm[i] < 0x80) ascii += static_cast<char>(norm[i]);
  }
  free(norm);
  std::string out;
  bool dash = false;
  for (char c : ascii) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_') {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += LowerASCII(c);
    } else if (c == '-' || IsSpaceASCII(c)) {
      dash = true;
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '_')) out.pop_back();
  size_t b = out.find_first_not_of("-_");
  return Value(b == std::string::npos ? std::string() : out.substr(b));
}

// ---- padding and truncation ------------------------------------------------

kr::Result<std::pair<std::string, int64_t>> padArgs(const FilterEnv& env, const Value& in, const Value* a) {
  auto w = intArg(env, a, "width", INT64_MIN, env.limits.MaxWidth);
  if (!w) return std::unexpected(w.error());
  std::string s = in.String();
  return std::pair{s, *w - static_cast<int64_t>(utf8Len(s))};
}

R fLjust(const FilterEnv& env, const Value& in, const Value* a) {
  auto p = padArgs(env, in, a);
  if (!p) return std::unexpected(p.error());
  if (p->second > 0) p->first.append(p->second, ' ');
  return Value(std::move(p->first));
}
R fRjust(const FilterEnv& env, const Value& in, const Value* a) {
  auto p = padArgs(env, in, a);
  if (!p) return std::unexpected(p.error());
  if (p->second > 0) p->first.insert(0, p->second, ' ');
  return Value(std::move(p->first));
}
R fCenter(const FilterEnv& env, const Value& in, const Value* a) {
  auto p = padArgs(env, in, a);
  if (!p) return std::unexpected(p.error());
  int64_t marg = p->second;
  if (marg <= 0) return Value(std::move(p->first));
  int64_t width = a->ToInt();
  int64_t left = marg / 2 + (marg & width & 1);
  return Value(std::string(left, ' ') + p->first + std::string(marg - left, ' '));
}

// Where a text is cut to n > 0 code points, the last of them an ellipsis;
// npos when it has no more than n.
size_t charsCut(std::string_view s, int64_t n) {
  // More than n code points when one starts after code point n-1.
  size_t cut = utf8Offset(s, static_cast<size_t>(n - 1)), next = cut + 1;
  while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
  return next >= s.size() ? std::string_view::npos : cut;
}

R fTruncatechars(const FilterEnv&, const Value& in, const Value* a) {
  std::string buf;
  std::string_view s = textOf(in, buf);
  auto whole = [&] { return in.IsString() ? in : Value(s); };
  if (!a || !a->ToFloat()) return whole();
  int64_t n = a->ToInt();
  if (n <= 0) return Value("");
  size_t cut = charsCut(s, n);
  if (cut == std::string_view::npos) return whole();
  std::string out;
  out.reserve(cut + 3);
  out.append(s.substr(0, cut));
  out += "\u2026";
  return Value(std::move(out));
}
bool wTruncatechars(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  const std::string* s = in.AsString();
  const int64_t* n = a ? a->AsInt() : nullptr;
  if (!s || !n || *n <= 0) return false;
  size_t cut = charsCut(*s, *n);
  writeText(env, in.IsSafe(), std::string_view(*s).substr(0, cut), out);
  if (cut != std::string_view::npos) appendText(out, "\u2026");
  return true;
}

// The ASCII white space among 64 bytes and the plain spaces among them, one
// bit per byte.
struct Spaces {
  uint64_t any = 0, plain = 0;
};
Spaces spacesIn(const char* p) {
  Spaces sp;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(9));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d);  // \t \n \v \f \r
    __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    sp.any |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(control, space)))) << (16 * k);
    sp.plain |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(space))) << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) {
    sp.any |= uint64_t(IsSpaceASCII(p[k])) << k;
    sp.plain |= uint64_t(p[k] == ' ') << k;
  }
#endif
  return sp;
}
// The same for the 64 bytes from i, those past the end as white space.
Spaces spacesAt(std::string_view s, size_t i) {
  size_t n = s.size() - i;
  if (n >= 64) return spacesIn(s.data() + i);
  char pad[64] = {};
  std::memcpy(pad, s.data() + i, n);
  Spaces sp = spacesIn(pad);
  sp.any |= ~uint64_t{0} << n;
  return sp;
}

// The first n > 0 words of a text: the bytes from the first to the end of
// the last, whether single spaces part them, and whether more words follow.
struct FirstWords {
  size_t first = 0, end = 0;
  bool single = true, more = false;
};
FirstWords firstWords(std::string_view s, int64_t n) {
  FirstWords w;
  // 64 bytes at a time: a word starts at a byte that is no white space after
  // one that is, and ends at white space after a byte that is none. Words
  // are parted by single spaces when no white space from the first word on,
  // up to the end of word n, is other than a space or follows white space.
  uint64_t before = 1;  // the byte before the block is white space
  int64_t count = 0;
  size_t bad = std::string_view::npos;  // the first such white space
  for (size_t base = 0; base < s.size(); base += 64) {
    Spaces sp = spacesAt(s, base);
    uint64_t prev = (sp.any << 1) | before;
    uint64_t starts = ~sp.any & prev, ends = sp.any & ~prev;
    before = sp.any >> 63;
    if (count == 0 && starts) w.first = base + static_cast<size_t>(__builtin_ctzll(starts));
    if (count > 0 || starts) {
      uint64_t odd = ((sp.any & ~sp.plain) | (sp.any & prev)) & (~uint64_t{0} << (w.first > base ? w.first - base : 0));
      if (odd && bad == std::string_view::npos) bad = base + static_cast<size_t>(__builtin_ctzll(odd));
    }
    int64_t here = __builtin_popcountll(starts);
    if (count + here > n) {
      for (int64_t k = n - count; k > 0; --k) starts &= starts - 1;
      uint64_t below = ends & ((starts & -starts) - 1);  // ends before word n+1
      if (below) w.end = base + 63 - static_cast<size_t>(__builtin_clzll(below));
      w.more = true;
      break;
    }
    count += here;
    if (ends) w.end = base + 63 - static_cast<size_t>(__builtin_clzll(ends));
  }
  if (!w.more && !before) w.end = s.size();  // the text ends in a word
  w.single = bad >= w.end;
  return w;
}

R fTruncatewords(const FilterEnv&, const Value& in, const Value* a) {
  std::string buf;
  std::string_view s = textOf(in, buf);
  if (!a || !a->ToFloat()) return in.IsString() ? in : Value(s);
  int64_t n = a->ToInt();
  if (n <= 0) return Value("");
  // The first n words joined by single spaces: when the text already has
  // them so, the result is one piece of it.
  FirstWords w = firstWords(s, n);
  std::string out;
  out.reserve(w.end - w.first + (w.more ? 4 : 0));
  if (w.single) {
    out.append(s.substr(w.first, w.end - w.first));
  } else {
    for (size_t k = w.first; k < w.end;) {
      size_t b = k;
      while (k < w.end && !IsSpaceASCII(s[k])) ++k;
      if (b != w.first) out += ' ';
      out.append(s.substr(b, k - b));
      while (k < w.end && IsSpaceASCII(s[k])) ++k;
    }
  }
  if (w.more) out += " \u2026";
  return Value(std::move(out));
}
bool wTruncatewords(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  const std::string* s = in.AsString();
  const int64_t* n = a ? a->AsInt() : nullptr;
  if (!s || !n || *n <= 0) return false;
  FirstWords w = firstWords(*s, *n);
  if (!w.single) return false;
  writeText(env, in.IsSafe(), std::string_view(*s).substr(w.first, w.end - w.first), out);
  if (w.more) out += " \u2026";
  return true;
}

R fWordcount(const FilterEnv&, const Value& in, const Value*) {
  return Value(static_cast<int64_t>(splitWords(in.String()).size()));
}

R fCut(const FilterEnv&, const Value& in, const Value* a) {
  std::string s = in.String(), c = argText(a);
  // Cutting never makes markup out of safe text, except by removing the ";"
  // of an entity.
  bool keep = in.IsSafe() && c != ";";
  if (c.empty()) return keep ? in : Value(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, c.size(), c) == 0) {
      i += c.size();
    } else {
      out += s[i++];
    }
  }
  return keep ? Value::Safe(std::move(out)) : Value(std::move(out));
}

// ---- values ----------------------------------------------------------------

const Value* pDefault(const Value& in, const Value* a) { return in.Truth() ? &in : a ? a : &kNil; }
const Value* pDefaultIfNone(const Value& in, const Value* a) { return !in.IsNil() ? &in : a ? a : &kNil; }
R fDefault(const FilterEnv&, const Value& in, const Value* a) { return *pDefault(in, a); }
R fDefaultIfNone(const FilterEnv&, const Value& in, const Value* a) { return *pDefaultIfNone(in, a); }
R fLength(const FilterEnv&, const Value& in, const Value*) { return Value(static_cast<int64_t>(in.Len())); }

R fFirst(const FilterEnv&, const Value& in, const Value*) {
  if (auto l = in.AsList()) return l->empty() ? Value("") : l->front();
  if (auto* s = in.AsString()) return Value(s->substr(0, utf8Offset(*s, 1)));
  return Value("");
}
R fLast(const FilterEnv&, const Value& in, const Value*) {
  if (auto l = in.AsList()) return l->empty() ? Value("") : l->back();
  if (auto* s = in.AsString()) {
    auto cs = chars(*s);
    return Value(cs.empty() ? std::string() : std::string(cs.back()));
  }
  return Value("");
}

// Appends a value as an HTML-producing filter writes it.
void appendHTML(const FilterEnv& env, std::string& out, const Value& v) {
  std::string buf;
  writeText(env, v.IsSafe(), textOf(v, buf), out);
}

R fJoin(const FilterEnv& env, const Value& in, const Value* a) {
  auto l = in.AsList();
  List chars_;
  if (!l) {
    auto* s = in.AsString();
    if (!s) return in;
    for (auto c : chars(*s)) chars_.emplace_back(c);
  }
  const List& items = l ? *l : chars_;
  std::string sep;
  if (a) appendHTML(env, sep, *a);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    appendHTML(env, out, items[i]);
    if (out.size() > env.limits.MaxValue) return fail("the joined text is too large");
  }
  return Value::Safe(std::move(out));
}

// A list joined where it is written, as join's value would be: no joined
// text is made. Past the value bound join itself runs, to fail.
bool wJoin(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  if (in.kind() != Value::Kind::List) return false;
  const auto& items = *static_cast<const List*>(in.Identity());
  std::string sep;
  if (a) appendHTML(env, sep, *a);
  size_t start = out.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) appendText(out, sep);
    appendHTML(env, out, items[i]);
    if (out.size() - start > env.limits.MaxValue) return false;
  }
  return true;
}

R fMakeList(const FilterEnv&, const Value& in, const Value*) {
  List out;
  std::string text = in.String();
  for (auto c : chars(text)) out.emplace_back(c);
  return Value(std::move(out));
}

// Python slice bounds for a sequence of n elements.
bool sliceBounds(std::string_view spec, int64_t n, int64_t& start, int64_t& stop, int64_t& stepOut) {
  std::optional<int64_t> parts[3];
  int k = 0;
  size_t i = 0;
  while (true) {
    size_t j = spec.find(':', i);
    std::string_view p = spec.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (k >= 3) return false;
    if (!p.empty()) {
      int64_t v;
      auto r = std::from_chars(p.data(), p.data() + p.size(), v);
      if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return false;
      parts[k] = v;
    }
    ++k;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (k == 1) {  // "n" means [:n]
    parts[1] = parts[0];
    parts[0].reset();
  }
  int64_t st = parts[2].value_or(1);
  if (st == 0) return false;
  auto norm = [&](std::optional<int64_t> v, int64_t def) -> int64_t {
    if (!v) return def;
    int64_t x = *v < 0 ? *v + n : *v;
    if (st > 0) return std::clamp<int64_t>(x, 0, n);
    return std::clamp<int64_t>(x, -1, n - 1);
  };
  start = norm(parts[0], st > 0 ? 0 : n - 1);
  stop = norm(parts[1], st > 0 ? n : -1);
  stepOut = st;
  return true;
}

R fSlice(const FilterEnv&, const Value& in, const Value* a) {
  std::string specBuf;
  const std::string_view spec = a ? textOf(*a, specBuf) : std::string_view();
  auto pick = [&](int64_t n, auto add) -> bool {
    int64_t b, e, st;
    if (!sliceBounds(spec, n, b, e, st)) return false;
    for (int64_t i = b; st > 0 ? i < e : i > e; i += st) add(i);
    return true;
  };
  if (in.kind() == Value::Kind::List) {  // read in place, not shared
    const List& l = *static_cast<const List*>(in.Identity());
    List out;
    out.reserve(std::min<size_t>(l.size(), 16));
    if (!pick(static_cast<int64_t>(l.size()), [&](int64_t i) { out.push_back(l[static_cast<size_t>(i)]); })) return in;
    return Value(std::move(out));
  }
  std::string s = in.String();
  auto cs = chars(s);
  std::string out;
  if (!pick(static_cast<int64_t>(cs.size()), [&](int64_t i) { out += cs[i]; })) return in;
  return Value(std::move(out));
}

// The value at a dotted path ("author.name"); nil when a step is missing.
Value atPath(const Value& v, std::string_view path) {
  Value cur = v;
  while (true) {
    size_t dot = path.find('.');
    cur = cur.Attr(path.substr(0, dot));
    if (dot == std::string_view::npos || cur.IsNil()) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Sorted by the value at a dotted path; "" when an element lacks it or two
// keys cannot be compared.
R fDictsortBy(const Value& in, const Value* a, bool reverse) {
  auto l = in.AsList();
  if (!l) return Value("");
  std::string key = argText(a);
  std::vector<std::pair<Value, size_t>> keyed;
  keyed.reserve(l->size());
  for (size_t i = 0; i < l->size(); ++i) {
    Value k = atPath((*l)[i], key);
    if (k.IsNil()) return Value("");
    keyed.emplace_back(std::move(k), i);
  }
  bool incomparable = false;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    auto c = Compare(x.first, y.first);
    if (!c) incomparable = true;
    return c && (reverse ? *c > 0 : *c < 0);
  });
  if (incomparable) return Value("");
  List out;
  out.reserve(keyed.size());
  for (const auto& [k, i] : keyed) out.push_back((*l)[i]);
  return Value(std::move(out));
}
R fDictsort(const FilterEnv&, const Value& in, const Value* a) { return fDictsortBy(in, a, false); }
R fDictsortReversed(const FilterEnv&, const Value& in, const Value* a) { return fDictsortBy(in, a, true); }

// The word of "yes,no[,maybe]" that yesno picks for `in`; nullopt when the
// argument has fewer than two words.
std::optional<std::string_view> yesnoWord(const Value& in, const Value* a, std::string& buf) {
  std::string_view spec = a ? textOf(*a, buf) : std::string_view("yes,no,maybe");
  size_t c1 = spec.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  size_t c2 = spec.find(',', c1 + 1);
  std::string_view yes = spec.substr(0, c1);
  std::string_view no = spec.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
  if (in.IsNil()) {
    // A third word only when there are exactly three.
    if (c2 == std::string_view::npos || spec.find(',', c2 + 1) != std::string_view::npos) return no;
    return spec.substr(c2 + 1);
  }
  return in.Truth() ? yes : no;
}

R fYesno(const FilterEnv&, const Value& in, const Value* a) {
  std::string buf;
  auto w = yesnoWord(in, a, buf);
  if (!w) return in;
  return Value(*w);
}

bool wYesno(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  std::string buf;
  auto w = yesnoWord(in, a, buf);
  if (!w) return false;
  writeText(env, false, *w, out);
  return true;
}

R fPluralize(const FilterEnv&, const Value& in, const Value* a) {
  std::string spec = argText(a, "s"), one, many;
  size_t c = spec.find(',');
  if (c == std::string::npos) {
    many = spec;
  } else {
    if (spec.find(',', c + 1) != std::string::npos) return Value("");
    one = spec.substr(0, c);
    many = spec.substr(c + 1);
  }
  if (in.IsNumber() || in.IsString()) {
    auto f = in.ToFloat();
    if (!f) return Value("");
    return Value(*f == 1 ? one : many);
  }
  if (in.AsList() || in.AsMap()) return Value(in.Len() == 1 ? one : many);
  return Value("");
}

// ---- numbers ---------------------------------------------------------------

// The plain decimal text of a number: optional "-", digits, optional
// fraction. Short texts are written into `buf`, others into `hold`; nullopt
// when the value is no number.
std::optional<std::string_view> numberText(const Value& v, std::span<char, 400> buf, std::string& hold) {
  if (auto* i = v.AsInt()) return std::string_view(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), *i).ptr);
  if (auto* d = v.AsDecimal()) return hold = d->String();
  auto shortest = [&](double f) -> std::optional<std::string_view> {
    if (!std::isfinite(f)) return std::nullopt;
    // As FormatFloat writes it: the shortest digits that read back.
    return std::string_view(buf.data(), formatFiniteFloat(buf.data(), f));
  };
  if (auto* f = v.AsFloat()) return shortest(*f);
  if (auto* s = v.AsString()) {
    std::string_view t = TrimSpace(*s);
    if (Decimal::Parse(t)) {
      if (t[0] == '+') t.remove_prefix(1);
      return t;
    }
    auto f = v.ToFloat();
    if (!f) return std::nullopt;
    return shortest(*f);
  }
  return std::nullopt;
}

void appendGrouped(std::string& out, std::string_view ip) {
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i && (ip.size() - i) % 3 == 0) out += ',';
    out += ip[i];
  }
}

// The precision and grouping floatformat's argument asks for; nullopt when
// it is no whole number.
std::optional<std::pair<int64_t, bool>> floatSpec(const Value* a) {
  if (!a) return std::pair{int64_t{-1}, false};
  if (const int64_t* p = a->AsInt()) return std::pair{*p, false};
  std::string specBuf;
  std::string_view spec = a ? textOf(*a, specBuf) : "-1";
  bool grouping = false;
  while (!spec.empty() && (spec.back() == 'g' || spec.back() == 'u')) {
    grouping |= spec.back() == 'g';
    spec.remove_suffix(1);
  }
  if (spec.empty()) spec = "-1";
  int64_t p = 0;
  auto r = std::from_chars(spec.data(), spec.data() + spec.size(), p);
  if (r.ec != std::errc() || r.ptr != spec.data() + spec.size()) return std::nullopt;
  return std::pair{p, grouping};
}

bool writeRounded(std::string& out, bool neg, uint64_t q, size_t places);

// The rounding below for a float whose shortest decimal is n / 10^k
// (shortDigits), in whole numbers instead of its text: the same digits,
// half away from zero. False, with nothing written, where it does not apply.
bool appendShortFloat(std::string& out, double d, size_t places, bool trim) {
  auto ten = [](size_t e) { return static_cast<uint64_t>(kPow10[e]); };
  if (!std::isfinite(d)) return false;
  const double a = std::fabs(d);
  uint64_t q;  // the number in units of the last place kept
  // Mostly the float scaled to the places kept is far from a half: the
  // shortest decimal scaled lies within 1.5 units of its last bit of it
  // (half a unit of a's last bit, scaled, and the product's rounding), so
  // both round alike and the decimal need not be found. A whole float below
  // 2^53 is its own shortest decimal, a float with a fraction never.
  if (a < 1e15) {
    const size_t pl = trim && a == static_cast<double>(static_cast<int64_t>(a)) ? 0 : places;
    const double x = a * static_cast<double>(kPow10[pl]);
    if (x < 4503599627370496.0) {  // 2^52: the whole part and the fraction are exact
      const double whole = static_cast<double>(static_cast<int64_t>(x)), frac = x - whole;
      const double unit = std::bit_cast<double>(std::bit_cast<uint64_t>(x) + 1) - x;
      if (std::fabs(frac - 0.5) > 4 * unit) {
        q = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
        places = pl;
        return writeRounded(out, std::signbit(d), q, places);
      }
    }
  }
  uint64_t n;
  int k;
  if (!shortDigits(a, n, k)) return false;
  const size_t fk = static_cast<size_t>(k);
  if (trim && fk == 0) places = 0;  // whole: no fraction at all
  if (fk <= places) {
    if (__builtin_mul_overflow(n, ten(places - fk), &q) || q >= ten(18)) return false;
  } else {
    const uint64_t unit = ten(fk - places);
    q = n / unit;
    if ((n % unit) * 2 >= unit) ++q;
  }
  return writeRounded(out, std::signbit(d), q, places);
}

// Writes q units of the last of `places` fraction digits, signed unless it
// is zero.
bool writeRounded(std::string& out, bool neg, uint64_t q, size_t places) {
  auto ten = [](size_t e) { return static_cast<uint64_t>(kPow10[e]); };
  char res[48];
  size_t len = 0;
  if (neg && q != 0) res[len++] = '-';
  len = static_cast<size_t>(std::to_chars(res + len, res + sizeof res, q / ten(places)).ptr - res);
  if (places) {
    res[len++] = '.';
    uint64_t fr = q % ten(places);
    for (size_t i = places; i > 0; --i, fr /= 10) res[len + i - 1] = static_cast<char>('0' + fr % 10);
    len += places;
  }
  appendText(out, std::string_view(res, len));
  return true;
}

// Appends a number rounded to p places (at most -p, none when it is whole,
// for p < 0); false, with nothing written, when the value is no number. The
// text has digits, signs, points and commas only.
bool appendFloatformat(std::string& out, const Value& in, int64_t p, bool grouping) {
  size_t places = static_cast<size_t>(p < 0 ? -p : p);
  if (auto* i = in.AsInt()) {
    // Whole already: no rounding, and only zero has no sign.
    char buf[24];
    std::string_view t(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
    if (t[0] == '-') {
      out += '-';
      t.remove_prefix(1);
    }
    if (grouping) {
      appendGrouped(out, t);
    } else {
      out += t;
    }
    if (p > 0) {
      out += '.';
      out.append(places, '0');
    }
    return true;
  }
  if (const double* f = in.AsFloat(); f && !grouping && places <= 15 && appendShortFloat(out, *f, places, p < 0))
    return true;
  char buf[400];
  std::string hold;
  auto text = numberText(in, buf, hold);
  if (!text) return false;
  std::string_view t = *text;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  size_t dot = t.find('.');
  std::string_view ip = t.substr(0, dot), fp = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  if (ip.empty()) ip = "0";
  bool whole = fp.find_first_not_of('0') == std::string_view::npos;
  if (whole && p < 0) places = 0;
  // The digits rounded half away from zero to `places` fraction digits, on
  // the stack for the common short number (one more byte for a carry).
  char small[80];
  std::string big;
  size_t need = ip.size() + places + 1, len = 0;
  char* d = small;
  if (need > sizeof small) {
    big.resize(need);
    d = big.data();
  }
  auto put = [&](std::string_view x) {
    std::memcpy(d + len, x.data(), x.size());
    len += x.size();
  };
  put(ip);
  if (fp.size() <= places) {
    put(fp);
    std::memset(d + len, '0', places - fp.size());
    len += places - fp.size();
  } else {
    put(fp.substr(0, places));
    if (fp[places] >= '5') {
      size_t i = len;
      for (; i > 0 && d[i - 1] == '9'; --i) d[i - 1] = '0';
      if (i > 0) {
        ++d[i - 1];
      } else {
        std::memmove(d + 1, d, len++);
        d[0] = '1';
      }
    }
  }
  std::string_view all(d, len), fr = all.substr(all.size() - places), intDigits = all.substr(0, all.size() - places);
  size_t nz = intDigits.find_first_not_of('0');
  std::string_view intPart = nz == std::string_view::npos ? "0" : intDigits.substr(nz);
  bool zero = intPart == "0" && fr.find_first_not_of('0') == std::string_view::npos;
  if (!grouping && intPart.size() + places < 62) {
    // The common short number: put together here and appended at once.
    char res[64];
    size_t n = 0;
    if (neg && !zero) res[n++] = '-';
    std::memcpy(res + n, intPart.data(), intPart.size());
    n += intPart.size();
    if (places) {
      res[n++] = '.';
      std::memcpy(res + n, fr.data(), fr.size());
      n += fr.size();
    }
    appendText(out, std::string_view(res, n));
    return true;
  }
  out.reserve(out.size() + intPart.size() + intPart.size() / 3 + places + 2);
  if (neg && !zero) out += '-';
  if (grouping) {
    appendGrouped(out, intPart);
  } else {
    out += intPart;
  }
  if (places) {
    out += '.';
    out += fr;
  }
  return true;
}

kr::Result<void> checkPrecision(const FilterEnv& env, int64_t p) {
  if (p > env.limits.MaxWidth || p < -env.limits.MaxWidth)
    return fail(kr::Format("precision must be between -{} and {}", env.limits.MaxWidth, env.limits.MaxWidth));
  return {};
}

R fFloatformat(const FilterEnv& env, const Value& in, const Value* a) {
  auto spec = floatSpec(a);
  if (!spec) return Value(in.String());
  KR_TRY(checkPrecision(env, spec->first));
  std::string out;
  appendFloatformat(out, in, spec->first, spec->second);
  return Value(std::move(out));
}
bool wFloatformat(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  auto spec = floatSpec(a);
  if (!spec || !checkPrecision(env, spec->first)) return false;
  appendFloatformat(out, in, spec->first, spec->second);
  return true;
}

bool intLike(const Value& v, int64_t& out) {
  if (auto* i = v.AsInt()) {
    out = *i;
    return true;
  }
  if (auto* s = v.AsString()) {
    std::string_view t = TrimSpace(*s);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  }
  return false;
}

// Both sides as whole numbers when both read as one (a float is truncated,
// "828.5" is not a whole number), as site templates written for Django's
// `add` expect; else a sum of numbers of one kind, texts or lists joined.
R fAdd(const FilterEnv& env, const Value& in, const Value* a) {
  if (!a) return in;
  int64_t x, y, sum;
  if (intLike(in, x) && intLike(*a, y)) {
    if (__builtin_add_overflow(x, y, &sum)) return fail("integer overflow");
    return Value(sum);
  }
  if (auto px = pyInt(in), py = pyInt(*a); px && py) {
    if (__builtin_add_overflow(*px, *py, &sum)) return fail("integer overflow");
    return Value(sum);
  }
  if (in.IsNumber() && a->IsNumber()) {
    const Value* nx = &in;
    const Value* ny = a;
    if (nx->AsFloat() || ny->AsFloat()) return Value(*nx->ToFloat() + *ny->ToFloat());
    Decimal dx = nx->AsDecimal() ? *nx->AsDecimal() : Decimal{*nx->AsInt(), 0};
    Decimal dy = ny->AsDecimal() ? *ny->AsDecimal() : Decimal{*ny->AsInt(), 0};
    int scale = std::max(dx.scale, dy.scale);
    __int128 cx = dx.coef, cy = dy.coef;
    for (int i = dx.scale; i < scale; ++i) cx *= 10;
    for (int i = dy.scale; i < scale; ++i) cy *= 10;
    __int128 s = cx + cy;
    if (s > INT64_MAX || s < INT64_MIN) return fail("decimal overflow");
    return Value(Decimal{static_cast<int64_t>(s), scale});
  }
  if (in.IsString() && a->IsString()) {
    if (in.AsString()->size() + a->AsString()->size() > env.limits.MaxValue) return fail("the text is too large");
    std::string sum = *in.AsString() + *a->AsString();
    return in.IsSafe() && a->IsSafe() ? Value::Safe(std::move(sum)) : Value(std::move(sum));
  }
  auto lx = in.AsList(), ly = a->AsList();
  if (lx && ly) {
    if (lx->size() + ly->size() > env.limits.MaxValue) return fail("the list is too large");
    List out = *lx;
    out.insert(out.end(), ly->begin(), ly->end());
    return Value(std::move(out));
  }
  return Value("");
}

R fDivisibleby(const FilterEnv&, const Value& in, const Value* a) {
  int64_t d = a ? a->ToInt() : 0;
  if (d == 0) return fail("division by zero");
  auto f = in.ToFloat();
  if (!f) return Value(false);
  int64_t v = in.ToInt();
  if (d == -1) return Value(true);
  return Value(v % d == 0);
}

R fStringformat(const FilterEnv& env, const Value& in, const Value* a) {
  std::string spec = argText(a);
  size_t i = 0;
  std::string flags;
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) flags += spec[i++];
  auto num = [&](int64_t& out) {
    size_t b = i;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) ++i;
    out = 0;
    if (i == b) return false;
    if (i - b > 6) out = INT64_MAX;
    else std::from_chars(spec.data() + b, spec.data() + i, out);
    return true;
  };
  int64_t width = 0, prec = -1;
  num(width);
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    num(prec);
  }
  if (i + 1 != spec.size()) return Value("");
  if (width > env.limits.MaxWidth || prec > env.limits.MaxWidth)
    return fail(kr::Format("width and precision must be at most {}", env.limits.MaxWidth));
  char conv = spec[i];
  std::string fmt = "%" + flags + (width ? std::to_string(width) : "") + (prec >= 0 ? "." + std::to_string(prec) : "");
  std::string buf(static_cast<size_t>(width + prec + 400), '\0');
  int n = -1;
  switch (conv) {
    case 'd':
    case 'i':
    case 'u':
      if (!in.IsNumber()) return Value("");
      n = std::snprintf(buf.data(), buf.size(), (fmt + "lld").c_str(), static_cast<long long>(in.ToInt()));
      break;
    case 'x':
    case 'X':
    case 'o': {
      if (!in.AsInt()) return Value("");
      long long v = *in.AsInt();
      std::string f = fmt + "ll" + conv;
      // Python prints a sign for negative hex instead of two's complement.
      if (v < 0) {
        n = std::snprintf(buf.data(), buf.size(), ("-" + f).c_str(), 0 - static_cast<unsigned long long>(v));
      } else {
        n = std::snprintf(buf.data(), buf.size(), f.c_str(), static_cast<unsigned long long>(v));
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (!in.IsNumber()) return Value("");
      n = std::snprintf(buf.data(), buf.size(), (fmt + conv).c_str(), *in.ToFloat());
      break;
    case 's':
    case 'r': {
      std::string s = in.String();
      if (conv == 'r' && in.IsString()) s = "'" + s + "'";
      if (prec >= 0) s = s.substr(0, utf8Offset(s, static_cast<size_t>(prec)));
      int64_t padn = width - static_cast<int64_t>(utf8Len(s));
      if (padn > 0) {
        if (flags.find('-') != std::string::npos) s.append(padn, ' ');
        else s.insert(0, padn, ' ');
      }
      return Value(std::move(s));
    }
    default: return Value("");
  }
  if (n < 0) return Value("");
  buf.resize(std::min(static_cast<size_t>(n), buf.size() - 1));
  return Value(std::move(buf));
}

// ---- dates -----------------------------------------------------------------

R fDate(const FilterEnv&, const Value& in, const Value* a) {
  auto t = toTime(in);
  if (!t) return Value("");
  std::string buf;
  return Value(formatTime(*t, a ? textOf(*a, buf) : "2006-01-02"));
}
// A date is written where it is output: only the layout's literal
// characters can need escaping, and a layout that has none is common.
bool wDate(const FilterEnv& env, const Value& in, const Value* a, std::string& out) {
  std::string buf;
  std::string_view layout = a ? textOf(*a, buf) : "2006-01-02";
  if (env.autoescape && hasEscapable(layout)) return false;
  if (auto t = toTime(in)) appendTime(out, *t, layout);
  return true;
}

}  // namespace

std::string htmlOf(const FilterEnv& env, const Value& v) {
  return env.autoescape && !v.IsSafe() ? Escape(v.String()) : v.String();
}

void registerBuiltinFilters() {
  struct Def {
    const char* name;
    BuiltinFilter fn;
    bool keepsSafe;
    InPlaceFilter inPlace = nullptr;
    WriteFilter write = nullptr;
    PickFilter pick = nullptr;
    bool editsEscaped = false;
  };
  static constexpr Def defs[] = {
      {"add", fAdd, false},
      {"addslashes", fAddslashes, true},
      {"capfirst", fCapfirst, true, capfirstInPlace, nullptr, nullptr, true},
      {"center", fCenter, true},
      {"cut", fCut, false},
      {"date", fDate, false, nullptr, wDate},
      {"default", fDefault, false, nullptr, nullptr, pDefault},
      {"default_if_none", fDefaultIfNone, false, nullptr, nullptr, pDefaultIfNone},
      {"dictsort", fDictsort, false},
      {"dictsortreversed", fDictsortReversed, false},
      {"divisibleby", fDivisibleby, false},
      {"escape", fEscape, false},
      {"escapejs", fEscapejs, false},
      {"first", fFirst, true},
      {"floatformat", fFloatformat, true, nullptr, wFloatformat},
      {"force_escape", fForceEscape, false},
      {"join", fJoin, false, nullptr, wJoin},
      {"last", fLast, true},
      {"length", fLength, false},
      {"linebreaks", fLinebreaks, false},
      {"linebreaksbr", fLinebreaksbr, false},
      {"ljust", fLjust, true},
      {"lower", fLower, true, toLowerInPlace, wLower, nullptr, true},
      {"make_list", fMakeList, false},
      {"phone2numeric", fPhone2numeric, true},
      {"pluralize", fPluralize, false},
      {"rjust", fRjust, true},
      {"safe", fSafe, false},
      {"safeseq", fSafeseq, false},
      {"slice", fSlice, true},
      {"slugify", fSlugify, true},
      {"stringformat", fStringformat, true},
      {"striptags", fStriptags, true},
      {"title", fTitle, true, titleInPlace, wTitle},
      {"truncatechars", fTruncatechars, true, nullptr, wTruncatechars},
      {"truncatewords", fTruncatewords, true, nullptr, wTruncatewords},
      {"upper", fUpper, false, toUpperInPlace, wUpper},
      {"urlencode", fUrlencode, false, nullptr, wUrlencode},
      {"wordcount", fWordcount, false},
      {"yesno", fYesno, false, nullptr, wYesno},
  };
  for (const auto& d : defs) {
    FilterEntry e;
    e.builtin = d.fn;
    e.inPlace = d.inPlace;
    e.write = d.write;
    e.pick = d.pick;
    e.editsEscaped = d.editsEscaped;
    e.keepsSafe = d.keepsSafe;
    registerBuiltinFilter(d.name, std::move(e));
  }
  registerHTMLFilters();
  registerValueFilters();
}

}  // namespace kr::tmpl
