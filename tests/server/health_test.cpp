// The health probe and the build identity.
#include "server/health.h"

#include <latch>
#include <thread>

#include "http/server.h"
#include "program.h"
#include "support/full_disk.h"
#include "support/server_fixture.h"
#include "util/crypto.h"
#include "util/json_reader.h"

namespace kr::server {
namespace {

TEST(BuildIdentityTest, AdminBuildHashesIndexHTML) {
  api::MemFileTree fs;
  // Without an index.html the answer is "dev", be the tree missing, empty or filled with other
  // files. Once it is there, its content alone gives the build: the first 12 hex digits of the
  // hash.
  EXPECT_EQ(adminBuild(&fs), "dev");
  EXPECT_EQ(adminBuild(nullptr), "dev");
  fs.Add("assets/app.js", "x");
  EXPECT_EQ(adminBuild(&fs), "dev");
  fs.Add("index.html", "<html></html>");
  EXPECT_EQ(adminBuild(&fs), Sha256Hex("<html></html>").substr(0, 12));
}

TEST(BuildIdentityTest, CommitIsCutAndMarkedDirty) {
  // Twenty digits, cut to the first 12. A shorter revision is kept as it is, only the exact word
  // "true" adds the suffix, and an empty revision stays empty rather than becoming a bare
  // "-dirty".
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
    // Compares the whole body, so the order of the fields, the uptime of 0 and the closing newline
    // are part of the contract.
    EXPECT_EQ(a.body, "{\"status\":\"ok\",\"db\":\"ok\",\"version\":\"v0.12.0\",\"build\":\"" + srv_->BuildID() +
                          "\",\"commit\":\"" + srv_->Commit() + "\",\"uptime_s\":0,\"headless\":false}\n");
  }
  EXPECT_EQ(srv_->BuildID(), Sha256Hex("<!doctype html><title>admin</title>").substr(0, 12));
  // The switch is flipped on the running server, and the next probe already reports it.
  ServerTestAccess::setAdminOff(*srv_, true);
  EXPECT_NE(serve("GET", "/healthz").body.find("\"headless\":true"), std::string::npos);
}

TEST_F(ServerTest, HealthAnswers503WhileTheDatabaseIsBusy) {
  restart([](Server::Options& o) { o.HealthTimeout = std::chrono::milliseconds(50); });
  // inTx tells the test that the transaction is open, and release keeps it open until the probe
  // has answered.
  std::latch inTx(1), release(1);
  std::thread holder([&] {
    auto r = store_->WithTx(Context::Background(), [&](store::Store&) -> Result<void> {
      inTx.count_down();
      release.wait();
      return Ok();
    });
    EXPECT_TRUE(r);
  });
  // Without this wait the probe could run before the transaction begins and find the database
  // free.
  inTx.wait();
  Answer a = serve("GET", "/healthz");
  // Has to come before the join, or both threads wait for each other. No ASSERT may stand between
  // starting the thread and joining it: its early return would destroy a joinable thread and end
  // the whole test program.
  release.count_down();
  holder.join();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(a.body.starts_with("{\"status\":\"error\",\"db\":\"error\",")) << a.body;
  // A busy database leaves no lasting mark; unlike a full one, it needs no committed write before
  // the probe recovers.
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
}

// The database at its page limit, as on a full disk: a write answers 507
// with the coded error, and the probe (and so -healthcheck) fails with the
// reason until a write commits again.
TEST_F(ServerTest, FullStoreAnswers507AndFailsTheProbeUntilAWriteCommits) {
  http::ServerOptions o;
  // Port 0 lets the system choose a free port, which is read back below. checkHealth needs a real
  // socket, which the fixture's in-process calls do not offer.
  o.Addr = "127.0.0.1:0";
  o.Handler = [this](http::ResponseWriter& w, http::Request& r) { srv_->ServeHTTP(w, r); };
  http::Server listener(o);
  ASSERT_TRUE(listener.Start());
  const std::string addr = "127.0.0.1:" + std::to_string(listener.Port());
  EXPECT_EQ(app::checkHealth(addr), 0);

  // The parent site is created while there is still room, since the page below needs its id.
  Answer root = serveBody("POST", "/api/v1/sites", R"({"title":"Site","domains":""})", {bearer(kMaster)});
  ASSERT_EQ(root.status, 201) << root.body;
  const std::string rootID = std::to_string(JSONDoc::Parse(root.body)->Root().Find("id")->AsInt());
  store::Querier q = store_->RawDB().Plain();
  auto pages = q.QueryInt("PRAGMA page_count");
  ASSERT_TRUE(pages);
  // Setting the limit to the current page count means the file cannot grow by a single page.
  ASSERT_TRUE(q.QueryInt("PRAGMA max_page_count = " + std::to_string(*pages)));
  // 512 KiB of HTML is far more than the free room left in existing pages should hold, so the
  // insert has to ask for new ones.
  const std::string page = R"({"parent_id":)" + rootID + R"(,"slug":"big","title":"Big","html":")" + std::string(512 << 10, 'x') + R"("})";
  Answer full = serveBody("POST", "/api/v1/pages", page, {bearer(kMaster)});
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "{\"code\":\"common.noSpace\",\"error\":\"no space left\"}\n");

