// The S3 client against the fake endpoint: which answers are retried and how
// often, the back-off under an injected clock and random source, redirects,
// late errors inside 200 answers, every operation's deadline, missing
// objects, and hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "storage/internal/s3_client.h"
#include "support/fake_s3.h"
#include "util/crypto.h"

namespace kr::storage {
namespace {

using testing::FakeS3;
using namespace std::chrono_literals;

// Drives s3Client against FakeS3 through Harness, which replaces the clock, the jitter and the
// wait, so back-off can be checked exactly without sleeping. A test usually sets a script on the
// fake, calls one operation, then looks at the s3Fail, the requests the fake saw and the recorded
// waits. A script returns true once it has answered, or false to leave the request to the fake's
// bucket. Request bodies come from stringReader, which can be read through only once, so bytes
// wraps the text in a factory that makes a new reader on each call.
class stringReader final : public http::BodyReader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  // off_ does not pass the end of the string, so the subtraction cannot wrap. At the end n becomes
  // 0, and that result marks the end of the body.
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

bodyFactory bytes(std::string s) {
  // Captures the text by value because the factory outlives this call; each reader then gets its
  // own copy and starts at offset 0.
  return [s] { return std::make_unique<stringReader>(s); };
}

// client is declared last because its options read fake and its hooks use the other members, which
// must exist first. The hooks hold a pointer to this object, so a Harness must not be copied or
// moved.
struct Harness {
  FakeS3 fake;
  std::vector<std::chrono::nanoseconds> waits;
  int64_t jitterPick = -1;  // -1: the largest extra, else this value
  sysTime clock = std::chrono::system_clock::from_time_t(1741944605);
  s3Client client;

  explicit Harness(S3Deadlines d = {}, bool waitOK = true)
      : client([&] {
          s3ClientOptions o;
          o.scheme = "http";
          o.host = fake.Host();
          o.bucket = "bkt";
          o.pathStyle = true;
          o.signer = {"AK", "SK", "us-east-1"};
          o.deadlines = d;
          // Moves the clock on by a second per reading. The signing date has whole-second
          // resolution, so two attempts that each read the clock get different dates.
          o.now = [this] { return clock += 1s; };
          o.jitter = [this](int64_t max) { return jitterPick < 0 ? max : jitterPick; };
          // Records the delay and returns at once. A false result tells the client that the
          // context ended during the wait.
          o.wait = [this, waitOK](const Context&, std::chrono::nanoseconds n) {
            waits.push_back(n);
            return waitOK;
          };
          return o;
        }()) {}
  int requests() const { return static_cast<int>(fake.seen().size()); }
};

TEST(S3Client, RetriesOnlyThrottlingServerErrorsAndTheirCodes) {
  // Both status and code can earn a retry: 403 is tried again with ServiceUnavailable but not with
  // AccessDenied. Being a 5xx is not enough, since 501 gets a single attempt. Three attempts means
  // the first try and two retries.
  struct Case {
    int status;
    const char* code;
    int attempts;
  } cases[] = {
      {429, "", 3}, {500, "", 3}, {502, "", 3}, {503, "", 3}, {504, "", 3},
      {400, "SlowDown", 3}, {400, "InternalError", 3}, {400, "RequestTimeout", 3}, {403, "ServiceUnavailable", 3},
      {400, "InvalidArgument", 1}, {403, "AccessDenied", 1}, {404, "NoSuchBucket", 1}, {501, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    Harness h;
    h.fake.SetScript([&](http::ResponseWriter& w, const testing::SeenRequest&, int) {
      // An empty code sends an empty body, so the client has only the status to judge by.
      FakeS3::Answer(w, c.status, *c.code ? FakeS3::ErrorDoc(c.code, "no") : "");
      return true;
    });
    auto r = h.client.listObjects(Context::Background(), "", "", 0);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().s3);
    EXPECT_EQ(r.error().s3->Status, c.status);
    EXPECT_EQ(h.requests(), c.attempts);
    EXPECT_EQ(r.error().err.Message().rfind("s3 LIST: " + std::to_string(c.status), 0), 0u) << r.error().err.Message();
  }
}

TEST(S3Client, BacksOffWithinItsBoundsAndSignsEachAttemptAnew) {
  // Tries both ends of the random range. The base wait is 200ms and then 400ms, and the extra is
  // at most half of it: the largest pick gives 200+100 and 400+200, a pick of 0 leaves the base
  // alone.
  for (int64_t pick : {int64_t{-1}, int64_t{0}}) {
    Harness h;
    h.jitterPick = pick;
    h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest&, int n) {
      // n counts requests from 1, so two are throttled and the third reaches the stored object.
      if (n == 3) return false;  // the bucket answers the third try
      FakeS3::Answer(w, 503, FakeS3::ErrorDoc("SlowDown", "Please reduce your request rate."));
      return true;
    });
    h.fake.PutObject("/bkt/k", "v");
    auto r = h.client.headObject(Context::Background(), "k");
    ASSERT_TRUE(r) << r.error().err.Message();
    EXPECT_EQ(r->size, 1);
    std::vector<std::chrono::nanoseconds> want =
        pick < 0 ? std::vector<std::chrono::nanoseconds>{300ms, 600ms} : std::vector<std::chrono::nanoseconds>{200ms, 400ms};
    EXPECT_EQ(h.waits, want);
    auto seen = h.fake.seen();
    ASSERT_EQ(seen.size(), 3u);
    // The date is part of what is signed, so a new date needs a new signature; the fake checks
    // each one.
    EXPECT_NE(seen[0].headers.Get("X-Amz-Date"), seen[1].headers.Get("X-Amz-Date"));
    for (const auto& s : seen) EXPECT_TRUE(s.signatureOK);
  }
  // A context that ends during the wait stops at the previous answer.
  Harness h({}, /*waitOK=*/false);
  h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest&, int) {
    FakeS3::Answer(w, 503, "");
    return true;
  });
  auto r = h.client.headObject(Context::Background(), "k");
  ASSERT_FALSE(r);
  // The caller gets the 503 that led to the wait, not an error about the context.
  EXPECT_EQ(r.error().s3->Status, 503);
  EXPECT_EQ(h.requests(), 1);
}

