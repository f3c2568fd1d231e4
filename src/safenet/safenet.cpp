#include "safenet/safenet.h"

#include <netinet/in.h>

#include <cstdlib>
#include <string>

namespace kr::safenet {

const Error ErrBlocked = Error::Plain("connection to link-local/metadata addresses is not allowed");

namespace {

IPPrefix mustPrefix(const char* text) {
  auto p = ParseIPPrefix(text);
  if (!p) std::abort();  // the table below is constant
  return *p;
}

// Parsed once, read-only afterwards.
const IPPrefix kLinkLocal4 = mustPrefix("169.254.0.0/16");
const IPPrefix kLinkLocal6 = mustPrefix("fe80::/10");
const IPPrefix kMetadata6 = mustPrefix("fd00:ec2::/32");
const IPPrefix kNat64 = mustPrefix("64:ff9b::/96");
const IPPrefix k6to4 = mustPrefix("2002::/16");
const IPPrefix kMetadata4 = mustPrefix("100.100.100.200");

bool blocked(const IP& ip) {
  if (kMetadata4.Contains(ip) || kLinkLocal4.Contains(ip) || kLinkLocal6.Contains(ip) || kMetadata6.Contains(ip)) {
    return true;
  }
  // IPv4 addresses embedded in IPv6 translation prefixes are judged as IPv4.
  if (kNat64.Contains(ip)) return blocked(*IP::FromOctets(ip.bytes().subspan(12, 4)));
  if (k6to4.Contains(ip)) return blocked(*IP::FromOctets(ip.bytes().subspan(2, 4)));
  return false;
}

}  // namespace

bool Blocked(std::span<const uint8_t> ip) {
  auto a = IP::FromOctets(ip);
  return a && blocked(*a);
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
  o.ConnectTimeout = std::chrono::seconds(30);
  o.KeepAlive = std::chrono::seconds(30);
  o.Control = [](const sockaddr* a) -> Result<void> {
    if (BlockedSockaddr(a)) return Fail(ErrBlocked);
    return Ok();
  };
  return o;
}

}  // namespace kr::safenet
