// The statistics family in the family fixture over the delivery and content
// families (the front door and the media routes count what they serve),
// with two websites, a clock for the statistics, and helpers that visit
// pages and read the counted figures.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "content/activity.h"
#include "delivery/delivery_family.h"
#include "http/recorder.h"
#include "stats/country_data.h"
#include "stats/stats_api.h"
#include "stats/visits.h"
#include "store/stats.h"
#include "support/offline_geo.h"

namespace kr::server {

using test::Answer;

// 2024-03-10 12:00:00 UTC (13:00 in Berlin).
inline constexpr int64_t kNoon = 1710072000;

// The delivery families and the statistics family after them, as the
// server orders them.
inline std::vector<api::FamilyEntry> statsFamilies() {
  std::vector<api::FamilyEntry> all = delivery::deliveryFamilies();
  all.push_back(api::Entry<stats::StatsAPI>());
  return all;
}

template <class Derived>
class StatsFamilyBase : public delivery::DeliveryFamilyBase<Derived> {
 protected:
  static constexpr const char* kBrowser =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

  std::vector<api::FamilyEntry> families() override { return statsFamilies(); }

  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    test::OfflineGeo(this->opts_);
    delivery::DeliveryFamilyBase<Derived>::SetUp();
    clock();
    home_ = this->site("Home", "home.test\\nwww.home-alias.test");
    other_ = this->site("Other", "other.test");
    this->page(home_, "about", R"(,"html":"ABOUT")");
    this->page(other_, "about", R"(,"html":"OTHER")");
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  stats::StatsAPI& statsFamily() { return this->template family<stats::StatsAPI>(); }
  // Installs the test clock again (a restart makes new services): one
  // clock for the days, salts, the schedule and the stamps.
  void clock() {
    const std::function<int64_t()> now = [this] { return now_.load(); };
    stats::StatsAPI& f = statsFamily();
    ServerTestAccess::now(f) = now;
    ServerTestAccess::opts(f.visits()).Now = now;
    ServerTestAccess::now(f.countries()) = now;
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
    this->mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
  Answer browse(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& host = "home.test") {
    headers.emplace_back("User-Agent", kBrowser);
    return visit(target, std::move(headers), host);
  }
  // The figures of a website (0: all) after a flush.
  store::StatsResult figures(int64_t root) {
    statsFamily().visits().Flush();
    auto r = store::Stats(*this->store_, root, "2000-01-01", "2100-01-01", 50);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(store::StatsResult{});
  }
  int64_t views(int64_t root) { return figures(root).Views; }
  int64_t downloads(int64_t root) { return figures(root).DLTotal; }
  int writes() { return sqlite3_total_changes(this->store_->RawDB().Handle()); }
  // The first column of the first row of `sql`, as text ("" for none).
  std::string exec(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(this->store_->RawDB().Handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::atomic<int64_t> now_{kNoon};
  int64_t home_ = 0, other_ = 0;
};

class StatsTest : public StatsFamilyBase<StatsTest> {};

}  // namespace kr::server