  Answer probe = serve("GET", "/healthz");
  EXPECT_EQ(probe.status, 503);
  EXPECT_EQ(probe.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(probe.body.starts_with("{\"status\":\"error\",\"db\":\"error\",\"reason\":\"no space left\",\"version\""))
      << probe.body;
  EXPECT_EQ(app::checkHealth(addr), 1);

  ASSERT_TRUE(q.QueryInt("PRAGMA max_page_count = 1000000"));
  // The same body as the refused one, now with room. Its commit is what turns the probe back to
  // ok.
  Answer written = serveBody("POST", "/api/v1/pages", page, {bearer(kMaster)});
  EXPECT_EQ(written.status, 201) << written.body.substr(0, 200);
  probe = serve("GET", "/healthz");
  EXPECT_EQ(probe.status, 200);
  EXPECT_TRUE(probe.body.starts_with("{\"status\":\"ok\",\"db\":\"ok\",\"version\"")) << probe.body;
  EXPECT_EQ(app::checkHealth(addr), 0);
  (void)listener.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

class FullDiskTest : public ServerTest {
 protected:
  void SetUp() override {
    // Installed before the base fixture sets up, so that the layer is in place by the time the
    // fixture does its work.
    test::FullDisk::Install();
    ServerTest::SetUp();
  }
  // The fault is set through static calls and would outlast this test; it is cleared here even
  // when an ASSERT ends the test early.
  void TearDown() override { test::FullDisk::Set(test::FullDisk::Fault::None); }
};

// A disk without space fails a write when it commits: sign-in and other
// writes answer the coded 507 (the commit that failed counts as none), and
// the probe fails until a write commits again.
TEST_F(FullDiskTest, SignInAndWritesAnswer507AndTheProbeFailsUntilAWriteCommits) {
  using Fault = test::FullDisk::Fault;
  const std::string login = R"({"username":"admin","password":"correct horse battery"})";
  const std::string noSpace = "{\"code\":\"common.noSpace\",\"error\":\"no space left\"}\n";
  const std::string site = R"({"title":"Site","domains":""})";
  test::FullDisk::Set(Fault::Full);
  Answer in = serveBody("POST", "/api/v1/auth/login", login);
  EXPECT_EQ(in.status, 507);
  EXPECT_EQ(in.body, noSpace);
  Answer write = serveBody("POST", "/api/v1/sites", site, {bearer(kMaster)});
  EXPECT_EQ(write.status, 507);
  EXPECT_EQ(write.body, noSpace);
  EXPECT_EQ(serve("GET", "/healthz").status, 503);

  test::FullDisk::Set(Fault::None);
  // The disk has room again, but no write has committed since the failure, so the probe still
  // fails. A write placed before this line would clear the state and defeat the check.
  EXPECT_EQ(serve("GET", "/healthz").status, 503);
  // Signing in commits a write of its own, which is enough for the next probe to pass.
  EXPECT_EQ(serveBody("POST", "/api/v1/auth/login", login).status, 200);
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
  EXPECT_EQ(serveBody("POST", "/api/v1/sites", site, {bearer(kMaster)}).status, 201);
}

}  // namespace
}  // namespace kr::server
