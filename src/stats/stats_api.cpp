// The statistics and country-data routes.
#include "stats/stats_api.h"
#include "stats/errors.h"

#include <charconv>
#include <cstdio>
#include <chrono>
#include <map>
#include <thread>

#include "api/csv_download.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "http/multipart.h"
#include "stats/internal/geo_file.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/sites.h"
#include "store/stats.h"
#include "util/fields.h"
#include "util/format.h"

namespace kr::stats {

// Serves the visitor statistics and the country data over HTTP and owns the two services behind
// them. The statistics handlers flush visits_ and then work on the store, with statsRange turning
// the query of a read into a website and two days. The country handlers act on geo_ and, when they
// succeed, answer with its state through geoState. New wires this up: Visits gets a pointer to the
// CountryData object, and both are offered to other families through c.Objects.
std::span<const api::Route<StatsAPI>> StatsAPI::Routes() {
  using R = api::Route<StatsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/stats", api::Access::Read, "getStats", &StatsAPI::getStats),
      R::guarded("GET", "/api/v1/stats/export", api::Access::Read, "exportStats", &StatsAPI::exportStats),
      R::guarded("DELETE", "/api/v1/stats", api::Access::Write, "clearStats", &StatsAPI::clearStats),
      R::guarded("GET", "/api/v1/geo", api::Access::Read, "getGeo", &StatsAPI::getGeo),
      R::guarded("PUT", "/api/v1/geo", api::Access::Write, "putGeo", &StatsAPI::putGeo),
      R::guarded("POST", "/api/v1/geo/update", api::Access::Write, "updateGeo", &StatsAPI::updateGeo),
      R::guarded("POST", "/api/v1/geo/upload", api::Access::Write, "uploadGeo", &StatsAPI::uploadGeo),
  };
  return table;
}

StatsAPI::StatsAPI(store::Store& st, std::unique_ptr<CountryData> geo, std::unique_ptr<Visits> visits)
    : st_(st), geo_(std::move(geo)), visits_(std::move(visits)) {}
StatsAPI::~StatsAPI() = default;

// Visits gets geo.get() before geo is moved; the move changes the owner and not the address, so
// the pointer stays good. geo_ is declared before visits_ and therefore destroyed after it, which
// keeps the pointer valid for as long as Visits lives.
std::unique_ptr<StatsAPI> StatsAPI::New(api::FamilyContext& c) {
  CountryData::Options go;
  go.Sources = c.Options.GeoSources;
  go.Version = c.Options.Version;
  go.Proxies = c.Options.Proxies;
  auto geo = std::make_unique<CountryData>(c.Store, std::move(go));
  auto visits = std::make_unique<Visits>(Visits::Deps{c.Store, geo.get(), c.Options.Proxies, c.Authenticate},
                                         Visits::Options{});
  auto f = std::make_unique<StatsAPI>(c.Store, std::move(geo), std::move(visits));
  c.Objects.Provide<api::Countries>(f->geo_.get());
  c.Objects.Provide<CountryData>(f->geo_.get());
  c.Objects.Provide<Visits>(f->visits_.get());
  return f;
}

