// The migration texts, for tools and tests that build databases at an older
// schema version. Only the store's runner applies them to live databases.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "apierr/error.h"

namespace kr::store {

std::span<const std::string_view> MigrationTexts();

class DB;
// Registers the search table's tokenizer on a connection; Store::Open does
// this before migrating.
Result<void> RegisterTrigramTokenizer(DB& db);
// The byte that ends the tokenizer's token of a window of three folded code
// points (1 to 255, a hash of the window's bytes).
uint8_t TrigramTag(std::string_view window);
// The version of the tokens the tokenizer makes. Raise it with any change to
// them: the next start tokenizes the index again, without a migration.
inline constexpr int64_t kTrigramVersion = 4;

}  // namespace kr::store
