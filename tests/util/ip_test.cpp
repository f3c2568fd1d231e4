/*
 * Runs address parsing, prefix matching and network keys over tables of texts. ParseIP feeds the
 * other two tests, so a fault in it can show up in all three. An IPv4 address mapped into IPv6
 * counts as IPv4 throughout: it yields four octets, matches IPv4 ranges and is keyed as the plain
 * address.
 */
#include "util/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

TEST(IP, ParseGivesFamilyAndOctets) {
  struct Case {
    std::string in;
    bool valid, v4;
    std::string octets;  // hex of bytes()
  };
  const Case cases[] = {
      {"192.0.2.1", true, true, "c0000201"},
      {"::1", true, false, "00000000000000000000000000000001"},
      {"::ffff:192.0.2.1", true, true, "c0000201"},  // mapped addresses are IPv4
      {"2001:db8::ff", true, false, "20010db80000000000000000000000ff"},
      {std::string("127.0.0.1\0junk", 14), false, false, ""},  // text after a NUL is not ignored
      {"1.2.3.4 ", false, false, ""},
      {"[::1]", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255:0", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.valid);
    // The assertion above has already matched the outcome, so an empty result here is an expected
    // refusal with no octets to compare.
    if (!ip) continue;
    EXPECT_EQ(ip->V4, c.v4);
    std::string hex;
    for (uint8_t b : ip->bytes()) {
      static constexpr char digits[] = "0123456789abcdef";
      // High half first: the byte 0xC0 gives "c0". The length of the text also shows whether 4 or
      // 16 octets came back.
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    EXPECT_EQ(hex, c.octets);
  }
}

TEST(IP, PrefixContains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.9.9", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.5", "192.168.1.5", true},  // a bare address is a range of one
      {"192.168.1.5", "192.168.1.6", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},            // never across families
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // mapped peers match IPv4 ranges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.ip);
    auto p = ParseIPPrefix(c.prefix);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(p && ip);
    EXPECT_EQ(p->Contains(*ip), c.in);
  }
  // Lengths past 32 or 128, an empty or non-numeric length, one padded with zeros, and a bad
  // address before the slash.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/0008", "nope/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIPPrefix(bad));
  }
}

TEST(IP, NetworkKeysGroupAnIPv6SubscriberAndKeepIPv4Addresses) {
  struct Case {
    const char* ip;
    int bits;
    const char* key;
  };
  // The length may cut inside a group: of 02ff, 56 bits keep the upper byte and give 200, and of
  // f2ff, 52 bits keep the top four bits and give f000. IPv4 keys ignore the length.
  const Case cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 48, "192.0.2.7"},  // a mapped peer is its IPv4 address
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2ff::1", 48, "2001:db8:1::/48"},
      {"2001:db8:1:f2ff::1", 52, "2001:db8:1:f000::/52"},
      {"::1", 64, "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(NetworkKey(*ip, c.bits), c.key);
  }
}

}  // namespace
}  // namespace kr
