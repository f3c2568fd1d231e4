// Which client address a request comes from, and which peers may tell us.
//
// Forwarding headers (X-Forwarded-For, X-Real-IP, X-Forwarded-Proto) are
// believed only from a trusted proxy. By default that is a proxy on the same
// host (loopback); the operator may name other proxies instead (the start
// option -trusted-proxies). Private networks are not trusted wholesale, since
// any host on such a network could otherwise choose the address it is limited
// and logged under. Every decision of the server on whether a peer may speak
// for a client (client address, HTTPS, base URL) goes through Trusts.
//
// Thread-safety: all functions are pure; a TrustedProxies value is immutable
// after construction and may be shared between threads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/ip.h"

namespace kr::access {

// The host part of "host:port" / "[v6]:port", without brackets; the whole
// text when it has no port.
std::string_view PeerHost(std::string_view remoteAddr);

// The peers whose forwarding headers are believed.
class TrustedProxies {
 public:
  // Loopback only (127.0.0.0/8 and ::1).
  static TrustedProxies Default();
  // A comma-separated list of addresses and CIDR ranges ("10.0.0.0/8,
  // 192.168.1.5, fd00::/8") that replaces the default: loopback is trusted
  // only when listed. A malformed entry, or a list without any entry, fails
  // with a message naming it.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Trusts(const IP& peer) const;
  // Whether the peer of "host:port" (or a bare host) is a trusted proxy.
  bool TrustsPeer(std::string_view remoteAddr) const;

 private:
  std::vector<IPPrefix> nets_;
};

// The client address of a request: the last X-Forwarded-For element (all
// header lines joined with ","), else X-Real-IP, when the peer is trusted and
// the value is an IP address; otherwise the peer itself, as it is.
std::string ClientIP(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                     std::string_view realIP, const TrustedProxies& trusted);

// Whether the request came over HTTPS: a TLS connection, or a trusted peer
// whose first X-Forwarded-Proto element is "https" (any letter case).
bool IsHTTPS(bool tls, std::string_view remoteAddr, std::string_view forwardedProto,
             const TrustedProxies& trusted);

}  // namespace kr::access
