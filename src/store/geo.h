// Country ranges of IP addresses and the state of the registries they come from.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

Result<std::vector<GeoSource>> GeoSources(Store& st);
// Replaces the registry's ranges and records its state in one unit.
Result<void> ReplaceGeoRanges(Store& st, const GeoSource& src, const std::vector<Range>& ranges);
Result<void> SetGeoSourceState(Store& st, std::string_view rir, int64_t checkedAt, std::string_view error);
Result<std::vector<Range>> GeoRanges(Store& st);

}  // namespace kr::store
