// PageCache: the cache of rendered public pages. Entries arrive with public
// delivery; purging advances the generation, so that a page rendered before
// a purge is not stored after it.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kr::server {

class PageCache {
 public:
  explicit PageCache(int64_t maxBytes) : maxBytes_(maxBytes) {}
  void Purge() { gen_.fetch_add(1); }
  uint64_t Generation() const { return gen_.load(); }
  int64_t MaxBytes() const { return maxBytes_; }

 private:
  const int64_t maxBytes_;
  std::atomic<uint64_t> gen_{0};
};

}  // namespace kr::server
