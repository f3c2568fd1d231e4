// The shared cache of parsed trees: a map by key with a list in order of
// use, bounded by an estimate of the bytes the trees hold.
#include <list>
#include <mutex>
#include <unordered_map>

#include "tmpl/internal/engine.h"

namespace kr::tmpl {

struct ParseCache::Impl {
  struct Slot {
    std::string key;
    std::shared_ptr<const CacheEntry> entry;
    size_t bytes;
  };
  size_t maxBytes;
  mutable std::mutex mu;
  std::list<Slot> lru;  // most recently used first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> byKey;  // views of the slots' keys
  size_t bytes = 0;
  uint64_t hits = 0, misses = 0;

  void evictTo(size_t limit) {
    while (bytes > limit && !lru.empty()) {
      byKey.erase(lru.back().key);
      bytes -= lru.back().bytes;
      lru.pop_back();
    }
  }
};

ParseCache::ParseCache(size_t maxBytes) : impl_(std::make_unique<Impl>()) { impl_->maxBytes = maxBytes; }
ParseCache::~ParseCache() = default;

std::shared_ptr<ParseCache> ParseCache::New(size_t maxBytes) {
  return std::shared_ptr<ParseCache>(new ParseCache(maxBytes));
}

ParseCache::Stats ParseCache::stats() const {
  std::lock_guard lk(impl_->mu);
  return Stats{impl_->hits, impl_->misses, impl_->lru.size(), impl_->bytes};
}

std::shared_ptr<const CacheEntry> EngineAccess::cacheFind(ParseCache& c, const std::string& key) {
  auto& m = *c.impl_;
  std::lock_guard lk(m.mu);
  auto it = m.byKey.find(key);
  if (it == m.byKey.end()) return nullptr;
  m.lru.splice(m.lru.begin(), m.lru, it->second);
  ++m.hits;
  return it->second->entry;
}

void EngineAccess::cacheMiss(ParseCache& c) {
  std::lock_guard lk(c.impl_->mu);
  ++c.impl_->misses;
}

void EngineAccess::cachePut(ParseCache& c, std::string key, CacheEntry e) {
  // The key holds the text once more.
  const size_t bytes = key.size() + EngineAccess::data(*e.tree).weight + 256;
  auto& m = *c.impl_;
  if (bytes > m.maxBytes) return;
  auto entry = std::make_shared<const CacheEntry>(std::move(e));
  std::lock_guard lk(m.mu);
  if (auto it = m.byKey.find(key); it != m.byKey.end()) {
    // A tree parsed again (its resolutions changed, or two renders raced):
    // the newer one stands.
    m.bytes -= it->second->bytes;
    m.lru.erase(it->second);
    m.byKey.erase(it);
  }
  m.lru.push_front({std::move(key), std::move(entry), bytes});
  m.byKey.emplace(m.lru.front().key, m.lru.begin());
  m.bytes += bytes;
  m.evictTo(m.maxBytes);
}

}  // namespace kr::tmpl
