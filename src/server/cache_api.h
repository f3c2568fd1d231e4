// CacheAPI: the routes of the page cache's statistics and purge.
// Owned by Server; any request thread after the guard.
#pragma once

#include <functional>

#include "server/route.h"

namespace kr::server {

class PageCache;

class CacheAPI {
 public:
  // `cache` may be nullptr (the cache is off); `purge` empties the cache and
  // drops what is kept beside it.
  CacheAPI(PageCache* cache, std::function<void()> purge) : cache_(cache), purge_(std::move(purge)) {}
  static std::span<const Route<CacheAPI>> Routes();

 private:
  void cacheStats(http::ResponseWriter& w, http::Request& r);
  void cachePurge(http::ResponseWriter& w, http::Request& r);

  PageCache* cache_;
  std::function<void()> purge_;
};

}  // namespace kr::server
