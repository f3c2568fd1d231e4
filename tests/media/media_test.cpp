// The media service: uploads and their keys, variants, replacement, removal,
// the decode limit, WebP twins and the URL helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <webp/decode.h>

#include "media/fixtures.h"
#include "media/media.h"
#include "media/internal/media.h"
#include "support/temp_dir.h"

namespace kr::media {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they are declared and each needs the one before it: the
// directory, the storage in it, the counting wrapper and then the service. They are destroyed in
// reverse, so the directory outlives everything that uses it.
class MediaTest : public ::testing::Test {
 protected:
  kr::test::TempDir tmp;
  // The same storage the service writes to, reached without the wrapper: tests look at it or
  // change it directly without moving the counters or triggering scripted failures.
  std::shared_ptr<storage::Local> local = std::make_shared<storage::Local>((tmp.Path() / "media").string());
  std::shared_ptr<test::Scripted> scripted = std::make_shared<test::Scripted>(local);
  Media m{scripted};
  Context ctx = Context::Background();

  // The reader is made anew for each call, so the same data can be uploaded again and again.
  Result<store::File> upload(std::string_view name, std::string_view data, bool priv = false) {
    storage::BytesReader r(data);
    return m.SaveFile(ctx, name, r, priv);
  }
  // Lists every stored object, variants and twins included, so an empty result means that nothing
  // at all was left behind.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    (void)local->Walk(ctx, [&](const std::string& k, const storage::Info&) -> Result<void> {
      out.push_back(k);
      return Ok();
    });
    return out;
  }
  // Any failed Stat counts as absent.
  bool exists(const std::string& key) { return local->Stat(ctx, key).has_value(); }
};

// Leaves out the variant paths: they hold the random part of the key and differ between uploads of
// the same bytes.
std::vector<std::pair<int64_t, int64_t>> sizesOf(const std::vector<store::Variant>& vs) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& v : vs) out.emplace_back(v.Width, v.Height);
  return out;
}
std::vector<std::pair<int64_t, int64_t>> sizesOf(const store::File& f) { return sizesOf(f.Variants); }

TEST_F(MediaTest, UploadsGetTypeSizeAndVariants) {
  using Sizes = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    std::string data;
    const char* mime;
    int64_t w, h;
    Sizes variants;
  };
  // Variants are made just for widths below that of the image, so a source 1920 wide stops at 1280
  // and one 320 wide gets none. Heights are cut, not rounded: for 5000 x 3 the width 1280 gives
  // 0.768, so 0, and is dropped, while 1920 gives 1.152, so 1. Images whose pixels fail to decode
  // are still accepted and keep the size from their header, without variants.
  const Case cases[] = {
      {"wide.png", test::pngOf(2000, 1000), "image/png", 2000, 1000,
       {{320, 160}, {640, 320}, {960, 480}, {1280, 640}, {1920, 960}}},
      {"photo.jpg", test::jpegOf(1920, 1080), "image/jpeg", 1920, 1080,
       {{320, 180}, {640, 360}, {960, 540}, {1280, 720}}},
      {"narrow.jpg", test::jpegOf(320, 200), "image/jpeg", 320, 200, {}},
      {"flat.png", test::pngOf(5000, 3), "image/png", 5000, 3, {{1920, 1}}},  // no zero-height widths
      {"anim.gif", test::gifOf(700, 500), "image/gif", 700, 500, {}},
      {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\"/>", "image/svg+xml", 0, 0, {}},
      {"cut.jpg", test::jpegOf(1000, 800).substr(0, 3000), "image/jpeg", 1000, 800, {}},
      {"bad-crc.png", test::badDataCRC(test::pngOf(1000, 800)), "image/png", 1000, 800, {}},
      {"not-really.png", "\x89PNG\r\n\x1a\n garbage", "image/png", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = upload(c.name, c.data);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Mime, c.mime);
    EXPECT_EQ(f->Size, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(f->Width, c.w);
    EXPECT_EQ(f->Height, c.h);
    EXPECT_EQ(sizesOf(*f), c.variants);
    // The recorded sizes are checked against the stored bytes, so a record that is right about a
    // wrongly scaled file does not pass.
    for (const auto& v : f->Variants) {
      auto bytes = storage::ReadAll(ctx, *local, v.Path);
      ASSERT_TRUE(bytes);
      auto hdr = ReadHeader(*bytes);
      ASSERT_TRUE(hdr);
      EXPECT_EQ(hdr->Format, f->Mime == "image/png" ? ImageFormat::PNG : ImageFormat::JPEG);
      EXPECT_EQ(hdr->Width, v.Width);
      EXPECT_EQ(hdr->Height, v.Height);
    }
  }
  auto f = upload("wide.png", test::pngOf(2000, 1000));
  ASSERT_TRUE(f);
  // Cuts the 4 characters of ".png". Variants are ordered by width, so index 1 is the 640 one, and
  // its key is the original's with "-640w" before the extension.
  std::string stem = f->Path.substr(0, f->Path.size() - 4);
  EXPECT_EQ(f->Variants[1].Path, stem + "-640w.png");
}

