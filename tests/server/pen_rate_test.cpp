// Anonymous views of a public pen count against the server's API rate
// bucket of their address, over real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/content_fixture.h"
#include "support/pen_calls.h"

namespace kr::server {
namespace {

class PensTest : public test::PenCalls<LoopbackAPITest> {};

TEST_F(PensTest, AnonymousViewsShareTheAPIBucket) {
  site();
  const std::string uuid = newPen(R"({"public":true,"show_code":false,"html":"<p>x</p>"})");
  auto now = std::chrono::steady_clock::now();
  ServerTestAccess::setRateClock(*srv_, [&] { return now; });
  srv_->SetRateLimit(120);  // a burst of 60, then two a second
  int ok = 0;
  Reply last;
  for (int i = 0; i < 100; ++i) {
    last = http("GET", "/cms-admin/pen/" + uuid + "/result");
    if (last.status != 200) break;
    ++ok;
  }
  EXPECT_EQ(ok, 60);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body, "Too many requests\n");
  EXPECT_EQ(last.header.Get("Retry-After"), "1");
  // The same bucket as anonymous API requests of the address.
  EXPECT_EQ(http("GET", "/api/v1/auth/status").status, 429);
  // Signed-in users are not counted; a token is.
  EXPECT_EQ(http("GET", "/cms-admin/pen/" + uuid + "/result", "", {cookie()}).status, 200);
  EXPECT_EQ(http("GET", "/cms-admin/pen/" + uuid + "/result", "", {bearer(readToken_)}).status, 429);
  now += std::chrono::seconds(1);
  EXPECT_EQ(http("GET", "/cms-admin/pen/" + uuid + "/result").status, 200);
  srv_->SetRateLimit(0);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(http("GET", "/cms-admin/pen/" + uuid + "/result").status, 200);
}

}  // namespace
}  // namespace kr::server