TEST(S3Client, RedirectsAreErrorsAndNotFollowed) {
  Harness h;
  h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest& s, int) {
    if (s.rawPath != "/bkt/k") return false;
    // Nothing is expected to listen on port 1, so a client that followed the redirect would report
    // a connection error instead of the 301.
    w.Header().Set("Location", "http://127.0.0.1:1/bkt/k");
    FakeS3::Answer(w, 301, FakeS3::ErrorDoc("PermanentRedirect", "use the other endpoint"));
    return true;
  });
  auto r = h.client.getObject(Context::Background(), "k", 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().s3->Status, 301);
  EXPECT_EQ(r.error().s3->Code, "PermanentRedirect");
  EXPECT_EQ(r.error().err.Message(), "s3 GET k: 301 PermanentRedirect: use the other endpoint");
  EXPECT_EQ(h.requests(), 1);
}

TEST(S3Client, ErrorDocumentInsideA200FailsCopyAndComplete) {
  Harness h;
  h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest&, int) {
    // The XML declaration and the spaces come before the Error element, so looking only at the
    // first bytes of the body would miss it.
    FakeS3::Answer(w, 200, "<?xml version=\"1.0\"?>\n  <Error><Code>InternalError</Code><Message>late</Message></Error>");
    return true;
  });
  auto copy = h.client.copyObject(Context::Background(), "a", "b");
  ASSERT_FALSE(copy);
  // The answer's status was 200, yet the error reports 500. InternalError is retried when it comes
  // with a 400, but not here, as the request count below shows.
  EXPECT_EQ(copy.error().err.Message(), "s3 COPY b: 500 InternalError: late");
  // The ETag contains quotes and an ampersand. The quotes must reach the server as they are, and
  // the ampersand must be escaped or the document would not be valid XML.
  auto done = h.client.completeMultipart(Context::Background(), "big", "u1", {{1, "\"e&1\""}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().err.Message(), "s3 COMPLETE-MULTIPART big: 500 InternalError: late");
  auto seen = h.fake.seen();
  ASSERT_EQ(seen.size(), 2u);  // neither is retried
  EXPECT_EQ(seen[0].headers.Get("X-Amz-Copy-Source"), "/bkt/a");
  EXPECT_EQ(seen[1].rawQuery, "uploadId=u1");
  EXPECT_EQ(seen[1].body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e&amp;1\"</ETag></Part>"
            "</CompleteMultipartUpload>");
  EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/xml");
}

