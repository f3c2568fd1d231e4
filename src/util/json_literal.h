// JSONLit: JSON read with every number kept as its literal text and every
// member of an object as written (repeats included), for readers whose
// output must be the same bytes as their input's: request hashes and data
// passed on without a round trip through double, bundle rows copied into
// tables. It is a plain tree the caller may edit; JSONDoc is the reader of
// everything else.
//
// The parser is util's own, not Boost.JSON's: stored bundles and peers'
// requests may hold lone surrogate escapes (read as U+FFFD), and bundles
// invalid UTF-8, which Boost.JSON refuses. Work is linear in the text;
// depth and the number of values are bounded.
//
// A JSONLit's Raw points into the text it was parsed from; that text must
// outlive its use. Pure functions; any thread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"

namespace kr {

struct JSONLit {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind K = Kind::Null;
  bool B = false;
  std::string Text;  // a number's literal, a string's decoded bytes
  std::vector<JSONLit> Items;
  std::vector<std::pair<std::string, JSONLit>> Members;  // as written, repeats kept
  std::string_view Raw;  // the value's source text

  // The last member with exactly this key.
  const JSONLit* Find(std::string_view key) const;
  // The last member whose key equals `key` in ASCII letters of any case.
  const JSONLit* FindFold(std::string_view key) const;
};

struct JSONLitOptions {
  // The depth of the value read (a bundle row is read as an array's
  // element, at depth 1): values deeper than MaxDepth, and arrays and
  // objects deeper than MaxNestDepth, fail.
  int Depth = 0;
  int MaxDepth = 256;
  int MaxNestDepth = 256;
  // Values this deep or deeper are checked the same way and keep their
  // kind, truth and Raw, but no text, items or members.
  int KeepDepth = INT_MAX;
  // How many values (nested ones included) the text may hold; more fail
  // with an error for which IsTooManyJSONValues holds.
  size_t MaxValues = SIZE_MAX;
  // Each invalid UTF-8 byte of a string becomes U+FFFD; otherwise the bytes
  // are kept as they are (the canonical writer escapes them).
  bool ReplaceInvalidUTF8 = false;
  // Added to the offsets that messages name (the text's place in a file).
  uint64_t Offset = 0;
};

// One JSON value at the start of `text` (after white space). `end` gets the
// offset just past it; without `end`, only white space may follow. Fails with
// "invalid JSON at offset N: " and what was wrong there.
Result<JSONLit> ParseJSONLit(std::string_view text, const JSONLitOptions& opt = {}, size_t* end = nullptr);
bool IsTooManyJSONValues(const Error& e);

}  // namespace kr