TEST_F(MediaTest, SizeLimitIsExactAndRefusalStoresNothing) {
  // Exactly the limit, which is still allowed; the byte pushed later takes it one over.
  std::string big(kMaxFileBytes, 'a');
  auto ok = upload("big.bin", big);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Size, kMaxFileBytes);
  EXPECT_TRUE(m.Storage().Stat(ctx, ok->Path));
  // The accepted file has to go first, or the empty key list checked below would not prove that
  // the refused upload stored nothing.
  m.Remove(ctx, *ok);

  big.push_back('a');
  auto refused = upload("big.bin", big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooLarge));
  EXPECT_EQ(refused.error().Code(), "upload.tooLarge");
  EXPECT_EQ(refused.error().Message(), "file too large (max 64 MB)");
  EXPECT_TRUE(keys().empty());

  // A record with no more than a path and no object behind it: the size error is expected here as
  // well.
  store::File f;
  f.Path = "x.bin";
  EXPECT_TRUE(m.Replace(ctx, f, big).error().Is(ErrTooLarge));
}

TEST_F(MediaTest, KeysAreDatedSanitisedAndRandom) {
  // The key's directory is year and month in local time, so the expected prefix is computed with
  // localtime_r and not in UTC.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char dir[32];
  std::snprintf(dir, sizeof dir, "%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);

  auto pub = upload("some/dir/Report.PDF", "%PDF-1.4 ...");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Name, "Report.PDF");
  // A public key has 8 random hex digits (32 bits) and a private one, checked further down, has 24
  // (96 bits). The directories in the given name are dropped and the rest is lowercased, whereas
  // Name keeps its case.
  EXPECT_TRUE(std::regex_match(pub->Path, std::regex(std::string(dir) + "report-[0-9a-f]{8}\\.pdf"))) << pub->Path;
  EXPECT_EQ(pub->Mime, "application/pdf");

  std::vector<std::string> seen;
  m.SetPrivateHooks({[&](std::string_view k) {
                       seen.emplace_back(k);
                       EXPECT_FALSE(exists(std::string(k)));  // registered before the object exists
                     },
                     {}});
  auto priv = upload("secret.txt", "hush", true);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(std::regex_match(priv->Path, std::regex(std::string(dir) + "secret-[0-9a-f]{24}\\.txt"))) << priv->Path;
  // The hook ran exactly once and was given the final key, the same one the record holds.
  EXPECT_EQ(seen, std::vector<std::string>{priv->Path});

  // The last dot splits stem from extension. Runs of other characters in the stem become one dash,
  // and the ends are trimmed; an empty stem becomes "file". In the extension such characters are
  // dropped, so "J P*G" gives "jpg". An empty name has no extension either and ends as "file.".
  // Long stems are cut to 80 characters.
  const std::pair<std::string, std::string> names[] = {
      {"My Photo (1).JPG", "my-photo-1.jpg"},
      {"###.png", "file.png"},
      {".htaccess", "file.htaccess"},
      {"", "file."},
      {"a/b/Archive.Tar.GZ", "archive.tar.gz"},
      {"..odd--name..", "odd--name."},
      {"x.J P*G", "x.jpg"},
      {std::string(100, 'A') + ".txt", std::string(80, 'a') + ".txt"},
  };
  for (const auto& [in, want] : names) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(sanitizeName(in), want);
  }
}

TEST_F(MediaTest, FailedPutReleasesThePrivateKey) {
  std::vector<std::string> registered, done;
  m.SetPrivateHooks({[&](std::string_view k) { registered.emplace_back(k); },
                     [&](std::string_view k) { done.emplace_back(k); }});
  // Every Put fails from here on, for private and public uploads alike.
  scripted->failPut = [](std::string_view) { return true; };
  auto f = upload("secret.png", test::pngOf(10, 10), true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "disk full");
  ASSERT_EQ(registered.size(), 1u);
  // The key handed to the second hook is the one the first hook got, so whoever keeps the list of
  // private keys can drop the entry again.
  EXPECT_EQ(done, registered);
  ASSERT_FALSE(upload("public.png", test::pngOf(10, 10)));
  // The public upload failed in the same way but registered nothing: the hooks concern private
  // keys.
  EXPECT_EQ(registered.size(), 1u);
}

