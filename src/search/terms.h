// The text primitives of the site search: the terms of a visitor's query,
// the full-text match expression built from them, and the highlighted
// excerpt of a hit. Folding (FoldRune, Fold) lives in util/fold.h, shared
// with the store's tokenizer.
//
// Thread-safety: pure functions (folding goes through a lock-free cache).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kr::search {

struct QueryTerms {
  std::vector<std::string> Terms;  // at most kMaxTerms, as typed (quotes trimmed)
  bool TooShort = false;           // a word under 3 code points was dropped
};

inline constexpr size_t kMaxTerms = 8;
inline constexpr size_t kExcerptLen = 180;

// The words of `q` split at Unicode white space, quote characters trimmed,
// duplicates by fold dropped; splitting stops after the eighth term.
QueryTerms Terms(std::string_view q);

// Every term a phrase string (inner quotes doubled), joined by " AND "; ""
// for none. No text of a term can form full-text syntax.
std::string MatchExpr(const std::vector<std::string>& terms);

// At most 180 code points of `body` (of `description` when the body is
// blank) around the first occurrence of a term, occurrences wrapped in
// <mark>, HTML-escaped, "… " and " …" where cut.
std::string Excerpt(std::string_view body, const std::vector<std::string>& terms, std::string_view description);

}  // namespace kr::search