TEST(S3Client, EveryOperationStopsAtItsDeadlineWithoutRetrying) {
  S3Deadlines d;
  d.Simple = 150ms;
  d.PutBase = 250ms;
  d.PutPer128KiB = 100ms;
  d.Copy = 350ms;
  d.Complete = 450ms;
  // Longer than each deadline under test, so this limit cannot be the one that ends a call.
  d.ResponseHeader = 5s;
  // PUT is the one deadline here that grows with size: 2 * 131072 + 5 bytes hold two whole 128 KiB
  // steps, giving 250 + 2 * 100 = 450ms, and the 5 extra bytes add nothing. The one-byte part
  // completes no step and keeps the base of 250ms.
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::function<s3Fail(const s3Client&)> run;
  } cases[] = {
      {"HEAD", d.Simple, [](const s3Client& c) { return c.headObject(Context::Background(), "k").error(); }},
      {"DELETE", d.Simple, [](const s3Client& c) { return c.deleteObject(Context::Background(), "k").error(); }},
      {"LIST", d.Simple, [](const s3Client& c) { return c.listObjects(Context::Background(), "", "", 0).error(); }},
      {"INIT-MULTIPART", d.Simple,
       [](const s3Client& c) { return c.createMultipart(Context::Background(), "k").error(); }},
      {"PUT", d.PutBase + d.PutPer128KiB * 2,
       [](const s3Client& c) {
         std::string data(2 * 131072 + 5, 'x');
         return c.putObject(Context::Background(), "k", bytes(data), data.size(), Sha256Hex(data)).error();
       }},
      {"PUT-PART", d.PutBase,
       [](const s3Client& c) {
         return c.uploadPart(Context::Background(), "k", "u", 1, bytes("p"), 1, Sha256Hex("p")).error();
       }},
      {"COPY", d.Copy, [](const s3Client& c) { return c.copyObject(Context::Background(), "a", "b").error(); }},
      {"COMPLETE-MULTIPART", d.Complete,
       [](const s3Client& c) { return c.completeMultipart(Context::Background(), "k", "u", {{1, "e"}}).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(d);
    h.fake.SetScript([&](http::ResponseWriter&, const testing::SeenRequest&, int) {
      h.fake.stall();
      return false;
    });
    auto start = std::chrono::steady_clock::now();
    s3Fail f = c.run(h.client);
    auto took = std::chrono::steady_clock::now() - start;
    // Ends the stall before the checks, so the handler is free to finish by the time the harness
    // is destroyed.
    h.fake.release();
    EXPECT_TRUE(f.net);
    // Either the HTTP time-out or the context's deadline may fire first, and both count.
    EXPECT_TRUE(f.err.Is(http::ErrTimeout) || f.err.Is(ErrDeadlineExceeded)) << f.err.Message();
    // LIST has no key, so its colon follows the name directly; for the others a space and the key
    // come next.
    EXPECT_EQ(f.err.Message().rfind(std::string("s3 ") + c.name + (c.name == std::string("LIST") ? ": " : " "), 0), 0u)
        << f.err.Message();
    // The lower bound catches an operation that uses too short a limit. The upper one is loose to
    // allow for a busy machine, but still well under the 5s header limit.
    EXPECT_GE(took, c.deadline - 20ms);  // curl rounds its timer to milliseconds
    EXPECT_LT(took, c.deadline + 1500ms);
    EXPECT_TRUE(h.waits.empty());  // a time-out is not retried
  }
}

TEST(S3Client, MissingObjectsAndTheNotExistTest) {
  // A 404 means the object is missing, whatever its body, unless the code says the bucket is.
  // NoSuchKey means missing even under another status.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool notExist;
  } cases[] = {
      {"404 NoSuchKey", 404, FakeS3::ErrorDoc("NoSuchKey", "gone"), true},
      {"404 without code", 404, "", true},
      {"404 HTML page", 404, "<html><body>not here</body></html>", true},
      {"404 NoSuchBucket", 404, FakeS3::ErrorDoc("NoSuchBucket", "no bucket"), false},
      {"403 NoSuchKey code", 403, FakeS3::ErrorDoc("NoSuchKey", "odd"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.SetScript([&](http::ResponseWriter& w, const testing::SeenRequest&, int) {
      FakeS3::Answer(w, c.status, c.body);
      return true;
    });
    auto r = h.client.getObject(Context::Background(), "a/k", 0, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err.Is(ErrNotExist), c.notExist) << r.error().err.Message();
    // Deleting something already gone is a success, so the same answer must fail the GET and pass
    // the DELETE. A missing bucket fails both.
    EXPECT_EQ(h.client.deleteObject(Context::Background(), "a/k").has_value(), c.notExist);
  }
  Harness h;
  auto head = h.client.headObject(Context::Background(), "nope");
  ASSERT_FALSE(head);
  // An answer to HEAD carries no body, so there is no code to show and the text falls back on the
  // status phrase.
  EXPECT_EQ(head.error().err.Message(), "s3 HEAD nope: 404: Not Found");
  EXPECT_TRUE(head.error().err.Is(ErrNotExist));
  auto copy = h.client.copyObject(Context::Background(), "src/missing.jpg", "dst.jpg");
  (void)copy;  // the in-memory bucket has no copy; a scripted NoSuchKey below
  h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest&, int) {
    FakeS3::Answer(w, 404, FakeS3::ErrorDoc("NoSuchKey", "The specified key does not exist."));
    return true;
  });
  copy = h.client.copyObject(Context::Background(), "src/missing.jpg", "dst.jpg");
  ASSERT_FALSE(copy);
  // For a missing key the message names the source, because that is the object that does not
  // exist; the late copy error in the earlier test names the target.
  EXPECT_EQ(copy.error().err.Message(), "s3 COPY src/missing.jpg: 404 NoSuchKey: The specified key does not exist.");
}

