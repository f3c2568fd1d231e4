// PageCache: the cache of rendered public pages, one least-recently-used
// store bounded in bytes and shared by every website. Entries are immutable
// once built (outside the lock), so a hit writes stored bytes without holding
// anything.
//
// Each entry carries the tags of what its render read (render/reads.h); a
// write purges the entries whose tags its Touch names (TouchOf turns its
// changes into one), a write the tags cannot describe purges everything.
// Every purge advances the generation and remembers it for the tags it
// touched: Put refuses a page rendered from a generation that a later purge
// of one of its tags followed, since its render may have read the rows from
// before that write.
//
// Also here: the small compression and answer helpers of the public
// handlers (gzipBytes, acceptsGzip, writeCompressed, serveCached), and the
// entry of an answer the cache will not keep (newUnkeptPage).
//
// Every byte the cache keeps counts against its bound: the entries (body,
// gzip form, key and bookkeeping) and the query-variant counts, which are
// kept per hash of the path: a fixed size, however long the path.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the list, the table, the tag index, the byte count, the
// generations and the query-variant counts, and is never held while
// rendering or writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kr::api {
struct Change;
}  // namespace kr::api
namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

namespace kr::delivery {

// One cached answer.
struct CachedPage {
  std::string Key;
  int Status = 200;
  std::string Body;
  std::optional<std::string> GZ;  // only when smaller than Body
  std::string ETag;               // "\"" + 16 hex digits of SHA-256(Body) + "\""
  // The tag of the gzip form, "\"" + the same digits + "-gz\"", empty without
  // one: two representations never share a strong validator, so a cache or
  // a range request cannot mix their bytes.
  std::string GZETag;
  int64_t Expires = 0;            // Unix seconds; no longer served from this second on
  int64_t Created = 0;
  // What its render read (render/reads.h), sorted and unique.
  std::vector<std::string> Tags;

  // Bytes the entry is charged against the bound: what it holds, and 128
  // for the entry, its list node and its table slot, and 64 a tag for its
  // place in the tag index.
  int64_t Cost() const {
    int64_t tags = 0;
    for (const auto& t : Tags) tags += static_cast<int64_t>(t.size()) + 64;
    return static_cast<int64_t>(Body.size() + (GZ ? GZ->size() : 0) + Key.size() + ETag.size() + GZETag.size()) +
           128 + tags;
  }
};

// What one write may have changed, in the tags of render/reads.h: the
// entries holding one of Tags, or a tag that starts with one of Prefixes,
// or render/reads.h's kEverything, go; with All every entry goes.
struct Touch {
  std::vector<std::string> Tags;
  std::vector<std::string> Prefixes;
  bool All = false;
};

// The touch of a write's announced changes: what each kind of change can
// reach, everything for a kind it does not know.
Touch TouchOf(std::span<const api::Change> changes);

using CachedPagePtr = std::shared_ptr<const CachedPage>;

// The start of the next local calendar day after `now` (Unix seconds).
int64_t NextLocalMidnight(int64_t now);

// A new entry built at `now`: it expires at the next local midnight, or
// earlier after `cacheForSeconds` when that is above zero. An entry without
// tags goes only with a purge of everything.
CachedPagePtr newCachedPage(std::string key, int status, std::string body, int64_t cacheForSeconds, int64_t now,
                            std::vector<std::string> tags = {});
// The entry of an answer the cache will not keep (a query variant past the
// ones it keeps), for serveCached: the body and its ETag as newCachedPage
// makes them, but a gzip form only when `gzip` (the request takes it), made
// at the fast level since it serves this one answer, and tagged "-gzf" in
// place of "-gz", since its bytes are not a kept entry's. It has no expiry
// or read tags: it is never stored.
CachedPagePtr newUnkeptPage(std::string key, int status, std::string body, bool gzip);

struct CacheStats {
  bool Enabled = false;
  int64_t Entries = 0;
  int64_t Bytes = 0;
  int64_t MaxBytes = 0;
  int64_t Hits = 0;
  int64_t Misses = 0;
};

class PageCache {
 public:
  inline static constexpr int kVariantsPerPath = 50;
  inline static constexpr size_t kVariantPaths = 10000;
  // What one tracked path costs: its hash, its count and the table's node.
  inline static constexpr int64_t kVariantPathCost = 64;

