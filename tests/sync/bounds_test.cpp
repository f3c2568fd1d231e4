// Every way a bundle arrives meets the same bounds: an upload to this
// server, a pull from a peer that serves a hostile bundle, and a push that a
// peer receives refuse the same bundle with the same code, before a backup
// is written; a table larger than the reader's buffer arrives whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bundle/bundle.h"
#include "bundle/zip_craft.h"
#include "http/server.h"
#include "peers.h"
#include "support/server_fixture.h"
#include "sync/connections_api.h"

namespace kr::sync {
namespace bounds_test {
namespace {

using namespace std::chrono_literals;
using bundle::testing::CraftEntry;
using bundle::testing::CraftZip;
using test::member;

// A peer on loopback that serves one bundle, whatever it holds.
class BundlePeer {
 public:
  // Port 0 lets the system pick a free port, so URL() can only be built from Port() once Start has
  // run.
  BundlePeer() {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
    srv_ = std::make_unique<http::Server>(o);
    (void)srv_->Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  // Replaces the bundle for later downloads. A download that has already taken its copy in handle
  // still sends the old bytes.
  void Serve(std::string bytes) {
    std::lock_guard l(mu_);
    bundle_ = std::move(bytes);
  }

 private:
  // Only the info path is told apart: any other path, whatever the method or token, is answered
  // with the current bundle.
  void handle(http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/api/v1/bundle/info") {
      w.Header().Set("Content-Type", "application/json");
      // The schema is the one this binary was built with, so the peer does not look older or newer
      // than the server pulling from it. The counts and media sizes stay zero whatever the bundle
      // holds.
      w.Write(R"({"schema":)" + std::to_string(store::Store::SchemaVersion()) +
              R"(,"build":"b","commit":"c","version":"v","headless":false,"content_fingerprint":"fp",)"
              R"("counts":{},"media_files":0,"media_bytes":0})");
      return;
    }
    std::string body;
    {
      // The bytes are copied under the lock and written after it is released, so a slow reader of
      // the answer does not block Serve.
      std::lock_guard l(mu_);
      body = bundle_;
    }
    w.Header().Set("Content-Type", "application/zip");
    w.Write(body);
  }
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::string bundle_;
};

// Puts a manifest with this binary's schema ahead of the given entries, so a test case lists just
// the tables and media it is about.
std::string bundleOf(const std::vector<CraftEntry>& entries) {
  std::vector<CraftEntry> es;
  es.push_back({"manifest.json", R"({"format":"korvanecms-bundle","version":1,"schema":)" +
                                     std::to_string(store::Store::SchemaVersion()) + "}"});
  es.insert(es.end(), entries.begin(), entries.end());
  return CraftZip(es);
}

class BoundsTest : public server::ServerTest {
 protected:
  // The instance is started by the first pushed() and shared by the whole suite, so it ends here
  // and not after each test. Without a started instance this does nothing.
  static void TearDownTestSuite() { test::Instance::Stop(); }
  void TearDown() override {
    // Runs while the peer, the server and the store all still exist; peer_ belongs to this class
    // and is destroyed before the base's srv_ and store_.
    server::ServerTestAccess::family<ConnectionsAPI>(*srv_)->Stop();
    ServerTest::TearDown();
  }
  server::Answer call(std::string_view method, std::string_view path, std::string body = "") {
    return serveBody(method, path, std::move(body), {cookie(), csrf()});
  }
  // Pulls what the peer serves; the transfer's final state.
  std::string pull() {
    // The connection is made by the first pull of a test and reused by later ones; 0 means there
    // is none yet.
    if (conn_ == 0) {
      auto a = call("POST", "/api/v1/connections", R"({"name":"peer","url":")" + peer_.URL() + R"(","token":"t"})");
      EXPECT_EQ(a.status, 201) << a.body;
      conn_ = std::stoll(member(a.body, "id"));
    }
    auto a = call("POST", "/api/v1/bundle/pull", R"({"connection_id":)" + std::to_string(conn_) + "}");
    EXPECT_EQ(a.status, 202) << a.body;
    // The 202 only says that the pull was accepted, so its state is polled, at the push path.
    // After 120 seconds the last state is returned still "running", which fails the caller's
    // status check.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string s;
    do {
      s = call("GET", "/api/v1/bundle/push").body;
      if (member(s, "status") != "running") break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }
  // The code a peer instance answers the bundle with, as a push sends it.
  std::string pushed(const std::string& bytes) {
    const auto& peer = test::Instance::Get();
    std::string out;
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + peer.WriteToken()).c_str());
    h = curl_slist_append(h, "Content-Type: application/zip");
    curl_easy_setopt(c, CURLOPT_URL, (peer.URL() + "/api/v1/bundle").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    // curl does not copy this buffer, so bytes must outlive the perform call. The explicit size
    // below is needed because a ZIP holds zero bytes, at which curl would otherwise end the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bytes.size()));
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    // Stays 0 when the transfer itself fails, so the check for 400 below reports that too.
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    EXPECT_EQ(status, 400) << out;
    return member(out, "code");
  }
  // With the error code given, a missing directory yields an empty list instead of an exception.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("backups"), ec)) out.push_back(e.path().filename());
    return out;
  }

