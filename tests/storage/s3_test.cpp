// The S3 backend: settings validation, round trips against a real
// S3-compatible server (s3rver), request counts and failure paths against
// the fake endpoint, and the self-test's classification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "storage/s3.h"
#include "storage/internal/s3.h"
#include "support/fake_s3.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace kr::storage {
namespace {

using testing::FakeS3;
using testing::TestS3;
using testing::S3rver;
using namespace std::chrono_literals;

const Context bg = Context::Background();

// Letters advance by 7 modulo 26, and the phase moves on by one after each 251 bytes, so the text
// is no plain 26-byte cycle and most misplaced chunks show up in a comparison. Byte 0 is 'a' and
// byte 1 is 'h'; byte 251 gives (1757 + 1) % 26 = 16, hence 'q' where the plain cycle would have
// 'p'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A reader of unknown size that hands out at most `chunk` bytes a call and
// can fail after `failAfter` bytes.
class streamReader final : public Reader {
 public:
  explicit streamReader(std::string s, size_t chunk = 3, size_t failAfter = SIZE_MAX)
      : s_(std::move(s)), chunk_(chunk), failAfter_(failAfter) {}
  // The failure check has to come first: past it, failAfter_ - off_ cannot wrap below zero. At the
  // end of the text the minimum becomes 0, which callers take as the end of the source. With 3000
  // bytes, chunks of 100 and failAfter 2500, 25 calls succeed and the 26th fails.
  Result<size_t> Read(char* buf, size_t n) override {
    if (off_ >= failAfter_) return Fail(Error::Plain("source broke"));
    n = std::min({n, chunk_, s_.size() - off_, failAfter_ - off_});
    std::memcpy(buf, s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t chunk_, failAfter_, off_ = 0;
};

// An empty request body.
struct bytesBody final : http::BodyReader {
  // Zero on the first call already means the end, so this body fits only requests announced with
  // length 0.
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

// Collects until a read reports 0 bytes. An error drops what was gathered so far, so a caller
// never mistakes a truncated object for a whole one.
Result<std::string> readAll(Object& o) {
  std::string out;
  char buf[700];
  while (true) {
    auto n = o.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The region stays empty, which the backend replaces with us-east-1. The prefix "media/" matters
// to tests that bypass the backend: the raw client in the Walk test has to spell it out in its
// keys.
S3Config configFor(const std::string& endpoint, std::string bucket = "bkt", std::string access = "S3RVER",
                   std::string secret = "S3RVER") {
  return S3Config{endpoint, "", std::move(bucket), "media/", std::move(access), std::move(secret), true};
}


TEST(S3Backend, NewS3ValidatesAndNormalisesTheSettings) {
  struct Case {
    const char* name;
    S3Config cfg;
    // Only the start of the message after "invalid S3 configuration: ", so a case may give just
    // the part it cares about.
    std::string wantErr;     // empty: accepted
    std::string wantPrefix;  // when accepted
  } cases[] = {
      {"ftp scheme", {"ftp://h", "", "abc", "", "a", "s", true}, "endpoint must start with http:// or https://", ""},
      {"credentials", {"http://u:p@h", "", "abc", "", "a", "s", true},
       "endpoint must not contain credentials, query or fragment", ""},
      {"query", {"http://h/?x=1", "", "abc", "", "a", "s", true},
       "endpoint must not contain credentials, query or fragment", ""},
      {"no endpoint", {"  ", "", "abc", "", "a", "s", true}, "endpoint is required", ""},
      {"no host", {"http://:9000", "", "abc", "", "a", "s", true}, "endpoint has no host", ""},
      {"short bucket", {"http://h", "", "ab", "", "a", "s", true},
       "invalid bucket name \"ab\" (3–63 characters: a–z, 0–9, '.', '-')", ""},
      {"double dot", {"http://h", "", "a..b", "", "a", "s", true}, "invalid bucket name \"a..b\"", ""},
      {"upper case", {"http://h", "", "Bucket", "", "a", "s", true}, "invalid bucket name", ""},
      {"leading dash", {"http://h", "", "-abc", "", "a", "s", true}, "invalid bucket name", ""},
      {"no secret", {"http://h", "", "abc", "", "a", "", true}, "access key and secret key are required", ""},
      {"bad prefix", {"http://h", "", "abc", "a/../..", "a", "s", true}, "invalid prefix \"a/../..\"", ""},
      {"IP without path style", {"http://127.0.0.1:9000", "", "abc", "", "a", "s", false},
       "virtual-hosted style needs a host name, not an IP address – enable path style", ""},
      {"IPv6 without path style", {"http://[::1]:9000", "", "abc", "", "a", "s", false}, "virtual-hosted style", ""},
      {"IP with path style", {"http://127.0.0.1:9000", "", "abc", "", "a", "s", true}, "", ""},
      {"dotted bucket", {"https://s3.example.test/", "", "a.b-c", "\\media\\2025\\", "a", "s", false}, "",
       "media/2025/"},
      {"only slashes", {"http://h", "", "abc", "///", "a", "s", true}, "", ""},
      {"dot dot inside", {"http://h", "", "abc", "a/../b", "a", "s", true}, "", "b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewS3(c.cfg);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrS3ConfigInvalid));
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test. The IPv6 case therefore passes with just "virtual-hosted style", although the
      // message goes on.
      EXPECT_EQ(s.error().Message().rfind("invalid S3 configuration: " + c.wantErr, 0), 0u) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // An accepted prefix is either empty or ends in one slash, with backslashes turned and dot
    // segments resolved: "\media\2025\" becomes "media/2025/", "///" becomes empty and "a/../b"
    // becomes "b/". A prefix that climbs out of the root, such as "a/../..", is refused above
    // instead.
    EXPECT_EQ((*s)->Config().Prefix, c.wantPrefix);
    EXPECT_EQ((*s)->Config().Region, "us-east-1");
  }
  // Blanks around the endpoint, region, bucket and access key are dropped, but a secret may
  // legitimately begin or end with one.
  auto s = NewS3({" http://h:9000/base/ ", " eu-west-1 ", " abc ", "p", " AK ", " SK ", true});
  ASSERT_TRUE(s);
  // The ID is built from the normalised settings: the endpoint has lost its trailing slash and the
  // prefix "p" has gained one. Neither region nor keys are part of it.
  EXPECT_EQ((*s)->CacheID(), "s3|http://h:9000/base|abc|p/");
  EXPECT_EQ((*s)->Config().SecretKey, " SK ");  // used exactly as entered
  EXPECT_EQ((*s)->Config().AccessKey, "AK");
}

TEST(S3Backend, RoundTripsAgainstARealServer) {
  S3rver srv;
  auto s = TestS3(configFor(srv.Endpoint()));
  // Mixes a blank, a plus, a tilde and a two-byte UTF-8 letter. The sent and the signed path must
  // encode them alike, or the server rejects the signature.
  const std::string key = "2025/01/a b+c~ä.jpg";
  const std::string data = pattern(5000);
  BytesReader in(data);
  ASSERT_TRUE(s->Put(bg, key, in));

  auto info = s->Stat(bg, key);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Size, 5000);
  // A default time point is the epoch, so this fails if the modification time was never filled in.
  EXPECT_GT(info->ModTime, std::chrono::system_clock::time_point{});

  auto opened = s->Open(bg, "2025//01/./a b+c~ä.jpg");  // the same object through an unclean key
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->second.Size, 5000);
  // A failed read turns into an empty string here, which cannot equal 5000 bytes, so errors fail
  // the comparison as well.
  EXPECT_EQ(readAll(*opened->first).value_or(""), data);
  // A ranged read from the middle, open-ended and then with its end told.
  for (bool told : {false, true}) {
    SCOPED_TRACE(told);
    // The end is an absolute offset and exclusive: 2010 with a seek to 2000 leaves exactly the ten
    // bytes read below. The first pass skips this call to cover the open-ended read on the same
    // object.
    if (told) Offers<ReadBounded>(*opened->first)->ReadUntil(2010);
    // No valid offset is -1, so a failed seek cannot pass as a position.
    ASSERT_EQ(opened->first->Seek(told ? 2000 : 1000, Whence::Set).value_or(-1), told ? 2000 : 1000);
    char mid[10];
    ASSERT_EQ(opened->first->Read(mid, sizeof mid).value_or(0), 10u);
    EXPECT_EQ(std::string(mid, 10), data.substr(told ? 2000 : 1000, 10));
  }
  EXPECT_TRUE(opened->first->Close());

  // The server decodes a copy source only partly ("+" stays "%2B"), so
  // the renamed object has a plainer name.
  const std::string plain = "2025/01/a b~ä.jpg";
  // Put has read the first reader to its end, so the second write needs a new one over the same
  // data.
  BytesReader again(data);
  ASSERT_TRUE(s->Put(bg, plain, again));
  // Clears the first object away so that the walk further down finds the renamed one alone.
  ASSERT_TRUE(s->Delete(bg, key));
  auto moved = s->Rename(bg, plain, "moved/x.jpg");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(IsNotExist(s->Stat(bg, plain).error()));
  // Both names clean to the same key. A rename done as copy and delete would destroy the object
  // here; the walk below proves that it is still there.
  EXPECT_TRUE(s->Rename(bg, "moved/x.jpg", "moved//x.jpg"));  // onto itself: it exists
  // Equal names are no shortcut to success: a missing object has to be reported even when there is
  // nothing to move.
  EXPECT_TRUE(IsNotExist(s->Rename(bg, "nope.jpg", "nope.jpg").error()));
  EXPECT_TRUE(IsNotExist(s->Rename(bg, "nope.jpg", "other.jpg").error()));

  std::vector<std::string> keys;
  ASSERT_TRUE(s->Walk(bg, [&](const std::string& k, const Info& i) {
    keys.push_back(k);
    EXPECT_EQ(i.Size, 5000);
    return Result<void>{};
  }));
  // Keys come back without the configured "media/", in the form that the other methods take.
  EXPECT_EQ(keys, std::vector<std::string>{"moved/x.jpg"});

  ASSERT_TRUE(s->Delete(bg, "moved/x.jpg"));
  EXPECT_TRUE(s->Delete(bg, "moved/x.jpg"));  // a missing object counts as deleted
  // Although the body is fetched later, Open itself already finds out that the object is missing.
  auto gone = s->Open(bg, "moved/x.jpg");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  // A key that climbs above the prefix is an invalid key, which callers can tell apart from a
  // missing object.
  EXPECT_TRUE(s->Stat(bg, "../x").error().Is(ErrInvalidKey));
  EXPECT_TRUE(s->Check(bg)) << s->Check(bg).error().Message();
}

TEST(S3Backend, LargeWritesGoInPartsAndReadBackWhole) {
  S3rver srv;
  S3Options o;
  // Splits the 3500 bytes into parts of 1000, 1000, 1000 and 500. Amazon S3 wants at least 5 MiB
  // in each part but the last; the test server accepts these small ones.
  o.PartSize = 1000;
  auto s = TestS3(configFor(srv.Endpoint()), o);
  kr::test::TempDir dir;
  const std::string data = pattern(3500);
  // The temporary stream closes at the end of this statement, which flushes the file before a case
  // opens it.
  std::ofstream(dir.File("f")) << data;

  struct Case {
    const char* name;
    // A reader is used up by one Put, so each case supplies a function that builds its own when
    // its turn comes.
    std::function<std::unique_ptr<Reader>()> source;
    // The lengths sit around the part size: 1000 bytes fill one part exactly, 1001 leave a single
    // byte for a second one, and 0 must still produce an object.
    std::string want;
  } cases[] = {
      {"stream, several parts", [&] { return std::make_unique<streamReader>(data, 333); }, data},
      {"stream, exactly one part", [&] { return std::make_unique<streamReader>(data.substr(0, 1000)); },
       data.substr(0, 1000)},
      {"stream, one byte over", [&] { return std::make_unique<streamReader>(data.substr(0, 1001)); },
       data.substr(0, 1001)},
      {"stream, empty", [&] { return std::make_unique<streamReader>(""); }, ""},
      {"file, several parts", [&] { return std::move(*FileSource::Open(dir.File("f"))); }, data},
      {"file positioned at 100",
       [&] {
         // An upload starts at the reader's current position, not at the beginning of the file, so
         // this case stores 3500 - 100 = 3400 bytes.
         auto f = std::move(*FileSource::Open(dir.File("f")));
         (void)f->Seek(100, Whence::Set);
         return f;
       },
       data.substr(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Reader> src = c.source();
    // All cases write the same key, so each one also has to replace the object before it, and the
    // last leaves 3400 bytes behind for the check after the loop.
    ASSERT_TRUE(s->Put(bg, "big.bin", *src));
    auto opened = s->Open(bg, "big.bin");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->second.Size, static_cast<int64_t>(c.want.size()));
    auto got = readAll(*opened->first);
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of letters.
    EXPECT_TRUE(*got == c.want);
  }
  // A source that breaks midway leaves the older object in place.
  streamReader broken(pattern(3000), 100, 2500);
  // The source breaks at byte 2500, in the middle of the third part. Completing the upload at that
  // point would replace the good object with a truncated one.
  auto r = s->Put(bg, "big.bin", broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "source broke");
  // Still the 3400 bytes of the last case above; a failed Stat would yield the default Info and
  // miss that size.
  EXPECT_EQ(s->Stat(bg, "big.bin").value_or(Info{}).Size, 3400);
}

TEST(S3Backend, MultipartPartsOnTheWireAndAbortOnFailure) {
  FakeS3 fake;
  S3Options o;
  o.PartSize = 4;
  auto s = TestS3(S3Config{"http://" + fake.Host(), "", "bkt", "", "AK", "SK", true}, o);
  // Renders each recorded request as method, raw query and body length, which lets one list
  // comparison check order, part numbers and part sizes together.
  auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.seen()) out.push_back(r.method + " " + r.rawQuery + " " + std::to_string(r.body.size()));
    return out;
  };
  streamReader ten("0123456789");
  ASSERT_TRUE(s->Put(bg, "k", ten));
  // Ten bytes at part size 4 go out as 4, 4 and 2, between the request that starts the upload and
  // the one that completes it. The completing body has 219 bytes: three Part elements of 56 each,
  // plus 51 for the enclosing CompleteMultipartUpload tags.
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST uploads= 0", "PUT partNumber=1&uploadId=up-1 4",
                                               "PUT partNumber=2&uploadId=up-1 4", "PUT partNumber=3&uploadId=up-1 2",
                                               "POST uploadId=up-1 219"}));
  EXPECT_EQ(fake.Object("/bkt/k").value_or(""), "0123456789");
  // The completion has to return each part's ETag as the server gave it, quotes included.
  EXPECT_NE(fake.seen().back().body.find("<Part><PartNumber>3</PartNumber><ETag>\"p3\"</ETag></Part>"),
            std::string::npos);

