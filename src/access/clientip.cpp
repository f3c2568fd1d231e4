/*
 * Decides which address and scheme a request is attributed to. PeerHost strips the port from the
 * connection's address, TrustedProxies checks the result against its ranges, and only then do
 * ClientIP and IsHTTPS look at forwarding headers.
 */
#include "access/clientip.h"

#include <algorithm>

#include "util/strings.h"

namespace kr::access {

std::string_view PeerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    size_t close = remoteAddr.find(']');
    // "[::1]:80" gives "::1"; bracketed text without a port after it comes back whole, brackets
    // included.
    if (close != std::string_view::npos && remoteAddr.substr(close + 1).starts_with(':')) {
      return remoteAddr.substr(1, close - 1);
    }
    return remoteAddr;
  }
  size_t colon = remoteAddr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address: no port.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return remoteAddr;
  return remoteAddr.substr(0, colon);
}

TrustedProxies TrustedProxies::Default() {
  TrustedProxies t;
  t.nets_ = {*ParseIPPrefix("127.0.0.0/8"), *ParseIPPrefix("::1")};
  return t;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  auto nets = ParseIPPrefixList(list);
  if (!nets) return Fail(nets.error());
  TrustedProxies t;
  t.nets_ = std::move(*nets);
  return t;
}

bool TrustedProxies::Trusts(const IP& peer) const {
  // With no ranges this is false, so a default-constructed value trusts no peer.
  return std::any_of(nets_.begin(), nets_.end(), [&](const IPPrefix& n) { return n.Contains(peer); });
}

bool TrustedProxies::TrustsPeer(std::string_view remoteAddr) const {
  auto peer = ParseIP(PeerHost(remoteAddr));
  return peer && Trusts(*peer);
}

std::string ClientIP(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                     std::string_view realIP, const TrustedProxies& trusted) {
  std::string_view peer = PeerHost(remoteAddr);
  if (!trusted.TrustsPeer(remoteAddr)) return std::string(peer);
  // Only the element the trusted proxy itself appended counts; earlier ones
  // are whatever the client sent.
  std::string joined;
  for (size_t i = 0; i < forwardedFor.size(); ++i) {
    if (i > 0) joined += ',';
    joined += forwardedFor[i];
  }
  if (!joined.empty()) {
    std::string_view last = TrimSpace(std::string_view(joined).substr(joined.rfind(',') + 1));
    // An element that is not an IP address is passed over in favour of realIP, then the peer.
    if (ParseIP(last)) return std::string(last);
  }
  std::string_view real = TrimSpace(realIP);
  if (ParseIP(real)) return std::string(real);
  return std::string(peer);
}

bool IsHTTPS(bool tls, std::string_view remoteAddr, std::string_view forwardedProto, const TrustedProxies& trusted) {
  if (tls) return true;
  if (!trusted.TrustsPeer(remoteAddr)) return false;
  // Without a comma the length is npos and the whole value is used; "HTTPS, http" gives "HTTPS",
  // which the comparison lowers.
  std::string_view first = TrimSpace(forwardedProto.substr(0, forwardedProto.find(',')));
  return LowerASCII(first) == "https";
}

}  // namespace kr::access
