// Counting page views and downloads into the buffer, and writing it out.
#include "stats/visits.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "access/request.h"
#include "api/base_url.h"
#include "api/client_info.h"
#include "api/csv_download.h"
#include "api/loop.h"
#include "http/http.h"
#include "stats/internal/ua_cache.h"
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
  // Names are compared decoded: a query without the name and without an
  // escape cannot hold it, and is not parsed.
  const std::string_view raw = r.RawQuery();
  const bool mayHold = raw.find("utm_source") != std::string_view::npos || raw.find('%') != std::string_view::npos;
  const std::string source = mayHold ? r.Query("utm_source") : std::string();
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
  std::string Day;
  // The thread's own copy, so that its count of holders is shared with the
  // flusher only, never with other request threads.
  std::shared_ptr<const std::string> Salt;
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

bool Visits::dayAndSalt(int64_t now, std::string_view& day, std::shared_ptr<const std::string>& salt) {
  DayCache& c = tlDay;
  if (c.Gen != saltGen_.load(std::memory_order_acquire) || now < c.From || now >= c.To) {
    std::string d = api::formatLocal(now, "%Y-%m-%d");
    std::string s;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      const std::string before = saltDay_;
      s = saltFor(d);
      if (saltDay_ != before) saltGen_.store(nextSaltGen.fetch_add(1), std::memory_order_release);
      gen = saltGen_.load(std::memory_order_relaxed);
    }
    if (s.empty()) return false;
    auto [from, to] = localDay(now);
    c = DayCache{gen, from, to, std::move(d), std::make_shared<const std::string>(std::move(s))};
  }
  day = c.Day;
  salt = c.Salt;
  return true;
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

namespace {
// Each request thread's table of User-Agent answers.
thread_local UACache tlUA;

// The visitor hash: 24 hex digits of SHA-256 over salt|address|User-Agent|website.
std::string visitorHash(std::string_view salt, std::string_view ip, std::string_view ua, int64_t site) {
  const std::string id = std::to_string(site);
  const std::string_view parts[] = {salt, "|", ip, "|", ua, "|", id};
  return HexLower(std::string_view(Sha256(parts)).substr(0, 12));
}
}  // namespace

bool Visits::counts(const http::Request& r, const store::Page& site, bool signedIn, Pending& p) {
  if (signedIn || r.Method() != "GET") return false;
  const http::Headers& h = r.Header();
  const std::string_view ua = h.Get("User-Agent");
  if (ua.empty()) return false;
  const UACache::Entry& kind = tlUA.Classify(ua);
  if (kind.Class.Bot) return false;
  const std::string_view secPurpose = h.Get("Sec-Purpose"), purposeH = h.Get("Purpose"), moz = h.Get("X-Moz");
  if (!secPurpose.empty() || !purposeH.empty() || !moz.empty()) {
    std::string purpose;
    purpose.append(secPurpose).append(purposeH).append(moz);
    if (purpose.find("prefetch") != std::string::npos || purpose.find("prerender") != std::string::npos) {
      return false;
    }
  }
  std::string_view day;
  if (!dayAndSalt(opts_.Now(), day, p.Salt)) return false;
  p.Day = day;
  p.RootID = site.ID;
  p.UA = kind.Text;
  p.Kind = kind.Class.Kind;
  p.IP = access::ClientIPOf(r, d_.Proxies);
  return true;
}

std::optional<store::StatEvent> Visits::visitEvent(const http::Request& r, const store::Page& site, bool signedIn) {
  Pending p;
  if (!counts(r, site, signedIn, p)) return std::nullopt;
  store::StatEvent e;
  e.Day = std::move(p.Day);
  e.RootID = p.RootID;
  e.Hash = visitorHash(*p.Salt, p.IP, *p.UA, p.RootID);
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
  Pending p;
  if (!counts(r, site, signedIn, p)) return;
  p.Path = statPath(r.Path());
  p.Referrer = referrerOf(r, site);
  if (d_.Countries) p.Country = d_.Countries->countryOfIP(p.IP);
  bufferStat(std::move(p));
}

void Visits::TrackDownload(const http::Request& r, std::string_view key) {
  auto site = store::SiteForHost(d_.Store, api::requestHost(r, d_.Proxies));
  if (!site) return;
  const auto caller = d_.Authenticate ? d_.Authenticate(r) : std::nullopt;
  const bool signedIn = caller && caller->User.has_value();
  Pending p;
  if (!counts(r, *site, signedIn, p)) return;
  p.Kind = {};
  p.Path = std::string(CutUTF8("/media/" + std::string(key), kMaxStatPath));
  p.Download = true;
  bufferStat(std::move(p));
}

void Visits::TrackSearch(const http::Request& r, const store::Page& site, bool signedIn, const std::any& result) {
  if (searchTracker_) searchTracker_(r, site, signedIn, result);
}