  BundlePeer peer_;
  int64_t conn_ = 0;
};

TEST_F(BoundsTest, APullAndAReceivedPushAreBoundedAsAnUploadIs) {
  // A table that unpacks to far more than it weighs, a row that does not
  // fit its table, a media name no disk takes.
  const auto blanks = bundle::testing::DeflateStream(uint64_t(80) << 20, [](char* p, size_t n, uint64_t at) {
    // The callback fills the stream piece by piece, with `at` as the offset: the first byte opens
    // a JSON array and the rest of the 80 MiB is blanks, which deflate to very little.
    std::memset(p, ' ', n);
    if (at == 0) p[0] = '[';
  }, 1);
  // Each bundle breaks one rule: 1e30 is far beyond a 64-bit id, and a 300-character name exceeds
  // the usual limit of 255. The last case carries a valid page row, so only the name can be
  // refused.
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"table bomb", bundleOf({bundle::testing::DeflatedEntry("tables/pages.json", blanks)}), "bundle.entryTooLarge"},
      {"bad row", bundleOf({{"tables/pages.json", R"([{"id":1e30,"slug":"","title":"T","created_at":1,"updated_at":1}])"}}),
       "bundle.rowInvalid"},
      {"long media name",
       bundleOf({{"tables/pages.json", R"([{"id":1,"slug":"","title":"T","created_at":1,"updated_at":1}])"},
                 {"media/" + std::string(300, 'n'), "x"}}),
       "bundle.pathInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = serveBody("POST", "/api/v1/bundle", c.bytes, {bearer(writeToken_)});
    EXPECT_EQ(up.status, 400) << up.body;
    EXPECT_EQ(member(up.body, "code"), c.code) << up.body;

    peer_.Serve(c.bytes);
    const std::string end = pull();
    EXPECT_EQ(member(end, "status"), "failed") << end;
    EXPECT_EQ(member(end, "error_code"), c.code) << end;
    // The upload's answer is the reference: the pull must end with the same error text as well as
    // the same code.
    EXPECT_EQ(member(end, "error"), member(up.body, "error")) << end;

    EXPECT_EQ(pushed(c.bytes), c.code);
    // Looks in this server's data directory, after all three routes; the peer instance keeps its
    // own.
    EXPECT_EQ(backups(), std::vector<std::string>{}) << "a backup was written";
  }
}

TEST_F(BoundsTest, APulledTableLargerThanTheReadBufferArrivesWhole) {
  // About 3 MiB of rows, a dozen times what the reader holds at once.
  std::string rows = R"([{"id":1,"slug":"","title":"Home","created_at":1,"updated_at":1})";
  // Rows 2 to 3000 hang below page 1 and carry 1000 characters of html each, 2999 rows in all. The
  // letter changes with the row: 'c' for row 2, 'a' for row 26.
  for (int i = 2; i <= 3000; ++i)
    rows += R"(,{"id":)" + std::to_string(i) + R"(,"parent_id":1,"slug":"p)" + std::to_string(i) + R"(","title":"P","html":")" +
            std::string(1000, char('a' + i % 26)) + R"(","created_at":1,"updated_at":1})";
  rows += "]";
  peer_.Serve(bundleOf({{"tables/pages.json", rows}}));
  const std::string end = pull();
  ASSERT_EQ(member(end, "status"), "done") << end;
  EXPECT_EQ(member(member(member(end, "result"), "imported"), "pages"), "3000");
  // The length check shows that no html was cut short. Page 1 has none, hence 2999 and not the
  // 3000 imported.
  auto n = store_->RawDB().Plain().QueryInt("SELECT COUNT(*) FROM pages WHERE length(html) = 1000");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2999);
}

}  // namespace
}  // namespace bounds_test
}  // namespace kr::sync
