// The trash: deleted objects with every row that vanished with them, kept for
// restoring.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_library.h"
#include "store/store.h"

namespace kr::store {

// Captures the object's rows and those that vanish with it (not stored yet).
// `uuid` addresses pens; `id` everything else.
Result<TrashEntry> SnapshotForTrash(Store& st, std::string_view kind, int64_t id, std::string_view uuid = {});
// Stores the entry; DeletedAt = now when 0; writes ID back.
Result<void> AddTrash(Store& st, TrashEntry& e);
// Newest first, without captured rows.
Result<std::vector<TrashEntry>> ListTrash(Store& st);
Result<TrashEntry> GetTrash(Store& st, int64_t id);
Result<void> DeleteTrash(Store& st, int64_t id);
// Ids of entries deleted before `before`.
Result<std::vector<int64_t>> ExpiredTrash(Store& st, int64_t before);
// Every media path named by any entry.
Result<std::set<std::string>> TrashMedia(Store& st);
// Storage paths of the private files in the trash (they stay private until
// their entry is purged).
Result<std::vector<std::string>> TrashedPrivatePaths(Store& st);
// Puts the entry's rows back in one unit and deletes the entry. Snapshot
// contents are checked: only the tables of the entry's kind, and only
// columns the table really has.
Result<TrashRestored> RestoreTrash(Store& st, int64_t id);

}  // namespace kr::store
