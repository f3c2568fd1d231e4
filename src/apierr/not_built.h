// NotBuilt: the coded error of a subsystem whose implementation does not
// exist yet, so that a caller is told plainly instead of getting a stand-in
// that pretends to work. Any module may return it; any thread.
#pragma once

#include <string_view>

#include "apierr/error.h"

namespace kr {

// "<feature> is not built yet", coded common.notImplemented with the
// feature as its param.
Error NotBuilt(std::string_view feature);

}  // namespace kr
