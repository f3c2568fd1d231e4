// The page cache on its own: bounds, generations, expiry, variants and the
// answers written from an entry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/recorder.h"
#include "api/guard_rules.h"
#include "api/events.h"
#include "delivery/page_cache.h"
#include "render/reads.h"
#include "support/resident.h"

namespace kr::delivery {

namespace {

delivery::CachedPagePtr entry(const std::string& key, size_t bodyBytes, int64_t now = 1000) {
  return delivery::newCachedPage(key, 200, std::string(bodyBytes, 'x'), 0, now);
}

// A body that gzip cannot shrink.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// What a new deflate stream makes of `data` at `level`, gzip framed.
std::string freshGzip(std::string_view data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// serveCached of `e` to a GET with these Accept-Encoding and If-None-Match
// values (none when empty).
void serveAs(http::Recorder& rec, const CachedPage& e, std::string_view acceptEncoding, const std::string& inm) {
  auto req = http::Request::Make("GET", "/");
  ASSERT_TRUE(req);
  if (!acceptEncoding.empty()) req->Header().Set("Accept-Encoding", acceptEncoding);
  if (!inm.empty()) req->Header().Set("If-None-Match", inm);
  serveCached(rec, *req, e, "HIT");
}

// A page-like text that gzip shrinks, different for each `seed`.
std::string page(int seed) {
  std::string s = "<!doctype html><ul>";
  for (int i = 0; i < 400; ++i) {
    s += "<li><a href=\"/blog/entry-" + std::to_string(i * seed % 997) + "\">Entry " + std::to_string(i + seed) +
         "</a></li>";
  }
  return s + "</ul>";
}

}  // namespace

TEST(PageCacheTest, EntriesUpToAQuarterOfTheBoundAreKept) {
  delivery::PageCache c(4096, [] { return int64_t{1000}; });
  // Cost: body + key + ETag (18) + 128; noise keeps gzip out of it.
  const std::string key = "1|/a?";
  auto fits = delivery::newCachedPage(key, 200, noise(1024 - 128 - 18 - key.size()), 0, 1000);
  ASSERT_FALSE(fits->GZ);
  ASSERT_EQ(fits->Cost(), 1024);
  c.Put(c.Gen(), fits);
  EXPECT_NE(c.Get(key), nullptr);
  auto over = delivery::newCachedPage("1|/b?", 200, noise(1024 - 128 - 18 - key.size() + 1), 0, 1000);
  c.Put(c.Gen(), over);
  EXPECT_EQ(c.Get("1|/b?"), nullptr);
}

TEST(PageCacheTest, EvictsTheLeastRecentlyUsedAndDropsOldGenerations) {
  // Entries cost 1147 bytes: four fit, the fifth pushes one out.
  delivery::PageCache c(5000, [] { return int64_t{1000}; });
  const uint64_t g = c.Gen();
  for (const char* k : {"a", "b", "c", "d"}) c.Put(g, delivery::newCachedPage(k, 200, noise(1000), 0, 1000));
  ASSERT_NE(c.Get("a"), nullptr);  // "b" is now the oldest
  c.Put(g, delivery::newCachedPage("e", 200, noise(1000), 0, 1000));
  EXPECT_EQ(c.Get("b"), nullptr);
  EXPECT_NE(c.Get("a"), nullptr);
  EXPECT_NE(c.Get("e"), nullptr);
  delivery::CacheStats s = c.Stats();
  EXPECT_EQ(s.Entries, 4);
  EXPECT_EQ(s.Bytes, 4 * 1147);

  c.Purge();
  c.Put(g, entry("late", 10));  // rendered before the purge
  EXPECT_EQ(c.Get("late"), nullptr);
  EXPECT_EQ(c.Stats().Entries, 0);
  EXPECT_GT(c.Stats().Hits, 0);  // counters survive a purge
}

// A fixture of pages that read one thing each; a write's changes drop
// exactly those that read what they touch, whatever else is cached.
TEST(PageCacheTest, AWriteDropsOnlyThePagesThatReadWhatItTouched) {
  namespace reads = render::reads;
  struct Page {
    const char* key;
    std::vector<std::string> tags;
  };
  const std::vector<Page> pages = {
      {"own", {reads::Page(7), std::string(reads::kPaths)}},
      {"nav", {reads::Page(8), std::string(reads::kPaths), std::string(reads::kPageLists)}},
      {"news", {reads::Page(9), std::string(reads::kPaths), reads::Collection("news")}},
      {"refs", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kSomeCollection)}},
      {"feeds", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kCollectionList)}},
      {"snip", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kSnippets)}},
      {"glob", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kGlobalBlocks)}},
      {"asset", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kAssets)}},
      {"file", {reads::Page(9), std::string(reads::kPaths), reads::File(3)}},
      {"remote", {reads::Page(9), std::string(reads::kPaths), std::string(reads::kEverything)}},
  };
  auto page = [](std::string kind, std::string action, int64_t id, std::string coll = "") {
    api::Change c;
    c.Kind = std::move(kind);
    c.Action = std::move(action);
    c.ID = id;
    c.Collection = std::move(coll);
    return c;
  };
  api::Change titled = page("page", "updated", 7);
  titled.KeepsTree = true;
  struct Case {
    const char* name;
    std::vector<api::Change> changes;
    std::set<std::string> dropped;
  };
  const Case cases[] = {
      {"a page's own fields", {titled}, {"own", "nav", "remote"}},
      {"a page's slug", {page("page", "updated", 7)}, {"own", "nav", "news", "refs", "feeds", "snip", "glob", "asset", "file", "remote"}},
      {"a new page", {page("page", "created", 70)}, {"own", "nav", "news", "refs", "feeds", "snip", "glob", "asset", "file", "remote"}},
      {"an entry", {page("item", "updated", 1, "news")}, {"news", "refs", "remote"}},
      {"another collection's entry", {page("item", "updated", 1, "events")}, {"refs", "remote"}},
      {"an entry of an unnamed collection", {page("item", "updated", 1)}, {"news", "refs", "remote"}},
      {"a collection's settings", {page("collection", "updated", 2)}, {"news", "refs", "feeds", "remote"}},
      {"a snippet", {page("snippet", "updated", 4)}, {"snip", "remote"}},
      {"a layout", {page("page_layout", "updated", 0)}, {"snip", "remote"}},
      {"a global block", {page("global_block", "updated", 5)}, {"glob", "remote"}},
      {"an asset", {page("asset", "updated", 6)}, {"asset", "remote"}},
      {"the file read", {page("file", "updated", 3)}, {"file", "remote"}},
      {"another file", {page("file", "deleted", 33)}, {"remote"}},
      {"a kind it does not know", {page("redirect", "created", 1)}, {"own", "nav", "news", "refs", "feeds", "snip", "glob", "asset", "file", "remote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageCache cache(1 << 20, [] { return int64_t{1000}; });
    for (const Page& p : pages) cache.Put(cache.Gen(), newCachedPage(p.key, 200, "x", 0, 1000, p.tags));
    cache.Purge(TouchOf(c.changes));
    for (const Page& p : pages) {
      EXPECT_EQ(cache.Get(p.key) == nullptr, c.dropped.contains(p.key)) << p.key;
    }
    // A render that began before the write is not stored after it when it
    // read what the write touched; the others are.
    const uint64_t before = cache.Gen();
    cache.Purge(TouchOf(c.changes));
    for (const Page& p : pages) {
      cache.Put(before, newCachedPage(std::string(p.key) + "-late", 200, "x", 0, 1000, p.tags));
      EXPECT_EQ(cache.Get(std::string(p.key) + "-late") == nullptr, c.dropped.contains(p.key)) << p.key;
    }
  }
}

// Past the bound of remembered tags, a render in flight that read a tag
// whose purge is forgotten is still refused; renders that start later are
// stored.
TEST(PageCacheTest, ForgottenTagGenerationsRefuseTheRendersInFlight) {
  PageCache cache(1 << 20, [] { return int64_t{1000}; });
  const uint64_t before = cache.Gen();
  for (int i = 0; i < 5000; ++i) cache.Purge(Touch{{render::reads::Page(100000 + i)}, {}, false});
  cache.Put(before, newCachedPage("old", 200, "x", 0, 1000, {render::reads::Page(100000)}));
  EXPECT_EQ(cache.Get("old"), nullptr);
  cache.Put(cache.Gen(), newCachedPage("new", 200, "x", 0, 1000, {render::reads::Page(1)}));
  EXPECT_NE(cache.Get("new"), nullptr);
}

TEST(PageCacheTest, EntriesExpireAtLocalMidnightOrEarlier) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 28;  // the night before summer time starts
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  const int64_t built = std::mktime(&tm);
  EXPECT_EQ(delivery::newCachedPage("k", 200, "b", 3600, built)->Expires, built + 30);
  EXPECT_EQ(delivery::newCachedPage("k", 200, "b", 10, built)->Expires, built + 10);
  EXPECT_EQ(delivery::newCachedPage("k", 200, "b", 0, built)->Expires, built + 30);
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const int64_t noon = std::mktime(&tm);
  EXPECT_EQ(delivery::NextLocalMidnight(noon), noon + 12 * 3600);
  // From the evening before, midnight comes after a day of 23 hours.
  EXPECT_EQ(delivery::NextLocalMidnight(built + 30 + 3600), built + 30 + 23 * 3600);

  int64_t now = built;
  delivery::PageCache c(1 << 20, [&] { return now; });
  c.Put(c.Gen(), delivery::newCachedPage("k", 200, "b", 0, built));
  now = built + 29;
  EXPECT_NE(c.Get("k"), nullptr);
  now = built + 30;
  EXPECT_EQ(c.Get("k"), nullptr);
  EXPECT_EQ(c.Stats().Entries, 0);
  unsetenv("TZ");
  tzset();
}

