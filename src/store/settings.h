// Stored settings: one text value per key.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace kr::store {

// The value of `key`; the empty text when the key was never written.
Result<std::string> Setting(Store& st, std::string_view key);
Result<void> SetSetting(Store& st, std::string_view key, std::string_view value);
// Number of API tokens with write access.
Result<int64_t> WriteTokenCount(Store& st);

}  // namespace kr::store
