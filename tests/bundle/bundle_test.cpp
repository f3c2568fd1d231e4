// The bundle writer, reader and import on a store and a media directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bundle/bundle.h"
#include "bundle/internal/decode.h"
#include "storage/storage.h"
#include "store/db.h"
#include "store/store.h"
#include "support/mem_storage.h"
#include "support/store_fixture.h"
#include "support/sync_calls.h"
#include "util/crypto.h"
#include "bundle/bundle_instance.h"
#include "bundle/zip_craft.h"
#include "support/resident.h"

namespace kr::bundle {
namespace {

using testing::CraftEntry;
using testing::CraftZip;

using testing::Instance;
using testing::readBytes;

// Tests the bundle code from end to end: instances are exported to ZIP archives in memory, the
// entries are compared as text, and exported or hand-made bundles are imported into other
// instances. Whether an import changed anything is judged by the store's fingerprint and the map
// of media objects, taken before and after it. No test uses another's instance; the one setting
// shared between tests, calls::failOn, is cleared by the test that sets it. Several tests run the
// unzip program and one forks a child process, so they need a POSIX system with unzip installed.
std::string entryText(const std::string& bundle, const std::string& name) {
  auto a = Archive::Open(MemorySource(bundle));
  EXPECT_TRUE(a);
  const Entry* e = a->Find(name);
  if (e == nullptr) return "<none>";
  auto body = a->ReadAll(*e, kMaxEntry);
  EXPECT_TRUE(body) << body.error().Message();
  return body ? *body : "";
}

// `unzip -t` accepts the archive.
void expectUnzipOK(const std::string& bundle, const store::TempDir& dir) {
  const std::string path = dir.File("check.zip");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip reads it.
  std::ofstream(path, std::ios::binary) << bundle;
  const std::string cmd = "unzip -tq " + path + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "unzip -t refuses the archive";
}

// ---- Writer ----

TEST(BundleWriter, EntriesManifestAndEntryForm) {
  Instance a;
  a.seed();
  // A key with the staging suffix stays out of the bundle: the list of names below lacks it, and
  // the manifest counts three media files, not four.
  a.put("2026/01/half.jpg.kr-import", "staging");
  const std::string b = a.exportBundle();
  expectUnzipOK(b, a.dir);

  auto ar = Archive::Open(MemorySource(b));
  ASSERT_TRUE(ar);
  std::vector<std::string> names;
  for (const auto& e : ar->Entries()) names.push_back(e.Name);
  // The order is fixed: the manifest, the tables as kTables lists them, then the media by key. In
  // byte order '-' comes before '.', so photo-w5.jpg stands ahead of photo.jpg.
  std::vector<std::string> want = {"manifest.json"};
  for (auto t : kTables) want.push_back("tables/" + std::string(t) + ".json");
  for (auto m : {"media/2026/01/photo-w5.jpg", "media/2026/01/photo.jpg", "media/docs/a.txt"}) want.push_back(m);
  EXPECT_EQ(names, want);
  // Method 0 is stored and 8 is deflated: media go in as they are, the JSON entries are
  // compressed.
  for (const auto& e : ar->Entries()) EXPECT_EQ(e.Method, e.Name.starts_with("media/") ? 0 : 8) << e.Name;

  const std::string manifest = entryText(b, "manifest.json");
  EXPECT_TRUE(manifest.starts_with(R"({"format":"korvanecms-bundle","version":1,"schema":)" +
                                   std::to_string(store::Store::SchemaVersion()) + R"(,"created_at":)"))
      << manifest;
  // The three objects of the seed have five bytes each, which gives the 15 in media_bytes; the
  // seven bytes of the staging object are not in it.
  EXPECT_NE(manifest.find(R"(,"commit":"abc123","counts":{"assets":1,"collection_items":2,"collections":2,)"
                          R"("files":1,"flow_nodes":1,"folders":2,"global_blocks":1,"import_profiles":1,)"
                          R"("page_assets":1,"pages":3,"pens":1,"redirects":1,"remote_sources":1,)"
                          R"("snippet_assets":1,"snippets":1,"workflows":1},"media_files":3,"media_bytes":15}
)"),
            std::string::npos)
      << manifest;

  const std::string pages = entryText(b, "tables/pages.json");
  EXPECT_TRUE(pages.starts_with(R"([{"blocks":"","body_attrs":"","catch_all":0,)")) << pages.substr(0, 80);
  EXPECT_TRUE(pages.ends_with("}]\n"));
  // The newline after the closing bracket is the sole one, as JSON escapes line breaks inside
  // strings: a table is one line, however many rows it has.
  EXPECT_EQ(std::count(pages.begin(), pages.end(), '\n'), 1);
  // Markup characters stay as they are in a bundle, unlike in the text that is hashed for the
  // fingerprint.
  EXPECT_NE(pages.find(R"("html":"<h1>Fish & chips</h1>")"), std::string::npos);
  // The line separators U+2028 and U+2029 are escaped although JSON allows them bare, while the Ü
  // further down is plain UTF-8.
  EXPECT_NE(pages.find(R"("html":"a\u2028b\u2029c")"), std::string::npos);
  EXPECT_NE(pages.find(R"("parent_id":null)"), std::string::npos);
  EXPECT_NE(pages.find(R"("title":"Über uns")"), std::string::npos);
  // A fractional sort value has to survive as a number, neither rounded nor quoted.
  EXPECT_NE(entryText(b, "tables/collection_items.json").find(R"("sort":1.5)"), std::string::npos);
}

// An empty media directory and an export without media both count zero files; no_media alone tells
// them apart. The import needs the difference, since a bundle without media must leave local
// objects alone.
TEST(BundleWriter, EmptyInstanceAndNoMedia) {
  Instance a;
  const std::string noMedia = a.exportBundle(false);
  EXPECT_NE(entryText(noMedia, "manifest.json").find(R"("media_files":0,"media_bytes":0,"no_media":true})"),
            std::string::npos);
  const std::string withMedia = a.exportBundle(true);
  EXPECT_NE(entryText(withMedia, "manifest.json").find(R"("media_files":0,"media_bytes":0})"), std::string::npos);
  for (auto t : kTables) EXPECT_EQ(entryText(withMedia, "tables/" + std::string(t) + ".json"), "[]\n") << t;

  // The hashing input of an empty instance, spelled out.
  std::string all, content;
  // Each table adds its name and its rows with no separator, so an empty pages table gives
  // pages[]. In the content hash, collection_items without a row to count is null instead of an
  // empty array.
  for (auto t : kTables) {
    all += std::string(t) + "[]";
    content += std::string(t) + (t == "collection_items" ? "null" : "[]");
  }
  EXPECT_EQ(a.fingerprint(), Sha256Hex(all));
  EXPECT_EQ(a.contentFingerprint(), Sha256Hex(content));
}

// The fingerprint tags backups and compares instances: its bytes are fixed.
TEST(BundleWriter, FingerprintOfTheFixtureIsPinned) {
  Instance a;
  a.seed();
  // Both values depend on the rows of content.sql as well as on the hashing, so an edit of the
  // fixture changes them too.
  EXPECT_EQ(a.fingerprint(), "c8eb64e0aa2fd3d72f9737aae264f2ccc2c0e156728f52bb66a2cb28a8b98863");
  EXPECT_EQ(a.contentFingerprint(), "85db21ef5243724fe7b583252d067d4781b39ed42594cc235a33b221019e55f5");
}

// The first half rebuilds the hashed text by hand for one row. The second half changes a seeded
// instance step by step and checks which of the two fingerprints moves.
TEST(BundleWriter, FingerprintHashesHTMLEscapedAndContentIgnoresHitsAndLiveEntries) {
  Instance a;
  a.sql("INSERT INTO snippets (id, name, content, created_at, updated_at) VALUES (1, 'x', '<a&b>', 1, 2)");
  std::string want;
  for (auto t : kTables) {
    want += std::string(t);
    want += t == "snippets" ? R"([{"content":"\u003ca\u0026b\u003e","created_at":1,"description":"","folder":"",)"
                              R"("id":1,"name":"x","page_layout":"","schema":"","updated_at":2}])"
                            : "[]";
  }
  EXPECT_EQ(a.fingerprint(), Sha256Hex(want));

  Instance b;
  b.seed();
  struct Case {
    const char* name;
    const char* sql;
    // Whether the content fingerprint has to change; the full fingerprint must change in each
    // case.
    bool contentChanges;
  } cases[] = {
      {"redirect hit", "UPDATE redirects SET hits = hits + 1, last_hit_at = 1800000000", false},
      {"live entry", "UPDATE collection_items SET data = '{\"n\":2}' WHERE id = 2", false},
      {"new live entry", "INSERT INTO collection_items (collection_id, created_at, updated_at) VALUES (2, 1, 1)", false},
      {"plain entry", "UPDATE collection_items SET data = '{}' WHERE id = 1", true},
      {"page", "UPDATE pages SET title = 'x' WHERE id = 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run on one instance and their changes add up, so each compares with values taken
    // just before its own statement.
    const std::string f = b.fingerprint(), cf = b.contentFingerprint();
    b.sql(c.sql);
    EXPECT_NE(b.fingerprint(), f);
    EXPECT_EQ(b.contentFingerprint() != cf, c.contentChanges);
  }
  // Only entries of live collections left: hashed as null.
  b.sql("DELETE FROM collection_items WHERE collection_id = 1");
  // This instance reaches the same content by another way: it has no entries at all and 99 hits,
  // while b keeps its live entries and its own hit count. The new title repeats what the last case
  // did to b, since a page does count as content.
  Instance c;
  c.seed();
  c.sql("DELETE FROM collection_items");
  c.sql("UPDATE redirects SET hits = 99");
  c.sql("UPDATE pages SET title = 'x' WHERE id = 2");
  EXPECT_EQ(b.contentFingerprint(), c.contentFingerprint());
}

// The cancellation comes from inside the sink, while the export is running, so the export itself
// has to notice it between two media entries.
TEST(BundleWriter, CancelledExportEndsBeforeTheNextMediaEntry) {
  Instance a;
  a.seed();
  Context ctx = Context::Background().WithCancel();
  std::string out;
  ExportOptions o;
  o.Media = a.media.get();
  auto m = Export(ctx, *a.st, o, [&](std::string_view b) {
    out.append(b);
    // The name shows up in the output with the header of the first media entry. By key order
    // photo.jpg is next, and its name must not follow.
    if (out.find("media/2026/01/photo-w5.jpg") != std::string::npos) ctx.Cancel();
    return true;
  });
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrCanceled)) << m.error().Message();
  // The message is evaluated on failure alone, when find has a real position to cut the excerpt
  // from.
  EXPECT_EQ(out.find("media/2026/01/photo.jpg"), std::string::npos) << out.substr(out.find("media/2026/01/photo.jpg") - 40, 80);
  // These four bytes open the end record of a ZIP. Without that record the output cannot be opened
  // as an archive, so a cancelled export does not pass for a complete one.
  EXPECT_EQ(out.find(std::string("PK\x05\x06", 4)), std::string::npos) << "a central directory was written";
}

// Media are read ahead of the archive: objects larger than what is read
// ahead come out whole, and a failure of the storage, an object shorter than
// its size or a sink that stops ends the export at that object, without a
// central directory.
TEST(BundleWriter, MediaPartCopiesWholeObjectsAndStopsAtTheFirstFailure) {
  Instance a;
  storage::testing::MemStorage mem;
  std::string big(5 << 20, '\0');
  // Taken alone, i * 7 would repeat every 256 bytes and hide blocks that are swapped or written
  // twice. The second term shifts the pattern every 4099 bytes: offset 0 holds 0, offset 8192
  // holds 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4099);
  mem.Set("a/big.bin", big);
  mem.Set("b/small.txt", "small");
  mem.Set("c/last.bin", big.substr(0, 700000));
  ExportOptions o;
  o.Media = &mem;
  // The options are captured by reference, so the later change of o.Media to another storage takes
  // effect in the same helper.
  auto run = [&](const Sink& sink) { return Export(Context::Background(), *a.st, o, sink); };
  std::string out;
  ASSERT_TRUE(run([&](std::string_view b) {
    out.append(b);
    return true;
  }));
  EXPECT_EQ(entryText(out, "media/a/big.bin"), big);
  EXPECT_EQ(entryText(out, "media/b/small.txt"), "small");
  EXPECT_EQ(entryText(out, "media/c/last.bin"), big.substr(0, 700000));
  expectUnzipOK(out, a.dir);

  struct Case {
    const char *op, *key;  // the storage call that fails
    size_t stopAt;         // the sink refuses once it holds this much (0: never)
    const char* want;      // in the export's error
    // Entry names that the output must hold or must not hold; null skips the check.
    const char *present, *absent;
  } cases[] = {
      {"open", "b/small.txt", 0, "open failed", nullptr, "media/c/last.bin"},
      {"read", "a/big.bin", 0, "read failed", nullptr, "media/c/last.bin"},
      {"read", "c/last.bin", 0, "read failed", "media/b/small.txt", nullptr},
      {"none", "", 2u << 20, "the client went away", nullptr, "media/c/last.bin"},  // inside a/big.bin
      // The archive is made ahead of the sink: a refusal inside a/big.bin
      // counts, not a later failure the archive may already have met.
      {"read", "c/last.bin", 2u << 20, "the client went away", nullptr, "media/b/small.txt"},
      {"none", "", 1, "the client went away", nullptr, "media/a/big.bin"},  // the first bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.key + " " + std::to_string(c.stopAt));
    mem.SetHook([&](std::string_view op, const std::string& key) -> Result<void> {
      // The operation none matches no storage call, so in those cases the sink is what fails.
      if (op == c.op && key == c.key) return Fail(Error::Plain(std::string(op) + " failed"));
      return Ok();
    });
    out.clear();
    auto m = run([&](std::string_view b) {
      out.append(b);
      // The block that reaches the limit is appended before the refusal, so the output can end up
      // larger than stopAt. With a limit of 1, the very first block is refused.
      if (c.stopAt == 0 || out.size() < c.stopAt) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the archive run ahead
      return false;
    });
    ASSERT_FALSE(m);
    // Where both the storage and the sink fail, this shows which of the two errors the export
    // reports.
    EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << m.error().Message();
    // These bytes open a central directory header. The directory follows the last entry, so
    // finding one would mean that the export went on to the end in spite of the failure.
    EXPECT_EQ(out.find(std::string("PK\x01\x02", 4)), std::string::npos) << "a central directory was written";
    if (c.present) {
      EXPECT_NE(out.find(c.present), std::string::npos);
    }
    if (c.absent) {
      EXPECT_EQ(out.find(c.absent), std::string::npos);
    }
  }

  // An object that ends before the size its storage reported.
  struct shortened : storage::testing::MemStorage {
    Result<std::pair<std::unique_ptr<storage::Object>, storage::Info>> Open(const Context& ctx,
                                                                             std::string_view key) override {
      auto r = MemStorage::Open(ctx, key);
      // The storage now reports 15 bytes for an object that ends after 5. The object before it is
      // whole, so the error has to name this one.
      if (r && key == "b/small.txt") r->second.Size += 10;
      return r;
    }
  } cut;
  cut.Set("a/big.bin", big);
  cut.Set("b/small.txt", "small");
  o.Media = &cut;
  auto m = run([](std::string_view) { return true; });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "zip: media/b/small.txt: the file is shorter than its size");
}

