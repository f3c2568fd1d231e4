/*
 * Turns address text and raw octets into one IP form, then compares addresses by their leading
 * bits. Text passes from the list parser to the prefix parser to ParseIP, and a successful parse
 * ends in FromOctets, so an IPv4-mapped address has become IPv4 before a range check or a counting
 * key sees it. A failed parse gives nullopt, except for the list, which returns an error.
 */
#include "util/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "util/strings.h"

namespace kr {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// Longest IPv6 text, with an IPv4 tail ("ffff:...:255.255.255.255").
constexpr size_t kMaxText = 45;

}  // namespace

std::optional<IP> IP::FromOctets(std::span<const uint8_t> octets) {
  IP ip;
  if (octets.size() == 4) {
    ip.V4 = true;
    std::memcpy(ip.Octets.data(), octets.data(), 4);
    return ip;
  }
  if (octets.size() != 16) return std::nullopt;
  if (std::memcmp(octets.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    ip.V4 = true;
    std::memcpy(ip.Octets.data(), octets.data() + 12, 4);
    return ip;
  }
  std::memcpy(ip.Octets.data(), octets.data(), 16);
  return ip;
}

bool IP::IsLoopback() const {
  if (V4) return Octets[0] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Octets == one;
}

bool IP::IsPrivate() const {
  if (V4) {
    // The mask keeps the high four bits of the second octet: 172.31 gives 16 and matches, 172.32
    // gives 32 and does not.
    return Octets[0] == 10 || (Octets[0] == 172 && (Octets[1] & 0xf0) == 16) ||
           (Octets[0] == 192 && Octets[1] == 168);
  }
  return (Octets[0] & 0xfe) == 0xfc;
}

std::optional<IP> ParseIP(std::string_view s) {
  // inet_pton reads a C string: an embedded NUL would end the text early.
  if (s.empty() || s.size() > kMaxText || s.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[kMaxText + 1];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  std::array<uint8_t, 16> b{};
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return IP::FromOctets({b.data(), 4});
  }
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return IP::FromOctets(b);
}

std::string NetworkKey(const IP& ip, int v6Bits) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ip.V4) {
    inet_ntop(AF_INET, ip.Octets.data(), text, sizeof text);
    return text;
  }
  v6Bits = std::clamp(v6Bits, 0, 128);
  std::array<uint8_t, 16> net{};
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(v6Bits - 8 * i, 0, 8);
    // With v6Bits 60, octet 7 keeps 60 - 56 = 4 bits: 0xff00 >> 4 is 0xff0, cut to the mask 0xf0.
    // Keeping 8 gives 0xff, keeping 0 gives 0.
    net[i] = ip.Octets[i] & static_cast<uint8_t>(0xff00 >> keep);
  }
  inet_ntop(AF_INET6, net.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(v6Bits);
}

bool IPPrefix::Contains(const IP& ip) const {
  if (ip.V4 != Net.V4) return false;
  int bits = Bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.Octets[i] & mask) != (Net.Octets[i] & mask)) return false;
  }
  return true;
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view s) {
  std::string_view addr = s;
  int bits = -1;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    addr = s.substr(0, slash);
    std::string_view n = s.substr(slash + 1);
    // Three digits at most keep the sum below 1000, so it cannot overflow; a sign or an empty
    // length is refused.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    bits = 0;
    for (char c : n) bits = bits * 10 + (c - '0');
  }
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // A mapped address counts as IPv4 here, so its length may be at most 32.
  int maxBits = ip->V4 ? 32 : 128;
  if (bits > maxBits) return std::nullopt;
  return IPPrefix{*ip, bits < 0 ? maxBits : bits};
}

Result<std::vector<IPPrefix>> ParseIPPrefixList(std::string_view list) {
  std::vector<IPPrefix> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    auto net = ParseIPPrefix(item);
    if (!net) {
      const char* what = item.find('/') != std::string_view::npos ? "range" : "address";
      return Fail(Error::Plain(std::string("invalid ") + what + " \"" + std::string(item) + "\""));
    }
    out.push_back(*net);
  }
  if (out.empty()) return Fail(Error::Plain("the list names no address"));
  return out;
}

}  // namespace kr
