// The country table: which country a client address belongs to, for
// visitor statistics. Not built yet: a lookup answers a "not built" error.
//
// Thread-safety: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::geo {

// The two-letter country code of the address `ip`. Fails with NotBuilt.
Result<std::string> CountryOf(std::string_view ip);

}  // namespace kr::geo