// Each new key is noted before its object exists; a refused note refuses
// that write.
TEST_F(MediaTest, NewKeysAreNotedBeforeTheirBytes) {
  std::vector<std::string> noted;
  bool refuse = false, objectBeforeNote = false;
  // This service works on the plain storage and gets a callback for each new key. The callback
  // looks for the object itself, because only at that moment can the order of note and write be
  // seen.
  Media md(local, [&](std::string_view k) -> Result<void> {
    if (exists(std::string(k))) objectBeforeNote = true;
    if (refuse) return Fail(Error::Plain("journal full"));
    noted.emplace_back(k);
    return Ok();
  });
  const std::string png = test::pngOf(700, 350);
  storage::BytesReader r(png);
  auto f = md.SaveFile(ctx, "wide.png", r, false);
  ASSERT_TRUE(f) << f.error().Message();
  // The expected order is the original first and then its variants by width; a 700 x 350 image has
  // those of 320 and 640.
  std::vector<std::string> want{f->Path};
  for (const auto& v : f->Variants) want.push_back(v.Path);
  EXPECT_EQ(noted, want);
  // Makes sure that variants took part, as the comparison above would also hold for an upload
  // without them.
  EXPECT_GE(want.size(), 3u);
  EXPECT_FALSE(objectBeforeNote);

  refuse = true;
  // The first key to be noted is the original's, so refusing it fails the whole upload and the
  // stored keys must be the same as before.
  const auto before = keys();
  storage::BytesReader again(png);
  auto refused = md.SaveFile(ctx, "wide.png", again, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "journal full");
  EXPECT_EQ(keys(), before);
}

TEST_F(MediaTest, MimeByExtensionThenBySniffing) {
  // For scripts, styles and fonts the extension wins over the bytes, even when the content looks
  // like HTML or PNG or is empty. For the other names here the bytes decide, so "page.txt" with
  // HTML in it is text/html. The type is recorded without the charset that SniffMIME adds.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"app.js", "<html>not really</html>", "text/javascript"},
      {"mod.MJS", "x", "text/javascript"},
      {"site.css", "\x89PNG", "text/css"},
      {"font.woff2", "", "font/woff2"},
      {"font.woff", "", "font/woff"},
      {"readme", "plain words", "text/plain"},
      {"page.txt", "<!DOCTYPE html><html>", "text/html"},
      {"image.bin", "\x89PNG\r\n\x1a\nxxxx", "image/png"},
      {"data.bin", std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& [name, data, want] : cases) {
    SCOPED_TRACE(std::string(name));
    auto f = upload(name, data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Mime, want);
  }
}

TEST_F(MediaTest, ReplaceStoresFirstThenRebuildsAndDropsStaleObjects) {
  auto f = upload("pic.png", test::pngOf(1000, 500));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Variants.size(), 3u);  // 320, 640, 960
  // One twin belongs to the original, whose key stays, and one to the 960 variant, whose key goes.
  // Both have to disappear after the replacement, for different reasons.
  ASSERT_TRUE(m.EnsureWebP(ctx, f->Path + ".webp").value());
  ASSERT_TRUE(m.EnsureWebP(ctx, f->Variants[2].Path + ".webp").value());

  // A failed write changes nothing: record, bytes, variants and twins stay.
  store::File before = *f;
  // Fails just the write of the original. Replace has to store the new bytes before it touches
  // anything else, otherwise the variants and twins checked below would already be gone.
  scripted->failPut = [&](std::string_view k) { return k == before.Path; };
  auto failed = m.Replace(ctx, *f, test::pngOf(700, 700));
  ASSERT_FALSE(failed);
  EXPECT_EQ(f->Width, 1000);
  EXPECT_EQ(f->Variants.size(), 3u);
  for (const auto& v : before.Variants) EXPECT_TRUE(exists(v.Path)) << v.Path;
  EXPECT_TRUE(exists(before.Path + ".webp"));

  scripted->failPut = {};
  ASSERT_TRUE(m.Replace(ctx, *f, test::pngOf(700, 700)));
  // Links to the file stay valid: a replacement keeps the key, whatever the new bytes are.
  EXPECT_EQ(f->Path, before.Path);
  EXPECT_EQ(f->Width, 700);
  EXPECT_EQ(sizesOf(*f), (std::vector<std::pair<int64_t, int64_t>>{{320, 320}, {640, 640}}));
  EXPECT_FALSE(exists(before.Variants[2].Path));  // 960 no longer applies
  // The key of this twin still fits the file, but its pixels come from the old bytes.
  EXPECT_FALSE(exists(before.Path + ".webp"));
  EXPECT_FALSE(exists(before.Variants[2].Path + ".webp"));

  // The key still ends in .png, yet the type follows the new bytes. Since text has no variants,
  // the two left from the picture must go too.
  ASSERT_TRUE(m.Replace(ctx, *f, "now just text"));
  EXPECT_EQ(f->Mime, "text/plain");
  EXPECT_EQ(f->Width, 0);
  EXPECT_TRUE(f->Variants.empty());
  EXPECT_EQ(keys(), std::vector<std::string>{f->Path});
}

