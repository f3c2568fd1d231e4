// Shared CSS and JavaScript files and their links to pages.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

// Without content and source fields; with PageIDs and SnippetIDs.
Result<std::vector<Asset>> ListAssets(Store& st, std::string_view kind);
Result<Asset> GetAsset(Store& st, int64_t id);
Result<void> CreateAsset(Store& st, Asset& a);
// Writes name, folder and content; the kind never changes.
Result<void> UpdateAsset(Store& st, Asset& a);
Result<void> DeleteAsset(Store& st, int64_t id);
// Replaces the page's links in list order (a repeated asset keeps its first place).
Result<void> SetPageAssets(Store& st, int64_t pageID, const std::vector<PageAsset>& links);
// The assets a page renders with: inherited links of its ancestors, root
// first, then its own (or `override` in their place), each asset once.
Result<std::vector<Asset>> EffectiveAssets(Store& st, int64_t pageID,
                                           const std::optional<std::vector<PageAsset>>& override);

}  // namespace kr::store
