#include "access/clientip.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/strings.h"

namespace kr::access {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool prefixMatch(const IP& a, const IP& net, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.Bytes[i] & mask) != (net.Bytes[i] & mask)) return false;
  }
  return true;
}

bool isTrusted(std::string_view remoteAddr, const TrustedProxies& trusted) {
  auto peer = ParseIP(PeerHost(remoteAddr));
  return peer && trusted.Trusts(*peer);
}

}  // namespace

bool IP::IsLoopback() const {
  if (V4) return Bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == one;
}

bool IP::IsPrivate() const {
  if (V4) {
    return Bytes[0] == 10 || (Bytes[0] == 172 && (Bytes[1] & 0xf0) == 16) || (Bytes[0] == 192 && Bytes[1] == 168);
  }
  return (Bytes[0] & 0xfe) == 0xfc;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  IP ip;
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.Bytes.data()) != 1) return std::nullopt;
    ip.V4 = true;
    return ip;
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  if (std::memcmp(b.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    ip.V4 = true;
    std::memcpy(ip.Bytes.data(), b.data() + 12, 4);
    return ip;
  }
  ip.Bytes = b;
  return ip;
}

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
    std::string_view addr = item;
    int bits = -1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      std::string_view n = item.substr(slash + 1);
      if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos) {
        return Fail(Error::Plain("trusted proxies: invalid range \"" + std::string(item) + "\""));
      }
      bits = std::stoi(std::string(n));
    }
    auto ip = ParseIP(addr);
    int maxBits = ip && ip->V4 ? 32 : 128;
    if (!ip || bits > maxBits) {
      return Fail(Error::Plain("trusted proxies: invalid address \"" + std::string(item) + "\""));
    }
    t.nets_.push_back({*ip, bits < 0 ? maxBits : bits});
  }
  return t;
}

bool TrustedProxies::Trusts(const IP& peer) const {
  if (peer.IsLoopback()) return true;
  for (const cidr& c : nets_) {
    if (c.net.V4 == peer.V4 && prefixMatch(peer, c.net, c.bits)) return true;
  }
  return false;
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