TEST(S3Client, ListingDecodesURLEncodedKeys) {
  Harness h;
  h.fake.SetScript([](http::ResponseWriter& w, const testing::SeenRequest& s, int) {
    // Parameters are in sorted order, as the request signature requires, and the slashes in token
    // and prefix are sent as %2F.
    EXPECT_EQ(s.rawQuery, "continuation-token=t%2F1&encoding-type=url&list-type=2&max-keys=2&prefix=m%2F");
    FakeS3::Answer(w, 200,
                   "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>n2</NextContinuationToken>"
                   "<EncodingType>url</EncodingType><Contents><Key>m/a%2Bb+c</Key><Size>12</Size>"
                   "<LastModified>2025-03-14T09:30:05.123Z</LastModified><ETag>\"e\"</ETag></Contents>"
                   "<Contents><Key>m/%ZZ</Key><Size>x</Size></Contents></ListBucketResult>");
    return true;
  });
  auto page = h.client.listObjects(Context::Background(), "m/", "t/1", 2);
  ASSERT_TRUE(page) << page.error().err.Message();
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->NextContinuationToken, "n2");
  ASSERT_EQ(page->Contents.size(), 2u);
  // Under URL encoding "%2B" is a plus and "+" is a space, so "m/a%2Bb+c" becomes "m/a+b c".
  EXPECT_EQ(page->Contents[0].Key, "m/a+b c");
  EXPECT_EQ(page->Contents[0].Size, 12);
  EXPECT_EQ(page->Contents[0].ETag, "\"e\"");
  EXPECT_EQ(page->Contents[1].Key, "m/%ZZ");  // undecodable: kept as received
  auto t = parseRFC3339(page->Contents[0].LastModified);
  ASSERT_TRUE(t);
  // The .123 of the listing time survives as milliseconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 1741944605123);
}

// A server's dates beyond what the clock holds (about 1678 to 2262) are
// unknown times, never an overflow.
TEST(S3Client, ServerDatesOutsideTheClockAreUnknown) {
  // The clock counts nanoseconds in 64 bits and ends about 16.85 seconds into the minute 23:47 of
  // 2262-04-11, so 16.9 is just too late. The +01:00 case is 08:30:05 in UTC, 3600 seconds less
  // than the first row.
  struct Case {
    const char* lastModified;  // the header, or an RFC 3339 listing time
    bool header;
    std::optional<int64_t> unix;
  } cases[] = {
      {"Fri, 14 Mar 2025 09:30:05 GMT", true, 1741944605},
      {"Fri, 14 Mar 6499 09:30:05 GMT", true, std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, std::nullopt},
      {"2025-03-14T09:30:05+01:00", false, 1741941005},
      {"2262-04-11T23:47:16.9Z", false, std::nullopt},
      {"9999-12-31T23:59:59Z", false, std::nullopt},
      {"1600-01-01T00:00:00Z", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastModified);
    std::optional<sysTime> t;
    if (c.header) {
      http::Headers h;
      h.Set("Last-Modified", c.lastModified);
      sysTime m = metaFromHeader(h).modTime;
      // The header path marks an unknown time with a zero value and the listing path with an empty
      // optional; this brings both to one form.
      if (m != sysTime{}) t = m;
    } else {
      t = parseRFC3339(c.lastModified);
    }
    ASSERT_EQ(t.has_value(), c.unix.has_value());
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.unix);
    }
  }
}

