// The page cache and the compressed-answer helpers of public handlers.
#include "delivery/page_cache.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "api/events.h"
#include "http/http.h"
#include "render/reads.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::delivery {

// Works on the broken-down local date rather than adding 86400 seconds, so a day of 23 or 25 hours
// still ends at its own midnight. mktime normalizes the result: 31 January becomes day 32, which
// it turns into 1 February.
int64_t NextLocalMidnight(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;  // the next day may have another offset
  return static_cast<int64_t>(std::mktime(&tm));
}

namespace {

// The entry's key, status, body and tags; its gzip form is the caller's.
std::shared_ptr<CachedPage> pageOf(std::string key, int status, std::string body, std::string& digits) {
  auto e = std::make_shared<CachedPage>();
  e->Key = std::move(key);
  e->Status = status;
  // The first 8 digest bytes give 16 hex digits. The hash has to be taken before the body is moved
  // into the entry below, and the digits go back to the caller so that its gzip tag shares them.
  digits = HexLower(Sha256(body).substr(0, 8));
  e->ETag = "\"" + digits + "\"";
  e->Body = std::move(body);
  return e;
}

}  // namespace

CachedPagePtr newCachedPage(std::string key, int status, std::string body, int64_t cacheForSeconds, int64_t now,
                            std::vector<std::string> tags) {
  std::string digits;
  auto e = pageOf(std::move(key), status, std::move(body), digits);
  // unique only drops neighbours, hence the sort. A tag left in twice would be charged twice by
  // Cost.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  e->Tags = std::move(tags);
  e->Created = now;
  e->Expires = NextLocalMidnight(now);
  // The lifetime can only shorten the midnight limit: at 23:50 a value of 300 expires the entry at
  // 23:55, while 3600 would pass midnight and is ignored, as is zero or less.
  if (cacheForSeconds > 0 && now + cacheForSeconds < e->Expires) e->Expires = now + cacheForSeconds;
  e->GZ = gzipBytes(e->Body);
  if (e->GZ) e->GZETag = "\"" + digits + "-gz\"";
  return e;
}

CachedPagePtr newUnkeptPage(std::string key, int status, std::string body, bool gzip) {
  std::string digits;
  auto e = pageOf(std::move(key), status, std::move(body), digits);
  // Without `gzip` GZ stays empty, and serveCached then sends the plain body with its plain tag.
  if (gzip) e->GZ = gzipBytes(e->Body, kGzipFast);
  if (e->GZ) e->GZETag = "\"" + digits + "-gzf\"";
  return e;
}

PageCache::PageCache(int64_t maxBytes, std::function<int64_t()> now)
    : maxBytes_(maxBytes), now_(now ? std::move(now) : std::function<int64_t()>(NowUnix)) {}

// The caller holds mu_. The list node goes last: the keys in items_ and byTag_ are views into this
// entry's Key, and dropping the node may free the page. For the same reason a caller must not use
// a view of the key afterwards.
void PageCache::unlink(std::list<CachedPagePtr>::iterator it) {
  const CachedPage& e = **it;
  bytes_ -= e.Cost();
  for (const std::string& t : e.Tags) {
    auto at = byTag_.find(t);
    if (at == byTag_.end()) continue;
    at->second.erase(e.Key);
    // Dropping the emptied set keeps byTag_ from growing with tags that no entry holds.
    if (at->second.empty()) byTag_.erase(at);
  }
  items_.erase(e.Key);
  lru_.erase(it);
}

namespace {

// The part of a key before its query: the path that query variants count
// against (front_door.cpp builds both).
std::string_view pathKeyOf(std::string_view key, bool& hasQuery) {
  // A '?' directly followed by '|' or by the end of the key is an empty query: "a?|b" is the page
  // itself, "a?x=1|b" a variant, and both have the path "a". Without a '?' the whole key is the
  // path.
  const size_t q = key.find('?');
  hasQuery = q != std::string_view::npos && q + 1 < key.size() && key[q + 1] != '|';
  return key.substr(0, q);
}

}  // namespace

