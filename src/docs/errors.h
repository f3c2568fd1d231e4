// The manuals module's catalogue of coded errors.
#pragma once

#include "apierr/error.h"

namespace kr::docs {

extern const ErrorCode kManualNotFound;        // common.notFound: no manual of that name

}  // namespace kr::docs