  FakeS3 failing;
  // Returning false leaves the request to the fake's normal handling; true means that the script
  // has answered it. Only the second part fails here.
  failing.SetScript([](http::ResponseWriter& w, const testing::SeenRequest& r, int) {
    if (r.rawQuery != "partNumber=2&uploadId=up-1") return false;
    FakeS3::Answer(w, 400, FakeS3::ErrorDoc("InvalidPart", "bad part"));
    return true;
  });
  auto s2 = TestS3(S3Config{"http://" + failing.Host(), "", "bkt", "", "AK", "SK", true}, o);
  streamReader again("0123456789");
  auto r = s2->Put(bg, "k", again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "s3 PUT-PART k: 400 InvalidPart: bad part");
  auto seen = failing.seen();
  // Start, part 1, part 2 and the abort: the 400 is not retried, and part 3 is never sent.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().method + " " + seen.back().rawQuery, "DELETE uploadId=up-1");
  EXPECT_FALSE(failing.Object("/bkt/k"));

  // Part-count limit: one part of the data beyond 10,000 is refused before it is sent.
  S3Options one;
  // One byte per part turns 10,001 bytes into one part more than S3 allows, without a large test
  // body.
  one.PartSize = 1;
  FakeS3 many;
  auto s3 = TestS3(S3Config{"http://" + many.Host(), "", "bkt", "", "AK", "SK", true}, one);
  streamReader tooBig(std::string(10001, 'x'), 4096);
  auto big = s3->Put(bg, "huge", tooBig);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "s3 PUT huge: object too large (more than 10000 parts)");
  // The size of a stream is not known beforehand, so the limit is met in the middle of the upload
  // and the parts already stored have to be given up.
  EXPECT_EQ(many.seen().back().method + " " + many.seen().back().rawQuery, "DELETE uploadId=up-1");
}

