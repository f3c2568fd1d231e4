// How an outgoing workflow request follows a redirect: the next URL, and
// whether it leaves the origin (scheme, host or port), so that the caller's
// credentials stay behind. A redirect from https to http, to another scheme
// or to an unreadable location is refused.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::flowhost {

struct RedirectHop {
  std::string URL;  // absolute, without fragment
  bool NewOrigin = false;
};

Result<RedirectHop> redirectHop(std::string_view current, std::string_view location);

}  // namespace kr::flowhost