// Integration: more entries than a plain ZIP end record counts.
TEST(BundleWriter, Zip64RecordsPastSixtyFiveThousandEntries) {
  Instance a;
  storage::testing::MemStorage mem;
  // The plain end record counts entries in 16 bits, up to 65535, so this many media pass the limit
  // even without the manifest and the tables.
  constexpr int kObjects = 65536;
  for (int i = 0; i < kObjects; ++i) mem.Set("m/" + std::to_string(i), "x");
  std::string out;
  ExportOptions o;
  o.Media = &mem;
  ASSERT_TRUE(Export(Context::Background(), *a.st, o, [&](std::string_view b) {
    out.append(b);
    return true;
  }));
  size_t z64 = 0;
  // Counts the signature of the ZIP64 end record. The media are single letters and cannot contain
  // it.
  for (size_t at = 0; (at = out.find(std::string("PK\x06\x06", 4), at)) != std::string::npos; ++at) ++z64;
  EXPECT_EQ(z64, 1u);
  auto ar = Archive::Open(MemorySource(out));
  ASSERT_TRUE(ar) << ar.error().Message();
  // The 17 are the manifest and the 16 tables, which are written even when empty.
  EXPECT_EQ(ar->Entries().size(), size_t(kObjects) + 17);
  expectUnzipOK(out, a.dir);
}