// Variants left for later: the planned list is what the later making
// writes and what an upload gets at once (pages name those keys before the
// objects exist), and bytes replaced meanwhile are not taken for the
// file's.
TEST_F(MediaTest, LaterVariantsAreThePlannedOnesOfTheCurrentBytes) {
  struct Case {
    const char* name;
    std::string data;
  };
  // Covers several widths, a dropped zero height, a source too narrow for variants, a format
  // without them, and a photo stored as 800 x 400 but shown as 400 x 800, which gets just the 320
  // width.
  const Case cases[] = {
      {"wide.png", test::pngOf(2000, 1000)},
      {"photo.jpg", test::jpegOf(1920, 1080)},
      {"flat.png", test::pngOf(5000, 3)},
      {"small.png", test::pngOf(320, 200)},
      {"turned.jpg", test::taggedJPEG(800, 400, test::exifBlock(6))},
      {"anim.gif", test::gifOf(700, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes uploaded with their variants made at once are the reference for the planned
    // list.
    auto now = upload(c.name, c.data);
    ASSERT_TRUE(now);
    storage::BytesReader r(c.data);
    storage::SyncBatch sync;
    auto later = m.SaveFileLater(ctx, c.name, r, sync);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->Variants.empty());
    EXPECT_EQ(later->Width, now->Width);
    const auto planned = Media::PlannedVariants(*later);
    // Only sizes can be compared here, because the two uploads have different random keys. Paths
    // are compared below, between the plan and what was made from the same record.
    EXPECT_EQ(sizesOf(planned), sizesOf(*now));
    for (const auto& v : planned) EXPECT_FALSE(exists(v.Path)) << v.Path;
    auto made = m.MakeVariants(ctx, *later);
    ASSERT_TRUE(made) << made.error().Message();
    // Stops before the loop when the lengths differ, since both lists are read by the same index;
    // the order must match too.
    ASSERT_EQ(made->size(), planned.size());
    for (size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ((*made)[i].Path, planned[i].Path);
      EXPECT_TRUE(exists(planned[i].Path)) << planned[i].Path;
    }
  }

  auto f = upload("pic.png", test::pngOf(1000, 500));
  ASSERT_TRUE(f);
  // A copy of the record as another worker might still hold it: 1000 x 500, under the key that now
  // gets other bytes.
  store::File stale = *f;
  ASSERT_TRUE(m.ReplaceLater(ctx, *f, test::pngOf(700, 700)));
  EXPECT_TRUE(f->Variants.empty());
  // The 640 variant is named again and kept until it is made anew; 960 goes.
  EXPECT_TRUE(exists(stale.Variants[1].Path));
  EXPECT_FALSE(exists(stale.Variants[2].Path));
  // The key still exists, so finding the object is not enough: variants of 700 x 700 pixels must
  // not be stored as those of a 1000 x 500 image.
  EXPECT_FALSE(m.MakeVariants(ctx, stale));  // the row of the old bytes
  auto made = m.MakeVariants(ctx, *f);
  ASSERT_TRUE(made);
  EXPECT_EQ(sizesOf(*made), (std::vector<std::pair<int64_t, int64_t>>{{320, 320}, {640, 640}}));
}

TEST_F(MediaTest, RemoveDeletesEverythingEvenWhenCancelled) {
  auto f = upload("pic.jpg", test::jpegOf(700, 400));
  ASSERT_TRUE(f);
  ASSERT_TRUE(m.EnsureWebP(ctx, f->Variants[0].Path + ".webp").value());
  ASSERT_TRUE(m.EnsureWebP(ctx, f->Path + ".webp").value());
  // The original, its variants of 320 and 640, and the two twins.
  EXPECT_EQ(keys().size(), 5u);
  // Removal has to finish even though its context is cancelled beforehand; stopping early would
  // leave objects that no record names.
  Context gone = ctx.WithCancel();
  gone.Cancel();
  m.Remove(gone, *f);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(fs::is_directory(tmp.Path() / "media"));
}

TEST(DecodeGate, ThirdDecodeWaitsAndCancelledWaiterReturnsAtOnce) {
  // A reference to the gate that limitedDecode uses as well. Each slot taken here has to be given
  // back, or later decodes in the same process would wait for it.
  auto& gate = decodeGate();
  ASSERT_TRUE(gate.Acquire(Context::Background()));
  ASSERT_TRUE(gate.Acquire(Context::Background()));

  Context waiter = Context::Background().WithCancel();
  // Atomic because it is read while the thread still runs. The result itself is not, and is read
  // only after the join.
  std::atomic<bool> finished{false};
  std::optional<Result<GatedImage>> got;
  std::thread t([&] {
    got = limitedDecode(waiter, test::pngOf(8, 8));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());  // both slots are taken
  auto cancelledAt = std::chrono::steady_clock::now();
  waiter.Cancel();
  t.join();
  // The waiter has to be woken by the cancellation: both slots are still taken at this point, so
  // no release could have ended its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(1));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrCanceled));

  // A waiter without cancellation gets the slot as soon as one is free.
  std::thread t2([&] { got = limitedDecode(Context::Background(), test::pngOf(8, 8)); });
  // Gives the thread time to start waiting. If it comes later it finds the slot free and the
  // result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Gives back one of the two slots taken at the start; the other stays with the test until the
  // end.
  gate.Release();
  t2.join();
  EXPECT_TRUE(*got);
  // The decoded image keeps its slot until it is dropped, so that the work
  // done with its pixels stays within the gate: a third decode waits.
  auto third = limitedDecode(Context::Background().WithTimeout(std::chrono::milliseconds(100)), test::pngOf(8, 8));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrDeadlineExceeded));
  // Dropping the image gives its slot back, so the next decode succeeds within its second. That
  // one is a temporary and frees its slot at the end of the statement.
  got.reset();
  EXPECT_TRUE(limitedDecode(Context::Background().WithTimeout(std::chrono::seconds(1)), test::pngOf(8, 8)));
  gate.Release();

  // The pixel guard comes before any slot is taken.
  std::string huge = test::pngOf(1, 1);
  // Width and height are the 8 bytes at offset 16, big-endian: 0x2710 is 10000 and 0x2711 is
  // 10001, so the header claims 100010000 pixels while the data holds one.
  huge.replace(16, 8, std::string("\x00\x00\x27\x10\x00\x00\x27\x11", 8));  // 10000 x 10001
  // A PNG checksum covers the chunk type and its data, here 4 + 13 = 17 bytes from offset 12, and
  // is stored big-endian at 29. Without a fresh one the header would be refused as damaged and the
  // pixel guard would never be reached.
  auto crc = [&] {
    uLong c = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(c >> (24 - 8 * i));
  };
  crc();
  auto refused = limitedDecode(Context::Background(), huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyPixels));
}

