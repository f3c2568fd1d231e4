/*
 * Checks how a request becomes input for access decisions: the client address and HTTPS state read
 * from the peer and its forwarding headers, and JSON bodies decoded into request structs. The
 * first test changes one request step by step, so its checks depend on the headers added before
 * them.
 */
#include "access/request.h"

#include <gtest/gtest.h>

#include "access/accounts.h"

namespace kr::access {
namespace {

TEST(RequestGlue, ClientAddressAndDirectLocalCaller) {
  auto r = http::Request::Make("POST", "/api/v1/auth/setup");
  ASSERT_TRUE(r);
  r->SetRemoteAddr("127.0.0.1:5000");
  EXPECT_EQ(ClientIPOf(*r, TrustedProxies::Default()), "127.0.0.1");
  EXPECT_TRUE(DirectLocalCaller(r->RemoteAddr(), HasForwardingHeaders(*r)));

  r->Header().Add("X-Forwarded-For", "1.1.1.1");
  r->Header().Add("X-Forwarded-For", "2.2.2.2");
  r->Header().Add("X-Forwarded-Proto", "https");
  EXPECT_EQ(ClientIPOf(*r, TrustedProxies::Default()), "2.2.2.2");
  EXPECT_TRUE(IsHTTPSOf(*r, false, TrustedProxies::Default()));
  EXPECT_FALSE(DirectLocalCaller(r->RemoteAddr(), HasForwardingHeaders(*r))) << "behind a local proxy";

  // The forwarding headers are still set, but this peer is no default proxy, so its own address
  // counts and the https claim is ignored.
  r->SetRemoteAddr("192.168.0.3:5000");
  EXPECT_EQ(ClientIPOf(*r, TrustedProxies::Default()), "192.168.0.3");
  EXPECT_FALSE(IsHTTPSOf(*r, false, TrustedProxies::Default()));
}

}  // namespace
}  // namespace kr::access

#include "access/media_sign.h"
#include "access/system.h"
#include "util/fields.h"

namespace kr::access {
namespace {

TEST(RequestGlue, BodiesDecodeThroughTheirFieldTables) {
  SetupRequest s;
  ASSERT_TRUE(DecodeJSON(R"({"username":" a ","password":"pw","demo":true,"setup_token":"t"})", s));
  EXPECT_EQ(s.Username, " a ");
  EXPECT_TRUE(s.Demo);
  EXPECT_EQ(s.SetupToken, "t");
  TokenRequest t;
  ASSERT_TRUE(DecodeJSON(R"({"name":"ci","can_write":true})", t));
  EXPECT_TRUE(t.CanWrite);
  SystemRequest sys;
  ASSERT_TRUE(DecodeJSON("{}", sys));
  // An absent key leaves the member unset, which PutSystem tells apart from an explicit false.
  EXPECT_FALSE(sys.AdminEnabled);
  ASSERT_TRUE(DecodeJSON(R"({"admin_enabled":false})", sys));
  EXPECT_EQ(sys.AdminEnabled, false);
  SignedURLRequest su;
  ASSERT_TRUE(DecodeJSON(R"({"ttl":120})", su));
  EXPECT_EQ(su.TTL, 120);
  EXPECT_FALSE(DecodeJSON(R"({"ttl":"soon"})", su));
}

}  // namespace
}  // namespace kr::access
