// Global blocks and the block trees of pages. The store keeps block schemas,
// layouts and trees as data and checks none of their rules; the editing API
// validates before it writes.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/records_content.h"
#include "store/records_library.h"
#include "store/records_material.h"
#include "store/store.h"

namespace kr::store {

Result<std::vector<GlobalBlock>> ListGlobalBlocks(Store& st);
Result<GlobalBlock> GetGlobalBlock(Store& st, int64_t id);
// Trims Folder; a blank, "null" or "[]" tree is stored as "[]", any other
// text trimmed and unchecked. Writes ID and both times back.
Result<void> CreateGlobalBlock(Store& st, GlobalBlock& g);
Result<void> UpdateGlobalBlock(Store& st, GlobalBlock& g);
// References to the block in other trees stay as they are.
Result<void> DeleteGlobalBlock(Store& st, int64_t id);
// Page id -> stored tree text, for every page whose tree is not the empty text.
Result<std::map<int64_t, std::string>> PageBlocks(Store& st);

}  // namespace kr::store
