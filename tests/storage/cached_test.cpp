// The disk cache against an in-memory inner store whose hooks hold calls
// open, so that the races the cache must win are forced rather than hoped
// for.
#include "storage/cached.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/mem_storage.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace kr::storage {
namespace {

namespace fsys = std::filesystem;
using testing::Latch;
using testing::MemStorage;

const Context bgCached = Context::Background();

// Counts files at any depth under objects whose whole name ends in the suffix, so a name such as
// "x.data.tmp" is not counted for ".data". Opening the iterator with an error code makes a missing
// objects directory count as 0 instead of throwing.
int filesEnding(const fsys::path& dir, std::string_view suffix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fsys::recursive_directory_iterator(dir / "objects", ec))
    if (e.path().string().ends_with(suffix)) ++n;
  return n;
}

// A failure comes back as text starting with "ERR:", so a comparison with the expected bytes fails
// and shows the error's message.
std::string readAll(Storage& s, std::string_view key) {
  auto r = ReadAll(bgCached, s, key);
  return r ? *r : "ERR:" + r.error().Message();
}

// The first number is bytes held, the second is entries. The offered interface is dereferenced
// unchecked, so pass only a store that reports its size.
std::pair<int64_t, int64_t> sizeOf(const std::shared_ptr<Storage>& c) { return Offers<SizeReporter>(c)->Size(); }

TEST(Cached, NoCacheWithoutSizeOrDirectory) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  struct Case {
    std::string dir;
    int64_t size;
  } cases[] = {{dir.Path().string(), 0}, {dir.Path().string(), -1}, {"", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Compares pointers: with no room or no directory the caller gets the inner store itself back,
    // not a wrapper around it.
    EXPECT_EQ(NewCached(inner, c.dir, c.size).get(), inner.get());
  }
  EXPECT_NE(NewCached(inner, dir.Path().string(), 1000).get(), inner.get());
}

TEST(Cached, HitsNeverReachTheInnerStore) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  inner->Set("a/b.jpg", "hello");
  auto c = NewCached(inner, dir.Path().string(), 1000);
  EXPECT_EQ(readAll(*c, "a/b.jpg"), "hello");
  // Taken after the first read has filled the cache, so any later increase means a call got past
  // it.
  int opens = inner->Calls("open"), stats = inner->Calls("stat");
  // The doubled slash has to resolve to the same entry as "a/b.jpg"; a separate key would cost
  // another open and a second entry.
  EXPECT_EQ(readAll(*c, "a//b.jpg"), "hello");
  auto st = c->Stat(bgCached, "a/b.jpg");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(inner->Calls("open"), opens);
  EXPECT_EQ(inner->Calls("stat"), stats);
  EXPECT_EQ(sizeOf(c), std::make_pair(int64_t{5}, int64_t{1}));
  EXPECT_FALSE(c->Open(bgCached, "../x"));
}

TEST(Cached, ConcurrentMissesShareOneDownload) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  inner->Set("k", std::string(500, 'x'));
  Latch release;
  inner->SetHook([&](std::string_view op, const std::string&) -> Result<void> {
    // Holding the read rather than the open leaves the first download unfinished while other
    // readers arrive.
    if (op == "read") release.Wait();
    return Ok();
  });
  auto c = NewCached(inner, dir.Path().string(), 10000);
  std::atomic<int> started{0}, good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i) {
    ts.emplace_back([&] {
      // Counted before the read, so reaching 20 shows that the threads run, not that each has
      // joined the download. A late one finds the finished entry instead, and the open count is
      // still 1.
      ++started;
      if (readAll(*c, "k") == std::string(500, 'x')) ++good;
    });
  }
  while (started.load() < 20) std::this_thread::yield();
  release.Open();
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(inner->Calls("open"), 1);
}

TEST(Cached, WriteDuringAFillMakesTheFillStale) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  inner->Set("k", "old");
  Latch inRead, release;
  inner->SetHook([&](std::string_view op, const std::string&) -> Result<void> {
    if (op == "read") {
      // Tells the main thread that the fill has opened the old object and is now stuck before its
      // bytes arrive.
      inRead.Open();
      release.Wait();
    }
    return Ok();
  });
  auto c = NewCached(inner, dir.Path().string(), 10000);
  std::string first;
  std::thread reader([&] { first = readAll(*c, "k"); });
  inRead.Wait();
  // Must follow the wait: removed earlier, the hook might never hold the reader and the race would
  // not happen.
  inner->SetHook(nullptr);
  std::string fresh = "new bytes";
  BytesReader br(fresh);
  // The fill is still held here, so a Put that waited for it would hang the test.
  ASSERT_TRUE(c->Put(bgCached, "k", br));
  release.Open();
  reader.join();
  EXPECT_EQ(first, "old");  // that reader started before the write
  EXPECT_EQ(readAll(*c, "k"), "new bytes");
  // "new bytes" is 9 long; a size of 3 would mean that the stale fill had replaced the newer
  // entry.
  EXPECT_EQ(c->Stat(bgCached, "k")->Size, 9);
  EXPECT_EQ(sizeOf(c).second, 1);
}

