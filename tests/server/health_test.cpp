// The health probe and the build identity.
#include "server/health.h"

#include <latch>
#include <thread>

#include "support/server_fixture.h"
#include "util/crypto.h"

namespace kr::server {
namespace {

TEST(BuildIdentityTest, AdminBuildHashesIndexHTML) {
  api::MemFileTree fs;
  EXPECT_EQ(adminBuild(&fs), "dev");
  EXPECT_EQ(adminBuild(nullptr), "dev");
  fs.Add("assets/app.js", "x");
  EXPECT_EQ(adminBuild(&fs), "dev");
  fs.Add("index.html", "<html></html>");
  EXPECT_EQ(adminBuild(&fs), Sha256Hex("<html></html>").substr(0, 12));
}

TEST(BuildIdentityTest, CommitIsCutAndMarkedDirty) {
  const std::string rev = "0123456789abcdef0123";
  EXPECT_EQ(vcsCommit(rev, "false"), "0123456789ab");
  EXPECT_EQ(vcsCommit(rev, "true"), "0123456789ab-dirty");
  EXPECT_EQ(vcsCommit(rev, "yes"), "0123456789ab");
  EXPECT_EQ(vcsCommit("abc", "true"), "abc-dirty");
  EXPECT_EQ(vcsCommit("", "true"), "");
}

TEST_F(ServerTest, HealthAnswersTheFullFormWithTheBuild) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer a = serve(method, "/healthz");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("X-KR-Build"), srv_->BuildID());
    if (std::string_view(method) == "HEAD") continue;
    EXPECT_EQ(a.body, "{\"status\":\"ok\",\"db\":\"ok\",\"version\":\"v0.12.0\",\"build\":\"" + srv_->BuildID() +
                          "\",\"commit\":\"" + srv_->Commit() + "\",\"uptime_s\":0,\"headless\":false}\n");
  }
  EXPECT_EQ(srv_->BuildID(), Sha256Hex("<!doctype html><title>admin</title>").substr(0, 12));
  ServerTestAccess::setAdminOff(*srv_, true);
  EXPECT_NE(serve("GET", "/healthz").body.find("\"headless\":true"), std::string::npos);
}

TEST_F(ServerTest, HealthAnswers503WhileTheDatabaseIsBusy) {
  restart([](Server::Options& o) { o.HealthTimeout = std::chrono::milliseconds(50); });
  std::latch inTx(1), release(1);
  std::thread holder([&] {
    auto r = store_->WithTx(Context::Background(), [&](store::Store&) -> Result<void> {
      inTx.count_down();
      release.wait();
      return Ok();
    });
    EXPECT_TRUE(r);
  });
  inTx.wait();
  Answer a = serve("GET", "/healthz");
  release.count_down();
  holder.join();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(a.body.starts_with("{\"status\":\"error\",\"db\":\"error\",")) << a.body;
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace kr::server
