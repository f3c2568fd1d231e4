// Visitor statistics.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

// Distinct values of one dimension kept per website and day; visitors with
// further values are counted under kStatDimOther ("other").
inline constexpr size_t kMaxStatDimValues = 1000;
inline constexpr std::string_view kStatDimOther = "Andere";

// The day's salt, made on first use; older salts are dropped.
Result<std::string> StatsSalt(Store& st, std::string_view day);
// Counts the events in one unit.
Result<void> AddStats(Store& st, const std::vector<StatEvent>& events);
Result<StatsResult> Stats(Store& st, int64_t rootID, std::string_view from, std::string_view to, int64_t limit);
Result<void> ClearStats(Store& st, int64_t rootID);
Result<std::vector<StatExportRow>> StatsExport(Store& st, int64_t rootID, std::string_view from, std::string_view to);

}  // namespace kr::store