TEST(Cached, DroppedEntryKeepsItsFilesUntilTheLastReaderCloses) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  inner->Set("k", "data");
  auto c = NewCached(inner, dir.Path().string(), 10000);
  ASSERT_EQ(readAll(*c, "k"), "data");
  auto held = c->Open(bgCached, "k");
  ASSERT_TRUE(held);
  ASSERT_TRUE(c->Delete(bgCached, "k"));
  EXPECT_TRUE(IsNotExist(c->Stat(bgCached, "k").error()));
  // The entry is already gone from lookups, yet its data file stays because the open reader still
  // counts as a user.
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 1);
  char buf[8];
  EXPECT_EQ(*held->first->Read(buf, sizeof buf), 4u);
  ASSERT_TRUE(held->first->Close());
  // A second Close succeeds too, and the totals below must not be reduced twice for it.
  EXPECT_TRUE(held->first->Close());
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 0);
  EXPECT_EQ(sizeOf(c), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(Cached, EvictsLeastRecentlyUsedByBytes) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  // Each object is 100 bytes, exactly a tenth of the 1000 limit, so each may be cached and ten
  // fill the cache.
  for (int i = 0; i < 12; ++i) inner->Set("k" + std::to_string(i), std::string(100, 'a'));
  auto c = NewCached(inner, dir.Path().string(), 1000);
  for (int i = 0; i < 10; ++i) readAll(*c, "k" + std::to_string(i));
  // Moves k0 behind k9 and leaves k1 the oldest, so k10 pushes out k1 and k11 pushes out k2.
  readAll(*c, "k0");  // now the most recent
  readAll(*c, "k10");
  readAll(*c, "k11");
  EXPECT_EQ(sizeOf(c), std::make_pair(int64_t{1000}, int64_t{10}));
  int opens = inner->Calls("open");
  readAll(*c, "k0");
  EXPECT_EQ(inner->Calls("open"), opens);  // kept
  readAll(*c, "k1");
  EXPECT_EQ(inner->Calls("open"), opens + 1);  // evicted first
  // Bringing k1 back pushes out k3, so the file count stays at ten.
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 10);
}