TEST_F(MediaTest, WebPTwinIsBuiltOnceAndRebuiltForANewerSource) {
  auto f = upload("pic.JPG", test::jpegOf(200, 100));
  ASSERT_TRUE(f);
  // The suffix is matched whatever its case, and the twin is stored under the key exactly as asked
  // for.
  std::string twin = f->Path + ".WEBP";
  // Counters are compared with their value at this point, so whatever the upload did does not
  // matter.
  int opens = scripted->opens;
  auto built = m.EnsureWebP(ctx, twin);
  ASSERT_TRUE(built);
  EXPECT_TRUE(*built);
  auto bytes = storage::ReadAll(ctx, *local, twin);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(SniffMIME(*bytes), "image/webp");
  EXPECT_EQ(ReadHeader(*bytes)->Width, 200);
  // One Open, the source's: building the twin reads it a single time.
  EXPECT_EQ(scripted->opens, opens + 1);

  int puts = scripted->puts;
  EXPECT_TRUE(m.EnsureWebP(ctx, twin).value());
  EXPECT_EQ(scripted->opens, opens + 1);  // not read or decoded again
  EXPECT_EQ(scripted->puts, puts);

  // A source written later than the twin: built again.
  fs::path src = tmp.Path() / "media" / f->Path;
  // Only the modification time is set; UTIME_OMIT leaves the access time alone. A minute ahead
  // makes the source newer than the twin however coarse the file system's timestamps are.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  EXPECT_TRUE(m.EnsureWebP(ctx, twin).value());
  EXPECT_EQ(scripted->opens, opens + 2);
  EXPECT_EQ(scripted->puts, puts + 1);

  // Nothing to build: no twin key, no source, no decodable source.
  ASSERT_TRUE(upload("anim.gif", test::gifOf(10, 10)));
  auto text = upload("fake.png", "not an image");
  ASSERT_TRUE(text);
  size_t before = keys().size();
  // In this order: a key without the .webp suffix, a format that gets no twin, a source that does
  // not exist, a source that is no image, and a name with no image extension before .webp. All of
  // them answer false, which is a normal result and not an error.
  for (std::string k : {f->Path, std::string("2025/03/a.gif.webp"), std::string("2025/03/none.jpg.webp"),
                        text->Path + ".webp", std::string("x.webp")}) {
    SCOPED_TRACE(k);
    auto r = m.EnsureWebP(ctx, k);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // The refused keys left nothing behind, not even an empty object.
  EXPECT_EQ(keys().size(), before);

  // A failed store of the twin is an error.
  scripted->failPut = [&](std::string_view k) { return k == twin; };
  // The twin has to be absent, or EnsureWebP could answer from the stored one and never reach the
  // failing Put.
  ASSERT_TRUE(local->Delete(ctx, twin));
  auto failed = m.EnsureWebP(ctx, twin);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
}

// Where a viewer sees the stored top-left corner of a tagged photo.
enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// Samples the middle of a quadrant, for 320 x 160 at (80, 40) in the top left, so blur from
// scaling and compression at the borders does not count. The thresholds lie between the two stored
// values, 220 and 10.
bool redAt(const Image& img, Corner c) {
  const int x = (c == TopLeft || c == BottomLeft) ? img.Width / 4 : img.Width * 3 / 4;
  const int y = (c == TopLeft || c == TopRight) ? img.Height / 4 : img.Height * 3 / 4;
  const uint8_t* p = img.Pix.data() + (size_t(y) * img.Width + x) * 4;
  return p[0] > 150 && p[2] < 100;
}

TEST_F(MediaTest, TaggedPhotosGiveUprightVariantsTwinsAndSizes) {
  // The meaning of each EXIF orientation for the stored row 0 and column 0.
  const Corner shown[] = {TopLeft, TopRight, BottomRight, BottomLeft, TopLeft, TopRight, BottomRight, BottomLeft};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    // Orientations 5 to 8 include a quarter turn, so the shown width is the stored height.
    const bool quarter = o >= 5;
    // Odd orientations are written little-endian and even ones big-endian, so both byte orders go
    // through the whole path.
    const std::string original = test::taggedJPEG(800, 400, test::exifBlock(o, o % 2 == 0));
    auto f = upload("phone.jpg", original);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Width, quarter ? 400 : 800);
    EXPECT_EQ(f->Height, quarter ? 800 : 400);
    EXPECT_EQ(*storage::ReadAll(ctx, *local, f->Path), original) << "the original is kept as uploaded";
    ASSERT_FALSE(f->Variants.empty());
    const store::Variant& v = f->Variants[0];
    EXPECT_EQ(v.Width, 320);
    // At 320 wide, 400 x 800 gives a height of 640 and 800 x 400 gives 160.
    EXPECT_EQ(v.Height, quarter ? 640 : 160);

    auto variant = Decode(*storage::ReadAll(ctx, *local, v.Path));
    ASSERT_TRUE(variant);
    EXPECT_EQ(variant->Width, v.Width);
    EXPECT_EQ(variant->Height, v.Height);
    EXPECT_TRUE(redAt(*variant, shown[o - 1]));
    // The enum values add up to 3 across a diagonal (TopLeft 0 and BottomRight 3, TopRight 1 and
    // BottomLeft 2), so this is the opposite corner. It must be blue, which rules out an image
    // that is red all over.
    EXPECT_FALSE(redAt(*variant, static_cast<Corner>(3 - shown[o - 1])));

    // The original still carries its tag and has to be turned for its twin. The variant is upright
    // already, and turning it once more would move the red corner.
    for (const std::string& key : {f->Path, v.Path}) {
      ASSERT_TRUE(m.EnsureWebP(ctx, key + ".webp").value());
      const std::string webp = *storage::ReadAll(ctx, *local, key + ".webp");
      int w = 0, h = 0;
      // libwebp allocates this buffer, so it is copied into the image and then released with
      // WebPFree.
      uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h);
      ASSERT_NE(rgba, nullptr);
      Image twin;
      twin.Width = w;
      twin.Height = h;
      twin.Pix.assign(rgba, rgba + size_t(w) * h * 4);
      WebPFree(rgba);
      EXPECT_EQ(w, key == f->Path ? f->Width : v.Width);
      EXPECT_EQ(h, key == f->Path ? f->Height : v.Height);
      EXPECT_TRUE(redAt(twin, shown[o - 1])) << key;
    }
    m.Remove(ctx, *f);
  }
  // A replacement by a tagged photo is measured and scaled the same way.
  auto f = upload("plain.jpg", test::jpegOf(800, 400));
  ASSERT_TRUE(f);
  // Orientation 6 makes it 400 x 800, so the 640 width of the plain photo no longer applies and
  // one variant of 320 x 640 is left.
  ASSERT_TRUE(m.Replace(ctx, *f, test::taggedJPEG(800, 400, test::exifBlock(6))));
  EXPECT_EQ(f->Width, 400);
  EXPECT_EQ(f->Height, 800);
  EXPECT_EQ(sizesOf(*f), (std::vector<std::pair<int64_t, int64_t>>{{320, 640}}));
}