TEST(PageCacheTest, QueryVariantsAreBoundedPerPathAndInPaths) {
  delivery::PageCache c(1 << 20);
  for (int i = 0; i < delivery::PageCache::kVariantsPerPath; ++i) ASSERT_TRUE(c.AllowQueryVariant("1|/p"));
  EXPECT_FALSE(c.AllowQueryVariant("1|/p"));
  EXPECT_TRUE(c.AllowQueryVariant("1|/q"));
  c.Purge();
  EXPECT_TRUE(c.AllowQueryVariant("1|/p"));

  c.Purge();
  for (size_t i = 0; i <= delivery::PageCache::kVariantPaths; ++i) ASSERT_TRUE(c.AllowQueryVariant("1|/" + std::to_string(i)));
  // Beyond 10,000 tracked paths nothing is admitted, also for known paths.
  EXPECT_FALSE(c.AllowQueryVariant("1|/new"));
  EXPECT_FALSE(c.AllowQueryVariant("1|/0"));
}

// Query variants of very long paths (a catch-all page answers any path)
// grew the process by the path lengths while the cache reported its bound.
TEST(PageCacheTest, VariantCountsOfLongPathsCountAgainstTheBound) {
  const int64_t bound = 1 << 20;
  delivery::PageCache c(bound, [] { return int64_t{1000}; });
  const uint64_t g = c.Gen();
  for (int i = 0; i < 4; ++i) c.Put(g, entry("1|/page" + std::to_string(i) + "?", 200'000));
  ASSERT_EQ(c.Stats().Entries, 4);
  // One buffer, its number rewritten in place: the loop itself allocates
  // nothing that could read as growth.
  std::string path = "1|/blog/00000000/" + noise(64 << 10);  // 64 KiB each, 256 MB in all
  test::PeakGrowth growth;
  int64_t admitted = 0;
  for (int i = 0; i < 4000; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08d", i);
    path.replace(8, 8, digits);
    admitted += c.AllowQueryVariant(path) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 4000);
  EXPECT_LT(growth.Bytes(), size_t{16} << 20);
  delivery::CacheStats s = c.Stats();
  EXPECT_LE(s.Bytes, bound);
  EXPECT_GE(s.Bytes, 4000 * delivery::PageCache::kVariantPathCost);
  EXPECT_EQ(s.Entries, 3);  // the counts pushed the oldest entry out
  EXPECT_EQ(c.Get("1|/page0?"), nullptr);
}

TEST(PageCacheTest, GzipOnlyWhenSmaller) {
  struct Case {
    const char* name;
    std::string body;
    const char* acceptEncoding;
    const char* contentEncoding;
  };
  const Case cases[] = {
      {"compressible, accepted", std::string(5000, 'a'), "br, gzip;q=0.5", "gzip"},
      {"compressible, not accepted", std::string(5000, 'a'), "identity", ""},
      {"incompressible", noise(5000), "gzip", ""},
      {"tiny", "x", "gzip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = delivery::newCachedPage("k", 200, c.body, 0, 1000);
    auto req = http::Request::Make("GET", "/");
    ASSERT_TRUE(req);
    req->Header().Set("Accept-Encoding", c.acceptEncoding);
    http::Recorder rec;
    delivery::serveCached(rec, *req, *e, "HIT");
    EXPECT_EQ(rec.SentHeader().Get("Content-Encoding"), c.contentEncoding);
    EXPECT_EQ(rec.SentHeader().Get("Vary"), "Accept-Encoding");
    if (e->GZ) {
      EXPECT_LT(e->GZ->size(), c.body.size());
    }
    EXPECT_EQ(rec.Body() == c.body, std::string_view(c.contentEncoding).empty());
  }
}

TEST(PageCacheTest, EachEncodingHasItsOwnTagAndMatchesOnlyIt) {
  auto e = delivery::newCachedPage("k", 200, std::string(5000, 'a'), 0, 1000);
  ASSERT_TRUE(e->GZ);
  const std::string plain = e->ETag, gz = e->GZETag;
  ASSERT_EQ(plain.size(), 18u);
  EXPECT_EQ(gz, plain.substr(0, 17) + "-gz\"");
  struct Case {
    const char* name;
    const char* acceptEncoding;
    std::string inm;
    int status;
    const std::string& tag;  // the ETag answered
  };
  const Case cases[] = {
      {"plain, own tag", "", plain, 304, plain},
      {"plain, the gzip tag", "", gz, 200, plain},
      {"gzip, own tag", "gzip", gz, 304, gz},
      {"gzip, weak own tag in a list", "gzip", "\"x\", W/" + gz, 304, gz},
      {"gzip, the plain tag", "gzip", plain, 200, gz},
      {"gzip, no condition", "gzip", "", 200, gz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Recorder rec;
    serveAs(rec, *e, c.acceptEncoding, c.inm);
    EXPECT_EQ(rec.Status(), c.status);
    EXPECT_EQ(rec.SentHeader().Get("ETag"), c.tag);
    EXPECT_EQ(rec.Body().empty(), c.status == 304);
  }
  // Without a gzip form there is one representation and one tag.
  auto small = delivery::newCachedPage("k", 200, "x", 0, 1000);
  EXPECT_TRUE(small->GZETag.empty());
  auto req = http::Request::Make("GET", "/");
  ASSERT_TRUE(req);
  req->Header().Set("Accept-Encoding", "gzip");
  http::Recorder rec;
  delivery::serveCached(rec, *req, *small, "HIT");
  EXPECT_EQ(rec.SentHeader().Get("ETag"), small->ETag);
}

// The compressor's streams are reused: each level writes what a new stream
// writes, also after the other level and from threads at once.
TEST(PageCacheTest, GzipWritesTheBytesOfANewStreamAtEachLevel) {
  const std::string a = page(3), b = page(7);
  const std::string bestA = freshGzip(a, 9), bestB = freshGzip(b, 9), fastA = freshGzip(a, 1);
  ASSERT_NE(bestA, fastA);
  EXPECT_EQ(gzipBytes(a), bestA);
  EXPECT_EQ(gzipBytes(a, kGzipFast), fastA);
  EXPECT_EQ(gzipBytes(b), bestB);
  EXPECT_EQ(gunzip(fastA), a);
  // A stream that failed to shrink its input is reused like any other.
  EXPECT_FALSE(gzipBytes(noise(3000)));
  EXPECT_FALSE(gzipBytes(noise(3000), kGzipFast));
  EXPECT_EQ(newCachedPage("k", 200, a, 0, 1000)->GZ, bestA);

  struct Job {
    const std::string& in;
    int level;
    const std::string& want;
  };
  const Job jobs[] = {{a, kGzipBest, bestA}, {b, kGzipBest, bestB}, {a, kGzipFast, fastA}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Job& j = jobs[(i + t) % 3];
        if (gzipBytes(j.in, j.level) != j.want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An answer the cache will not keep: the same plain tag, a gzip form only
// for a request that takes it, made fast and tagged apart from the kept
// entry's form.
TEST(PageCacheTest, UnkeptAnswersCompressOnlyForGzipClients) {
  const std::string body = page(5);
  auto kept = newCachedPage("k", 200, body, 0, 1000);
  ASSERT_TRUE(kept->GZ);
  auto plain = newUnkeptPage("k", 200, body, false);
  EXPECT_FALSE(plain->GZ);
  EXPECT_TRUE(plain->GZETag.empty());
  EXPECT_EQ(plain->ETag, kept->ETag);
  auto gz = newUnkeptPage("k", 200, body, true);
  ASSERT_TRUE(gz->GZ);
  EXPECT_EQ(*gz->GZ, freshGzip(body, 1));
  EXPECT_EQ(gz->ETag, kept->ETag);
  EXPECT_EQ(gz->GZETag, kept->ETag.substr(0, 17) + "-gzf\"");
  // Nothing to gain: no gzip form, one tag.
  EXPECT_FALSE(newUnkeptPage("k", 200, "x", true)->GZ);

  struct Case {
    const char* name;
    CachedPagePtr entry;
    const char* acceptEncoding;
    std::string inm;
    int status;
    std::string tag;
    const char* contentEncoding;
  };
  const Case cases[] = {
      {"identity client", plain, "", "", 200, kept->ETag, ""},
      {"identity client, own tag", plain, "", kept->ETag, 304, kept->ETag, ""},
      {"gzip client", gz, "gzip", "", 200, gz->GZETag, "gzip"},
      {"gzip client, own tag", gz, "gzip", gz->GZETag, 304, gz->GZETag, ""},
      {"gzip client, the kept form's tag", gz, "gzip", kept->GZETag, 200, gz->GZETag, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Recorder rec;
    serveAs(rec, *c.entry, c.acceptEncoding, c.inm);
    EXPECT_EQ(rec.Status(), c.status);
    EXPECT_EQ(rec.SentHeader().Get("ETag"), c.tag);
    EXPECT_EQ(rec.SentHeader().Get("Content-Encoding"), c.contentEncoding);
    EXPECT_EQ(rec.SentHeader().Get("Vary"), "Accept-Encoding");
    if (c.status == 200) {
      EXPECT_EQ(*c.contentEncoding ? gunzip(rec.Body()) : rec.Body(), body);
    } else {
      EXPECT_TRUE(rec.Body().empty());
    }
  }
}

TEST(ChangesContentTest, RoutePatternsKeepSlugsFromLookingExempt) {
  struct Case {
    const char* pattern;
    bool changes;
  };
  const Case cases[] = {
      {"/api/v1/collections/{slug}/items/{id}", true},  // also for a collection named "users"
      {"/api/v1/users/{id}", false},
      {"/api/v1/pens/{uuid}", false},
      {"/api/v1/sso/{rest...}", false},
      {"/api/v1/search/rebuild", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(api::changesContent("PUT", c.pattern, ""), c.changes);
  }
}

}  // namespace kr::delivery
