// JSON read with every number kept as its literal text, and the canonical
// form built from it: the batch endpoint hashes requests by this form (so
// that key order and white space do not matter while 1, 1.0 and 1e0 stay
// apart) and passes operation data on without a round trip through double.
//
// A LitValue points into the text it was parsed from (Raw); that text must
// outlive it. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_literal.h"

namespace kr::content {

// util's literal tree: numbers kept as text, repeated keys kept.
using LitValue = JSONLit;

// Nothing when `text` is not one JSON value (nesting at most 256 deep).
std::optional<LitValue> ParseLiteral(std::string_view text);
// ParseLiteral that keeps only the values less than `depth` deep (the root
// is 0, its members 1): deeper ones are checked the same way and keep their
// kind, truth and Raw, but no text, items or members.
std::optional<LitValue> ParseLiteralTop(std::string_view text, int depth);

// Compact JSON: object keys sorted by their bytes at every level (of
// repeated keys the last one counts), numbers as written, and the escaping
// of AppendCanonicalString (util's canonical writer in its canonical form).
void AppendCanonical(std::string& out, const LitValue& v);
// `"` and `\` with a backslash; \n \r \t \b \f; other bytes below 0x20 as
// \u00xx; `<` `>` `&` U+2028 U+2029 as \u escapes; invalid UTF-8 bytes as
// \ufffd; everything else as its UTF-8 bytes.
void AppendCanonicalString(std::string& out, std::string_view s);

// The request hash of a batch body: SHA-256 (64 lower-case hex digits) of
// its canonical form without the top-level idempotency_key; a body that is
// no JSON object counts as the empty object.
std::string batchHash(std::string_view body);
// The same of a body already read (ParseLiteral).
std::string batchHash(const LitValue& body);

}  // namespace kr::content