// A reader whose length nobody knows in advance.
class wholeReader final : public Reader {
 public:
  explicit wholeReader(std::string d) : d_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At most 7 bytes a call: 100 bytes come as fourteen reads of 7 and one of 2, then 0 marks the
    // end. The position never passes the size, so the subtraction cannot wrap.
    size_t k = std::min<size_t>({n, d_.size() - pos_, 7});
    std::copy_n(d_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

TEST(Cached, ObjectsAboveATenthAreNeverCached) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  auto c = NewCached(inner, dir.Path().string(), 1000);
  struct Case {
    std::string key;
    size_t size;
    bool viaPut;
    bool cached;
  } cases[] = {
      {"fits", 100, false, true},
      {"over", 101, false, false},
      {"put-fits", 100, true, true},
      {"put-over", 101, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    std::string data(k.size, 'z');
    if (k.viaPut) {
      wholeReader r(data);
      ASSERT_TRUE(c->Put(bgCached, k.key, r));
      // The inner store gets the whole object even when it is too large to cache.
      EXPECT_EQ(inner->Get(k.key), data);
    } else {
      inner->Set(k.key, data);
      EXPECT_EQ(readAll(*c, k.key), data);
    }
    int opens = inner->Calls("open");
    EXPECT_EQ(readAll(*c, k.key), data);
    // For a cached Put this is the first read, so a hit shows that the write itself filled the
    // cache.
    EXPECT_EQ(inner->Calls("open"), opens + (k.cached ? 0 : 1));
  }
  EXPECT_EQ(sizeOf(c), std::make_pair(int64_t{200}, int64_t{2}));
}

TEST(Cached, ShortDownloadFailsAndCachesNothing) {
  kr::test::TempDir dir;
  // Reports more bytes than its reader gives.
  class liar final : public MemStorage {
    Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override {
      auto r = MemStorage::Open(ctx, key);
      // The object claims 6 bytes and delivers 3, so the download ends early.
      if (r) r->second.Size += 3;
      return r;
    }
  };
  auto inner = std::make_shared<liar>();
  inner->Set("k", "abc");
  auto c = NewCached(inner, dir.Path().string(), 1000);
  auto r = ReadAll(bgCached, *c, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
  EXPECT_EQ(sizeOf(c).second, 0);
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 0);
}

TEST(Cached, RestartRebuildsTheIndexAndRemovesDamagedFiles) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>("s3|one");
  inner->Set("a.jpg", "aaaa");
  inner->Set("b.jpg", "bb");
  {
    // The inner scope destroys this cache before the damage is planted, so the next one has to
    // build its index from disk.
    auto c = NewCached(inner, dir.Path().string(), 1000);
    readAll(*c, "a.jpg");
    readAll(*c, "b.jpg");
  }
  // Leave damage behind: a lone data file, a meta whose hash is not its
  // key's, a temporary meta, and an older generation of a.jpg.
  const std::string hashA = Sha256Hex("a.jpg");
  const fsys::path sub = dir.Path() / "objects" / hashA.substr(0, 2);
  std::ofstream(sub / (hashA + ".1.data")) << "OLD!";
  // Key, hash and size all agree with the 4 bytes of "OLD!", so only the generation in the name
  // tells this pair from the current one.
  std::ofstream(sub / (hashA + ".1.meta")) << R"({"key":"a.jpg","size":4,"mod_time":"2025-01-01T00:00:00Z"})";
  std::ofstream(sub / "lone.5.data") << "x";
  std::ofstream(sub / "junk.meta.tmp") << "x";
  // As long as a real SHA-256 in hex, so the name is well formed and only the comparison with the
  // hash of "c.jpg" exposes it.
  const std::string bad(64, 'e');
  fsys::create_directories(dir.Path() / "objects" / "ee");
  std::ofstream(dir.Path() / "objects" / "ee" / (bad + ".9.meta")) << R"({"key":"c.jpg","size":1,"mod_time":"2025-01-01T00:00:00Z"})";
  std::ofstream(dir.Path() / "objects" / "ee" / (bad + ".9.data")) << "c";

  auto c = NewCached(inner, dir.Path().string(), 1000);
  // Only the two real objects count: 4 + 2 bytes.
  EXPECT_EQ(sizeOf(c), std::make_pair(int64_t{6}, int64_t{2}));
  int opens = inner->Calls("open");
  EXPECT_EQ(readAll(*c, "a.jpg"), "aaaa");
  EXPECT_EQ(inner->Calls("open"), opens);
  EXPECT_FALSE(fsys::exists(sub / (hashA + ".1.data")));
  EXPECT_FALSE(fsys::exists(sub / "lone.5.data"));
  EXPECT_FALSE(fsys::exists(sub / "junk.meta.tmp"));
  EXPECT_FALSE(fsys::exists(dir.Path() / "objects" / "ee" / (bad + ".9.meta")));
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 2);

  // Another remote store: the files are not its own.
  auto other = std::make_shared<MemStorage>("s3|two");
  auto c2 = NewCached(other, dir.Path().string(), 1000);
  EXPECT_EQ(sizeOf(c2), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(filesEnding(dir.Path(), ".data"), 0);
  std::ifstream id(dir.Path() / "cache-id");
  // The inner store's identity is kept beside the objects, which is how a changed store is
  // noticed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(id), {}), "s3|two");
}

TEST(Cached, RenameAndInnerErrorsPassThrough) {
  kr::test::TempDir dir;
  auto inner = std::make_shared<MemStorage>();
  inner->Set("a", "1");
  auto c = NewCached(inner, dir.Path().string(), 1000);
  readAll(*c, "a");
  ASSERT_TRUE(c->Rename(bgCached, "a", "b"));
  // The old name was cached, so a rename that left its entry behind would still serve it here.
  EXPECT_TRUE(IsNotExist(c->Open(bgCached, "a").error()));
  // Also fills the entry for "b", which the last check needs once opens fail.
  EXPECT_EQ(readAll(*c, "b"), "1");
  inner->SetHook([](std::string_view op, const std::string&) -> Result<void> {
    if (op == "open") return Fail(Error::Plain("remote down"));
    return Ok();
  });
  EXPECT_EQ(c->Open(bgCached, "x").error().Message(), "remote down");
  EXPECT_EQ(readAll(*c, "b"), "1");  // still a hit
}

}  // namespace
}  // namespace kr::storage