// ---- Reader and import ----

TEST(BundleImport, RoundTripGivesTheSameContentAndMedia) {
  Instance a, b;
  a.seed();
  const std::string bundle = a.exportBundle();
  // The bundle has no such key, so the import has to remove it: this is the one object in
  // MediaRemoved.
  b.put("stale/old.txt", "old");
  // Live entries are taken from the bundle here. By default they would be left out, and the
  // fingerprints of the two instances would differ.
  auto r = b.import(bundle, false, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(b.fingerprint(), a.fingerprint());
  EXPECT_EQ(b.objects(), a.objects());
  EXPECT_EQ(r->MediaWritten, 3);
  EXPECT_EQ(r->MediaRemoved, 1);
  EXPECT_EQ(r->Imported.at("pages"), 3);
  // An empty list of kept domains is encoded as null, not as an empty array.
  EXPECT_TRUE(EncodeResult(*r).find(R"("domains_kept":null,"media_written":3,"media_skipped":0,"media_removed":1})") !=
              std::string::npos)
      << EncodeResult(*r);
  // The same bundle again: nothing to write.
  auto again = b.import(bundle, false, true);
  ASSERT_TRUE(again);
  // Objects whose content is already there are counted as skipped and not written again.
  EXPECT_EQ(again->MediaSkipped, 3);
  EXPECT_EQ(again->MediaWritten, 0);
  // And the bundle written from the copy holds the same tables.
  const std::string copy = b.exportBundle();
  // Compares the text of each table, so a difference points to its table, which the fingerprint
  // cannot do.
  for (auto t : kTables)
    EXPECT_EQ(entryText(copy, "tables/" + std::string(t) + ".json"),
              entryText(bundle, "tables/" + std::string(t) + ".json"));
  // A bundle that zip made from the entries imports as well.
  const std::string root = a.dir.File("unpacked");
  std::ofstream(a.dir.File("b.zip"), std::ios::binary) << bundle;
  ASSERT_EQ(std::system(("unzip -q -d " + root + " " + a.dir.File("b.zip")).c_str()), 0);
  // The zip program is optional, and without it this part is left out. The unzip program is needed
  // in any case.
  if (std::system("command -v zip >/dev/null 2>&1") == 0) {
    // An archive made by zip -r also has entries for the directories, and its media may be
    // deflated. The import has to accept this form although the writer does not produce it.
    ASSERT_EQ(std::system(("cd " + root + " && zip -qr ../z.zip manifest.json tables media").c_str()), 0);
    Instance c;
    auto rz = c.import(readBytes(a.dir.File("z.zip")), false, true);
    ASSERT_TRUE(rz) << rz.error().Message();
    EXPECT_EQ(c.fingerprint(), a.fingerprint());
    EXPECT_EQ(c.objects(), a.objects());
  }
}

// Runs one bundle against the same local entries with each combination of the two options. Keeping
// the items takes precedence when both are set.
TEST(BundleImport, EntriesByMode) {
  Instance a;
  a.seed();
  const std::string bundle = a.exportBundle();
  struct Case {
    const char* name;
    bool keep, live;
    // id:collection:data of every entry after the import, in id order
    std::string items;
    // The counters expected in the result: kept and dropped are used when the local items are
    // kept, liveKept in the default mode.
    int64_t kept, dropped, liveKept;
    // When the local items are kept, the bundle's entries are not imported, and the result has no
    // collection_items key instead of a zero.
    bool itemsCounted;
  } cases[] = {
      // The local live entry's id is the bundle's entry 1: it gets a new one,
      // above every id this instance has given (6).
      {"default", false, false, R"(1:1:{"title":"Hello <world>"} 7:2:{"local":"vote"})", 0, 0, 1, true},
      {"keep", true, false, R"(1:2:{"local":"vote"} 5:1:{"local":"news"})", 2, 1, 0, false},
      {"keep wins over live", true, true, R"(1:2:{"local":"vote"} 5:1:{"local":"news"})", 2, 1, 0, false},
      {"live from bundle", false, true, R"(1:1:{"title":"Hello <world>"} 2:2:{"n":1})", 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance b;
    // The two collections that the bundle also has carry other ids here, so kept entries must move
    // with them: the vote goes from collection 7 to 2, the news from 8 to 1. The bundle has no
    // counterpart for collection 9, so entry 6 is the one dropped when items are kept.
    b.sql(R"(INSERT INTO collections (id, slug, name, live, created_at, updated_at) VALUES
               (7, 'votes', 'Votes', 1, 1, 1), (8, 'news', 'News', 0, 1, 1), (9, 'mine', 'Mine', 0, 1, 1);
             INSERT INTO collection_items (id, collection_id, data, created_at, updated_at) VALUES
               (1, 7, '{"local":"vote"}', 1, 1), (5, 8, '{"local":"news"}', 1, 1), (6, 9, '{"local":"mine"}', 1, 1);)");
    auto r = b.import(bundle, c.keep, c.live);
    ASSERT_TRUE(r) << r.error().Message();
    std::string items;
    (void)b.st->RawDB().Plain().Query("SELECT id, collection_id, data FROM collection_items ORDER BY id", {},
                                      [&](const store::Row& row) {
                                        if (!items.empty()) items += " ";
                                        items += row.Text(0) + ":" + row.Text(1) + ":" + row.Text(2);
                                      });
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(r->KeptItems, c.kept);
    EXPECT_EQ(r->DroppedItems, c.dropped);
    EXPECT_EQ(r->LiveKept, c.liveKept);
    EXPECT_EQ(r->Imported.contains("collection_items"), c.itemsCounted);
    if (c.itemsCounted) {
      // The bundle has one entry in the plain collection and one in the live one. The second is
      // imported only when live entries come from the bundle.
      EXPECT_EQ(r->Imported.at("collection_items"), c.live ? 2 : 1);
    }
  }
}

// A restore of the instance's own earlier bundle while its live collection
// went on: entries added (one id above all), edited and deleted since.
TEST(BundleImport, LiveEntriesChangedSinceTheExportAreKept) {
  Instance a;
  a.seed();
  // With the two seeded entries this makes four in the live collection 2 (ids 2 to 5) and four in
  // the plain collection 1 (ids 1, 6, 7 and 8).
  a.sql(R"(INSERT INTO collection_items (id, collection_id, data, created_at, updated_at) VALUES
             (3, 2, '{"n":3}', 1, 1), (4, 2, '{"n":4}', 1, 1), (5, 2, '{"n":5}', 1, 1),
             (6, 1, '{"t":6}', 1, 1), (7, 1, '{"t":7}', 1, 1), (8, 1, '{"t":8}', 1, 1);)");
  const std::string bundle = a.exportBundle();
  // The new entry gets id 9, one above the highest. The live collection then holds entries 2, 3, 5
  // and 9, which are the four that LiveKept counts; entry 4 is gone.
  a.sql(R"(INSERT INTO collection_items (collection_id, data, created_at, updated_at) VALUES (2, '{"n":"new"}', 2, 2);
           UPDATE collection_items SET data = '{"n":"edited"}' WHERE id = 3;
           DELETE FROM collection_items WHERE id = 4;
           UPDATE collection_items SET data = '{"t":"local edit"}' WHERE id = 6;)");
  auto entries = [&](int64_t collection) {
    // The import may give live entries new ids, so they are compared by their data alone. A
    // multiset still notices an entry that is lost or doubled.
    std::multiset<std::string> out;
    (void)a.st->RawDB().Plain().Query("SELECT data FROM collection_items WHERE collection_id = ?", {collection},
                                      [&](const store::Row& row) { out.insert(row.Text(0)); });
    return out;
  };
  const auto liveBefore = entries(2);
  auto r = a.import(bundle);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->LiveKept, 4);
  EXPECT_EQ(entries(2), liveBefore);
  // The plain collection goes back to the bundle's state, so the local edit of entry 6 is undone.
  EXPECT_EQ(entries(1), (std::multiset<std::string>{R"({"title":"Hello <world>"})", R"({"t":6})", R"({"t":7})",
                                                    R"({"t":8})"}));
  // The entry added after the export keeps its id; the others got new ones.
  EXPECT_EQ(a.text(R"(SELECT data FROM collection_items WHERE id = 9)"), R"({"n":"new"})");
  // Four live and four plain entries: the deleted entry 4 does not come back with the bundle.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM collection_items"), 8);
}

// Two bundles of the same pages, one without a default site and one with page 3 as default, are
// imported into instances that have a default site of their own.
TEST(BundleImport, WebsitesKeepDomainsDefaultMarkAndTheirNotFoundLog) {
  Instance a;
  a.seed();
  a.sql("UPDATE pages SET domains = '', default_site = 0 WHERE parent_id IS NULL");
  const std::string noDefault = a.exportBundle(false);
  a.sql("UPDATE pages SET default_site = 1 WHERE id = 3");
  const std::string withDefault = a.exportBundle(false);

  auto local = [](Instance& b) {
    // Page 1 exists in the bundle too and page 9 does not. Each has one row in the not-found log,
    // so the import has to keep one row and drop the other.
    b.sql(R"(INSERT INTO pages (id, slug, title, created_at, updated_at, domains, default_site) VALUES
               (1, '', 'Local', 1, 1, 'local.test', 1), (9, '', 'Gone', 1, 1, 'gone.test', 0);
             INSERT INTO not_found_log (root_id, path, hits, first_at, last_at, ignored) VALUES
               (1, '/kept', 3, 1, 2, 1), (9, '/dropped', 1, 1, 1, 0);)");
  };
  Instance b;
  local(b);
  auto r = b.import(noDefault);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DomainsKept, std::vector<int64_t>{1});
  EXPECT_EQ(b.text("SELECT domains FROM pages WHERE id = 1"), "local.test");
  // Page 3 was not there before, so it has no local domains to keep and takes the bundle's empty
  // value.
  EXPECT_EQ(b.text("SELECT domains FROM pages WHERE id = 3"), "");
  // No page in the bundle is marked as default, so the local mark on page 1 stays.
  EXPECT_EQ(b.text("SELECT group_concat(id) FROM pages WHERE default_site = 1"), "1");
  EXPECT_EQ(r->NotFoundKept, 1);
  // The kept row is not reset: it still has its 3 hits and its ignored mark.
  EXPECT_EQ(b.text("SELECT group_concat(path || ':' || hits || ':' || ignored) FROM not_found_log"), "/kept:3:1");
  EXPECT_NE(EncodeResult(*r).find(R"("notfound_kept":1,"domains_kept":[1])"), std::string::npos);

  Instance c;
  local(c);
  ASSERT_TRUE(c.import(withDefault));
  // A mark in the bundle wins, and page 1 loses its own, so there is one default site and not two.
  EXPECT_EQ(c.text("SELECT group_concat(id) FROM pages WHERE default_site = 1"), "3");
}