TEST(S3Client, HostileAnswersAreBoundedErrors) {
  // Each answer is broken in a way a retry would not mend. A part without an ETag could not be
  // listed when completing the upload, and a whole object sent for a read from offset 5 would put
  // the wrong bytes at that offset.
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> answer;
    std::function<s3Fail(const s3Client&)> run;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"huge error body",
       [](http::ResponseWriter& w) {
         w.Header().Set("Content-Type", "application/xml");
         w.WriteHeader(400);
         std::string chunk(1 << 20, 'x');
         // Offers up to 64 MiB and stops as soon as a write fails. The expected text holds only
         // the status, so none of the body leaks into the message.
         for (int i = 0; i < 64 && w.Write(chunk); ++i) {
         }
       },
       [](const s3Client& c) { return c.deleteObject(Context::Background(), "k").error(); },
       "s3 DELETE k: 400: Bad Request"},
      {"bad XML listing", [](http::ResponseWriter& w) { FakeS3::Answer(w, 200, "<ListBucketResult><Contents>"); },
       [](const s3Client& c) { return c.listObjects(Context::Background(), "", "", 0).error(); },
       "s3 LIST: invalid response: "},
      {"initiate without UploadId",
       [](http::ResponseWriter& w) { FakeS3::Answer(w, 200, "<InitiateMultipartUploadResult/>"); },
       [](const s3Client& c) { return c.createMultipart(Context::Background(), "k").error(); },
       "s3 INIT-MULTIPART k: invalid response"},
      {"part without ETag", [](http::ResponseWriter& w) { FakeS3::Answer(w, 200, ""); },
       [](const s3Client& c) {
         return c.uploadPart(Context::Background(), "k", "u", 1, bytes("p"), 1, Sha256Hex("p")).error();
       },
       "s3 PUT-PART k: missing ETag"},
      {"body shorter than its Content-Length",
       [](http::ResponseWriter& w) {
         // Announces 100 bytes but sends only the 18 of the opening tag, so the transfer ends too
         // early.
         w.Header().Set("Content-Length", "100");
         w.WriteHeader(200);
         w.Write("<ListBucketResult>");
       },
       [](const s3Client& c) { return c.listObjects(Context::Background(), "", "", 0).error(); }, "s3 LIST: "},
      {"ranged GET answered whole",
       [](http::ResponseWriter& w) { FakeS3::Answer(w, 200, "whole object", "application/octet-stream"); },
       [](const s3Client& c) { return c.getObject(Context::Background(), "k", 5, "").error(); },
       "s3 GET k: server ignored Range (status 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.SetScript([&](http::ResponseWriter& w, const testing::SeenRequest&, int) {
      c.answer(w);
      return true;
    });
    s3Fail f = c.run(h.client);
    EXPECT_EQ(f.err.Message().rfind(c.want, 0), 0u) << f.err.Message();
    EXPECT_EQ(h.requests(), 1);  // none of these is worth a second try
  }
}

TEST(S3Client, RefusedConnectionsAreRetried) {
  int port;
  {
    FakeS3 gone;
    port = gone.Port();
  }
  // Built by hand because a Harness would point the client at its own running fake.
  s3ClientOptions o;
  o.scheme = "http";
  o.host = "127.0.0.1:" + std::to_string(port);
  o.bucket = "bkt";
  o.pathStyle = true;
  o.signer = {"AK", "SK", "us-east-1"};
  int waits = 0;
  // The comma counts the wait and then returns true, which lets the client go on.
  o.wait = [&](const Context&, std::chrono::nanoseconds) { return ++waits, true; };
  s3Client c(o);
  auto r = c.headObject(Context::Background(), "k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().net);
  // Two waits mean three attempts, the same limit as for throttled answers.
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(r.error().err.Message().rfind("s3 HEAD k: ", 0), 0u);
}

// An endpoint chosen by a settings writer must not reach guarded addresses
// through a proxy the guard cannot see past: the environment's is ignored.
TEST(S3Client, IgnoresTheEnvironmentsProxy) {
  Harness h;
  h.fake.PutObject("/bkt/k", "v");
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen on the proxy address, so using it would fail the request. The
  // variables are cleared before the ASSERT, because a failure leaves the test there and they
  // would affect later tests in this process.
  auto r = h.client.headObject(Context::Background(), "k");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().err.Message();
  EXPECT_EQ(h.requests(), 1);
}

}  // namespace
}  // namespace kr::storage
