// Shared by the trash snapshot and restore files. Internal to src/store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records_library.h"

namespace kr::store::trash {

// "trash: unknown kind \"<kind>\"".
std::string unknownKind(std::string_view kind);
// The captured tables as stored in the `data` column.
std::string tablesJSON(const std::vector<TrashTable>& tables);
// The stored `data` text back into tables; empty when it does not decode.
std::vector<TrashTable> parseTables(std::string_view text);

}  // namespace kr::store::trash
