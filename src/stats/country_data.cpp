// The country data of the visitor statistics: loading, the schedule, the
// downloads and the country of a request.
#include "stats/country_data.h"

#include <ctime>

#include "access/request.h"
#include "http/client.h"
#include "stats/internal/geo_file.h"
#include "store/geo.h"
#include "store/settings.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/log.h"

namespace kr::stats {


// Answers which country an address belongs to and keeps the data for it current. Data flows one
// way: fetch streams a registry's file through GeoFile and writes its ranges to the store, then
// Load builds a new table from the store and swaps it into tab_. Scheduled runs come through
// Nightly, Due and Refresh, those on demand through StartUpdate, and both must win running_ before
// they enter run. Lookups work on an atomic snapshot of the table, so they go on during a
// download.
const FieldTable<GeoState>& GeoState::Fields() {
  static const FieldTable<GeoState> t{
      {"enabled", &GeoState::Enabled},     {"running", &GeoState::Running},
      {"ranges", &GeoState::Ranges},       {"updated_at", &GeoState::UpdatedAt},
      {"checked_at", &GeoState::CheckedAt}, {"sources", &GeoState::Sources},
  };
  return t;
}

namespace {
constexpr int64_t kEmptyRetry = 3600;      // without data: every hour
constexpr int64_t kRecheck = 7 * 86400;    // with data: weekly
constexpr int64_t kErrorRetry = 12 * 3600;  // after a failed check

int localHour(int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}
}  // namespace

// now_ is read from opts_ because opts has been moved from by then. This relies on opts_ being
// declared before now_, since members are initialised in declaration order.
CountryData::CountryData(store::Store& st, Options opts) : st_(st), opts_(std::move(opts)), now_(opts_.Now) {
  http::ClientOptions co;
  co.Timeout = opts_.ClientTimeout;
  client_ = std::make_unique<http::Client>(co);
  if (auto v = store::Setting(st_, "geo_disabled"); v) off_.store(*v == "1");
  if (auto r = Load(); !r) log::Printf("country data: {}", r.error());
}

CountryData::~CountryData() { Stop(); }

// Cancels before it joins, or the join would last until the downloads end by themselves. Only the
// task of StartUpdate runs on stop_; a Refresh ends with its caller's context. Destroying task_
// while it is still joinable would terminate the program.
void CountryData::Stop() {
  stop_.Cancel();
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

std::string CountryData::countryOf(const http::Request& r) const {
  return countryOfIP(access::ClientIPOf(r, opts_.Proxies));
}

std::string CountryData::countryOfIP(std::string_view ip) const {
  if (off_.load()) return "";
  // One snapshot serves the whole lookup: Load may swap tab_ meanwhile, and this pointer keeps the
  // old table alive.
  const auto tab = tab_.load();
  if (geo::Len(tab.get()) == 0) return "";
  auto addr = ParseIP(ip);
  if (!addr) return "(unbekannt)";
  std::string_view cc = tab->Lookup(*addr);
  return cc.empty() ? "(unbekannt)" : std::string(cc);
}

Result<void> CountryData::Load() {
  auto ranges = store::GeoRanges(st_);
  if (!ranges) return Fail(ranges.error());
  tab_.store(geo::NewTable(std::move(*ranges)));
  return {};
}

// One overdue source is enough, and the run then covers all of them. With data in use, a source
// checked at T comes due at T + 604800, or at T + 43200 if that check left an error; with an empty
// table it is T + 3600.
Result<bool> CountryData::Due(int64_t now) {
  if (off_.load()) return false;
  auto stored = store::GeoSources(st_);
  if (!stored) return Fail(stored.error());
  auto stateOf = [&](std::string_view rir) -> const store::GeoSource* {
    for (const auto& s : *stored) {
      if (s.RIR == rir) return &s;
    }
    return nullptr;
  };
  const bool empty = geo::Len(tab_.load().get()) == 0;
  // Routine runs wait until 03:00 local time; an empty table skips this gate and is filled at
  // whatever hour.
  if (!empty && localHour(now) < 3) return false;
  for (const geo::Source& src : opts_.Sources) {
    const store::GeoSource* s = stateOf(src.RIR);
    const int64_t checked = s ? s->CheckedAt : 0;
    if (empty) {
      if (now - checked >= kEmptyRetry) return true;
      continue;
    }
    if (now - checked >= kRecheck) return true;
    if (s && !s->Error.empty() && now - checked >= kErrorRetry) return true;
  }
  return false;
}

Result<void> CountryData::Nightly(const Context& ctx, int64_t now) {
  auto due = Due(now);
  if (!due) return Fail(due.error());
  if (!*due) return {};
  return Refresh(ctx);
}

namespace {
// Clears the running flag however a run ends.
struct RunGuard {
  std::atomic<bool>& flag;
  ~RunGuard() { flag.store(false); }
};
}  // namespace

Result<void> CountryData::Refresh(const Context& ctx) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return Fail(ErrGeoUpdateRunning);
  // Built only after the exchange succeeded: any earlier, a refused caller would clear the flag of
  // the run under way.
  RunGuard guard{running_};
  return run(ctx);
}

// The flag is taken here and not in the new thread, so a second call is refused from this moment
// on.
bool CountryData::StartUpdate() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return false;
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();  // its run has ended: the flag was free
  task_ = std::thread([this] {
    RunGuard guard{running_};
    if (auto r = run(stop_); !r) log::Printf("country data: {}", r.error());
  });
  return true;
}

