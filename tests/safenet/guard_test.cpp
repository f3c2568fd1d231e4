/*
 * Checks the rules that decide which addresses outbound requests may reach, first on bare
 * addresses and then on real connections. Blocked refuses link-local and metadata addresses;
 * BlockedPublic also refuses private ones unless a given range allows them. Transport and
 * PublicTransport carry these rules into HTTP client options as a Control callback that is asked
 * about the address of a connection, so a redirect target is judged as well. The connection tests
 * send their requests to a loopback server and steer names with resolve overrides.
 */
#include "safenet/safenet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>

#include "http/router.h"
#include "http/server.h"

namespace kr::safenet {
namespace {

TEST(Blocked, Addresses) {
  const char* refused[] = {"169.254.169.254", "169.254.0.1", "fe80::1", "febf::1", "fd00:ec2::254",
                           "100.100.100.200", "::ffff:169.254.169.254", "64:ff9b::a9fe:a9fe",
                           "2002:a9fe:a9fe::", "64:ff9b::6464:64c8"};
  const char* allowed[] = {"127.0.0.1", "::1", "10.0.0.1", "192.168.1.1", "8.8.8.8", "2001:db8::1",
                           "fec0::1", "fd00:ec3::1", "100.100.100.201", "64:ff9b::808:808", "2002:808:808::",
                           "::ffff:127.0.0.1", "::a9fe:a9fe"};
  for (const char* s : refused) {
    SCOPED_TRACE(s);
    auto ip = ParseIP(s);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(Blocked(ip->bytes()));
  }
  for (const char* s : allowed) {
    SCOPED_TRACE(s);
    auto ip = ParseIP(s);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(Blocked(ip->bytes()));
  }
  // No bytes means no address to match, which this function answers with false.
  EXPECT_FALSE(Blocked({}));
}

TEST(BlockedPublic, OnlyPublicAddressesUnlessAllowed) {
  const char* refused[] = {"127.0.0.1", "127.8.9.10", "::1", "0.0.0.0", "::", "10.1.2.3", "172.16.0.1",
                           "172.31.255.255", "192.168.0.1", "100.64.0.1", "fc00::1", "fd12::1", "224.0.0.1",
                           "255.255.255.255", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::7f00:1",
                           "2002:c0a8:101::", "::127.0.0.1", "169.254.169.254", "fe80::1", "198.18.0.1"};
  const char* passed[] = {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "2a00:1450::1", "64:ff9b::808:808",
                          "2002:808:808::", "::ffff:8.8.4.4"};
  for (const char* s : refused) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(BlockedPublic(*ParseIP(s), {}));
  }
  for (const char* s : passed) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(BlockedPublic(*ParseIP(s), {}));
  }
  // An allowed range opens private addresses, never link-local or metadata ones.
  const std::vector<IPPrefix> allowed = *ParseIPPrefixList("192.168.1.0/24, 127.0.0.1, 169.254.0.0/16, fd00::/8");
  struct Case {
    const char* ip;
    bool refused;
  } cases[] = {{"192.168.1.20", false}, {"192.168.2.1", true},      {"127.0.0.1", false},
               {"127.0.0.2", true},     {"169.254.169.254", true},  {"fd00::5", false},
               {"::ffff:192.168.1.7", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(BlockedPublic(*ParseIP(c.ip), allowed), c.refused);
  }
}

TEST(Control, SplitsAndJudges) {
  EXPECT_TRUE(Control("tcp", "169.254.169.254:80").error().Is(ErrBlocked));
  // Brackets and the zone after the percent sign must be taken off before the address can be
  // judged.
  EXPECT_TRUE(Control("tcp6", "[fe80::1%eth0]:443").error().Is(ErrBlocked));
  EXPECT_TRUE(Control("tcp", "127.0.0.1:80"));
  EXPECT_TRUE(Control("tcp", "metadata.example:80"));  // names are judged once resolved
  auto bad = Control("tcp", "no-port");
  ASSERT_FALSE(bad);
  // Input that cannot be split fails too, but with another error, so callers can tell a malformed
  // address from a refused one.
  EXPECT_FALSE(bad.error().Is(ErrBlocked));
}

// Outbound requests through Transport() against a loopback server. Names
// are pinned with resolve overrides; as a safety net every dial that the
// guard lets through must be loopback, so no test can leave this machine.
class GuardedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Handle("GET /ok", [this](http::ResponseWriter& w, http::Request& r) {
      if (!r.Target().starts_with("/")) ++proxyHits;  // absolute form: sent to us as a proxy
      w.Write("ok");
    });
    router.Handle("GET /to-metadata", [this](http::ResponseWriter& w, http::Request& r) {
      // srv is still empty when the handlers are registered. They read the port when a request
      // arrives, by which time the server is running.
      http::Redirect(w, r, "http://meta.test:" + std::to_string(srv->Port()) + "/ok", 302);
    });
    router.Handle("GET /to-other", [this](http::ResponseWriter& w, http::Request& r) {
      http::Redirect(w, r, "http://other.test:" + std::to_string(srv->Port()) + "/ok", 302);
    });
    // Port 0 lets the system pick a free port. The resolve overrides and URLs need the real
    // number, so it is read after the start.
    srv = std::make_unique<http::Server>(http::ServerOptions{.Addr = "127.0.0.1:0", .Handler = router.AsHandler()});
    ASSERT_TRUE(srv->Start());
    port = std::to_string(srv->Port());
  }

  http::ClientOptions options(std::vector<std::string> resolve, http::ClientOptions o = Transport()) {
    // Taken out before o.Control is replaced below, because the new callback has to ask the
    // original guard first.
    auto guard = o.Control;
    o.Control = [guard](const sockaddr* a) -> Result<void> {
      if (auto ok = guard(a); !ok) return ok;
      bool loop = a->sa_family == AF_INET
                      ? (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127
                      : IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
      // A plain error, neither ErrBlocked nor ErrNotPublic, so a test expecting a refusal by the
      // guard fails if the guard let the address through.
      if (!loop) return Fail(Error::Plain("test: refusing a non-loopback dial the guard let through"));
      return Ok();
    };
    // Entries read name:port:address and apply to that port only, which is why the tests build
    // them with the server's port.
    o.Resolve = std::move(resolve);
    o.Timeout = std::chrono::seconds(5);
    return o;
  }

  // Members are destroyed in reverse order, so the server goes before the router its handler came
  // from.
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::string port;
  // Atomic because the handler counts while serving and the test reads it from its own thread.
  std::atomic<int> proxyHits{0};
};

