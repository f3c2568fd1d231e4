// The program's ordered shutdown: views counted while it drains reach the
// database.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <string>

#include "program.h"
#include "store/settings.h"
#include "store/stats.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace kr::app {
namespace {

// Runs the program in this process through app::Run, creates a site and fetches one page over real
// HTTP, then stops it and reads the database back. The Listening hook sends the requests and
// counts down a latch that WaitForStop blocks on, so the shutdown begins right after the view. The
// test opens the store before the run to save a setting and again after Run has returned.
long request(const std::string& method, const std::string& url, const std::string& body,
             const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  for (const auto& line : headers) h = curl_slist_append(h, line.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // curl keeps this pointer without copying the text; body outlives the transfer below.
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // The body is dropped, but its full size must be returned or curl aborts the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  // Stays 0 when the transfer fails, so a timeout shows up as a wrong status.
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return status;
}

TEST(ShutdownTest, ViewsOfTheLastSecondBeforeTheStopReachTheDatabase) {
  store::TempDir dir;
  const std::string db = dir.File("korvane.db");
  {
    // No registry is asked for country data.
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(store::SetSetting(**st, "geo_disabled", "1"));
  }
  const std::string master(32, 'm');
  ::setenv("KR_MASTER_TOKEN", master.c_str(), 1);
  std::latch stop(1);
  RunHooks hooks;
  hooks.Listening = [&](server::Server&, int port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(request("POST", base + "/api/v1/sites", R"({"title":"Home","domains":""})",
                      {"Authorization: Bearer " + master, "Content-Type: application/json"}),
              201);
    EXPECT_EQ(request("GET", base + "/", "", {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}), 200);
    stop.count_down();  // at once: the writer has had no tick yet
  };
  hooks.WaitForStop = [&] { stop.wait(); };
  // Port 0 lets the system pick a free port, which the Listening hook receives.
  const std::vector<std::string> args = {"-data", dir.Path().string(), "-addr", "127.0.0.1:0"};
  EXPECT_EQ(app::Run(args, hooks), 0);
  ::unsetenv("KR_MASTER_TOKEN");

  auto st = store::Store::Open(db);
  ASSERT_TRUE(st) << st.error().Message();
  // The wide range keeps the count independent of today's date.
  auto f = store::Stats(**st, 0, "2000-01-01", "2100-01-01", 50);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Views, 1);
}

}  // namespace
}  // namespace kr::app
