// Revisions: earlier states of an object, kept for going back.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// Stores a copy of the object's current state unless it equals the newest
// one, or (without force) the newest is by the same author and under 120 s
// old; keeps the newest 100 per object.
Result<void> SaveRevision(Store& st, std::string_view kind, int64_t objectID, std::string_view author, bool force);
// Newest first, without data.
Result<std::vector<Revision>> ListRevisions(Store& st, std::string_view kind, int64_t objectID);
Result<Revision> GetRevision(Store& st, int64_t id);
// Removes the revisions whose object no longer exists.
Result<void> PruneRevisions(Store& st);

}  // namespace kr::store
