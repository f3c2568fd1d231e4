/*
 * Checks how the client's address and the use of HTTPS are worked out from a connection and its
 * forwarding headers. The port is split from the peer, the host is parsed as an address, and a
 * TrustedProxies list decides whether headers from that peer count at all; ClientIP and IsHTTPS
 * both depend on that decision. Tables with boundary addresses cover parsing and classes, and the
 * remaining cases cover how the list itself is read.
 */
#include "access/clientip.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr::access {
namespace {

TEST(ClientIP, AddressClasses) {
  struct C {
    const char* ip;
    bool valid, loop, priv;
  } cases[] = {
      {"127.0.0.1", true, true, false},  {"127.9.9.9", true, true, false},     {"::1", true, true, false},
      {"10.1.2.3", true, false, true},   {"172.16.0.1", true, false, true},    {"172.31.255.1", true, false, true},
      {"172.32.0.1", true, false, false}, {"192.168.5.5", true, false, true},  {"fc00::1", true, false, true},
      {"fdff::1", true, false, true},    {"fe80::1", true, false, false},      {"8.8.8.8", true, false, false},
      {"::ffff:10.0.0.1", true, false, true}, {"01.2.3.4", false, false, false}, {"fe80::1%eth0", false, false, false},
      {"example.com", false, false, false}, {"", false, false, false},        {"1.2.3", false, false, false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_EQ(ip.has_value(), c.valid);
    // Rows that must not parse end here, since there is no address to classify.
    if (!ip) continue;
    EXPECT_EQ(ip->IsLoopback(), c.loop);
    EXPECT_EQ(ip->IsPrivate(), c.priv);
  }
}

// Removes a port and the brackets around an IPv6 host. Input without a port comes back unchanged,
// so the colons in a bare "::1" are not taken for a port separator.
TEST(ClientIP, PeerHost) {
  EXPECT_EQ(PeerHost("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(PeerHost("[::1]:443"), "::1");
  EXPECT_EQ(PeerHost("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(PeerHost("::1"), "::1");
  EXPECT_EQ(PeerHost("pipe"), "pipe");
}

TEST(ClientIP, ForwardingHeadersOnlyFromTrustedPeers) {
  // This list does not name loopback; the rows that use loopback peers therefore run with the
  // default list.
  auto lan = TrustedProxies::Parse("10.0.0.0/8, 192.168.1.5");
  ASSERT_TRUE(lan);
  struct C {
    const char* name;
    const char* remote;
    // One element per header line. Lines are joined in order and the last address is taken,
    // because that is the one the nearest proxy added; earlier ones may have been sent by the
    // client. If the last is unusable, the real-IP header is tried, then the peer itself.
    std::vector<std::string_view> xff;
    const char* real;
    bool useLan;
    const char* want;
  } cases[] = {
      {"public peer ignores headers", "8.8.8.8:1", {"1.1.1.1"}, "2.2.2.2", true, "8.8.8.8"},
      {"loopback takes last element", "127.0.0.1:5", {"1.1.1.1, 9.9.9.9"}, "", false, "9.9.9.9"},
      {"lines are joined", "[::1]:5", {"1.1.1.1", "3.3.3.3 "}, "", false, "3.3.3.3"},
      {"invalid last falls to real ip", "127.0.0.1:5", {"9.9.9.9, junk"}, " 4.4.4.4 ", false, "4.4.4.4"},
      {"invalid last never uses earlier", "127.0.0.1:5", {"9.9.9.9,"}, "", false, "127.0.0.1"},
      {"no headers gives peer", "127.0.0.1:5", {}, "", false, "127.0.0.1"},
      {"private peer untrusted by default", "10.1.1.1:5", {"6.6.6.6"}, "", false, "10.1.1.1"},
      {"listed private range trusted", "10.1.1.1:5", {"6.6.6.6"}, "", true, "6.6.6.6"},
      {"listed single address", "192.168.1.5:5", {}, "7.7.7.7", true, "7.7.7.7"},
      {"unlisted neighbour", "192.168.1.6:5", {}, "7.7.7.7", true, "192.168.1.6"},
      {"odd peer kept as is", "unix-socket", {"1.1.1.1"}, "", true, "unix-socket"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientIP(c.remote, c.xff, c.real, c.useLan ? *lan : TrustedProxies::Default()), c.want);
  }
}

TEST(ClientIP, TrustedProxyListParse) {
  // An IPv4 prefix has at most 32 bits, so /33 fails, as does a slash with no number. A trailing
  // comma, as in the IPv6 list below, is tolerated.
  EXPECT_FALSE(TrustedProxies::Parse("10.0.0.0/33"));
  EXPECT_FALSE(TrustedProxies::Parse("nothost"));
  EXPECT_FALSE(TrustedProxies::Parse("10.0.0.0/"));
  auto v6 = TrustedProxies::Parse("fd00::/8,");
  ASSERT_TRUE(v6);
  // A /8 fixes the first byte, here fd, so fd12::1 is inside and fc12::1 is not.
  EXPECT_TRUE(v6->Trusts(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Trusts(*ParseIP("fc12::1")));
  EXPECT_FALSE(v6->Trusts(*ParseIP("10.0.0.1")));
  // The list replaces the default: loopback is trusted only when named.
  EXPECT_FALSE(v6->Trusts(*ParseIP("127.0.0.1")));
  EXPECT_FALSE(v6->Trusts(*ParseIP("::1")));
  auto def = TrustedProxies::Default();
  EXPECT_TRUE(def.Trusts(*ParseIP("127.0.0.2")));
  EXPECT_TRUE(def.Trusts(*ParseIP("::1")));
  EXPECT_FALSE(def.Trusts(*ParseIP("10.0.0.1")));
  // An entry without a prefix length stands for that single address, even within the loopback
  // range.
  auto one = TrustedProxies::Parse(" 127.0.0.2 ");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->TrustsPeer("127.0.0.2:4000"));
  EXPECT_FALSE(one->TrustsPeer("127.0.0.1:4000"));
  EXPECT_TRUE(one->TrustsPeer("[::ffff:127.0.0.2]:4000"));  // a v4 peer on a dual-stack socket
  // Errors name the entry; a list without any entry is refused.
  auto bad = TrustedProxies::Parse("10.0.0.1, 10.0.0.0/33");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid range \"10.0.0.0/33\"");
  EXPECT_EQ(TrustedProxies::Parse("10.0.0.1, proxy.lan").error().Message(), "invalid address \"proxy.lan\"");
  EXPECT_FALSE(TrustedProxies::Parse(" , "));
}

// The first element of the header decides, unlike the last one for addresses: "http, https" is not
// HTTPS. Case and blanks are ignored. A TLS connection counts by itself, whereas the header needs
// a trusted peer, and "localhost" is not one because it is no IP address.
TEST(ClientIP, HTTPSDetection) {
  auto def = TrustedProxies::Default();
  EXPECT_TRUE(IsHTTPS(true, "8.8.8.8:1", "", def));
  EXPECT_TRUE(IsHTTPS(false, "127.0.0.1:1", " HTTPS , http", def));
  EXPECT_FALSE(IsHTTPS(false, "127.0.0.1:1", "http, https", def));
  EXPECT_FALSE(IsHTTPS(false, "8.8.8.8:1", "https", def));
  EXPECT_FALSE(IsHTTPS(false, "10.0.0.1:1", "https", def));
  EXPECT_FALSE(IsHTTPS(false, "localhost:1", "https", def));
}

}  // namespace
}  // namespace kr::access
