// The values of typed fields, as entries and block parameters hold them:
// every entry value that reaches the store passes cleanItemData, and block
// parameters are cleaned as one-field entries through it. Also the parsers of
// entry ids (refID, refIDs), the form key rule, colour normalisation and the
// plain text form of a value.
//
// Pure functions; any thread. Failures are coded errors (item.*,
// block.fieldInvalid) naming the field's label; the entry routes answer them
// with 400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "util/json_tree.h"

namespace kr::blocks {

// A positive whole JSON number, or a text that trimmed is a positive base-10
// 64-bit integer.
std::optional<int64_t> refID(const JSONValue& v);
// An array of refIDs or a text of them split at commas, semicolons and
// spaces; repeats dropped, first order kept; the ids as JSON numbers.
std::optional<JSONArray> refIDs(const JSONValue& v);

// The key of a form or booking: at most 60 bytes of [a-z0-9] groups joined by
// single hyphens.
bool validFormKey(std::string_view key);
// "#rgb" or "#rrggbb" (trimmed) as lower-case "#rrggbb".
std::optional<std::string> normColor(std::string_view s);

struct ColorOptions {
  std::vector<std::string> Clean;  // normalised, blanks and repeats dropped
  std::string Bad;                 // the first entry that is no colour, as sent
  bool OK = true;
};
ColorOptions cleanColorOptions(const std::vector<std::string>& options);

// A JSON value in its plain text form: texts as they are, true/false,
// numbers in the shortest form (exponent form below 1e-4 and from 1e6 on).
std::string PlainText(const JSONValue& v);

// A new data object with exactly one member per field of `c`, each value
// checked and converted by the field's type; `data` may be null. The first
// failing field, in field order, ends the check.
Result<JSONObject> cleanItemData(const store::Collection& c, const JSONObject* data);

}  // namespace kr::blocks
