// Decoding a bundle's JSON entries: values with numbers kept as their
// decimal text (util's JSONLit), the table entries as rows, the coded
// refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "bundle/bundle.h"
#include "util/json_literal.h"

namespace kr::bundle::internal {

// The first JSON value of `text` (anything after it is ignored), numbers
// kept as their text and invalid UTF-8 read as U+FFFD, of at most `values`
// values (nested ones included); more fail with an error for which
// IsTooManyJSONValues (util/json_literal.h) holds.
Result<JSONLit> parseJSON(std::string_view text, size_t values = SIZE_MAX);

// A row: keys in ascending order, the last of a repeated key kept. A row
// that was `null` in the array is empty.
using JRow = std::vector<std::pair<std::string, JSONLit>>;

// The refusal `row` (bundle/errors.h), marked as a bad bundle.
Error invalid(const ErrorCode& row, std::string msg, Params params = {});

// The decimal integer a JSON number (or null/other) stands for, if it is one.
std::optional<int64_t> asInt(const JSONLit* v);
const JSONLit* field(const JRow& row, std::string_view key);

// The rows of one table entry, read one at a time: memory holds one row,
// never the table. A missing entry, and one holding `null`, have no rows.
// File rows whose storage keys are not clean are refused; every failure is
// bundle.tableInvalid (or bundle.pathInvalid).
class RowStream {
 public:
  static Result<RowStream> Open(const Archive& a, std::string_view table);
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) noexcept;
  ~RowStream();
  // The next row, or nullopt after the last.
  Result<std::optional<JRow>> Next();
  // The index in the entry of the row Next returned last.
  size_t Index() const;

 private:
  struct State;
  explicit RowStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A row of a table entry is refused above this size, or holding more
// values than this (a table has a few dozen columns; each decoded value
// weighs about a hundred bytes, so that a row of tiny values would weigh a
// hundred times its text).
inline constexpr size_t kMaxRow = size_t(64) << 20;
inline constexpr size_t kMaxRowValues = 4096;
// A media key's bounds: each name short enough to take the staging suffix
// and the storage's temporary name beside it (about 45 bytes together)
// within the 255 bytes of a file name, and the whole key far below the
// system's path limit.
inline constexpr size_t kMaxKeyName = 200;
inline constexpr size_t kMaxKey = 2048;

// Reads every table once, as the import will, so that a bad one is refused
// before anything changes.
Result<void> checkTables(const Archive& a);

// The media key of an entry name: nullopt when the entry is no media entry
// (or a directory), bundle.pathInvalid when the key is not clean.
Result<std::optional<std::string>> mediaPath(std::string_view name);

}  // namespace kr::bundle::internal
