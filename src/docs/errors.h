// The manuals module's catalogue of coded errors.
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::docs {

inline const ErrorCode& kManualNotFound = CommonNotFound();        // common.notFound: no manual of that name

}  // namespace kr::docs