namespace {

// The whole text must be one number that fits int64_t: "", "12a", "+5" and an overflowing value
// give nullopt, while "-5" passes.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The length test comes first because fixed positions are indexed after it. Shape and digits are
// checked by hand and the calendar by ok(), so 2024-02-29 passes and 2023-02-29 does not.
std::optional<std::chrono::year_month_day> dayOf(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const unsigned m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  const unsigned d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string dayText(std::chrono::year_month_day ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The escaped bytes are the UTF-8 form of a-umlaut, independent of the encoding of the source. A
// kind without an entry is exported under its raw name.
const std::map<std::string_view, std::string_view>& kindLabels() {
  static const std::map<std::string_view, std::string_view> m = {
      {"total", "Gesamt"}, {"page", "Seite"},           {"referrer", "Herkunft"}, {"browser", "Browser"},
      {"os", "Betriebssystem"}, {"device", "Ger\xC3\xA4t"}, {"country", "Land"},      {"download", "Download"},
  };
  return m;
}

// For the other kinds the export leaves the views cell empty instead of writing a number.
bool countsViews(std::string_view kind) { return kind == "total" || kind == "page" || kind == "download"; }

// The body of PUT /api/v1/geo.
struct GeoPut {
  // Optional, so that a body without the field differs from false and changes nothing.
  std::optional<bool> Enabled;
  static const FieldTable<GeoPut>& Fields() {
    static const FieldTable<GeoPut> t{{"enabled", &GeoPut::Enabled}};
    return t;
  }
};

}  // namespace

bool ValidDay(std::string_view s) { return dayOf(s).has_value(); }

// root_id is tried as "all", then as a number, and anything else, be it empty or "abc", selects
// the website of the request's host. The number 0 means the same as "all".
Result<StatsRange> StatsAPI::statsRange(const http::Request& r) {
  StatsRange out;
  const std::string root = r.Query("root_id");
  if (root == "all") {
    out.RootID = 0;
  } else if (auto id = decimal(root)) {
    out.RootID = *id;
  } else {
    auto site = store::SiteForHost(st_, r.Host());
    if (!site) return Fail(site.error().Is(store::ErrNotFound) ? Error::Of(kRootIDRequired) : site.error());
    out.RootID = site->ID;
  }
  const std::string to = r.Query("to"), from = r.Query("from");
  auto last = dayOf(to);
  if (!last) last = dayOf(api::formatLocal(now_(), "%Y-%m-%d"));
  out.To = dayText(*last);
  if (auto first = dayOf(from)) {
    out.From = dayText(*first);
  } else {
    // Counted back from the last day, which need not be today. Both ends belong to the period, so
    // 29 days back makes 30 in all: for 2024-03-10 this gives 2024-02-10, with sys_days carrying
    // the step across the month.
    out.From = dayText(std::chrono::year_month_day{std::chrono::sys_days(*last) - std::chrono::days(29)});
  }
  return out;
}

Result<http::Reply> StatsAPI::getStats(http::Request& r) {
  // Flushed before the query, so that visits counted but not yet written can appear in the answer.
  visits_->Flush();
  auto range = statsRange(r);
  if (!range) return Fail(range.error());
  auto res = store::Stats(st_, range->RootID, range->From, range->To, 50);
  if (!res) return Fail(res.error());
  return http::Reply::Value(200, *res);
}

void StatsAPI::exportStats(http::ResponseWriter& w, http::Request& r) {
  visits_->Flush();
  auto range = statsRange(r);
  if (!range) return api::storeErr(w, range.error());
  auto rows = store::StatsExport(st_, range->RootID, range->From, range->To);
  if (!rows) return api::storeErr(w, rows.error());
  std::map<int64_t, std::string> names;
  // A failure here does not stop the export: rows without a known title, or with an empty one, are
  // named by number, such as "Website 7".
  if (auto roots = store::RootPages(st_)) {
    for (const auto& p : *roots) names[p.ID] = p.Title;
  }
  // Whatever may end in storeErr comes before this line, because from here on w carries the CSV.
  CsvWriter csv = api::csvDownload(w, Format("statistik-{}-{}.csv", range->From, range->To));
  csv.Write({"Datum", "Website", "Art", "Name", "Aufrufe", "Besucher"});
  for (const auto& row : *rows) {
    auto name = names.find(row.RootID);
    std::string site = name != names.end() && !name->second.empty() ? name->second : Format("Website {}", row.RootID);
    auto label = kindLabels().find(row.Kind);
    csv.Write({row.Day, site, label != kindLabels().end() ? std::string(label->second) : row.Kind, row.Name,
               countsViews(row.Kind) ? std::to_string(row.Views) : std::string(), std::to_string(row.Visitors)});
  }
  csv.Flush();
}

Result<http::Reply> StatsAPI::clearStats(http::Request& r) {
  // Deleting asks for an explicit number: "all" is refused, and there is no fallback to the host's
  // website.
  auto id = decimal(r.Query("root_id"));
  if (!id) return Fail(Error::Of(kRootIDRequired));
  // Without this, visits still waiting to be written could reach the store after the delete and
  // reappear.
  visits_->Flush();
  if (auto res = store::ClearStats(st_, *id); !res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> StatsAPI::geoState(int status) {
  auto s = geo_->State();
  if (!s) return Fail(s.error());
  return http::Reply::Value(status, *s);
}

Result<http::Reply> StatsAPI::getGeo(http::Request&) { return geoState(200); }

Result<http::Reply> StatsAPI::putGeo(http::Request& r) {
  GeoPut put;
  if (auto d = api::decodeBody(r, put); !d) return Fail(d.error());
  if (put.Enabled) {
    // The setting is the inverse of the field, so enabled true is stored as "0". The store goes
    // first: if the write fails, the running service keeps its present state.
    if (auto s = store::SetSetting(st_, "geo_disabled", *put.Enabled ? "0" : "1"); !s) {
      return Fail(s.error());
    }
    geo_->SetOff(!*put.Enabled);
  }
  return geoState(200);
}

Result<http::Reply> StatsAPI::updateGeo(http::Request&) {
  // The first test only spares an attempt; StartUpdate decides, since another request may take the
  // flag between the two calls.
  if (geo_->Running() || !geo_->StartUpdate()) {
    return Fail(ErrGeoUpdateRunning);
  }
  // The run takes its flag before it starts, so this wait ends at once; it
  // stays for a run that another task begins.
  for (int i = 0; i < 20 && !geo_->Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return geoState(202);
}

Result<http::Reply> StatsAPI::uploadGeo(http::Request& r) {
  auto boundary = http::FormBoundary(r.Header().Get("Content-Type"));
  if (!boundary) return Fail(Error::Of(kMultipartExpected));
  r.LimitBody(uploadBodyMax_);
  http::MultipartReader mr(r.Body(), *boundary);
  bool stored = false;
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto part = mr.Next();
    if (!part) return Fail(Error::Kinded(Error::Plain(part.error().Message()), Kind::Invalid));
    if (!*part) break;
    if ((*part)->Name != "file") continue;
    GeoFile file;
    int64_t left = uploadPartMax_;
    std::optional<Error> readErr;
    // Each step asks for at most 64 KiB and never for more than the part has left: with left at
    // 1000 it asks for 1000. The loop ends at the limit, at the end of the part, on a read error
    // or when the file needs no more input.
    while (left > 0) {
      auto n = mr.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) break;
      left -= static_cast<int64_t>(*n);
      if (!file.Feed(std::string_view(buf.data(), *n))) break;
    }
    // A read error goes before Finish, because a plain file cut short might otherwise parse as a
    // whole one and replace the stored ranges.
    auto parsed = readErr ? Result<geo::Parsed>(Fail(*readErr)) : file.Finish();
    if (!parsed) {
      const std::string& name = (*part)->FileName;
      const std::string err = parsed.error().Message();
      return Fail(Error::Of(kGeoFileInvalid, Format("{}: {}", name, err), {{"file", ParamText(name)}, {"error", ParamText(err)}}));
    }
    if (auto s = geo_->Store(*parsed); !s) return Fail(s.error());
    stored = true;
  }
  if (!stored) return Fail(Error::Of(kNoFile, "no file"));
  // One rebuild serves all parts, since Store leaves the table in use untouched.
  if (auto l = geo_->Load(); !l) return Fail(l.error());
  return geoState(200);
}

}  // namespace kr::stats