TEST(BundleImport, StaleMediaGoUnlessTheTrashHoldsThem) {
  Instance a;
  a.seed();
  const std::string bundle = a.exportBundle();
  Instance b;
  b.put("old/photo.jpg", "keep me");
  // The trash row below names old/photo.jpg alone. This variant and its webp twin have to be kept
  // along with it, or a photo taken back from the trash would lack them.
  b.put("old/photo-320w.jpg", "variant");
  b.put("old/photo-320w.jpg.webp", "twin of the variant");
  b.put("old/other.txt", "stale");
  // The same key with other content gets overwritten, while the photo in the next line equals the
  // bundle's and is skipped. With photo-w5.jpg, which is absent here, that makes two written and
  // one skipped.
  b.put("docs/a.txt", "changed");
  b.put("2026/01/photo.jpg", "JPEG!");
  b.sql(R"(INSERT INTO trash (kind, deleted_at, media) VALUES ('file', 1, '["old/photo.jpg"]'))");
  auto r = b.import(bundle);
  ASSERT_TRUE(r) << r.error().Message();
  auto objs = b.objects();
  EXPECT_TRUE(objs.contains("old/photo.jpg"));
  EXPECT_TRUE(objs.contains("old/photo-320w.jpg"));
  EXPECT_TRUE(objs.contains("old/photo-320w.jpg.webp"));
  EXPECT_FALSE(objs.contains("old/other.txt"));
  EXPECT_EQ(objs["docs/a.txt"], "hello");
  EXPECT_EQ(r->MediaSkipped, 1);
  EXPECT_EQ(r->MediaWritten, 2);
  EXPECT_EQ(r->MediaRemoved, 1);

  // A bundle without media leaves every local object alone.
  Instance c;
  c.put("mine.txt", "mine");
  auto n = c.import(a.exportBundle(false));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(c.objects(), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
  // Even with objects in the directory nothing is counted, not as skipped either: the media step
  // does not take place.
  EXPECT_EQ(n->MediaRemoved + n->MediaWritten + n->MediaSkipped, 0);
}

// A bundle of hand-made entries: the manifest and the given tables.
std::string crafted(const std::vector<std::pair<std::string, std::string>>& entries, int64_t schema = 1,
                    bool noMedia = false) {
  std::vector<CraftEntry> es;
  // The manifest has neither counts nor a date, and the import accepts that. A case that is
  // refused is therefore refused for what was added to it.
  es.push_back({"manifest.json",
                R"({"format":"korvanecms-bundle","version":1,"schema":)" + std::to_string(schema) +
                    (noMedia ? R"(,"no_media":true})" : "}"),
                {},
                {}});
  for (const auto& [n, d] : entries) es.push_back({n, d, {}, {}});
  return CraftZip(es);
}

// A page row that is valid by itself. Cases pair it with a bad entry, so the refusal must come
// from that entry, and this page must not have replaced the seeded ones.
const char* kPage = R"([{"id":5,"slug":"","title":"T","created_at":1,"updated_at":1}])";

TEST(BundleImport, BadBundlesChangeNothing) {
  // A row of more values than a table has columns, in an ignored key.
  std::string manyValues = R"([{"id":5,"slug":"","title":"T","created_at":1,"updated_at":1,"x":[0)";
  // The array opens with one 0 and the loop adds kMaxRowValues more, so the key x passes the limit
  // without the other values of the row.
  for (size_t i = 0; i < internal::kMaxRowValues; ++i) manyValues += ",0";
  manyValues += "]}]";
  // The same excess inside the text of the variants column. To the row this is a single string, so
  // the values have to be counted again when that text is parsed.
  std::string manyVariants = R"([{"id":1,"name":"k","path":"a.jpg","mime":"x","size":1,"created_at":1,"variants":"[0)";
  for (size_t i = 0; i < internal::kMaxRowValues; ++i) manyVariants += ",0";
  manyVariants += "]\"}]";
  // The code tells how far a bundle got. Text that is no array of rows gives tableInvalid. A
  // well-formed row with values that do not fit gives rowInvalid: 1e400 is beyond a double, and
  // 18446744073709551616 is 2^64, one above the largest unsigned 64-bit number.
  struct Case {
    const char* name;
    std::string bundle;
    std::string code;  // "" : a plain failure
  } cases[] = {
      {"manifest of wrong types", CraftZip({{"manifest.json", R"({"format":1})", {}, {}}}), "bundle.manifestInvalid"},
      {"manifest no object", CraftZip({{"manifest.json", "[1]", {}, {}}}), "bundle.manifestInvalid"},
      {"no manifest", CraftZip({{"tables/pages.json", "[]", {}, {}}}), "bundle.manifestMissing"},
      {"unknown format", CraftZip({{"manifest.json", R"({"format":"zip"})", {}, {}}}), "bundle.formatUnknown"},
      {"newer format", CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":2})", {}, {}}}),
       "bundle.formatNewer"},
      {"newer schema", crafted({}, store::Store::SchemaVersion() + 1), "bundle.schemaNewer"},
      {"table is an object", crafted({{"tables/pages.json", R"({"a":1})"}}), "bundle.tableInvalid"},
      {"table is broken", crafted({{"tables/pages.json", R"([{"id":)"}}), "bundle.tableInvalid"},
      {"row {}", crafted({{"tables/pages.json", "[{}]"}}), "bundle.rowInvalid"},
      {"row null", crafted({{"tables/pages.json", "[null]"}}), "bundle.rowInvalid"},
      {"row of unknown keys", crafted({{"tables/pages.json", R"([{"nope":1}])"}}), "bundle.rowInvalid"},
      {"number 1e400", crafted({{"tables/pages.json", R"([{"id":5,"slug":"","title":"T","sort":1e400,"created_at":1,"updated_at":1}])"}}), "bundle.rowInvalid"},
      {"id 2^64", crafted({{"tables/pages.json", R"([{"id":18446744073709551616,"slug":"","title":"T","created_at":1,"updated_at":1}])"}}), "bundle.rowInvalid"},
      {"array value", crafted({{"tables/pages.json", R"([{"id":5,"slug":[],"title":"T","created_at":1,"updated_at":1}])"}}), "bundle.rowInvalid"},
      {"missing NOT NULL", crafted({{"tables/pages.json", R"([{"id":5,"slug":""}])"}}), "bundle.rowInvalid"},
      {"broken reference", crafted({{"tables/pages.json", kPage}, {"tables/page_assets.json", R"([{"page_id":5,"asset_id":77}])"}, {"media/new.txt", "new"}}), "bundle.rowInvalid"},
      {"media ..", crafted({{"tables/pages.json", kPage}, {"media/../x", "x"}}), "bundle.pathInvalid"},
      {"media backslash", crafted({{"media/a\\b", "x"}}), "bundle.pathInvalid"},
      {"media colon", crafted({{"media/c:d", "x"}}), "bundle.pathInvalid"},
      {"media absolute", crafted({{"media//etc/x", "x"}}), "bundle.pathInvalid"},
      {"media staging name", crafted({{"media/a.kr-import", "x"}}), "bundle.pathInvalid"},
      {"media name without media", crafted({{"media/../x", "x"}}, 1, true), "bundle.pathInvalid"},
      {"file row leaving the root", crafted({{"tables/files.json", R"([{"id":1,"name":"k","path":"../../secret.key","mime":"x","size":1,"created_at":1}])"}}), "bundle.pathInvalid"},
      {"variant with backslash", crafted({{"tables/files.json", R"([{"id":1,"name":"k","path":"a.jpg","variants":"[{\"path\":\"a\\\\b.jpg\"}]","mime":"x","size":1,"created_at":1}])"}}), "bundle.pathInvalid"},
      {"size lies", CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":1})", {}, {}}, {"media/new.txt", "new", 100, {}}}), ""},
      {"crc lies", CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":1})", {}, {}}, {"media/new.txt", "new", {}, 1234}}), ""},
      // Keys that cannot all be files: one is the other's folder, or a
      // stored object's (the seed holds docs/a.txt and 2026/01/...).
      {"media key inside another", crafted({{"tables/pages.json", kPage}, {"media/evil", "x"}, {"media/evil/slip10.txt", "y"}}), "bundle.pathConflict"},
      {"media key on a stored folder", crafted({{"tables/pages.json", kPage}, {"media/docs", "x"}}), "bundle.pathConflict"},
      {"media key below a stored file", crafted({{"tables/pages.json", kPage}, {"media/docs/a.txt/b", "x"}}), "bundle.pathConflict"},
      {"manifest above its cap", CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":1,"pad":")" + std::string(kMaxManifest, 'x') + R"("})", {}, {}}}), "bundle.manifestInvalid"},
      {"row of too many values", crafted({{"tables/pages.json", manyValues}}), "bundle.tableInvalid"},
      {"variants of too many values", crafted({{"tables/files.json", manyVariants}}), "bundle.tableInvalid"},
      {"row above its cap", crafted({{"tables/pages.json", R"([{"id":5,"slug":"","title":")" + std::string(internal::kMaxRow, 't') + R"(","created_at":1,"updated_at":1}])"}}), "bundle.tableInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance b;
    // The instance has to hold content, or a refused import that had already cleared the tables
    // would go unnoticed.
    b.seed();
    const std::string before = b.fingerprint();
    const auto media = b.objects();
    auto r = b.import(c.bundle);
    ASSERT_FALSE(r);
    // A wrong size or checksum is an ordinary read failure and must not be reported as an invalid
    // bundle. Each case with a code must be.
    EXPECT_EQ(IsInvalidBundle(r.error()), !c.code.empty()) << r.error().Message();
    auto coded = r.error().As();
    // As() gives null for an error without a code, which is compared here as the empty text.
    EXPECT_EQ(coded ? coded->Code() : "", c.code) << r.error().Message();
    if (!c.code.empty()) {
      EXPECT_TRUE(r.error().Message().starts_with("invalid bundle: ")) << r.error().Message();
    }
    EXPECT_EQ(b.fingerprint(), before);
    // Several cases carry good media next to the bad part, such as media/new.txt beside the broken
    // reference, and none of these may be left behind.
    EXPECT_EQ(b.objects(), media);
  }
}