TEST(Orientation, HostileEXIFBlocksReadAsUpright) {
  // Offsets in the block used below: byte order at 6, the 42 at 8, the IFD offset at 10, the entry
  // count at 14, the type at 18, the value count at 20 and the value at 24. The whole block is 32
  // bytes long.
  std::string good = test::exifBlock(6);
  std::string mm = test::exifBlock(8, true);
  // Overwrites bytes in place, so the length stays the same. A plain literal ends at its first
  // NUL, so "\x09\x00" replaces one byte, and the high byte after it is 0 already; the case with
  // value 0 needs an explicit length.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* name;
    std::string block;
    int want;
  };
  // Two offsets test different limits: 0x7fffffff is simply far past the end, while adding to
  // 0xffffffff can wrap round in 32 bits and look small. With a count of 2 the entries would end
  // at 16 + 2 * 12 = 40, beyond the 32 bytes. The cut at 25 falls in the middle of the value.
  const Case cases[] = {
      {"little-endian", good, 6},
      {"big-endian", mm, 8},
      {"value 9", with(24, "\x09\x00"), 1},
      {"value 0", with(24, std::string("\x00\x00", 2)), 1},
      {"LONG, not SHORT", with(18, "\x04\x00"), 1},
      {"two values", with(20, "\x02\x00"), 1},
      {"IFD past the end", with(10, "\xff\xff\xff\x7f"), 1},
      {"IFD offset wraps", with(10, "\xff\xff\xff\xff"), 1},
      {"entry count past the end", with(14, "\x02"), 1},
      {"entry count beyond any real block", with(14, "\xff\x0f"), 1},
      {"truncated entry", good.substr(0, 25), 1},
      {"not 42", with(8, "\x2b\x00"), 1},
      {"unknown byte order", with(6, "IM"), 1},
      {"no EXIF name", with(0, "Exiv"), 1},
      {"empty", "", 1},
      {"header only", good.substr(0, 6), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied to its own buffer, so the sanitizer sees any read past it.
    std::vector<unsigned char> seg(c.block.begin(), c.block.end());
    EXPECT_EQ(exifOrientation(seg.data(), seg.size()), c.want);
    // Blocks under 8 bytes are not put into a JPEG at all; those photos are then untagged and must
    // read as 1.
    auto hdr = ReadHeader(test::taggedJPEG(16, 8, c.block.size() >= 8 ? c.block : ""));
    ASSERT_TRUE(hdr);
    EXPECT_EQ(hdr->Orientation, c.block.size() >= 8 ? c.want : 1);
  }
  // Orientation of a PNG or an untagged JPEG is 1; a turned image swaps its sides.
  EXPECT_EQ(ReadHeader(test::pngOf(30, 20))->Orientation, 1);
  EXPECT_EQ(ReadHeader(test::jpegOf(30, 20))->Orientation, 1);
  EXPECT_EQ(Orient(test::twoTone(3, 2, {1, 2, 3, 255}, {4, 5, 6, 255}), 6).Width, 2);
}

