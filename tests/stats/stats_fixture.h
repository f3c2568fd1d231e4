// A Server with two websites, a clock for the statistics, and helpers that
// visit pages and read the counted figures.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "server/content_fixture.h"
#include "store/stats.h"

namespace kr::server {

// 2024-03-10 12:00:00 UTC (13:00 in Berlin).
inline constexpr int64_t kNoon = 1710072000;

class StatsTest : public ContentAPITest {
 protected:
  static constexpr const char* kBrowser =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    ContentAPITest::SetUp();
    clock();
    home_ = site("Home", "home.test\\nwww.home-alias.test");
    other_ = site("Other", "other.test");
    page(home_, "about", R"(,"html":"ABOUT")");
    page(other_, "about", R"(,"html":"OTHER")");
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // Installs the test clock again (a restart makes new services).
  void clock() {
    ServerTestAccess::setStatsClock(*srv_, [this] { return now_.load(); });
  }

  Answer visit(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& host = "home.test", const std::string& method = "GET",
               const std::string& remote = "203.0.113.7:5000") {
    auto req = http::Request::Make(method, target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    req->SetHost(host);
    req->SetRemoteAddr(remote);
    http::Recorder rec;
    srv_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
  Answer browse(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& host = "home.test") {
    headers.emplace_back("User-Agent", kBrowser);
    return visit(target, std::move(headers), host);
  }
  // The figures of a website (0: all) after a flush.
  store::StatsResult figures(int64_t root) {
    ServerTestAccess::stats(*srv_).visits().Flush();
    auto r = store::Stats(*store_, root, "2000-01-01", "2100-01-01", 50);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(store::StatsResult{});
  }
  int64_t views(int64_t root) { return figures(root).Views; }
  int64_t downloads(int64_t root) { return figures(root).DLTotal; }
  int writes() { return sqlite3_total_changes(store_->RawDB().Handle()); }
  // The first column of the first row of `sql`, as text ("" for none).
  std::string exec(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(store_->RawDB().Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::atomic<int64_t> now_{kNoon};
  int64_t home_ = 0, other_ = 0;
};

}  // namespace kr::server
