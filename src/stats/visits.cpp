// Counting page views and downloads into the buffer, and writing it out.
#include "stats/visits.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include <boost/url/parse.hpp>

#include "access/request.h"
#include "api/client_info.h"
#include "api/csv_download.h"
#include "api/loop.h"
#include "http/http.h"
#include "store/sites.h"
#include "store/stats.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::stats {

namespace {

constexpr std::string_view kNonDownloadExtensions[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif", ".svg", ".ico", ".bmp", ".tif", ".tiff",
    ".woff", ".woff2", ".ttf", ".otf", ".eot", ".css", ".js", ".mjs", ".map", ".json",
};

constexpr std::string_view kNonDownloadDests[] = {
    "image", "font",   "style",  "script",       "audio", "video",  "track",
    "manifest", "worker", "sharedworker", "serviceworker", "embed", "object", "iframe",
};

const RE2& botPattern() {
  static const RE2 re(
      "(?i)bot|crawl|spider|slurp|preview|facebookexternalhit|embedly|whatsapp|telegram|slack|discord|curl|wget|"
      "python|go-http-client|java/|okhttp|headless|lighthouse|pingdom|uptime|monitor|axios|node-fetch|httpclient|"
      "libwww|scrapy|feed|rss|validator|archiver|phantom|selenium|puppeteer");
  return re;
}

bool isBot(std::string_view ua) {
  return RE2::PartialMatch(re2::StringPiece(ua.data(), ua.size()), botPattern());
}

std::string_view withoutWWW(std::string_view h) { return h.starts_with("www.") ? h.substr(4) : h; }

}  // namespace

bool IsDownload(std::string_view key, std::string_view secFetchDest, std::string_view range) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string ext = LowerASCII(name.substr(dot));
    for (std::string_view e : kNonDownloadExtensions) {
      if (ext == e) return false;
    }
  }
  for (std::string_view d : kNonDownloadDests) {
    if (secFetchDest == d) return false;
  }
  std::string compact;
  for (char c : range) {
    if (c != ' ') compact += c;
  }
  return compact.empty() || compact.starts_with("bytes=0-");
}

std::string referrerOf(const http::Request& r, const store::Page& site) {
  const std::string source = r.Query("utm_source");
  if (std::string_view utm = TrimSpace(source); !utm.empty()) {
    // Cut as paths are, never inside a character, so the statistics stay UTF-8.
    std::string cut(CutUTF8(utm, 60));
    if (cut.size() < utm.size()) cut += " \xE2\x80\xA6";
    return LowerUTF8(cut);
  }
  std::string_view ref = r.Header().Get("Referer");
  if (ref.empty()) return "(direkt)";
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(ref.data(), ref.size()));
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "(direkt)";
  const std::string host = hostOnly(std::string_view(u->encoded_host_and_port().data(), u->encoded_host_and_port().size()));
  const std::string_view from = withoutWWW(host);
  const std::string own = hostOnly(r.Host());
  if (from == withoutWWW(own)) return "(direkt)";
  for (const std::string& d : site.DomainList()) {
    if (from == withoutWWW(d)) return "(direkt)";
  }
  return std::string(from);
}

std::string statPath(std::string_view path) {
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(CutUTF8(path, kMaxStatPath));
}

namespace {
std::atomic<uint64_t> nextSaltGen{1};

// One request thread's copy of a day and its salt.
struct DayCache {
  uint64_t Gen = 0;
  int64_t From = 0, To = 0;  // the local day, [From, To)
  std::string Day, Salt;
};
thread_local DayCache tlDay;

// The bounds of the local calendar day around `now`.
std::pair<int64_t, int64_t> localDay(int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const int64_t from = static_cast<int64_t>(mktime(&tm));
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const int64_t to = static_cast<int64_t>(mktime(&tm));
  return {from, to};
}
}  // namespace

Visits::Visits(Deps deps, Options opts)
    : d_(std::move(deps)), opts_(std::move(opts)), saltGen_(nextSaltGen.fetch_add(1)) {}

std::pair<std::string, std::string> Visits::dayAndSalt(int64_t now) {
  DayCache& c = tlDay;
  if (c.Gen == saltGen_.load(std::memory_order_acquire) && now >= c.From && now < c.To) return {c.Day, c.Salt};
  std::string day = api::formatLocal(now, "%Y-%m-%d");
  std::string salt;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    const std::string before = saltDay_;
    salt = saltFor(day);
    if (saltDay_ != before) saltGen_.store(nextSaltGen.fetch_add(1), std::memory_order_release);
    gen = saltGen_.load(std::memory_order_relaxed);
  }
  if (!salt.empty()) {
    auto [from, to] = localDay(now);
    c = DayCache{gen, from, to, day, salt};
  }
  return {std::move(day), std::move(salt)};
}