void PageCache::unlinkTagged(std::string_view tag) {
  auto at = byTag_.find(std::string(tag));
  if (at == byTag_.end()) return;
  // A copy, because unlink erases from this very set and removes it from byTag_ with its last key.
  // Each view is used only until its own entry is unlinked.
  std::vector<std::string_view> keys(at->second.begin(), at->second.end());
  for (std::string_view k : keys) {
    auto it = items_.find(k);
    if (it == items_.end()) continue;
    // A purged page's query variants may be counted again.
    bool hasQuery = false;
    const std::string_view path = pathKeyOf(k, hasQuery);
    // Must come before unlink, since `path` views the entry's key. The hash has to be the one
    // AllowQueryVariant takes of its path key, or the count would not be found.
    if (hasQuery) variants_.erase(std::hash<std::string_view>{}(path));
    unlink(it->second);
  }
}

// The caller holds mu_. With a page rendered from generation 5, a later purge of tag "a" records 6
// for it: a page tagged "a" is refused, one tagged only "b" is not.
bool PageCache::touchedSince(uint64_t gen, const std::vector<std::string>& tags) const {
  if (gen == gen_) return false;
  if (allGen_ > gen) return true;
  for (const std::string& t : tags) {
    // The generations differ here, so some purge has happened since, and for this tag any purge
    // counts.
    if (t == render::reads::kEverything) return true;
    if (auto at = tagGen_.find(t); at != tagGen_.end() && at->second > gen) return true;
    for (const auto& [prefix, pg] : prefixGen_) {
      if (pg > gen && t.starts_with(prefix)) return true;
    }
  }
  return false;
}

CachedPagePtr PageCache::Get(std::string_view key) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // An expired entry stays in memory until it is asked for, purged or evicted; the second named by
  // Expires already counts as expired.
  if (now >= (*it->second)->Expires) {
    unlink(it->second);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // splice moves the node without invalidating the iterator that items_ holds. The returned
  // pointer shares ownership, so the page outlives a purge that happens while it is being sent.
  lru_.splice(lru_.begin(), lru_, it->second);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return *it->second;
}

// To be read before the render starts and handed to Put afterwards; read later, it would hide a
// purge that happened during the render.
uint64_t PageCache::Gen() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void PageCache::Put(uint64_t gen, CachedPagePtr entry) {
  // With a bound of 4000 bytes, an entry costing 1001 is refused and one costing 1000 is kept, so
  // a single page cannot push out most of the others.
  if (!entry || entry->Cost() > maxBytes_ / 4) return;
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion, so no purge can fall between the two.
  if (touchedSince(gen, entry->Tags)) return;
  // The old entry must leave first: emplace would not replace its slot, whose key views the old
  // page.
  if (auto it = items_.find(entry->Key); it != items_.end()) unlink(it->second);
  bytes_ += entry->Cost();
  lru_.push_front(std::move(entry));
  // `entry` has been moved from; the indexes must view the Key of the page the list now owns.
  const CachedPage& e = *lru_.front();
  items_.emplace(e.Key, lru_.begin());
  for (const std::string& t : e.Tags) byTag_[t].insert(e.Key);
  shrink();
}

void PageCache::shrink() {
  // The caller holds mu_. Evicting lowers bytes_ but not the variant counts, so this amount is
  // fixed for the whole loop: 100 tracked paths take 6400 bytes away from the entries.
  const int64_t tracked = static_cast<int64_t>(variants_.size()) * kVariantPathCost;
  while (bytes_ + tracked > maxBytes_ && lru_.size() > 1) unlink(std::prev(lru_.end()));
}

bool PageCache::AllowQueryVariant(std::string_view pathKey) {
  const uint64_t h = std::hash<std::string_view>{}(pathKey);
  std::lock_guard lock(mu_);
  // Past this size every path is refused, even one already counted, until a purge removes counts.
  if (variants_.size() > kVariantPaths) return false;
  auto [it, added] = variants_.emplace(h, 0);
  // A new path takes up room in the bound, so entries may have to go for it. shrink leaves
  // variants_ alone, which keeps `it` valid.
  if (added) shrink();
  // The 50th variant finds a count of 49 and is allowed; the 51st finds 50 and is refused.
  if (it->second >= kVariantsPerPath) return false;
  ++it->second;
  return true;
}

void PageCache::Purge() {
  std::lock_guard lock(mu_);
  purgeAll();
}

