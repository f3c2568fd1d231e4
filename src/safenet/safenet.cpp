/*
 * Decides whether an outgoing connection may go to a given IP address. Two layers share the prefix
 * tables built at start-up: a base check for link-local and metadata ranges, and a stricter one
 * that also refuses non-public ranges unless an allow list holds them. Socket addresses and
 * "host:port" strings are first reduced to an IP, then judged by the same base check. The client
 * option builders install these checks as dial hooks, the strict builder starting from the plain
 * one and replacing its hook.
 */
#include "safenet/safenet.h"

#include <netinet/in.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kr::safenet {

const Error ErrBlocked = Error::Plain("connection to link-local/metadata addresses is not allowed");
const Error ErrNotPublic = Error::Plain("connection to loopback/private addresses is not allowed");

namespace {

IPPrefix mustPrefix(const char* text) {
  auto p = ParseIPPrefix(text);
  // Runs during static initialization, so a malformed prefix ends the process at start-up instead
  // of leaving a range unguarded.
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

// The ranges that are not the public internet, besides link-local and
// metadata (refused everywhere).
const IPPrefix kNotPublic[] = {
    mustPrefix("0.0.0.0/8"),      mustPrefix("10.0.0.0/8"),     mustPrefix("100.64.0.0/10"),
    mustPrefix("127.0.0.0/8"),    mustPrefix("172.16.0.0/12"),  mustPrefix("192.0.0.0/24"),
    mustPrefix("192.0.2.0/24"),   mustPrefix("192.168.0.0/16"), mustPrefix("198.18.0.0/15"),
    mustPrefix("198.51.100.0/24"), mustPrefix("203.0.113.0/24"), mustPrefix("224.0.0.0/3"),
    mustPrefix("::/96"),          mustPrefix("fc00::/7"),       mustPrefix("fec0::/10"),
    mustPrefix("ff00::/8"),       mustPrefix("2001:db8::/32"),  mustPrefix("100::/64"),
};

// The IPv4 address an IPv6 translation prefix carries.
std::optional<IP> embedded4(const IP& ip) {
  if (kNat64.Contains(ip)) return IP::FromOctets(ip.bytes().subspan(12, 4));
  // The IPv4 address follows the 16-bit prefix: 2002:a9fe:a9fe:: carries a9 fe a9 fe, which is
  // 169.254.169.254.
  if (k6to4.Contains(ip)) return IP::FromOctets(ip.bytes().subspan(2, 4));
  return std::nullopt;
}

bool blocked(const IP& ip) {
  if (kMetadata4.Contains(ip) || kLinkLocal4.Contains(ip) || kLinkLocal6.Contains(ip) || kMetadata6.Contains(ip)) {
    return true;
  }
  if (auto v4 = embedded4(ip)) return blocked(*v4);
  return false;
}

// The address of an AF_INET or AF_INET6 socket address.
std::optional<IP> sockaddrIP(const sockaddr* addr) {
  // No address and an unknown family both give nullopt, and callers differ on it: BlockedSockaddr
  // lets it pass, the PublicTransport hook refuses it.
  if (!addr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    // sin_addr is in network byte order, so its bytes are already in the order FromOctets reads.
    return IP::FromOctets({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4});
  }
  if (addr->sa_family == AF_INET6) return IP::FromOctets({reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr, 16});
  return std::nullopt;
}

bool contains(std::span<const IPPrefix> nets, const IP& ip) {
  for (const IPPrefix& n : nets)
    if (n.Contains(ip)) return true;
  return false;
}

}  // namespace

bool BlockedPublic(const IP& ip, std::span<const IPPrefix> allowed) {
  if (blocked(ip)) return true;
  if (auto v4 = embedded4(ip)) return BlockedPublic(*v4, allowed);
  return contains(kNotPublic, ip) && !contains(allowed, ip);
}

bool Blocked(std::span<const uint8_t> ip) {
  auto a = IP::FromOctets(ip);
  return a && blocked(*a);
}

bool BlockedSockaddr(const sockaddr* addr) {
  auto ip = sockaddrIP(addr);
  return ip && blocked(*ip);
}

Result<void> Control(std::string_view network, std::string_view address) {
  std::string_view host;
  // The last colon separates the port: "[fe80::1%eth0]:80" gives "[fe80::1%eth0]", then fe80::1
  // once brackets and zone are cut, which is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::Plain("address " + std::string(address) + ": missing port in address"));
  host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Fail(Error::Plain("address " + std::string(address) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::Plain("address " + std::string(address) + ": too many colons in address"));
  }
  // A host that does not parse as an IP passes below, so the zone must go before parsing.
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

http::ClientOptions PublicTransport(std::vector<IPPrefix> allowed) {
  http::ClientOptions o = Transport();
  // The hook owns the list, which therefore outlives this call.
  o.Control = [allowed = std::move(allowed)](const sockaddr* a) -> Result<void> {
    auto ip = sockaddrIP(a);
    // Tested separately so that these addresses report ErrBlocked; BlockedPublic would refuse them
    // too, but as ErrNotPublic.
    if (ip && blocked(*ip)) return Fail(ErrBlocked);
    // Only internet addresses may be dialled: another family is no public host.
    if (!ip || BlockedPublic(*ip, allowed)) return Fail(ErrNotPublic);
    return Ok();
  };
  return o;
}

}  // namespace kr::safenet
