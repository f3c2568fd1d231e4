// The activity log: who changed what, and when.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// Inserts the row (writes ID back), or folds an "updated" record into the
// author's "updated" row of the same object from at most 120 s before (ID
// stays 0).
Result<void> AddActivity(Store& st, Activity& a);
Result<std::vector<Activity>> ListActivity(Store& st, const ActivityFilter& f);
// Distinct non-empty authors and kinds, each sorted ignoring ASCII case.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> ActivityFacets(Store& st);
// Deletes rows older than `before` and all but the newest 20,000.
Result<int64_t> PruneActivity(Store& st, int64_t before);

}  // namespace kr::store
