// Visits: cookieless counting of page views and downloads. A counted view
// is buffered in memory and written in batches (every few seconds by
// Writer, at once at 1000 buffered events, before each statistics answer
// and at shutdown by Flush); a visitor is a hash over the day's salt, the
// client address, the User-Agent and the website, so no address is stored
// and no two days can be linked. A request only classifies and buffers its
// view; the hash and the stored texts are made when the batch is written.
//
// Thread-safety: Track, TrackDownload, visitEvent and Flush may be called
// from any number of threads. The buffer is split in shards, each under a
// mutex of its own, that request threads share out among themselves; one
// mutex guards the salt cache and the flusher's signal. A full buffer is
// written by one thread of the object's own. Writer runs on the thread of
// its loop until its context ends.
// Failure: counting never fails a request; store failures are logged
// ("stats: ...") and the batch is dropped.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "access/clientip.h"
#include "api/client_info.h"
#include "api/principal.h"
#include "apierr/error.h"
#include "store/records_accounts.h"
#include "store/records_content.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/time.h"

namespace kr::http {
class Request;
}
namespace kr::server {
struct ServerTestAccess;
}

namespace kr::stats {

// Paths are stored with at most this many bytes.
inline constexpr size_t kMaxStatPath = 300;

// Whether a media request may count as a download (`key` is the path
// below /media/): not for images, fonts, styles, scripts, source maps or
// JSON (by the lower-cased extension), not when Sec-Fetch-Dest names an
// embedding destination, not for a Range that does not start at byte 0.
bool IsDownload(std::string_view key, std::string_view secFetchDest, std::string_view range);

// The referrer bucket of a page view: utm_source (trimmed, cut to 60 bytes,
// lower-cased), else the referring host without port and one "www.", or
// "(direkt)" for none, an unparsable one, the request's own host or a
// domain of the website.
std::string referrerOf(const http::Request& r, const store::Page& site);

// The stored form of a path: one trailing "/" removed (not of "/"), cut to
// kMaxStatPath bytes without splitting a UTF-8 character.
std::string statPath(std::string_view path);

class Visits {
 public:
  struct Deps {
    store::Store& Store;
    const api::Countries* Countries;  // nullptr: no country is recorded
    access::TrustedProxies Proxies;
    std::function<std::optional<api::Principal>(const http::Request&)> Authenticate;
  };
  struct Options {
    size_t FlushAt = 1000;  // buffered events that start a flush at once
    std::chrono::milliseconds Interval = std::chrono::seconds(5);
    std::function<int64_t()> Now = NowUnix;
  };

  Visits(Deps deps, Options opts);
  // Waits for a flush that a full buffer started.
  ~Visits();
  Visits(const Visits&) = delete;
  Visits& operator=(const Visits&) = delete;

  // The event of a request to `site` with Day, RootID and Hash set, or
  // nothing when the request does not count (signed in, not GET, no or a
  // robot's User-Agent, a prefetch, no salt). May make the day's salt.
  std::optional<store::StatEvent> visitEvent(const http::Request& r, const store::Page& site, bool signedIn);
  // A page view of `site`.
  void Track(const http::Request& r, const store::Page& site, bool signedIn);
  // A download of /media/<key> from the website of the request's host.
  void TrackDownload(const http::Request& r, std::string_view key);
  // Records the term of a page's first site search through the tracker
  // that the search installs (its native result); nothing without one.
  using SearchTracker =
      std::function<void(const http::Request& r, const store::Page& site, bool signedIn, const std::any& result)>;
  void SetSearchTracker(SearchTracker fn) { searchTracker_ = std::move(fn); }
  void TrackSearch(const http::Request& r, const store::Page& site, bool signedIn, const std::any& result);

  // Writes out the buffer in one batch.
  void Flush();
  // Flushes every Interval and once more when `ctx` ends.
  void Writer(const Context& ctx);

 private:
  friend struct server::ServerTestAccess;

  // A counted request as the buffer holds it: recording a usual view
  // copies no long text. Flush makes its StatEvent, hashing each distinct
  // visitor of the batch once.
  struct Pending {
    std::string Day;
    int64_t RootID = 0;
    std::string Path;
    std::shared_ptr<const std::string> Salt, UA;  // of the hash, with IP and RootID
    std::string IP;
    std::string Referrer;
    std::string Country;
    api::UserAgentKind Kind;  // views of static text; empty for a download
    bool Download = false;
    uint64_t Seq = 0;   // the order of the first of the events
    int64_t Count = 1;  // identical events of one shard in a row
    // The same event but for Seq and Count (the texts by their shared copies).
    bool sameAs(const Pending& o) const;
  };
  // A part of the buffer. Events of one shard are in order of Seq; a view
  // like the one before it only counts up.
  struct alignas(64) Shard {
    std::mutex Mu;
    std::vector<Pending> Buf;
  };
  static constexpr size_t kShards = 16;
  // Fills p's Day, RootID, Salt, UA, IP and Kind when the request counts
  // (see visitEvent).
  bool counts(const http::Request& r, const store::Page& site, bool signedIn, Pending& p);
  void bufferStat(Pending&& p);
  // The flusher's loop: writes the buffer whenever it filled, until stopping_.
  void flushFull();
  // The day's salt ("" on failure); called with mu_ held.
  std::string saltFor(std::string_view day);
  // The local day of `now` and its salt, or false when there is no salt.
  // A request thread keeps the answer until the day ends or the salt
  // changes, so that a view takes neither mu_ nor the C library's time-zone
  // lock; the views stay valid until the thread's next call.
  bool dayAndSalt(int64_t now, std::string_view& day, std::shared_ptr<const std::string>& salt);

  Deps d_;
  Options opts_;
  SearchTracker searchTracker_;  // set while the server is made
  std::array<Shard, kShards> shards_;
  // Events buffered so far, whose count is the next one's Seq, and those
  // that flushes took out of the shards: their difference is the fill.
  std::atomic<uint64_t> seq_{0}, taken_{0};
  // One flush at a time, so that batches are written in the order taken.
  std::mutex writeMu_;
  std::mutex mu_;
  std::string saltDay_, salt_;
  // Bumped whenever saltDay_ changes; unique across objects, so that a
  // thread's cache never passes for another object's.
  std::atomic<uint64_t> saltGen_;
  std::atomic<bool> flushing_{false};  // a full buffer asked for a flush that has not ended
  bool stopping_ = false;
  std::condition_variable flushCv_;  // flushing_ or stopping_ set, signalled under mu_
  std::mutex flushMu_;
  std::thread flusher_;  // flushFull, from the first full buffer on
};

}  // namespace kr::stats
