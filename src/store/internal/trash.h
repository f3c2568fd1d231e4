// Shared by the trash snapshot and restore files. Internal to src/store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records_library.h"

namespace kr::store::trash {

// "trash: unknown kind \"<kind>\"".
std::string unknownKind(std::string_view kind);

// The entry's memory of translation groups, kept beside the captured tables
// in `data` so that entries stay one JSON list that any reader can parse: a
// row per member of a captured page's or entry's group that the entry does
// not hold, at the delete: "group" (text), "partner" (its id), "lang" (its
// language then). Deleting one of two members dissolves the other's group;
// restore rejoins from this. Entries written before it have none.
inline constexpr std::string_view kGroupMemory = "translation_links";
// The captured tables as stored in the `data` column.
std::string tablesJSON(const std::vector<TrashTable>& tables);
// The stored `data` text back into tables; empty when it does not decode.
std::vector<TrashTable> parseTables(std::string_view text);

}  // namespace kr::store::trash