// Entries that unpack to more than 1 GB from a few MB are refused from
// their directory entries: nothing is unpacked, staged or written.
TEST(BundleImport, BombsAreRefusedBeforeAnythingIsUnpacked) {
  // 600 MiB of zeros, and a table of as many blanks (valid JSON), each
  // deflated once and stored twice: 1.2 GiB from about 1 MB.
  const auto zeros = testing::DeflateStream(uint64_t(600) << 20, [](char* p, size_t n, uint64_t) { std::memset(p, 0, n); }, 1);
  const auto blanks = testing::DeflateStream(uint64_t(600) << 20, [](char* p, size_t n, uint64_t at) {
    std::memset(p, ' ', n);
    // The offset tells the first block from the later ones, so the bracket stands once at the
    // start and the rest is blanks.
    if (at == 0) p[0] = '[';
  }, 1);
  const std::string manifest = R"({"format":"korvanecms-bundle","version":1})";
  const std::string media = CraftZip({{"manifest.json", manifest}, testing::DeflatedEntry("media/a.bin", zeros),
                                      testing::DeflatedEntry("media/b.bin", zeros)});
  const std::string table = CraftZip({{"manifest.json", manifest}, testing::DeflatedEntry("tables/pages.json", blanks),
                                      testing::DeflatedEntry("tables/snippets.json", blanks)});
  for (const std::string* bundle : {&media, &table}) {
    // The archive itself must be small, so that its own size cannot be the reason for the refusal.
    ASSERT_LT(bundle->size(), size_t(8) << 20);
    Instance b;
    b.seed();
    const std::string before = b.fingerprint();
    const auto objects = b.objects();
    // Taken after the instance is seeded, so the comparison after the import covers what the
    // import added and not the setup.
    const int64_t held = test::AllocatedBytes();
    auto r = b.import(*bundle);
    EXPECT_LT(test::AllocatedBytes() - held, int64_t(16) << 20);
    ASSERT_FALSE(r);
    // An error without a code would give null, so this stops the test before the next line
    // dereferences it.
    ASSERT_TRUE(r.error().As());
    EXPECT_EQ(r.error().As()->Code(), "bundle.entryTooLarge") << r.error().Message();
    EXPECT_EQ(b.fingerprint(), before);
    EXPECT_EQ(b.objects(), objects);
  }
}