// Takes no lock itself: both Purge overloads call it holding mu_, which is not recursive.
void PageCache::purgeAll() {
  // This one number refuses each render begun earlier, so the per-tag and per-prefix generations
  // can be dropped below.
  allGen_ = ++gen_;
  items_.clear();
  lru_.clear();
  bytes_ = 0;
  // New tables: clear() would keep the old ones' buckets.
  std::unordered_map<std::string, std::unordered_set<std::string_view>>().swap(byTag_);
  std::unordered_map<std::string, uint64_t>().swap(tagGen_);
  prefixGen_.clear();
  std::unordered_map<uint64_t, int>().swap(variants_);
}

void PageCache::Purge(const Touch& t) {
  std::lock_guard lock(mu_);
  if (t.All) return purgeAll();
  ++gen_;
  for (const std::string& tag : t.Tags) {
    // Recorded even if no entry holds the tag, since a render in flight may be about to store one
    // that does.
    tagGen_[tag] = gen_;
    unlinkTagged(tag);
  }
  for (const std::string& prefix : t.Prefixes) {
    auto at = std::find_if(prefixGen_.begin(), prefixGen_.end(), [&](const auto& p) { return p.first == prefix; });
    if (at == prefixGen_.end()) {
      prefixGen_.emplace_back(prefix, gen_);
    } else {
      at->second = gen_;
    }
    // Collected first, because unlinkTagged erases from byTag_ and would invalidate the iteration.
    std::vector<std::string> reached;
    for (const auto& [tag, keys] : byTag_) {
      if (tag.starts_with(prefix)) reached.push_back(tag);
    }
    for (const std::string& tag : reached) unlinkTagged(tag);
  }
  // Entries with this tag go on every purge, even one whose touch is empty.
  unlinkTagged(render::reads::kEverything);
  // The remembered generations only refuse the renders in flight: past the
  // bound they all count as one purge of everything.
  if (tagGen_.size() > kTouchedTags || prefixGen_.size() > kTouchedTags) {
    allGen_ = gen_;
    std::unordered_map<std::string, uint64_t>().swap(tagGen_);
    prefixGen_.clear();
  }
}

// Builds the argument of PageCache::Purge. Repeated tags are harmless there, as the second finds
// nothing left to drop. A page change without an ID matches no branch and so purges everything.
Touch TouchOf(std::span<const api::Change> changes) {
  namespace reads = render::reads;
  Touch t;
  auto tag = [&t](std::string_view s) { t.Tags.emplace_back(s); };
  for (const api::Change& c : changes) {
    const std::string_view kind = c.Kind;
    if (kind == "page" && c.ID != 0) {
      tag(reads::Page(c.ID));
      tag(reads::kPageLists);
      // Every cached page resolved its path and inherited from its ancestors.
      if (c.Action != "updated" || !c.KeepsTree) tag(reads::kPaths);
    } else if (kind == "item" || kind == "items") {
      if (c.Collection.empty()) {
        t.Prefixes.emplace_back(reads::kCollectionPrefix);
      } else {
        tag(reads::Collection(c.Collection));
      }
      tag(reads::kSomeCollection);
    } else if (kind == "collection") {
      // A renamed collection leaves its old slug's readers behind.
      t.Prefixes.emplace_back(reads::kCollectionPrefix);
      tag(reads::kCollectionList);
    } else if (kind == "snippet" || kind == "block_type" || kind == "page_layout") {
      tag(reads::kSnippets);
    } else if (kind == "global_block") {
      tag(reads::kGlobalBlocks);
    } else if (kind == "asset") {
      tag(reads::kAssets);
    } else if (kind == "file") {
      if (c.ID != 0) {
        tag(reads::File(c.ID));
      } else {
        t.Prefixes.emplace_back(reads::kFilePrefix);
      }
    } else {
      t.All = true;
    }
  }
  return t;
}

CacheStats PageCache::Stats() const {
  std::lock_guard lock(mu_);
  // Positional, so the order must follow the fields of CacheStats. Bytes is the same sum that
  // shrink holds against the bound.
  return {true,
          static_cast<int64_t>(items_.size()),
          bytes_ + static_cast<int64_t>(variants_.size()) * kVariantPathCost,
          maxBytes_,
          hits_.load(std::memory_order_relaxed),
          misses_.load(std::memory_order_relaxed)};
}

