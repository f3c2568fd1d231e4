// The row scan shared by the writer and the fingerprints, and the JSON form
// of a row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "bundle/bundle.h"
#include "store/db.h"
#include "store/store_fwd.h"
#include "util/context.h"

namespace kr::bundle::internal {

// One column value as the database holds it (a blob reads as its bytes).
struct Cell {
  enum class Kind { Null, Int, Real, Text };
  Kind K = Kind::Null;
  int64_t I = 0;
  double D = 0;
  std::string S;
};
// Column name to value, keys in ascending byte order.
using Row = std::vector<std::pair<std::string, Cell>>;

// One row as JSON, compact, keys in the row's order. `html`: the hashing
// form (`<`, `>`, `&` escaped), else the form of the archive's entries.
void appendRow(std::string& out, const Row& row, bool html);
// Every row of one table in rowid order, keys sorted, handed to `fn` one at
// a time.
Result<void> scanTable(const store::Querier& q, std::string_view table, const std::function<void(Row&)>& fn);

}  // namespace kr::bundle::internal
