// The server's own coded errors: the request guard's answers that no family
// gives (the auth refusals are the access module's rows).
#pragma once

#include "apierr/error.h"

namespace kr::server {

extern const ErrorCode kHeadless;              // system.headless: sign-in and admin routes in headless mode

}  // namespace kr::server
