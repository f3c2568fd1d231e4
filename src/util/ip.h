// IP addresses: one value type for IPv4 and IPv6, its parser, and the range
// checks the request-side trust rules and the outbound guard are built from.
//
// Thread-safety: values and functions are pure; share them freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are
// held as the IPv4 address they carry.
struct IP {
  std::array<uint8_t, 16> Octets{};  // IPv4 in the first four
  bool V4 = false;

  // The 4 or 16 octets of a wire or socket address; nullopt for other sizes.
  static std::optional<IP> FromOctets(std::span<const uint8_t> octets);

  // The significant octets: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> bytes() const { return {Octets.data(), V4 ? size_t{4} : size_t{16}}; }
  // 127/8 and ::1.
  bool IsLoopback() const;
  // 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
};

// Dotted IPv4 or IPv6 text (no brackets, no zone, no port).
std::optional<IP> ParseIP(std::string_view s);

// The key a client's shares (connections, request rates) are counted
// under: an IPv4 address as it is ("192.0.2.1"), an IPv6 address by its
// network of the first `v6Bits` bits ("2001:db8:1:2::/64"), since one
// subscriber is given a whole /64 and a /56 or /48 is not much harder to get.
std::string NetworkKey(const IP& ip, int v6Bits = 64);

// An address range: the addresses whose first Bits bits are those of Net.
struct IPPrefix {
  IP Net;
  int Bits = 0;

  // False for an address of the other family.
  bool Contains(const IP& ip) const;
};

// "address/bits" or a bare address (a range of one); nullopt when the
// address is malformed or bits exceed the family's length.
std::optional<IPPrefix> ParseIPPrefix(std::string_view s);

// A comma-separated list of addresses and ranges ("10.0.0.0/8, 192.168.1.5,
// fd00::/8"); empty items are skipped. A malformed entry fails with a
// message naming it, and so does a list without any entry.
Result<std::vector<IPPrefix>> ParseIPPrefixList(std::string_view list);

}  // namespace kr
