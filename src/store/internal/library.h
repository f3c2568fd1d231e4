// Helpers shared by the library domains of the store (collections, sources,
// connections, files, revisions, trash, activity). Internal to src/store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/db.h"
#include "store/errors.h"
#include "util/fields.h"

namespace kr::store::lib {

// The compact text of `text` when it is a JSON object, else `fallback`.
// With nonEmpty, an object without members also gives `fallback`.
std::string objectOr(std::string_view text, std::string_view fallback, bool nonEmpty = false);

// `v` as compact JSON with the keys of every object in sorted (byte) order,
// the form in which documents are compared and stored as maps.
std::string canonicalJSON(const JSONView& v);

// The JSON array of the ids ("[]" for none), for json_each parameters.
std::string idsJSON(const std::vector<int64_t>& ids);

// Makes the entry field indexes the collections' schemas call for and
// drops those no schema names any more (collections.cpp); run in the unit
// of every collection write and by the migration that introduced them.
Result<void> syncFieldIndexes(const Querier& q);

// Runs `sql` and maps each row with `scan` into the list (never failing on
// an empty result).
template <class T, class F>
Result<std::vector<T>> queryList(const Querier& q, std::string_view sql, ArgList args, F&& scan) {
  std::vector<T> out;
  auto r = q.Query(sql, args, [&](const Row& row) { out.push_back(scan(row)); });
  if (!r) return Fail(r.error());
  return out;
}

// The single row of `sql` mapped with `scan`; ErrNotFound when there is none.
template <class T, class F>
Result<T> queryOne(const Querier& q, std::string_view sql, ArgList args, F&& scan) {
  T out{};
  auto r = q.QueryRow(sql, args, [&](const Row& row) { out = scan(row); });
  if (!r) return Fail(r.error().Is(ErrNoRows) ? Error(ErrNotFound) : r.error());
  return out;
}

}  // namespace kr::store::lib