// Reads straight from the bucket get the type of the key's extension: the
// single PUT and the start of a multipart upload both send it, signed.
TEST(S3Backend, ObjectWritesCarryTheMediaTypeOfTheirKeySigned) {
  FakeS3 fake;
  S3Options o;
  o.PartSize = 4;
  auto s = TestS3(S3Config{"http://" + fake.Host(), "", "bkt", "", "AK", "SK", true}, o);
  struct Case {
    const char* key;
    std::string data;  // over 4 bytes: in parts
    // Method and raw query joined by a blank; a single PUT has no query, hence the trailing blank
    // in "PUT ".
    std::string op;  // the request that starts the write
    std::string type;
  } cases[] = {
      {"2025/03/Photo-1a2b.JPG", "abc", "PUT ", "image/jpeg"},
      {"clip.mp4", "0123456789", "POST uploads=", "video/mp4"},
      {"docs/a.pdf", "", "PUT ", "application/pdf"},
      {"dir.png/noext", "abc", "PUT ", "application/octet-stream"},
      {"blob", "0123456789", "POST uploads=", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The fake keeps the requests of all cases, so the count before the Put is the index of the
    // first request that belongs to it.
    size_t before = fake.seen().size();
    streamReader in(c.data);
    ASSERT_TRUE(s->Put(bg, c.key, in));
    // A local copy, which has to outlive the reference taken into it below.
    auto seen = fake.seen();
    ASSERT_GT(seen.size(), before);
    const testing::SeenRequest& first = seen[before];
    EXPECT_EQ(first.method + " " + first.rawQuery, c.op);
    // The type depends on the last path element only and ignores case: ".JPG" counts as a JPEG,
    // while the dot in "dir.png/noext" belongs to a folder and leaves the general type.
    EXPECT_EQ(first.headers.Get("Content-Type"), c.type);
    EXPECT_TRUE(first.signatureOK);
    // Signed header names are sorted, and content-type comes before host, so it must follow the
    // equals sign directly.
    EXPECT_NE(first.headers.Get("Authorization").find("SignedHeaders=content-type;"), std::string::npos)
        << first.headers.Get("Authorization");
  }
}

TEST(S3Backend, ReaderFetchesLazilyRewindsFreeAndRetriesCutBodies) {
  FakeS3 fake;
  const std::string data = pattern(4000);
  fake.PutObject("/bkt/m/obj", data);
  auto s = TestS3(S3Config{"http://" + fake.Host(), "", "bkt", "m", "AK", "SK", true});
  // Counts GETs alone, because Open sends a request of its own that fetches no body.
  auto gets = [&] {
    int n = 0;
    for (const auto& r : fake.seen()) n += r.method == "GET";
    return n;
  };

  auto opened = s->Open(bg, "obj");
  ASSERT_TRUE(opened);
  EXPECT_EQ(gets(), 0);  // nothing fetched at Open
  Object& o = *opened->first;
  char buf[512];
  ASSERT_EQ(o.Read(buf, sizeof buf).value_or(0), 512u);
  // Going back to the start after 512 bytes must not cost a second GET, so the reader has to serve
  // those bytes again from what it holds.
  ASSERT_EQ(o.Seek(0, Whence::Set).value_or(-1), 0);
  ASSERT_EQ(o.Read(buf, sizeof buf).value_or(0), 512u);
  EXPECT_EQ(std::string(buf, 512), data.substr(0, 512));
  EXPECT_EQ(gets(), 1);
  auto rest = readAll(o);
  EXPECT_TRUE(rest && *rest == data.substr(512));
  EXPECT_EQ(gets(), 1);  // sequential reading stays on the one GET
  // Each GET names the ETag known since Open, so bytes of two versions of an object can never be
  // joined.
  EXPECT_EQ(fake.seen().back().headers.Get("If-Match"), FakeS3::ETagOf(data));
  EXPECT_TRUE(o.Seek(-1, Whence::Set).error().Message() == "s3: negative position");
  EXPECT_EQ(o.Seek(0, Whence::End).value_or(-1), 4000);
  ASSERT_TRUE(o.Close());
  // Closing twice is allowed, while reading after a close is an error and not an end of data.
  EXPECT_TRUE(o.Close());
  EXPECT_FALSE(o.Read(buf, 1));

  // The first download breaks off halfway; the reader resumes with a range.
  FakeS3 cut;
  cut.PutObject("/bkt/m/obj", data);
  // Only a GET without a Range is cut short. The request of Open and the resuming GET fall through
  // to the fake, which holds the full object.
  cut.SetScript([&](http::ResponseWriter& w, const testing::SeenRequest& r, int) {
    if (r.method != "GET" || !r.headers.Get("Range").empty()) return false;
    // Announces 4000 bytes but sends 1500. The announced length is what reveals the break; a body
    // of unannounced length could pass as complete.
    w.Header().Set("Content-Length", "4000");
    w.WriteHeader(200);
    w.Write(std::string_view(data).substr(0, 1500));
    return true;
  });
  auto s2 = TestS3(S3Config{"http://" + cut.Host(), "", "bkt", "m", "AK", "SK", true});
  auto o2 = s2->Open(bg, "obj");
  ASSERT_TRUE(o2);
  auto whole = readAll(*o2->first);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(*whole == data);
  auto seen = cut.seen();
  // The request of Open, the GET that broke off and the one that resumes at byte 1500, the first
  // byte not yet delivered.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].headers.Get("Range"), "bytes=1500-");

  // Told where reading ends, the reader asks for just those bytes, from the
  // start as from elsewhere; reading on past them asks for the rest.
  struct Span {
    // The end is exclusive, whereas HTTP ranges include their last byte: reading from 0 until 100
    // asks for "bytes=0-99".
    int64_t at, until;
    size_t read;  // bytes asked of Read, in calls of at most 700
    // One entry per GET, with an empty text for a GET without a Range header. An end at the
    // object's size needs no upper bound, so 3990 until 4000 becomes "bytes=3990-" and 0 until
    // 4000 a plain GET.
    std::vector<std::string> ranges;
  } spans[] = {
      {0, 100, 100, {"bytes=0-99"}},
      {1000, 1100, 100, {"bytes=1000-1099"}},
      {0, 100, 300, {"bytes=0-99", "bytes=100-"}},
      {3990, 4000, 10, {"bytes=3990-"}},
      {0, 4000, 4000, {""}},
  };
  for (const auto& sp : spans) {
    SCOPED_TRACE(std::to_string(sp.at) + "-" + std::to_string(sp.until));
    FakeS3 ranged;
    ranged.PutObject("/bkt/m/obj", data);
    auto s3 = TestS3(S3Config{"http://" + ranged.Host(), "", "bkt", "m", "AK", "SK", true});
    auto o4 = s3->Open(bg, "obj");
    ASSERT_TRUE(o4);
    Object& obj = *o4->first;
    auto* bounded = Offers<ReadBounded>(obj);
    ASSERT_NE(bounded, nullptr);
    bounded->ReadUntil(sp.until);
    ASSERT_EQ(obj.Seek(sp.at, Whence::Set).value_or(-1), sp.at);
    std::string got;
    // A read may stop short at the told end. In the case of 300 bytes the first GET yields 100,
    // and the loop has to go on for the second GET to happen.
    while (got.size() < sp.read) {
      char chunk[700];
      // Never asks for more than the case wants, since a surplus could cause another GET and
      // change the recorded ranges.
      auto n = obj.Read(chunk, std::min(sizeof chunk, sp.read - got.size()));
      // A result of 0 must stop the test here, or the loop would never finish.
      ASSERT_TRUE(n && *n > 0);
      got.append(chunk, *n);
    }
    EXPECT_TRUE(got == data.substr(sp.at, sp.read));
    std::vector<std::string> ranges;
    for (const auto& r : ranged.seen()) {
      if (r.method != "GET") continue;
      ranges.emplace_back(r.headers.Get("Range"));
      EXPECT_EQ(r.headers.Get("If-Match"), FakeS3::ETagOf(data));
    }
    EXPECT_EQ(ranges, sp.ranges);
  }

  // An object replaced after Open fails the next GET with 412.
  auto o3 = s->Open(bg, "obj");
  ASSERT_TRUE(o3);
  // New content means a new ETag. Nothing has been read since Open, so the first GET already
  // carries the outdated one.
  fake.PutObject("/bkt/m/obj", "replaced");
  auto r = o3->first->Read(buf, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("s3 GET m/obj: 412 PreconditionFailed", 0), 0u) << r.error().Message();
}

TEST(S3Backend, WalkPagesThroughEncodedKeysAndSkipsInternalOnes) {
  S3rver srv;
  S3Options o;
  // Five media keys and the probe below lie under the prefix, so at two keys a page the walk needs
  // several pages and has to follow the continuation token.
  o.ListMaxKeys = 2;
  auto s = TestS3(configFor(srv.Endpoint()), o);
  std::set<std::string> want = {"a+b c.jpg", "x/100%.png", "ü/ß.gif", "q=1&r.txt", "z~.bin"};
  for (const auto& k : want) {
    BytesReader in(k);
    ASSERT_TRUE(s->Put(bg, k, in)) << k;
  }
  // The probe of an interrupted self-test is no media object.
  auto setup = validateS3(configFor(srv.Endpoint()));
  ASSERT_TRUE(setup);
  // The raw client knows nothing of the prefix or of reserved names, so it can store keys that the
  // backend would not write.
  s3Client raw(setup->client);
  bodyFactory empty = [] { return std::make_unique<bytesBody>(); };
  // Length 0 and the hash of the empty payload have to describe the same body, because the hash is
  // part of what gets signed.
  ASSERT_TRUE(raw.putObject(bg, "media/.kr-check-0011223344556677", empty, 0, std::string(kEmptyHash)));
  // Lies outside "media/", so the walk must not report it.
  ASSERT_TRUE(raw.putObject(bg, "other/x.jpg", empty, 0, std::string(kEmptyHash)));
  std::set<std::string> got;
  auto walked = s->Walk(bg, [&](const std::string& k, const Info&) {
    // A failed insertion means that two pages overlapped, which the comparison of sets alone would
    // hide.
    EXPECT_TRUE(got.insert(k).second) << "twice: " << k;
    return Result<void>{};
  });
  ASSERT_TRUE(walked) << walked.error().Message();
  EXPECT_EQ(got, want);
  int calls = 0;
  auto stopped = s->Walk(bg, [&](const std::string&, const Info&) {
    ++calls;
    return Result<void>(Fail(SkipAll));
  });
  // Walk hands the callback's stop signal back as an error, so callers have to check for it before
  // they treat the result as a failure.
  EXPECT_TRUE(!stopped && IsSkipAll(stopped.error()));
  EXPECT_EQ(calls, 1);

  // Keys a real server will not store: not normalised, and the folder marker.
  FakeS3 fake;
  // Sends the same listing whatever the request asks for, so only the backend's own filter can
  // remove the unwanted keys.
  fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest&, int) {
    std::string list = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    // Of these six, a single key is reported: the others are the probe, a doubled slash, the
    // prefix itself, a dot segment and a key outside the prefix.
    for (const char* k : {"media/.kr-check-0011223344556677", "media/a//b", "media/", "media/2025/01/x.jpg",
                          "media/./y", "other/x.jpg"})
      list += std::string("<Contents><Key>") + k + "</Key><Size>1</Size></Contents>";
    FakeS3::Answer(w, 200, list + "</ListBucketResult>");
    return true;
  });
  auto f = TestS3(S3Config{"http://" + fake.Host(), "", "bkt", "media", "AK", "SK", true});
  std::vector<std::string> reported;
  ASSERT_TRUE(f->Walk(bg, [&](const std::string& k, const Info&) {
    reported.push_back(k);
    return Result<void>{};
  }));
  EXPECT_EQ(reported, std::vector<std::string>{"2025/01/x.jpg"});
}

}  // namespace
}  // namespace kr::storage
