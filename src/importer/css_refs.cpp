// Stylesheet references by two patterns (case-sensitive, as browsers match
// the lower-case forms authors write).
#include "importer/css_refs.h"

#include <re2/re2.h>

#include <set>

#include "importer/internal/css.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::importer {

// "@import" and its target: quoted, or a bare run, optionally inside url().
const RE2& cssImportRule() {
  static const RE2 re(R"re((?s)@import\s+(?:url\(\s*)?(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^"')\s;]+))\s*\)?)re");
  return re;
}

// url( ... ): a quoted string, or an unquoted run that may hold escapes.
const RE2& cssURLRef() {
  static const RE2 re(
      R"re((?s)url\(\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|((?:[^)\s"'\\]|\\[0-9a-fA-F]{1,6}\s?|\\.)*))\s*\))re");
  return re;
}

namespace {

// Appends in order of appearance; seen is shared by both passes of CSSRefs, so a value the first
// pass found is not listed again by the second.
void collect(std::string_view css, const RE2& re, std::vector<std::string>& out, std::set<std::string>& seen) {
  re2::StringPiece in(css.data(), css.size());
  re2::StringPiece dq, sq, bare;
  while (RE2::FindAndConsume(&in, re, &dq, &sq, &bare)) {
    // A group that took no part in the match has null data, while an empty quoted string has data
    // and length zero, so the test is on data and not on length.
    const re2::StringPiece& got = dq.data() ? dq : sq.data() ? sq : bare;
    std::string ref(TrimSpace(unescapeCSS(std::string_view(got.data(), got.size()))));
    if (!ref.empty() && seen.insert(ref).second) out.push_back(std::move(ref));
    dq = sq = bare = re2::StringPiece();
    if (in.empty()) break;
  }
}

}  // namespace

// Each escape is read to its last character and i is left there, since the loop steps on: for "\26
// b" cp becomes 0x26, the space is dropped and the result is "&b".
std::string unescapeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    char32_t cp = 0;
    while (j < s.size() && j - i <= 6 && IsHexDigit(s[j])) cp = cp * 16 + static_cast<char32_t>(HexValue(s[j++]));
    // True only if at least one hex digit was read; otherwise j still stands on the character
    // after the backslash.
    if (j > i + 1) {
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      AppendUTF8(out, cp);
      if (j < s.size() && IsSpaceASCII(s[j])) ++j;
      i = j - 1;
    } else if (s[j] == '\n') {
      i = j;
    } else {
      out += s[j];
      i = j;
    }
  }
  return out;
}

std::vector<std::string> CSSRefs(std::string_view css) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // An import target written as url() matches both patterns, so this pass has to run first to put
  // it at the front.
  collect(css, cssImportRule(), out, seen);
  collect(css, cssURLRef(), out, seen);
  return out;
}

}  // namespace kr::importer
