// The request's base URL, with forwarding headers believed only from trusted proxies.
#include "api/base_url.h"

#include "http/http.h"
#include "util/strings.h"
#include "util/url.h"
#include "access/clientip.h"

namespace kr::api {

std::string baseURL(std::string_view remoteAddr, std::string_view host, std::string_view forwardedProto,
                    std::string_view forwardedHost, const access::TrustedProxies& trusted) {
  // Without a trusted peer the scheme stays "http" and the host stays the request's own.
  std::string scheme = "http";
  std::string h(host);
  if (trusted.TrustsPeer(remoteAddr)) {
    // The comparison is exact, so a list such as "https,http" leaves the scheme at "http".
    if (forwardedProto == "http" || forwardedProto == "https") scheme = forwardedProto;
    if (!forwardedHost.empty()) {
      // Without a comma rfind gives npos, and adding 1 wraps to 0, which takes the whole value;
      // "a, b" yields "b" after trimming.
      std::string_view last = forwardedHost.substr(forwardedHost.rfind(',') + 1);
      last = TrimOWS(last);
      if (!last.empty() && last.find_first_of(" /\\?#@\r\n\t") == std::string_view::npos) h = last;
    }
  }
  return scheme + "://" + h;
}

std::string requestBase(const http::Request& r, const access::TrustedProxies& proxies) {
  return baseURL(r.RemoteAddr(), r.Host(), TrimOWS(r.Header().Get("X-Forwarded-Proto")),
                 r.Header().Get("X-Forwarded-Host"), proxies);
}

std::string requestHost(const http::Request& r, const access::TrustedProxies& proxies) {
  std::string base = requestBase(r, proxies);
  const auto sep = base.find("://");
  return sep == std::string::npos ? base : base.substr(sep + 3);
}

SiteBase siteBase(const http::Request& r, const store::Page* site, const access::TrustedProxies& proxies) {
  return siteBase(requestBase(r, proxies), site);
}

SiteBase siteBase(std::string base, const store::Page* site) {
  if (site == nullptr || site->Domains.empty()) return {std::move(base), false};
  const auto sep = base.find("://");
  if (sep == std::string::npos) return {std::move(base), false};
  // The base may carry a port, so the comparison uses the result of hostOnly.
  const std::string host = hostOnly(std::string_view(base).substr(sep + 3));
  const auto domains = site->DomainList();
  for (const auto& d : domains) {
    if (d == host) return {std::move(base), true};
  }
  // No domain matched: the request's scheme is kept and the first domain replaces host and port,
  // so "https" with "other:8443" becomes "https" with the first domain alone.
  return {base.substr(0, sep) + "://" + domains.front(), true};
}

}  // namespace kr::api