namespace {
std::atomic<size_t> nextShard{0};
// The shard of the calling thread: threads take the shards in turn, so that
// request threads rarely share one.
size_t threadShard(size_t shards) {
  thread_local const size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}
}  // namespace

bool Visits::Pending::sameAs(const Pending& o) const {
  return RootID == o.RootID && Download == o.Download && Salt == o.Salt && UA == o.UA && Kind == o.Kind &&
         Day == o.Day && Path == o.Path && IP == o.IP && Referrer == o.Referrer && Country == o.Country;
}

void Visits::bufferStat(Pending&& e) {
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  e.Seq = seq;
  Shard& s = shards_[threadShard(kShards)];
  {
    std::lock_guard lock(s.Mu);
    if (!s.Buf.empty() && s.Buf.back().sameAs(e)) {
      ++s.Buf.back().Count;
    } else {
      s.Buf.push_back(std::move(e));
    }
  }
  // A flush may have taken later events already: the fill is then below zero.
  const int64_t fill = static_cast<int64_t>(seq + 1) - static_cast<int64_t>(taken_.load(std::memory_order_relaxed));
  if (fill < static_cast<int64_t>(opts_.FlushAt) || flushing_.load(std::memory_order_relaxed) ||
      flushing_.exchange(true)) {
    return;
  }
  // One thread writes the full buffers, started with the first: a request
  // never waits for a write (a thread per flush, joined by the next request
  // that filled the buffer, cost a cached page a tenth of its rate).
  {
    std::lock_guard lock(flushMu_);
    if (!flusher_.joinable()) flusher_ = std::thread([this] { flushFull(); });
  }
  // Taken once, so that the flusher either saw flushing_ or waits already.
  { std::lock_guard lock(mu_); }
  flushCv_.notify_one();
}

void Visits::flushFull() {
  std::unique_lock lock(mu_);
  for (;;) {
    flushCv_.wait(lock, [&] { return flushing_.load() || stopping_; });
    if (!flushing_.load()) return;
    lock.unlock();
    Flush();
    lock.lock();
    flushing_.store(false);
  }
}

void Visits::Flush() {
  std::lock_guard write(writeMu_);
  std::vector<Pending> pending;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.Mu);
    pending.insert(pending.end(), std::make_move_iterator(s.Buf.begin()), std::make_move_iterator(s.Buf.end()));
    s.Buf.clear();
    // The room stays for the next batch (growing moved each event a few
    // times), but no more than a full buffer's.
    if (s.Buf.capacity() > opts_.FlushAt) std::vector<Pending>().swap(s.Buf);
  }
  if (pending.empty()) return;
  uint64_t events = 0;
  for (const Pending& p : pending) events += static_cast<uint64_t>(p.Count);
  taken_.fetch_add(events, std::memory_order_relaxed);
  // In the order the events came: a visitor's first view of the day, which
  // gives the visitor's referrer and other dimensions, stays first.
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.Seq < b.Seq; });
  // A visitor's views of one batch share its hash: the digest is made once
  // per distinct input. The texts are keyed by their shared copies, so the
  // key costs no reading of them (equal texts in two copies are hashed twice).
  struct Input {
    const std::string *Salt, *UA;
    std::string_view IP;
    int64_t RootID;
    bool operator==(const Input&) const = default;
  };
  struct InputHash {
    size_t operator()(const Input& k) const {
      size_t h = std::hash<std::string_view>{}(k.IP);
      for (size_t v : {std::hash<const void*>{}(k.Salt), std::hash<const void*>{}(k.UA), std::hash<int64_t>{}(k.RootID)}) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };
  std::unordered_map<Input, std::string, InputHash> hashes;
  std::vector<store::StatEvent> batch;
  batch.reserve(pending.size());
  for (Pending& p : pending) {
    store::StatEvent& e = batch.emplace_back();
    auto [it, fresh] = hashes.try_emplace(Input{p.Salt.get(), p.UA.get(), p.IP, p.RootID});
    if (fresh) it->second = visitorHash(*p.Salt, p.IP, *p.UA, p.RootID);
    e.Hash = it->second;
    e.Day = std::move(p.Day);
    e.RootID = p.RootID;
    e.Path = std::move(p.Path);
    e.Referrer = std::move(p.Referrer);
    e.Browser = p.Kind.Browser;
    e.OS = p.Kind.System;
    e.Device = p.Kind.Device;
    e.Country = std::move(p.Country);
    e.Download = p.Download;
    e.Count = p.Count;
  }
  if (auto r = store::AddStats(d_.Store, batch); !r) log::Printf("stats: {}", r.error());
}

void Visits::Writer(const Context& ctx) {
  api::StopWait wait(ctx);
  while (wait.Sleep(opts_.Interval)) Flush();
  Flush();
}

}  // namespace kr::stats
