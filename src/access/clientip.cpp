#include "access/clientip.h"

#include <algorithm>

#include "util/strings.h"

namespace kr::access {

namespace {

bool isTrusted(std::string_view remoteAddr, const TrustedProxies& trusted) {
  auto peer = ParseIP(PeerHost(remoteAddr));
  return peer && trusted.Trusts(*peer);
}

// A bit count that is not one to three digits, as opposed to a bad address or
// a count too large for it.
bool malformedBits(std::string_view item) {
  size_t slash = item.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view n = item.substr(slash + 1);
  return n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

std::string_view PeerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    size_t close = remoteAddr.find(']');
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

TrustedProxies TrustedProxies::Default() { return TrustedProxies{}; }

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies t;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    auto net = ParseIPPrefix(item);
    if (!net) {
      const char* what = malformedBits(item) ? "range" : "address";
      return Fail(Error::Plain(std::string("trusted proxies: invalid ") + what + " \"" + std::string(item) + "\""));
    }
    t.nets_.push_back(*net);
  }
  return t;
}

bool TrustedProxies::Trusts(const IP& peer) const {
  if (peer.IsLoopback()) return true;
  return std::any_of(nets_.begin(), nets_.end(), [&](const IPPrefix& n) { return n.Contains(peer); });
}

std::string ClientIP(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                     std::string_view realIP, const TrustedProxies& trusted) {
  std::string_view peer = PeerHost(remoteAddr);
  if (!isTrusted(remoteAddr, trusted)) return std::string(peer);
  // Only the element the trusted proxy itself appended counts; earlier ones
  // are whatever the client sent.
  std::string joined;
  for (size_t i = 0; i < forwardedFor.size(); ++i) {
    if (i > 0) joined += ',';
    joined += forwardedFor[i];
  }
  if (!joined.empty()) {
    std::string_view last = TrimSpace(std::string_view(joined).substr(joined.rfind(',') + 1));
    if (ParseIP(last)) return std::string(last);
  }
  std::string_view real = TrimSpace(realIP);
  if (ParseIP(real)) return std::string(real);
  return std::string(peer);
}

bool IsHTTPS(bool tls, std::string_view remoteAddr, std::string_view forwardedProto, const TrustedProxies& trusted) {
  if (tls) return true;
  if (!isTrusted(remoteAddr, trusted)) return false;
  std::string_view first = TrimSpace(forwardedProto.substr(0, forwardedProto.find(',')));
  return LowerASCII(first) == "https";
}

}  // namespace kr::access