// A large table that is no bomb goes into the transaction row by row: what
// the import holds while it commits is one row, not the table.
TEST(BundleImport, TablesStreamIntoTheTransaction) {
  // 24 rows of 1 MiB each: the table is large against a single row, which makes it plain which of
  // the two is held in memory.
  constexpr size_t kRow = 1 << 20, kRows = 24;
  // Rows of letters that deflate about as well as text does.
  uint64_t seed = 88172645463325252ull;
  std::string rows = "[";
  // The 100 spare bytes per row cover the keys, the id and the punctuation, so the string does not
  // have to grow and copy itself on the way.
  rows.reserve(kRows * (kRow + 100));
  for (size_t r = 0; r < kRows; ++r) {
    rows += (r ? R"(,{"id":)" : R"({"id":)") + std::to_string(100 + r) + R"(,"slug":"","title":")";
    for (size_t i = 0; i < kRow; ++i) {
      // A xorshift generator with a fixed seed gives the same letters in each run. One repeated
      // letter would shrink to almost nothing and make the table look like a bomb.
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      rows += char('a' + seed % 26);
    }
    rows += R"(","created_at":1,"updated_at":1})";
  }
  rows += "]";
  const auto fill = [&](char* p, size_t n, uint64_t at) { std::memcpy(p, rows.data() + at, n); };
  const std::string bundle = CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":1})", {}, {}},
                                       testing::DeflatedEntry("tables/pages.json", testing::DeflateStream(rows.size(), fill, 1))});
  // Assigning a new string gives the 24 MiB back, where clear() could keep the buffer. The table
  // has to be gone before memory is measured.
  rows = std::string();
  Instance b;
  // The database's own cache would hide what the import holds.
  b.sql("PRAGMA cache_size = -1024");
  auto a = Archive::Open(MemorySource(bundle));
  ASSERT_TRUE(a);
  // Taken with the archive already open, so neither the bundle nor its directory counts towards
  // what the import holds.
  const int64_t held = test::AllocatedBytes();
  int64_t atCommit = 0;
  ImportOptions o;
  o.Media = b.media.get();
  // Measured inside the transaction, once the rows are in. After the import has returned, its
  // buffers would be freed and the figure would show nothing.
  o.BeforeCommit = [&] { atCommit = test::AllocatedBytes(); };
  auto r = Import(Context::Background(), *b.st, *a, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Imported.at("pages"), int64_t(kRows));
  // A third of the table is 8 MiB, which leaves room for a few rows and buffers but not for the
  // table.
  EXPECT_LT(atCommit - held, int64_t(kRows * kRow / 3)) << "bytes held at the commit";

  // Not where it does not fit.
  o.FreeSpace = []() -> Result<uint64_t> { return uint64_t(100) << 20; };
  auto full = Import(Context::Background(), *b.st, *a, o);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().As()->Code(), "bundle.noSpace") << full.error().Message();
}

