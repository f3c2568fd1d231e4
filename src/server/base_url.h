// The base URL of a request as the client used it, for links that leave the
// request (redirects of sign-on, absolute URLs in exports).
//
// Thread-safety: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kr::access {
class TrustedProxies;
}

namespace kr::server {

// "scheme://host": X-Forwarded-Proto ("http" or "https") and the last
// X-Forwarded-Host element are honoured only from a trusted proxy; a
// forwarded host with blanks, slashes, "?", "#" or "@" is ignored.
std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost, const access::TrustedProxies& trusted);

}  // namespace kr::server
