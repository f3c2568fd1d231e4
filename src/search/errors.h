// The search module's catalogue of coded errors.
#pragma once

#include "apierr/error.h"

namespace kr::search {

extern const ErrorCode kSiteNotFound;          // search.siteNotFound
extern const Error ErrSiteNotFound;

}  // namespace kr::search