TEST_F(GuardedClient, RefusesMetadataAndLinkLocalTargets) {
  // IPv6 addresses are in brackets because colons also separate the parts of a resolve entry.
  const std::vector<std::string> targets = {"169.254.169.254", "[fe80::1]", "[::ffff:169.254.169.254]",
                                            "[64:ff9b::a9fe:a9fe]", "100.100.100.200"};
  for (const auto& addr : targets) {
    SCOPED_TRACE(addr);
    http::Client c(options({"meta.test:" + port + ":" + addr}));
    auto r = c.Do(Context::Background(), {.URL = "http://meta.test:" + port + "/ok"});
    ASSERT_FALSE(r);
    // The name in the URL looks harmless; the refusal comes from the address it resolves to.
    EXPECT_TRUE(r.error().Is(ErrBlocked)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with("connection to link-local/metadata addresses is not allowed"))
        << r.error().Message();
  }
}

TEST_F(GuardedClient, ChecksEveryRedirectHop) {
  http::Client c(options({"site.test:" + port + ":127.0.0.1", "meta.test:" + port + ":169.254.169.254"}));
  // A plain request succeeds first, so the later failure can be put down to the redirect and not
  // to the first host.
  auto ok = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/ok"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "ok");
  auto hop = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/to-metadata"});
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().Is(ErrBlocked)) << hop.error().Message();
}

TEST_F(GuardedClient, PublicTransportDialsPrivateAddressesOnlyWhenAllowed) {
  const std::vector<std::string> resolve = {"site.test:" + port + ":127.0.0.1", "other.test:" + port + ":127.0.0.2",
                                            "meta.test:" + port + ":169.254.169.254"};
  {
    SCOPED_TRACE("nothing allowed");
    http::Client c(options(resolve, PublicTransport({})));
    auto r = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/ok"});
    ASSERT_FALSE(r);
    // Loopback is not public, so even the test server is out of reach with an empty list.
    EXPECT_TRUE(r.error().Is(ErrNotPublic)) << r.error().Message();
  }
  http::Client c(options(resolve, PublicTransport(*ParseIPPrefixList("127.0.0.1, 169.254.0.0/16"))));
  auto ok = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/ok"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "ok");
  // The allowed host may not lead anywhere else private.
  auto hop = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/to-other"});
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().Is(ErrNotPublic)) << hop.error().Message();
  auto meta = c.Do(Context::Background(), {.URL = "http://site.test:" + port + "/to-metadata"});
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Is(ErrBlocked)) << meta.error().Message();
}

TEST_F(GuardedClient, IgnoresProxyEnvironment) {
  // The test server doubles as the proxy, so a request sent through it would still be answered
  // with "ok". The body therefore proves nothing about the route; the count of absolute-form
  // targets does.
  std::string proxy = "http://127.0.0.1:" + port;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) setenv(v, proxy.c_str(), 1);
  http::Client c(options({"direct.test:" + port + ":127.0.0.1"}));
  auto r = c.Do(Context::Background(), {.URL = "http://direct.test:" + port + "/ok"});
  // Cleared before the first assertion, since a failed one leaves the test at once and the
  // variables would stay set for the rest of the process.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
  EXPECT_EQ(proxyHits.load(), 0);
}

}  // namespace
}  // namespace kr::safenet
