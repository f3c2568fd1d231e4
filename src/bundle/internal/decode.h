// Decoding a bundle's JSON entries: values with numbers kept as their
// decimal text, the table entries as rows, the coded refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "bundle/bundle.h"

namespace kr::bundle::internal {

struct JVal {
  enum class Kind { Null, Bool, Num, Str, Arr, Obj };
  Kind K = Kind::Null;
  bool B = false;
  std::string S;  // a number's text or a string's value
  std::vector<JVal> Arr;
  std::vector<std::pair<std::string, JVal>> Obj;
};

// The first JSON value of `text` (anything after it is ignored).
Result<JVal> parseJSON(std::string_view text);

// A row: keys in ascending order, the last of a repeated key kept. A row
// that was `null` in the array is empty.
using JRow = std::vector<std::pair<std::string, JVal>>;

// The coded refusal `bundle.<key>`, marked as a bad bundle.
Error invalid(std::string_view key, std::string msg, Params params = {});

// The decimal integer a JSON number (or null/other) stands for, if it is one.
std::optional<int64_t> asInt(const JVal* v);
const JVal* field(const JRow& row, std::string_view key);

// Every table's rows (kTables order), decoded before anything changes;
// file rows whose storage keys are not clean are refused.
Result<std::vector<std::vector<JRow>>> decodeTables(const Archive& a);

// The media key of an entry name: nullopt when the entry is no media entry
// (or a directory), bundle.pathInvalid when the key is not clean.
Result<std::optional<std::string>> mediaPath(std::string_view name);

}  // namespace kr::bundle::internal