TEST(BundleImport, OlderSchemaRowsTakeDefaultsAndUnknownKeysAreIgnored) {
  Instance b;
  b.seed();
  // The row lacks newer columns and has one that the table does not know. Such a key is ignored
  // beside known ones, whereas a row of nothing but unknown keys is refused.
  auto r = b.import(crafted({{"tables/pages.json", R"([{"id":5,"slug":"","title":"Old","created_at":1,"updated_at":2,"gone_column":"x"}])"}}, 10));
  ASSERT_TRUE(r) << r.error().Message();
  // The text is the title followed by an empty domains and an empty lang, which are the defaults
  // of the columns the row left out.
  EXPECT_EQ(b.text("SELECT title || '|' || domains || '|' || lang FROM pages"), "Old||");
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM snippets"), 0);  // a table the bundle lacks ends up empty
  // A table that the bundle lacks is still reported, with zero rows, because it was emptied.
  EXPECT_EQ(r->Imported.at("snippets"), 0);
}

// The staged objects are made durable before the commit that makes the rows
// refer to them, and their new names before anything else happens; a sync
// that fails ends the import before the transaction, with nothing changed
// and no staged object left.
TEST(BundleImport, StagedMediaAreDurableBeforeTheCommit) {
  namespace calls = test::sync_calls;
  Instance a;
  a.seed();
  // These two objects are the ones that differ from the seed of the target, so they alone are
  // staged. The two photos are skipped and cause no event in the list below.
  a.put("docs/a.txt", "changed");
  a.put("new/x.txt", "new");
  const std::string bundle = a.exportBundle();
  auto importInto = [&](Instance& b) {
    auto ar = Archive::Open(MemorySource(bundle));
    EXPECT_TRUE(ar);
    ImportOptions o;
    o.Media = b.media.get();
    // Puts the commit into the same list as the file calls, which is what makes their order
    // checkable.
    o.BeforeCommit = [] { calls::record("commit"); };
    return Import(Context::Background(), *b.st, *ar, o);
  };

  Instance b;
  b.seed();
  Result<ImportResult> r;
  // Contents are synced first, then the directories that hold the staged names. The root is synced
  // too, because the folder new is itself a new entry there. After the commit, the renames change
  // docs and new but not the root, so two syncs are enough. A crash right after the commit would
  // find the staged files whole under their staging names.
  EXPECT_EQ(calls::recorded(std::filesystem::canonical(b.dir.Path()).string() + "/media", [&] { r = importInto(b); }),
            (std::vector<std::string>{
                "rename ./docs/a.txt.kr-import*tmp ./docs/a.txt.kr-import",
                "rename ./new/x.txt.kr-import*tmp ./new/x.txt.kr-import",
                "fdatasync ./docs/a.txt.kr-import",
                "fdatasync ./new/x.txt.kr-import",
                "fsync ./docs",
                "fsync ./new",
                "fsync .",
                "commit",
                "rename ./docs/a.txt.kr-import ./docs/a.txt",
                "rename ./new/x.txt.kr-import ./new/x.txt",
                "fsync ./docs",
                "fsync ./new",
            }));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaWritten, 2);
  EXPECT_EQ(b.objects(), a.objects());

  Instance c;
  c.seed();
  const std::string before = c.fingerprint();
  const auto media = c.objects();
  // The failing sync is the second one: docs/a.txt has been staged and synced by then, and it must
  // be undone as well.
  calls::failOn = "x.txt.kr-import";
  const auto events = calls::recorded(c.dir.Path().string(), [&] { r = importInto(c); });
  // Cleared before the first assertion that can leave the test, so a failure here does not make
  // syncs fail in later tests.
  calls::failOn.clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("stage media: sync ")) << r.error().Message();
  EXPECT_EQ(std::count(events.begin(), events.end(), "commit"), 0);
  EXPECT_EQ(c.fingerprint(), before);
  EXPECT_EQ(c.objects(), media);
}

