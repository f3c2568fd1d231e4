// The recycle bin's entry point for deletes: a snapshot of an object and its
// dependants, stored as a trash entry under the author's name. Call it inside
// the transaction of the delete it belongs to.
#pragma once

#include <cstdint>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::api {

// Stores a snapshot of the object as a new trash entry under `author`
// (deletes nothing). `uuid` names pens.
Result<store::TrashEntry> toTrash(store::Store& st, std::string_view author, std::string_view kind, int64_t id,
                                  std::string_view uuid = {});

}  // namespace kr::api
