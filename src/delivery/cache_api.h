// CacheAPI: the routes of the page cache's statistics and purge.
// Owned by Server; any request thread after the guard.
#pragma once

#include <memory>

#include <functional>

#include "api/family.h"
#include "http/reply.h"

namespace kr::delivery {

class PageCache;

class CacheAPI : public api::Family {
 public:
  // `cache` may be nullptr (the cache is off); `purge` empties the cache and
  // drops what is kept beside it.
  CacheAPI(PageCache* cache, std::function<void()> purge) : cache_(cache), purge_(std::move(purge)) {}
  // Built from what every family may use.
  static std::unique_ptr<CacheAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<CacheAPI>> Routes();

 private:
  Result<http::Reply> cacheStats(http::Request& r);
  Result<http::Reply> cachePurge(http::Request& r);

  PageCache* cache_;
  std::function<void()> purge_;
};

}  // namespace kr::delivery
