// The page cache and the compressed-answer helpers of public handlers.
#include "delivery/page_cache.h"

#include <zlib.h>

#include <ctime>

#include "http/http.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::delivery {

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

CachedPagePtr newCachedPage(std::string key, int status, std::string body, int64_t cacheForSeconds, int64_t now) {
  auto e = std::make_shared<CachedPage>();
  e->Key = std::move(key);
  e->Status = status;
  const std::string digits = HexLower(Sha256(body).substr(0, 8));
  e->ETag = "\"" + digits + "\"";
  e->Created = now;
  e->Expires = NextLocalMidnight(now);
  if (cacheForSeconds > 0 && now + cacheForSeconds < e->Expires) e->Expires = now + cacheForSeconds;
  e->GZ = gzipBytes(body);
  if (e->GZ) e->GZETag = "\"" + digits + "-gz\"";
  e->Body = std::move(body);
  return e;
}

PageCache::PageCache(int64_t maxBytes, std::function<int64_t()> now)
    : maxBytes_(maxBytes), now_(now ? std::move(now) : std::function<int64_t()>(NowUnix)) {}

void PageCache::unlink(std::list<CachedPagePtr>::iterator it) {
  bytes_ -= (*it)->Cost();
  items_.erase((*it)->Key);
  lru_.erase(it);
}

CachedPagePtr PageCache::Get(std::string_view key) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (now >= (*it->second)->Expires) {
    unlink(it->second);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return *it->second;
}

uint64_t PageCache::Gen() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void PageCache::Put(uint64_t gen, CachedPagePtr entry) {
  if (!entry || entry->Cost() > maxBytes_ / 4) return;
  std::lock_guard lock(mu_);
  if (gen != gen_) return;
  if (auto it = items_.find(entry->Key); it != items_.end()) unlink(it->second);
  bytes_ += entry->Cost();
  lru_.push_front(std::move(entry));
  items_.emplace(lru_.front()->Key, lru_.begin());
  shrink();
}

void PageCache::shrink() {
  const int64_t tracked = static_cast<int64_t>(variants_.size()) * kVariantPathCost;
  while (bytes_ + tracked > maxBytes_ && lru_.size() > 1) unlink(std::prev(lru_.end()));
}

bool PageCache::AllowQueryVariant(std::string_view pathKey) {
  const uint64_t h = std::hash<std::string_view>{}(pathKey);
  std::lock_guard lock(mu_);
  if (variants_.size() > kVariantPaths) return false;
  auto [it, added] = variants_.emplace(h, 0);
  if (added) shrink();
  if (it->second >= kVariantsPerPath) return false;
  ++it->second;
  return true;
}

void PageCache::Purge() {
  std::lock_guard lock(mu_);
  ++gen_;
  items_.clear();
  lru_.clear();
  bytes_ = 0;
  // A new table: clear() would keep the old one's buckets.
  std::unordered_map<uint64_t, int>().swap(variants_);
}

CacheStats PageCache::Stats() const {
  std::lock_guard lock(mu_);
  return {true,
          static_cast<int64_t>(items_.size()),
          bytes_ + static_cast<int64_t>(variants_.size()) * kVariantPathCost,
          maxBytes_,
          hits_.load(std::memory_order_relaxed),
          misses_.load(std::memory_order_relaxed)};
}

std::optional<std::string> gzipBytes(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END || n >= data.size()) return std::nullopt;
  out.resize(n);
  return out;
}

bool acceptsGzip(const http::Request& r) {
  return r.Header().Get("Accept-Encoding").find("gzip") != std::string_view::npos;
}

void writeCompressed(http::ResponseWriter& w, const http::Request& r, std::string_view body,
                     const std::optional<std::string>& gz) {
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