  // `now` gives Unix seconds; the wall clock when empty.
  explicit PageCache(int64_t maxBytes, std::function<int64_t()> now = {});

  // The live entry under `key`, counted as a hit; nothing (counted as a
  // miss) when absent or expired.
  CachedPagePtr Get(std::string_view key);
  uint64_t Gen() const;
  // Stores the entry unless it costs more than a quarter of the bound or a
  // purge of one of its tags happened since `gen` was read.
  void Put(uint64_t gen, CachedPagePtr entry);
  // Whether one more query variant of `pathKey` may be stored; counts it.
  bool AllowQueryVariant(std::string_view pathKey);
  // Drops every entry.
  void Purge();
  // Drops the entries the touch reaches.
  void Purge(const Touch& t);
  CacheStats Stats() const;

  int64_t MaxBytes() const { return maxBytes_; }
  int64_t Now() const { return now_(); }

 private:
  void unlink(std::list<CachedPagePtr>::iterator it);
  // Drops the least recently used entries (never the newest) while the
  // entries and the variant counts together exceed the bound.
  void shrink();
  void purgeAll();
  void unlinkTagged(std::string_view tag);
  // Whether a purge after `gen` reached one of the tags.
  bool touchedSince(uint64_t gen, const std::vector<std::string>& tags) const;

  const int64_t maxBytes_;
  const std::function<int64_t()> now_;
  mutable std::mutex mu_;
  int64_t bytes_ = 0;  // of the entries
  uint64_t gen_ = 0;
  std::list<CachedPagePtr> lru_;  // most recently used first
  // Keys view the entries' own Key, which lives as long as the entry.
  std::unordered_map<std::string_view, std::list<CachedPagePtr>::iterator> items_;
  // The keys of the entries holding each tag (views of the entries' Key).
  std::unordered_map<std::string, std::unordered_set<std::string_view>> byTag_;
  // The generation of the last purge of everything, of each tag touched
  // since, and of each prefix. The tag table is bounded: past kTouchedTags
  // it is dropped and counted as a purge of everything, which only refuses
  // the renders in flight.
  inline static constexpr size_t kTouchedTags = 4096;
  uint64_t allGen_ = 0;
  std::unordered_map<std::string, uint64_t> tagGen_;
  std::vector<std::pair<std::string, uint64_t>> prefixGen_;
  // Variant counts by hash of the path key; a collision only makes two
  // paths share their count.
  std::unordered_map<uint64_t, int> variants_;
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};
};

// The levels of gzipBytes: the best, for what is compressed once and kept,
// and the fastest, for what is compressed for one answer.
inline constexpr int kGzipBest = 9;
inline constexpr int kGzipFast = 1;
// The gzip form of `data` at `level` (kGzipBest or kGzipFast), or nothing
// when it is not smaller.
std::optional<std::string> gzipBytes(std::string_view data, int level = kGzipBest);
// Whether the first Accept-Encoding value mentions gzip.
bool acceptsGzip(const http::Request& r);
// Adds "Accept-Encoding" to Vary and writes the gzip body when there is one
// and the client takes it, else the plain body.
void writeCompressed(http::ResponseWriter& w, const http::Request& r, std::string_view body,
                     const std::optional<std::string>& gz);
// Writes a cached page with the ETag of the form it sends (gzip or plain),
// "no-cache", Vary and X-Cache `label`; an If-None-Match holding that tag
// answers 304 without a body.
void serveCached(http::ResponseWriter& w, const http::Request& r, const CachedPage& e, std::string_view label);

}  // namespace kr::delivery
