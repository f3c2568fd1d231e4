// Record types of the store (see records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::store {}  // namespace kr::store
