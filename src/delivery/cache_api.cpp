// The page cache's statistics and purge routes.
#include "delivery/cache_api.h"

#include "http/reply.h"
#include "delivery/page_cache.h"
#include "util/json_writer.h"

namespace kr::delivery {

// Reports the page cache's counters and empties it on request, through two guarded routes. The
// cache pointer is looked up once here and kept, so both handlers work on what was found at
// construction.
std::unique_ptr<CacheAPI> CacheAPI::New(api::FamilyContext& c) {
  return std::make_unique<CacheAPI>(c.Objects.Find<PageCache>(), c.PurgePages);
}

std::span<const api::Route<CacheAPI>> CacheAPI::Routes() {
  using R = api::Route<CacheAPI>;
  // Static storage is needed because the returned span only points at the table.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/cache", api::Access::Read, "cacheStats", &CacheAPI::cacheStats),
      R::guarded("DELETE", "/api/v1/cache", api::Access::Write, "cachePurge", &CacheAPI::cachePurge),
  };
  return table;
}

Result<http::Reply> CacheAPI::cacheStats(http::Request&) {
  // Without a cache the answer is still 200, with the values of a default CacheStats.
  CacheStats s = cache_ != nullptr ? cache_->Stats() : CacheStats{};
  JSONWriter j;
  j.BeginObject();
  j.Key("enabled").Bool(s.Enabled);
  j.Key("entries").Int(s.Entries);
  j.Key("bytes").Int(s.Bytes);
  j.Key("max_bytes").Int(s.MaxBytes);
  j.Key("hits").Int(s.Hits);
  j.Key("misses").Int(s.Misses);
  j.EndObject();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> CacheAPI::cachePurge(http::Request&) {
  // Calling an empty std::function would throw, so without a purge callback this only answers 204.
  if (purge_) purge_();
  return http::Reply::NoContent();
}

}  // namespace kr::delivery
