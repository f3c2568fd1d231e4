// StatsAPI: the routes of visitor statistics and of the country data, and
// the owner of both services (Visits, CountryData), which it provides to
// the other families (the front door counts, the activity log asks for
// countries) and the server (flushes, the writer loop, the nightly step).
//
// Thread-safety: handlers run on request threads at once; the services
// carry their own contracts (visits.h, country_data.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "stats/country_data.h"
#include "stats/visits.h"

namespace kr::stats {

// The website and period of a statistics request.
struct StatsRange {
  int64_t RootID = 0;  // 0: all websites
  std::string From, To;
};

// Whether `s` is a real date written YYYY-MM-DD.
bool ValidDay(std::string_view s);

class StatsAPI : public api::Family {
 public:
  StatsAPI(store::Store& st, std::unique_ptr<CountryData> geo, std::unique_ptr<Visits> visits);
  ~StatsAPI() override;
  static std::unique_ptr<StatsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<StatsAPI>> Routes();

  Visits& visits() { return *visits_; }
  CountryData& countries() { return *geo_; }

  // root_id ("all", a number, else the host's website), from and to (valid
  // YYYY-MM-DD days; default the last 30 days up to today). Fails with 400
  // site.rootIDRequired or a store failure.
  Result<StatsRange> statsRange(const http::Request& r);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> getStats(http::Request& r);
  void exportStats(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> clearStats(http::Request& r);
  Result<http::Reply> getGeo(http::Request& r);
  Result<http::Reply> putGeo(http::Request& r);
  Result<http::Reply> updateGeo(http::Request& r);
  Result<http::Reply> uploadGeo(http::Request& r);
  Result<http::Reply> geoState(int status);

  store::Store& st_;
  std::unique_ptr<CountryData> geo_;
  std::unique_ptr<Visits> visits_;
  std::function<int64_t()> now_ = NowUnix;  // today's date; replaced by tests
  // Upload limits: the whole body, and what of one file part is read.
  int64_t uploadBodyMax_ = 500 << 20;
  int64_t uploadPartMax_ = 100 << 20;
};

}  // namespace kr::stats
