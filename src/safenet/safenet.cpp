#include "safenet/safenet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace kr::safenet {

const Error ErrBlocked = Error::Plain("connection to link-local/metadata addresses is not allowed");

namespace {

struct Range {
  IP net;
  int bits;
};

Range mustRange(const char* ip, int bits) {
  auto p = ParseIP(ip);
  if (!p) std::abort();  // the table below is constant
  return {*p, bits};
}

// Parsed once, read-only afterwards.
const Range kLinkLocal4 = mustRange("169.254.0.0", 16);
const Range kLinkLocal6 = mustRange("fe80::", 10);
const Range kMetadata6 = mustRange("fd00:ec2::", 32);
const Range kNat64 = mustRange("64:ff9b::", 96);
const Range k6to4 = mustRange("2002::", 16);
const IP kMetadata4 = *ParseIP("100.100.100.200");

bool inRange(std::span<const uint8_t> ip, const Range& r) {
  if (ip.size() != r.net.len) return false;
  int bits = r.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (r.net.b[i] & mask)) return false;
  }
  return true;
}

bool v4Mapped(std::span<const uint8_t> ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool Blocked(std::span<const uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  if (v4Mapped(ip)) ip = ip.subspan(12);
  if (ip.size() == 4 && std::memcmp(ip.data(), kMetadata4.b.data(), 4) == 0) return true;
  if (inRange(ip, kLinkLocal4) || inRange(ip, kLinkLocal6) || inRange(ip, kMetadata6)) return true;
  if (ip.size() == 16) {
    if (inRange(ip, kNat64)) return Blocked(ip.subspan(12, 4));
    if (inRange(ip, k6to4)) return Blocked(ip.subspan(2, 4));
  }
  return false;
}

bool BlockedSockaddr(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    return Blocked({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4});
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    return Blocked({a->sin6_addr.s6_addr, 16});
  }
  return false;
}

Result<void> Control(std::string_view network, std::string_view address) {
  std::string_view host;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::Plain("address " + std::string(address) + ": missing port in address"));
  host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(Error::Plain("address " + std::string(address) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::Plain("address " + std::string(address) + ": too many colons in address"));
  }
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);  // zone
  auto ip = ParseIP(host);
  if (ip && Blocked(ip->bytes())) return Fail(ErrBlocked);
  return Ok();
}

http::ClientOptions Transport() {
  http::ClientOptions o;
  o.connectTimeout = std::chrono::seconds(30);
  o.keepAlive = std::chrono::seconds(30);
  o.control = [](const sockaddr* a) -> Result<void> {
    if (BlockedSockaddr(a)) return Fail(ErrBlocked);
    return Ok();
  };
  return o;
}

}  // namespace kr::safenet