Visits::~Visits() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  flushCv_.notify_all();
  std::lock_guard lock(flushMu_);
  if (flusher_.joinable()) flusher_.join();
}

std::optional<store::StatEvent> Visits::visitEvent(const http::Request& r, const store::Page& site, bool signedIn) {
  if (signedIn || r.Method() != "GET") return std::nullopt;
  const std::string_view ua = r.Header().Get("User-Agent");
  if (ua.empty() || isBot(ua)) return std::nullopt;
  const http::Headers& h = r.Header();
  const std::string_view secPurpose = h.Get("Sec-Purpose"), purposeH = h.Get("Purpose"), moz = h.Get("X-Moz");
  if (!secPurpose.empty() || !purposeH.empty() || !moz.empty()) {
    std::string purpose;
    purpose.append(secPurpose).append(purposeH).append(moz);
    if (purpose.find("prefetch") != std::string::npos || purpose.find("prerender") != std::string::npos) {
      return std::nullopt;
    }
  }
  store::StatEvent e;
  auto [day, salt] = dayAndSalt(opts_.Now());
  if (salt.empty()) return std::nullopt;
  e.Day = std::move(day);
  e.RootID = site.ID;
  const std::string ip = access::ClientIPOf(r, d_.Proxies), id = std::to_string(site.ID);
  const std::string_view parts[] = {salt, "|", ip, "|", ua, "|", id};
  const std::string digest = Sha256(parts);
  e.Hash = HexLower(std::string_view(digest).substr(0, 12));
  return e;
}

std::string Visits::saltFor(std::string_view day) {
  if (day == saltDay_) return salt_;
  auto s = store::StatsSalt(d_.Store, day);
  if (!s) {
    log::Printf("stats: {}", s.error());
    return "";
  }
  saltDay_ = std::string(day);
  salt_ = std::move(*s);
  return salt_;
}

void Visits::Track(const http::Request& r, const store::Page& site, bool signedIn) {
  auto e = visitEvent(r, site, signedIn);
  if (!e) return;
  e->Path = statPath(r.Path());
  const api::UserAgent ua = api::parseUA(r.Header().Get("User-Agent"));
  e->Browser = ua.Browser;
  e->OS = ua.System;
  e->Device = ua.Device;
  e->Referrer = referrerOf(r, site);
  if (d_.Countries) e->Country = d_.Countries->countryOf(r);
  bufferStat(std::move(*e));
}

void Visits::TrackDownload(const http::Request& r, std::string_view key) {
  auto site = store::SiteForHost(d_.Store, r.Host());
  if (!site) return;
  const auto caller = d_.Authenticate ? d_.Authenticate(r) : std::nullopt;
  const bool signedIn = caller && caller->User.has_value();
  auto e = visitEvent(r, *site, signedIn);
  if (!e) return;
  e->Path = std::string(CutUTF8("/media/" + std::string(key), kMaxStatPath));
  e->Download = true;
  bufferStat(std::move(*e));
}

void Visits::TrackSearch(const http::Request& r, const store::Page& site, bool signedIn, const std::any& result) {
  if (searchTracker_) searchTracker_(r, site, signedIn, result);
}

void Visits::bufferStat(store::StatEvent e) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    buf_.push_back(std::move(e));
    if (buf_.size() >= opts_.FlushAt && !flushing_) start = flushing_ = true;
  }
  if (!start) return;
  // One thread writes the full buffers, started with the first: a request
  // never waits for a write (a thread per flush, joined by the next request
  // that filled the buffer, cost a cached page a tenth of its rate).
  {
    std::lock_guard lock(flushMu_);
    if (!flusher_.joinable()) flusher_ = std::thread([this] { flushFull(); });
  }
  flushCv_.notify_one();
}

void Visits::flushFull() {
  std::unique_lock lock(mu_);
  for (;;) {
    flushCv_.wait(lock, [&] { return flushing_ || stopping_; });
    if (!flushing_) return;
    lock.unlock();
    Flush();
    lock.lock();
    flushing_ = false;
  }
}

void Visits::Flush() {
  std::vector<store::StatEvent> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(buf_);
    // Room for the next batch at once: growing moved each event a few times.
    buf_.reserve(std::min(batch.size(), opts_.FlushAt));
  }
  if (batch.empty()) return;
  if (auto r = store::AddStats(d_.Store, batch); !r) log::Printf("stats: {}", r.error());
}

void Visits::Writer(const Context& ctx) {
  api::StopWait wait(ctx);
  while (wait.Sleep(opts_.Interval)) Flush();
  Flush();
}

}  // namespace kr::stats
