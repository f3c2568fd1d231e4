// What an archive may unpack to, checked from its directory: names that
// repeat, records that share bytes, too many records, and a whole archive
// that unpacks to far more than it weighs. A refused import leaves nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "bundle/bundle.h"
#include "bundle/bundle_instance.h"
#include "bundle/zip_craft.h"

namespace kr::bundle {
namespace {

using testing::CraftDirectory;
using testing::CraftEntry;
using testing::CraftRecord;
using testing::CraftZip;
using testing::Instance;
using testing::LocalEntry;
using testing::ManyZeros;
using testing::SharedStream;
using testing::Zeros;

// The manifest shared by the crafted archives, so that each case differs only in what it adds.
const std::string kManifest = testing::kCraftManifest;

// Turns a result into one word to compare. A coded error gives its code, and an error without one
// gives its message behind a mark, so a failing comparison shows what went wrong.
std::string codeOf(const Result<Manifest>& m) {
  if (m) return "<ok>";
  return m.error().As() ? std::string(m.error().As()->Code()) : "<plain> " + m.error().Message();
}

TEST(ArchiveBounds, LayoutsThatAreRefused) {
  // A stored entry whose data holds a second entry's header and data.
  const std::string inner = LocalEntry("media/b.txt", "bee");
  // The two letters move the inner header away from the start of the data, so the two records have
  // different offsets and still share bytes.
  const std::string outerData = "xx" + inner;
  std::string nested = LocalEntry("manifest.json", kManifest);
  const uint64_t outerAt = nested.size();
  nested += LocalEntry("media/a.txt", outerData);
  // A local header has 30 fixed bytes, followed by the name and the data. With the 11 letters of
  // media/a.txt and the two filler bytes, the inner header starts 43 bytes after the outer one.
  const uint64_t innerAt = outerAt + 30 + std::string("media/a.txt").size() + 2;
  // The records are written by hand, because the directory has to claim both the outer and the
  // inner entry. The entries are stored uncompressed, so both sizes are the same.
  const CraftRecord manifestRecord{"manifest.json", 0, 0, testing::Crc(kManifest), kManifest.size(), kManifest.size()};
  const CraftRecord outer{"media/a.txt", outerAt, 0, testing::Crc(outerData), outerData.size(), outerData.size()};
  const CraftRecord innerRecord{"media/b.txt", innerAt, 0, testing::Crc("bee"), 3, 3};
  // The same two headers one after the other are apart.
  std::string apart = LocalEntry("manifest.json", kManifest);
  const uint64_t bAt = apart.size();
  apart += LocalEntry("media/b.txt", "bee");

  // Limits left empty are the defaults. The entry limit counts the manifest as well: with a bound
  // of 2, the manifest and one object pass, and a second object is too much.
  struct Case {
    const char* name;
    std::string bytes;
    ArchiveLimits limits;
    std::string code;
  } cases[] = {
      {"manifest twice", CraftZip({{"manifest.json", kManifest}, {"manifest.json", R"({"format":"other"})"}}), {},
       "bundle.entryDuplicate"},
      {"table twice",
       CraftZip({{"manifest.json", kManifest}, {"tables/pages.json", "[]"}, {"tables/pages.json", "null"}}), {},
       "bundle.entryDuplicate"},
      {"media twice", CraftZip({{"manifest.json", kManifest}, {"media/a.txt", "first"}, {"media/a.txt", "second"}}), {},
       "bundle.entryDuplicate"},
      {"two records, one header", SharedStream(Zeros(4096), 2, "x"), {}, "bundle.entryOverlap"},
      {"a header inside another's data", CraftDirectory(nested, {manifestRecord, outer, innerRecord}), {},
       "bundle.entryOverlap"},
      {"headers apart", CraftDirectory(apart, {manifestRecord, {"media/b.txt", bAt, 0, testing::Crc("bee"), 3, 3}}), {},
       "<ok>"},
      {"more records than allowed", CraftZip({{"manifest.json", kManifest}, {"media/a", "a"}, {"media/b", "b"}}),
       {.MaxEntries = 2}, "bundle.directoryTooLarge"},
      {"as many records as allowed", CraftZip({{"manifest.json", kManifest}, {"media/a", "a"}}), {.MaxEntries = 2},
       "<ok>"},
      {"a directory larger than allowed", CraftZip({{"manifest.json", kManifest}, {"media/a", "a"}}),
       {.MaxDirectory = 100}, "bundle.directoryTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Archive::Open(MemorySource(c.bytes), c.limits);
    // Opening works even for the archives that are refused. The verdict on the layout comes from
    // ReadManifest, so a caller must not skip that call.
    ASSERT_TRUE(a) << a.error().Message();
    auto m = ReadManifest(*a, store::Store::SchemaVersion());
    EXPECT_EQ(codeOf(m), c.code);
    if (m) continue;
    EXPECT_TRUE(IsInvalidBundle(m.error()));
    EXPECT_TRUE(m.error().Message().starts_with("invalid bundle: ")) << m.error().Message();
    EXPECT_TRUE(a->Entries().empty());  // nothing of an ambiguous directory is read
  }
}

// Entries each far below every entry rule add up past the archive's ratio.
TEST(ArchiveBounds, TheRatioIsTheWholeArchives) {
  const std::string bytes = ManyZeros(24, uint64_t(1) << 20, "z");
  // Makes sure that the archive really is extreme: 24 MiB out of less than 64 KiB is more than 384
  // times its size.
  ASSERT_LT(bytes.size(), size_t(64) << 10);
  const uint64_t packed = bytes.size();
  // The sum covers all entries, so the bytes of the manifest count too. Without them the case one
  // byte above the floor would test a different limit.
  const uint64_t total = 24 * (uint64_t(1) << 20) + kManifest.size();
  // The division rounds down, so the bound is tested from both sides. With a total of 1000 and 300
  // packed, the ratio is 3.3: a bound of 3 refuses it and 4 lets it pass. The floor is inclusive,
  // as a total equal to it passes even with a ratio of 1.
  struct Case {
    const char* name;
    ArchiveLimits limits;
    std::string code;
  } cases[] = {
      {"the default bound", {}, "bundle.ratioTooHigh"},
      {"unpacked size at the floor", {.MaxRatio = 1, .RatioFloor = total}, "<ok>"},
      {"one byte above the floor", {.MaxRatio = 1, .RatioFloor = total - 1}, "bundle.ratioTooHigh"},
      {"within the ratio", {.MaxRatio = total / packed + 1, .RatioFloor = 0}, "<ok>"},
      {"past the ratio", {.MaxRatio = total / packed, .RatioFloor = 0}, "bundle.ratioTooHigh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Archive::Open(MemorySource(bytes), c.limits);
    ASSERT_TRUE(a) << a.error().Message();
    auto m = ReadManifest(*a, store::Store::SchemaVersion());
    EXPECT_EQ(codeOf(m), c.code);
    if (!m) {
      EXPECT_TRUE(m.error().As()->ParamsMap().contains("ratio"));
    }
  }
}

// Every file and folder below the media root, folders with a slash.
std::set<std::string> tree(const Instance& b) {
  std::set<std::string> out;
  const std::filesystem::path root = b.dir.File("media");
  std::error_code ec;
  // The steps use the error code too, so a missing media folder gives an empty set and no
  // exception.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// 20,000 entries of one byte each: 20 KB of content that takes 80 MB of
// disk blocks.
std::string tinyEntries() {
  std::vector<CraftEntry> entries = {{"manifest.json", kManifest}};
  // Small entries cost far more on disk than they hold, since each file takes at least a whole
  // block, commonly 4 KB.
  for (int i = 0; i < 20000; ++i) entries.push_back({"media/tiny/" + std::to_string(i), "x"});
  return CraftZip(entries);
}

// A refused import writes nothing that stays: no media object or folder,
// no staged object, no row.
TEST(ArchiveBounds, RefusedImportsLeaveNothingBehind) {
  // The space cases show that free disk is not compared with content bytes alone: an object of 1
  // MiB is refused with 32 MiB free, and 20 KB in tiny files with 100 MiB free. The last case
  // passes all checks beforehand and fails only at its second object, when the first is already
  // staged.
  struct Case {
    const char* name;
    std::string bytes;
    std::function<Result<uint64_t>()> free;
    std::string code;  // empty: a plain failure
    bool backedUp;     // whether the backup was taken before the refusal
  } cases[] = {
      {"many entries of zeros", ManyZeros(24, uint64_t(1) << 20, "count"), {}, "bundle.ratioTooHigh", false},
      {"records over one stream", SharedStream(Zeros(uint64_t(1) << 20), 30, "overlap"), {}, "bundle.entryOverlap", false},
      {"more than the free disk",
       CraftZip({{"manifest.json", kManifest}, {"media/new/a.bin", std::string(1 << 20, 'a')}}),
       []() -> Result<uint64_t> { return uint64_t(32) << 20; }, "bundle.noSpace", false},
      {"tiny entries past the free disk", tinyEntries(), []() -> Result<uint64_t> { return uint64_t(100) << 20; },
       "bundle.noSpace", false},
      {"a checksum that fails after a staged object",
       CraftZip({{"manifest.json", kManifest},
                 {"media/new/a.txt", "staged first"},
                 {"media/new/deeper/b.txt", "broken", {}, 12345}}),
       {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so that what one import leaves cannot hide behind another.
    Instance b;
    b.seed();
    // Fingerprint and file tree are taken together, as the one covers the content and the other
    // shows stray files and folders.
    const std::string before = b.fingerprint();
    const auto files = tree(b);
    auto a = Archive::Open(MemorySource(c.bytes));
    ASSERT_TRUE(a) << a.error().Message();
    ImportOptions o;
    o.Media = b.media.get();
    o.FreeSpace = c.free;
    bool backedUp = false;
    // Called when the import is about to change something. Here it only notes that it was reached,
    // and its success lets the import go on.
    o.BeforeChanges = [&]() -> Result<void> {
      backedUp = true;
      return Ok();
    };
    auto r = Import(Context::Background(), *b.st, *a, o);
    ASSERT_FALSE(r);
    // The checksum failure carries no code, so it compares as an empty string.
    EXPECT_EQ(r.error().As() ? std::string(r.error().As()->Code()) : "", c.code) << r.error().Message();
    EXPECT_EQ(b.fingerprint(), before);
    // In the last case this covers the folders media/new and media/new/deeper as well as the
    // staged a.txt.
    EXPECT_EQ(tree(b), files);
    EXPECT_EQ(backedUp, c.backedUp);
  }
}

// Honest bundles: the demo, photos that do not compress, and a large table
// of rows alike but for their ids (about 37 times), each above the floor
// where the ratio applies.
TEST(ArchiveBounds, HonestBundlesPass) {
  {
    Instance b;
    auto r = b.import(testing::readBytes(std::string(KR_FIXTURES) + "/../../demo/demo.krb"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->MediaWritten, 3);
  }
  {
    std::vector<CraftEntry> photos = {{"manifest.json", kManifest}};
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 6; ++i) {
      std::string data(3 << 20, '\0');
      // A xorshift generator with a fixed start gives the same noise on every run, and noise
      // hardly compresses. The start must not be 0, or every byte would be 0. Each step keeps the
      // low byte.
      for (char& ch : data) seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17, ch = char(seed);
      photos.push_back({"media/2026/01/photo-" + std::to_string(i) + ".jpg", std::move(data)});
    }
    Instance b;
    auto r = b.import(CraftZip(photos));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->MediaWritten, 6);
  }
  {
    // Adds rows until the table reaches 50 MiB. Only the id changes, which makes it compress
    // unusually well for honest data.
    std::string rows = "[";
    for (int id = 1; rows.size() < (size_t(50) << 20); ++id) {
      rows += (id > 1 ? "," : "") + std::string(R"({"collection_id":3,"created_at":1700000000,"data":"{}","id":)") +
              std::to_string(id) + R"(,"position":0,"updated_at":1700000000})";
    }
    rows += "]";
    // The callback copies the n bytes at the offset asked for, so the table is compressed piece by
    // piece from the string already in memory.
    const auto table = testing::DeflateStream(rows.size(), [&](char* p, size_t n, uint64_t at) { std::memcpy(p, rows.data() + at, n); });
    const std::string bytes = CraftZip({{"manifest.json", kManifest}, testing::DeflatedEntry("tables/collection_items.json", table)});
    // Guards the case itself: if the table compressed less, passing would say nothing about the
    // ratio rule.
    ASSERT_GT(rows.size() / bytes.size(), 20u);
    auto a = Archive::Open(MemorySource(bytes));
    ASSERT_TRUE(a);
    // Reading the manifest is enough here, as the ratio is judged at that point. The rows are not
    // imported.
    auto m = ReadManifest(*a, store::Store::SchemaVersion());
    EXPECT_EQ(codeOf(m), "<ok>");
  }
}

}  // namespace
}  // namespace kr::bundle
