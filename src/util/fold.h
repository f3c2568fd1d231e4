// Character folding for search: every code point maps to exactly one code
// point (simple lower case, then the base letter of a letter followed only
// by nonspacing marks), so positions in a folded text equal positions in the
// original. The full-text tokenizer and the search excerpts both fold with
// this, so the index matches exactly what an excerpt can mark.
//
// Thread-safety: any thread; the cache of folded code points is lock-free.
#pragma once

#include <string>
#include <string_view>

namespace kr {

// ASCII lower case below 128; above, through a process-wide cache.
char32_t FoldRune(char32_t cp);
// FoldRune of every code point; invalid UTF-8 counts as U+FFFD.
std::string Fold(std::string_view s);
std::u32string FoldRunes(std::string_view s);

// Unicode White_Space.
constexpr bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Runs of Unicode white space as one space, none at the ends; other bytes
// (invalid ones too) as they are.
std::string CollapseSpace(std::string_view s);

}  // namespace kr