// Needs running_ already taken. A source that fails is logged and its error recorded while the
// others go on; the first such error is returned at the end, unless Load fails too, which outranks
// it.
Result<void> CountryData::run(const Context& ctx) {
  auto stored = store::GeoSources(st_);
  if (!stored) return Fail(stored.error());
  std::optional<Error> first;
  bool changed = false;
  for (const geo::Source& src : opts_.Sources) {
    store::GeoSource state;
    state.RIR = src.RIR;
    for (const auto& s : *stored) {
      if (s.RIR == src.RIR) state = s;
    }
    auto n = fetch(ctx, src, state);
    if (!n) {
      log::Printf("country data {}: {}", src.RIR, n.error());
      (void)store::SetGeoSourceState(st_, src.RIR, now_(), n.error().Message());
      if (!first) first = n.error().Wrap(src.RIR);
      continue;
    }
    if (*n > 0) {
      log::Printf("country data {}: {} ranges", src.RIR, *n);
      changed = true;
    }
  }
  if (changed) {
    if (auto r = Load(); !r) return r;
  }
  if (first) return Fail(*first);
  return {};
}

Result<int64_t> CountryData::fetch(const Context& ctx, const geo::Source& src, const store::GeoSource& stored) {
  const Context c = ctx.WithTimeout(opts_.SourceTimeout);
  http::ClientRequest req;
  req.URL = src.URL;
  req.Headers.Set("User-Agent", "KorvaneCMS/" + opts_.Version + " (visitor statistics, country data)");
  if (!stored.ETag.empty()) req.Headers.Set("If-None-Match", stored.ETag);
  if (!stored.LastModified.empty()) req.Headers.Set("If-Modified-Since", stored.LastModified);
  req.MaxResponseBytes = 0;  // the file is cut below, not refused
  GeoFile file;
  int status = 0;
  int64_t received = 0;
  bool stopped = false;  // the body reached its limit or the parse failed
  req.OnResponse = [&](int s, const http::Headers&) {
    status = s;
    return true;
  };
  req.OnBody = [&](std::string_view chunk) {
    if (status != 200) return true;
    // Counts bytes as received, so still compressed for a gzip file; GeoFile limits the unpacked
    // bytes itself. With 104857000 received, a chunk of 1000 is cut to 600, which reaches the
    // limit of 104857600 and ends the transfer.
    const int64_t room = kMaxGeoFile - received;
    if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    received += static_cast<int64_t>(chunk.size());
    if (!file.Feed(chunk) || received >= kMaxGeoFile) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto res = client_->Do(c, req);
  // An error after OnBody broke off the transfer is passed over; Finish judges what arrived.
  if (!res && !stopped) return Fail(res.error());
  if (res) status = res->Status;
  if (status == 304 && stored.Ranges > 0) {
    auto r = store::SetGeoSourceState(st_, src.RIR, now_(), "");
    if (!r) return Fail(r.error());
    return 0;
  }
  if (status != 200) return Fail(Error::Plain(Format("HTTP {}", status)));
  auto parsed = file.Finish();
  if (!parsed) return Fail(parsed.error());
  // The ranges are stored under src.RIR, so a file of another registry would replace the wrong
  // ones.
  if (parsed->RIR != src.RIR) return Fail(Error::Plain(Format("file belongs to {}", parsed->RIR)));
  store::GeoSource state;
  state.RIR = src.RIR;
  // After a broken-off transfer there may be no response; the state then carries no validators for
  // a conditional request.
  if (res) {
    state.ETag = std::string(res->Headers.Get("ETag"));
    state.LastModified = std::string(res->Headers.Get("Last-Modified"));
  }
  state.UpdatedAt = state.CheckedAt = now_();
  KR_TRY(store::ReplaceGeoRanges(st_, state, parsed->Ranges));
  return static_cast<int64_t>(parsed->Ranges.size());
}

// Writes to the store only: lookups see the ranges after the caller has run Load. It does not take
// running_, so it may overlap a download run.
Result<void> CountryData::Store(const geo::Parsed& file) {
  store::GeoSource state;
  state.RIR = file.RIR;
  state.UpdatedAt = state.CheckedAt = now_();
  return store::ReplaceGeoRanges(st_, state, file.Ranges);
}

Result<GeoState> CountryData::State() {
  auto stored = store::GeoSources(st_);
  if (!stored) return Fail(stored.error());
  GeoState s;
  s.Enabled = !off_.load();
  s.Running = running_.load();
  s.Ranges = static_cast<int64_t>(geo::Len(tab_.load().get()));
  for (const auto& g : *stored) {
    s.UpdatedAt = std::max(s.UpdatedAt, g.UpdatedAt);
    s.CheckedAt = std::max(s.CheckedAt, g.CheckedAt);
  }
  s.Sources = std::move(*stored);
  return s;
}

}  // namespace kr::stats
