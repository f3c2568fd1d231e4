// REST data sources that templates read from.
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

Result<std::vector<RemoteSource>> ListRemoteSources(Store& st);
Result<RemoteSource> GetRemoteSource(Store& st, int64_t id);
Result<RemoteSource> GetRemoteSourceBySlug(Store& st, std::string_view slug);
Result<void> CreateRemoteSource(Store& st, RemoteSource& s);
Result<void> UpdateRemoteSource(Store& st, RemoteSource& s);
Result<void> DeleteRemoteSource(Store& st, int64_t id);

}  // namespace kr::store
