// The request's base URL, with forwarding headers believed only from trusted proxies.
#include "server/base_url.h"

#include "access/clientip.h"
#include "util/strings.h"

namespace kr::server {

std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost, const access::TrustedProxies& trusted) {
  std::string scheme = "http";
  std::string h(host);
  // For any other peer both forwarded values are ignored, leaving http and the given host.
  if (trusted.TrustsPeer(remoteAddr)) {
    if (forwardedProto == "http" || forwardedProto == "https") scheme = forwardedProto;
    if (!forwardedHost.empty()) {
      // Without a comma, rfind gives npos, and adding 1 wraps to 0, so the whole value is taken;
      // "a.test, b.test" gives "b.test".
      std::string_view last = forwardedHost.substr(forwardedHost.rfind(',') + 1);
      last = TrimOWS(last);
      if (!last.empty() && last.find_first_of(" /\\?#@\r\n\t") == std::string_view::npos) h = last;
    }
  }
  return scheme + "://" + h;
}

}  // namespace kr::server