namespace {

// Deflate streams kept for the next compression at their level: a stream
// holds about 400 KB of tables, which a new one allocates and clears (and
// the allocator hands back to the kernel) on every call, while a reset one
// writes the same bytes as a new one. A few stay per level, so that what
// they hold is bounded by the compressions at once, not by the threads.
class DeflateStreams {
 public:
  struct End {
    void operator()(z_stream* z) const {
      deflateEnd(z);
      delete z;
    }
  };
  using Stream = std::unique_ptr<z_stream, End>;

  static DeflateStreams& Shared() {
    static DeflateStreams* s = new DeflateStreams;  // outlives the threads that compress at exit
    return *s;
  }

  Stream Take(int level) {
    {
      std::lock_guard lock(mu_);
      auto& kept = kept_[slot(level)];
      if (!kept.empty()) {
        Stream z = std::move(kept.back());
        kept.pop_back();
        return z;
      }
    }
    Stream z(new z_stream{});
    // 15 is the largest window (32 KB), and adding 16 makes zlib write a gzip header and trailer
    // instead of its own; 9 is the highest memory level.
    if (deflateInit2(z.get(), level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z.release();  // nothing to end
      return nullptr;
    }
    return z;
  }

  void Give(int level, Stream z) {
    // A stream that cannot be reset is freed on return, as is one beyond the kept number.
    if (deflateReset(z.get()) != Z_OK) return;
    std::lock_guard lock(mu_);
    auto& kept = kept_[slot(level)];
    if (kept.size() < kKeptPerLevel) kept.push_back(std::move(z));
  }

 private:
  static constexpr size_t kKeptPerLevel = 4;
  static size_t slot(int level) { return level == kGzipBest ? 0 : 1; }

  std::mutex mu_;
  std::vector<Stream> kept_[2];
};

}  // namespace

std::optional<std::string> gzipBytes(std::string_view data, int level) {
  // Any other level becomes the fast one, so that a stream is always taken from and given back to
  // the slot of the level it was set up with.
  if (level != kGzipBest) level = kGzipFast;
  DeflateStreams& streams = DeflateStreams::Shared();
  DeflateStreams::Stream z = streams.Take(level);
  if (!z) return std::nullopt;
  // deflateBound is the worst case for this size, which lets the single Z_FINISH call below
  // complete without a loop.
  std::string out(deflateBound(z.get(), static_cast<uLong>(data.size())), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(z.get(), Z_FINISH);
  // Read before Give, which resets the counter and takes the stream away.
  const size_t n = z->total_out;
  streams.Give(level, std::move(z));
  // The gzip header alone makes empty input grow, so that yields nothing, as does output of equal
  // size.
  if (rc != Z_STREAM_END || n >= data.size()) return std::nullopt;
  out.resize(n);
  return out;
}

bool acceptsGzip(const http::Request& r) {
  return r.Header().Get("Accept-Encoding").find("gzip") != std::string_view::npos;
}

void writeCompressed(http::ResponseWriter& w, const http::Request& r, std::string_view body,
                     const std::optional<std::string>& gz) {
  // Added for the plain body too, since which form is sent depends on that header either way.
  w.Header().Add("Vary", "Accept-Encoding");
  if (gz && acceptsGzip(r)) {
    w.Header().Set("Content-Encoding", "gzip");
    w.Write(*gz);
    return;
  }
  w.Write(body);
}

void serveCached(http::ResponseWriter& w, const http::Request& r, const CachedPage& e, std::string_view label) {
  http::Headers& h = w.Header();
  const bool gz = e.GZ && acceptsGzip(r);
  const std::string& tag = gz ? e.GZETag : e.ETag;
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("ETag", tag);
  h.Set("Cache-Control", "no-cache");
  h.Set("Vary", "Accept-Encoding");
  h.Set("X-Cache", label);
  // The plain tag is not a substring of the gzip one (its closing quote
  // follows the digits), so each matches only its own form.
  std::string_view inm = r.Header().Get("If-None-Match");
  // A substring search, so a list of tags or a weak W/ form matches as well. Pages with another
  // status are sent in full each time, as a 304 would hide their status.
  if (!inm.empty() && e.Status == 200 && inm.find(tag) != std::string_view::npos) {
    w.WriteHeader(304);
    return;
  }
  if (gz) h.Set("Content-Encoding", "gzip");
  const std::string& body = gz ? *e.GZ : e.Body;
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(e.Status);
  w.Write(body);
}

}  // namespace kr::delivery
