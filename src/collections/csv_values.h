// CSV cells as entry values and entry values as CSV cells: the parsers of
// numbers, yes/no words and dates that spreadsheets write, the column
// heading rules, the per-field conversion of an import cell and the
// rendering of a stored value for an export.
//
// No HTTP here; convertValue and RefLookup read the store. A RefLookup
// belongs to one import run (one thread); everything else is stateless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "util/json_tree.h"

namespace kr::store {
class Store;
}

namespace kr::collections {

// German and English number forms ("1.234,56", "1,234.56", "3,5"); no
// hexadecimal, no words, nothing outside the double range, no white space.
std::optional<double> parseNumber(std::string_view s);
// The yes/no words (any case, not trimmed); the empty text is no.
std::optional<bool> parseBool(std::string_view s);
// The calendar date written in one of the accepted date forms, as
// YYYY-MM-DD; a time and an offset are dropped, the date is not moved.
std::optional<std::string> parseDate(std::string_view s);

// Lower case, umlauts spelt out, only [a-z0-9] kept.
std::string normName(std::string_view s);

// Import targets besides a field name.
inline constexpr std::string_view kTargetID = "_id";
inline constexpr std::string_view kTargetPublished = "_published";
inline constexpr std::string_view kTargetDraft = "_draft";

// The target of a status column or of a column to ignore ("" then), or
// nothing for any other heading.
std::optional<std::string> statusTarget(std::string_view heading);

// Entries of referenced collections by id ("#4"), slug or other text, each
// collection listed once per run.
class RefLookup {
 public:
  std::optional<int64_t> find(store::Store& st, int64_t collectionID, std::string_view text);

 private:
  std::map<int64_t, std::unordered_map<std::string, int64_t>> maps_;
};

struct Converted {
  std::optional<JSONValue> Value;  // nothing: no value
  std::optional<Error> Warning;    // the row keeps Value
  std::optional<Error> Failure;    // the row is refused
};

// One trimmed cell as the value of `f`.
Converted convertValue(store::Store& st, std::string_view text, RefLookup& refs, const store::Field& f);

// A stored value as export text, before the formula guard.
std::string csvRawValue(const JSONValue& v);
// csvSafe of csvRawValue.
std::string csvValue(const JSONValue& v);
// Compact JSON with sorted keys and <, > and & escaped.
std::string CsvJSON(const JSONValue& v);

// A field name (or slug) made from a heading, not in `taken`, then added to it.
std::string suggestFieldName(std::string_view text, std::set<std::string>& taken);
// The field type a column's non-empty samples suggest.
std::string inferType(const std::vector<std::string>& samples);

}  // namespace kr::collections