TEST(BundleReader, DeclaredSizesUpToSixtyFourGiB) {
  const std::string manifest = R"({"format":"korvanecms-bundle","version":1})";
  // The first round reaches the limit exactly and is accepted; the second is one byte above it.
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The manifest's own bytes count towards the limit, so they are taken off what the two other
    // entries declare.
    const uint64_t rest = kMaxUnpacked - manifest.size() + extra;
    // Declared sizes alone, with no bytes behind them: the ratio is not
    // what this case is about.
    auto a = Archive::Open(
        MemorySource(
            CraftZip({{"manifest.json", manifest, {}, {}}, {"other/a", "", rest / 2, {}}, {"other/b", "", rest - rest / 2, {}}})),
        {.MaxRatio = UINT64_MAX});
    // Opening succeeds on both sides of the limit: the total size is checked when the manifest is
    // read.
    ASSERT_TRUE(a) << a.error().Message();
    auto m = ReadManifest(*a, store::Store::SchemaVersion());
    EXPECT_EQ(bool(m), extra == 0);
    if (!m) {
      EXPECT_EQ(m.error().As()->Code(), "bundle.tooLarge");
      EXPECT_EQ(m.error().Message(), "invalid bundle: bundle is larger than 64 GB unpacked");
    }
  }
}

TEST(BundleReader, ArchivesThatAreNoZip) {
  Instance a;
  a.seed();
  const std::string b = a.exportBundle();
  // Nothing at all, text that is no archive, and a bundle cut in two places. The last cut takes 10
  // of the 22 bytes of the end record: the entries are whole, but the archive must still be
  // refused.
  for (const std::string& bytes : {std::string(), std::string("hello"), b.substr(0, b.size() / 2), b.substr(0, b.size() - 10)}) {
    EXPECT_FALSE(Archive::Open(MemorySource(bytes)));
  }
}

// Killed in the replacing transaction, the instance restarts with its old
// content whole.
TEST(BundleImport, KilledDuringTheTransactionKeepsTheOldContent) {
  Instance a;
  std::string rows = "[";
  for (int i = 1; i <= 20000; ++i) {
    if (i > 1) rows += ",";
    // 20000 rows with titles of 200 characters make about 4 MB, so the killed transaction has
    // replaced far more than the three pages of the seed.
    rows += R"({"id":)" + std::to_string(i) + R"(,"slug":"p)" + std::to_string(i) + R"(","title":")" +
            std::string(200, 'x') + R"(","created_at":1,"updated_at":1})";
  }
  rows += "]";
  const std::string bundle = crafted({{"tables/pages.json", rows}, {"media/new.txt", "new"}}, 1);
  a.seed();
  const std::string before = a.fingerprint();
  const std::string path = a.dir.File("korvane.db");

  int fds[2];
  // The child reports through this pipe that it has reached the commit, so the parent does not
  // have to guess the moment with a delay.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The child opens a store of its own, because an SQLite connection must not be carried across
    // a fork.
    auto st = store::Store::Open(path);
    // The child leaves with _exit, so it runs no destructors of the objects copied from the parent
    // and prints no test results. The different codes show where it stopped.
    if (!st) _exit(3);
    auto ar = Archive::Open(MemorySource(bundle));
    if (!ar) _exit(4);
    ImportOptions o;
    // Told once the rows are in and the commit is next.
    o.BeforeCommit = [&] {
      char c = 1;
      if (write(fds[1], &c, 1) != 1) _exit(5);
      // Holds the transaction open, with the rows written and not committed, until the signal
      // arrives.
      pause();
    };
    (void)Import(Context::Background(), **st, *ar, o);
    // Reached when the import returns without having waited above, for example because it failed.
    // The parent then reads no byte and the test ends.
    _exit(6);
  }
  // With the parent's copy of the writing end closed, a child that dies early makes the read
  // return 0 instead of blocking forever.
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  // SIGKILL cannot be caught, so the child gets no chance to roll back, just as in a crash.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  // Confirms that the signal ended the child: a normal exit would mean that the transaction was
  // not cut off.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Closes the connection that was open throughout, so the store is opened afresh, as after a
  // restart.
  a.st.reset();
  auto st = store::Store::Open(path);
  ASSERT_TRUE(st) << st.error().Message();
  a.st = std::move(*st);
  EXPECT_EQ(a.fingerprint(), before);
  // The three seeded pages are back, and none of the 20000 from the bundle is left.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM pages"), 3);
}

}  // namespace
}  // namespace kr::bundle
