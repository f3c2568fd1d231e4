// The params of a coded error as one JSON object, for records that keep an
// error's code, message and params apart (job and delivery states).
#pragma once

#include <string>

#include "apierr/error.h"

namespace kr {

// "" when there are none, so that an omit-empty raw field drops the key.
std::string ParamsJSON(const Params& p);

}  // namespace kr