TEST(WebPTwin, SizeIsBoundedWithItsAspectKept) {
  struct Case {
    int w, h, tw, th;
  };
  // 12000 x 3000 has 36 million pixels against a bound of 4096 * 4096 = 16777216, so both sides
  // shrink by about 0.683. 30000 x 500 is within that bound but too wide, and 500 * 16383 / 30000
  // gives 273.
  const Case cases[] = {
      {4096, 4096, 4096, 4096},   // the bound itself
      {200, 100, 200, 100},       // small ones keep their size
      {10000, 10000, 4096, 4096},
      {12000, 3000, 8192, 2048},
      {30000, 500, 16383, 273},   // no side over what WebP holds
      {100000, 1, 16383, 1},      // never 0 pixels high
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto [w, h] = twinSize(c.w, c.h);
    // The bound is strict even though the sides below may be off by one from rounding. The product
    // is taken in 64 bits.
    EXPECT_LE(int64_t{w} * h, kMaxTwinPixels);
    EXPECT_NEAR(w, c.tw, 1);
    EXPECT_NEAR(h, c.th, 1);
  }
}

TEST_F(MediaTest, TheTwinOfALargeImageIsMadeOnceAtTheBoundedSize) {
  // 64 megapixels of grey: its twin has a quarter of them.
  const std::string key = "2025/03/big.jpg";
  // 8192 * 8192 is four times the 4096 * 4096 a twin may have, so each side is halved.
  std::string big = test::rawJPEG(8192, 8192, JCS_GRAYSCALE, {90});
  storage::BytesReader in(big);
  // Stored directly, not uploaded, so no variants are made and the Put counter stays where it is.
  ASSERT_TRUE(local->Put(ctx, key, in));
  int puts = scripted->puts;
  ASSERT_TRUE(m.EnsureWebP(ctx, key + ".webp").value());
  auto bytes = storage::ReadAll(ctx, *local, key + ".webp");
  ASSERT_TRUE(bytes);
  auto hdr = ReadHeader(*bytes);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->Format, ImageFormat::WebP);
  EXPECT_EQ(hdr->Width, 4096);
  EXPECT_EQ(hdr->Height, 4096);
  // The twin's size differs from its source's, and that must not make it look out of date: the
  // second request writes nothing.
  EXPECT_TRUE(m.EnsureWebP(ctx, key + ".webp").value());
  EXPECT_EQ(scripted->puts, puts + 1);
}

TEST_F(MediaTest, ConcurrentTwinRequestsBuildOnce) {
  auto f = upload("pic.png", test::pngOf(300, 300));
  ASSERT_TRUE(f);
  // Atomic because the hook runs on whichever thread does the Put.
  std::atomic<int> twinPuts{0};
  scripted->onPut = [&](std::string_view k) {
    if (k.ends_with(".webp")) ++twinPuts;
  };
  std::vector<std::thread> ts;
  // Every request has to get true, also those that come while another one is building the twin.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(m.EnsureWebP(ctx, f->Path + ".webp").value()); });
  // The threads use locals of this test, so all of them must have ended before the count is read
  // and the test returns.
  for (auto& t : ts) t.join();
  EXPECT_EQ(twinPuts.load(), 1);
}

