// File helpers the bundle module's writers share.
#pragma once

#include <string_view>

#include "apierr/error.h"

namespace kr::bundle::internal {

// Writes all of `data` to `fd`, going on after an interrupted write.
Result<void> writeAll(int fd, std::string_view data);

}  // namespace kr::bundle::internal
