// The base URL of a request as the client used it, for links that leave the
// request (redirects of sign-on, absolute URLs in exports), and the base of a
// website.
//
// Thread-safety: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/records_content.h"

namespace kr::access {
class TrustedProxies;
}
namespace kr::http {
class Request;
}

namespace kr::api {

// "scheme://host": X-Forwarded-Proto ("http" or "https") and the last
// X-Forwarded-Host element are honoured only from a trusted proxy; a
// forwarded host with blanks, slashes, "?", "#" or "@" is ignored.
std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost, const access::TrustedProxies& trusted);


// The base under which a request reached the server ("scheme://host"),
// forwarding headers believed only from trusted proxies, and the base of a
// website: its own when the request host is one of its domains, else its
// first domain; canonical is false without a website or domains.
struct SiteBase {
  std::string Base;
  bool Canonical = false;
};
std::string requestBase(const http::Request& r, const access::TrustedProxies& proxies);
// The host of requestBase: the one that chooses a public request's website,
// so that behind a proxy that rewrites Host every family picks the same one.
std::string requestHost(const http::Request& r, const access::TrustedProxies& proxies);
SiteBase siteBase(const http::Request& r, const store::Page* site, const access::TrustedProxies& proxies);
// The same from a request base ("scheme://host") already known.
SiteBase siteBase(std::string requestBase, const store::Page* site);

}  // namespace kr::api