TEST_F(MediaTest, ResolvePicksOneVariantWidthAndTheTwin) {
  // These two variants are the only objects. No k.jpg or k.png exists, so the results below also
  // show that Resolve returns an original's key without needing the object.
  for (std::string_view k : {"k-640w.jpg", "k-1920w.png"}) {
    storage::BytesReader v("v");
    ASSERT_TRUE(local->Put(ctx, k, v));
  }
  struct Case {
    std::string_view key;
    int64_t w;
    std::string_view format, want;
  };
  // The width is raised to the next variant width: 500 to 640 and 1500 to 1920. Zero asks for no
  // width, and 2000 is above the largest, so both give the original. The twin's name is added
  // after that choice, for JPEG and PNG; an unknown format is ignored.
  const Case cases[] = {
      {"k.jpg", 500, "", "k-640w.jpg"},   {"k.jpg", 640, "", "k-640w.jpg"},
      {"k.jpg", 641, "", "k.jpg"},        // 960 is missing; no other width is tried
      {"k.jpg", 2000, "", "k.jpg"},       {"k.jpg", 0, "", "k.jpg"},
      {"k.jpg", 500, "WEBP", "k-640w.jpg.webp"}, {"k.jpg", 0, "webp", "k.jpg.webp"},
      {"k.png", 1500, "webp", "k-1920w.png.webp"}, {"k.gif", 0, "webp", "k.gif"},
      {"k.JPEG", 0, "webp", "k.JPEG.webp"}, {"k.jpg", 0, "avif", "k.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.w) + " " + std::string(c.format));
    EXPECT_EQ(m.Resolve(ctx, c.key, c.w, c.format), c.want);
  }
}

TEST(MediaURLs, SrcsetsAndOriginalPaths) {
  store::File jpg;
  jpg.Path = "a/k.jpg";
  jpg.Mime = "image/jpeg";
  // Becomes the descriptor of the original, which closes the srcset as its widest entry.
  jpg.Width = 1000;
  jpg.Variants = {{320, 200, "a/k-320w.jpg"}, {640, 400, "a/k-640w.jpg"}};
  store::File bare = jpg;
  bare.Variants.clear();
  store::File png = bare;
  // The path still ends in .jpg, here and in the GIF below, so the differing results come from the
  // recorded type and not from the name.
  png.Mime = "image/png";
  store::File gif = bare;
  gif.Mime = "image/gif";
  // The underscore is needed because signed is a keyword.
  auto signed_ = [](std::string_view k) { return "/s/" + std::string(k) + "?sig=1"; };

  EXPECT_EQ(Media::URL("2025/03/x y.jpg"), "/media/2025/03/x y.jpg");
  // Without variants the plain srcset is empty, while the WebP one is a single URL with no width
  // descriptor. The function passed in is applied to each finished key, so a signature covers the
  // variant or twin and not just the original.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"srcset", Media::SrcsetURL(jpg, Media::URL), "/media/a/k-320w.jpg 320w, /media/a/k-640w.jpg 640w, /media/a/k.jpg 1000w"},
      {"srcset without variants", Media::SrcsetURL(bare, Media::URL), ""},
      {"srcset signed", Media::SrcsetURL(jpg, signed_),
       "/s/a/k-320w.jpg?sig=1 320w, /s/a/k-640w.jpg?sig=1 640w, /s/a/k.jpg?sig=1 1000w"},
      {"webp srcset", Media::WebPSrcsetURL(jpg, Media::URL),
       "/media/a/k-320w.jpg.webp 320w, /media/a/k-640w.jpg.webp 640w, /media/a/k.jpg.webp 1000w"},
      {"webp png without variants", Media::WebPSrcsetURL(png, Media::URL), "/media/a/k.jpg.webp"},
      {"webp gif", Media::WebPSrcsetURL(gif, Media::URL), ""},
  };
  for (const auto& [name, got, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got, want);
  }

  using V = std::vector<std::string>;
  // The candidates run from the key itself back to the original, taking off .webp first and the
  // width after it. 500 is no variant width, so "-500w" counts as part of the name. A GIF has no
  // twin, so its .webp key leads nowhere else.
  const std::pair<std::string_view, V> originals[] = {
      {"2025/03/a-1a2b3c4d-640w.jpg", {"2025/03/a-1a2b3c4d-640w.jpg", "2025/03/a-1a2b3c4d.jpg"}},
      {"2025/03/a-1a2b3c4d-500w.jpg", {"2025/03/a-1a2b3c4d-500w.jpg"}},
      {"2025/03/a-1a2b3c4d-640w.jpg.webp",
       {"2025/03/a-1a2b3c4d-640w.jpg.webp", "2025/03/a-1a2b3c4d-640w.jpg", "2025/03/a-1a2b3c4d.jpg"}},
      {"2025/03/a.PNG.WebP", {"2025/03/a.PNG.WebP", "2025/03/a.PNG"}},
      {"2025/03/a.gif.webp", {"2025/03/a.gif.webp"}},
      {"k-1920w", {"k-1920w", "k"}},
  };
  for (const auto& [key, want] : originals) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(Media::OriginalPath(key), want);
  }
}

}  // namespace
}  // namespace kr::media
