// The self-test's classification into the sentinel errors, against the real
// server where it can show a case and the fake where it cannot; HTTPS with a
// CA made for the test; and an independent client reading what ours wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "storage/s3.h"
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

// Runs the backend's Check against servers that each fail in one chosen way, and compares the
// sentinel the error matches and the start of its text. A fake's script answers and returns true,
// or returns false to let the fake's own bucket respond, so a case can break a single step such as
// the read. The last test goes through run to call openssl and Python with boto3, which must be
// installed. This context is shared by the Check and Put calls.
const Context bgCheck = Context::Background();


// Runs a command without a shell; its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  // popen hands the text to the system shell, which is what makes the && chains and redirections
  // in the callers work. Only standard output is captured, so callers add 2>&1 to see errors. The
  // deleter closes the pipe if appending throws.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  // release gives up ownership first, so the deleter does not close the pipe a second time.
  int status = pclose(p.release());
  // A command ended by a signal has no exit status and gives -1, which no real status (0 to 255)
  // can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(S3Check, RealServerCasesGiveTheirSentinels) {
  S3rver srv;
  int closedPort;
  {
    // Lives just long enough to be given a port; after this block nothing listens there.
    FakeS3 gone;
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    S3Config cfg;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {"wrong access key", {srv.Endpoint(), "", "bkt", "", "WRONG", "S3RVER", true}, &ErrS3AuthFailed,
       "S3 credentials rejected: access key \"WRONG\" is unknown ("},
      {"missing bucket", {srv.Endpoint(), "", "nobkt", "", "S3RVER", "S3RVER", true}, &ErrS3NoBucket,
       "S3 bucket does not exist: bucket \"nobkt\" not found"},
      {"nothing listening",
       {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "", "bkt", "", "S3RVER", "S3RVER", true},
       &ErrS3Unreachable, "S3 endpoint not reachable: http://127.0.0.1:" + std::to_string(closedPort) + " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TestS3(c.cfg)->Check(bgCheck);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.sentinel)) << r.error().Message();
    // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
    // prefix is the server's or system's own wording.
    EXPECT_EQ(r.error().Message().rfind(c.text, 0), 0u) << r.error().Message();
  }
  // The same server accepts a correct configuration, which shows the failures above come from the
  // changed field.
  EXPECT_TRUE(TestS3({srv.Endpoint(), "", "bkt", "pre", "S3RVER", "S3RVER", true})->Check(bgCheck));
}

TEST(S3Check, AnswersOnlyAFakeCanGiveAreClassified) {
  struct Case {
    const char* name;
    std::string secret;  // the fake's; the backend signs with "SK"
    FakeS3::Script script;
    const Error* sentinel;  // nullptr: none
    std::string text;
  } cases[] = {
      {"wrong secret", "OTHER", nullptr, &ErrS3AuthFailed,
       "S3 credentials rejected: secret key is wrong (The request signature we calculated does not match)"},
      {"HTML 404 page", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest&, int) {
         FakeS3::Answer(w, 404, "<html><body>nothing here</body></html>", "text/html");
         return true;
       },
       &ErrS3Unreachable, "S3 endpoint not reachable: http://127.0.0.1:"},
      {"may write but not read", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest& r, int) {
         // Requests other than GET fall through to the fake's bucket, so the write succeeds and
         // only reading back is denied.
         if (r.method != "GET") return false;
         FakeS3::Answer(w, 403, FakeS3::ErrorDoc("AccessDenied", "Access Denied"));
         return true;
       },
       &ErrS3AccessDenied, "S3 access denied: the key may not read objects in bucket \"bkt\" (Access Denied)"},
      {"skewed clock", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest&, int) {
         FakeS3::Answer(w, 403, FakeS3::ErrorDoc("RequestTimeTooSkewed", "too far"));
         return true;
       },
       &ErrS3AuthFailed, "S3 credentials rejected: RequestTimeTooSkewed too far"},
      {"wrong region", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest&, int) {
         FakeS3::Answer(w, 400, FakeS3::ErrorDoc("AuthorizationHeaderMalformed", "region is wrong"));
         return true;
       },
       &ErrS3AuthFailed, "S3 credentials rejected: check the region \"us-east-1\" (region is wrong)"},
      {"different content", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest& r, int) {
         if (r.method != "GET") return false;
         // "short" has 5 bytes, while the text Check wrote has 45: 25 up to the last space and 20
         // for the timestamp. Those are the numbers in the expected message.
         FakeS3::Answer(w, 200, "short", "text/plain");
         return true;
       },
       nullptr, "S3 check: read back different content than written (5 of 45 bytes)"},
      {"other error", "SK",
       [](http::ResponseWriter& w, const testing::SeenRequest& r, int) {
         // Writing and reading back work here; only the clean-up fails, so the message has to name
         // that step.
         if (r.method != "DELETE") return false;
         FakeS3::Answer(w, 400, FakeS3::ErrorDoc("InvalidRequest", "no"));
         return true;
       },
       nullptr, "S3 check (delete): s3 DELETE .kr-check-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake(c.secret);
    if (c.script) fake.SetScript(c.script);
    S3Options o;
    // The fixed clock makes the written body predictable: this second is 2025-03-14T09:30:05Z, the
    // time expected in the body below.
    o.Now = [] { return std::chrono::system_clock::from_time_t(1741944605); };
    auto r = TestS3({"http://" + fake.Host(), "", "bkt", "", "AK", "SK", true}, o)->Check(bgCheck);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.text, 0), 0u) << r.error().Message();
    // Tests the sentinels that must not match as well. With a null sentinel the comparison is
    // false for all four, so the error may match none of them.
    for (const Error* e : {&ErrS3AuthFailed, &ErrS3Unreachable, &ErrS3AccessDenied, &ErrS3NoBucket})
      EXPECT_EQ(r.error().Is(*e), e == c.sentinel) << e->Message();
    auto seen = fake.seen();
    if (c.secret == "SK") {
      EXPECT_EQ(seen.front().body, "KorvaneCMS storage check 2025-03-14T09:30:05Z");
    }
  }
  // A server that never answers runs into the self-test's own deadline.
  FakeS3 stalled;
  stalled.SetScript([&](http::ResponseWriter&, const testing::SeenRequest&, int) {
    stalled.stall();
    return false;
  });
  S3Options o;
  o.Deadlines.Check = 300ms;
  auto r = TestS3({"http://" + stalled.Host(), "", "bkt", "", "AK", "SK", true}, o)->Check(bgCheck);
  // Let go before the ASSERT, which may leave the test early with the handler still stalled.
  stalled.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrS3Unreachable)) << r.error().Message();
}

TEST(S3Check, HTTPSWithATestCAAndReadableByAnotherClient) {
  kr::test::TempDir dir;
  std::string d = dir.Path().string();
  auto [rc, out] = run(
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kr-test-ca -keyout ca.key "
      "-out ca.pem 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr 2>&1 "
      "&& printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 1 -extfile ext -out srv.pem 2>&1");
  ASSERT_EQ(rc, 0) << out;
  S3rver srv("bkt", {"--key", d + "/srv.key", "--cert", d + "/srv.pem"});
  S3Config cfg{srv.Endpoint("https"), "", "bkt", "media", "S3RVER", "S3RVER", true};
  // No CA file is set yet, so the certificate is not trusted and the failed handshake counts as
  // unreachable.
  auto untrusted = TestS3(cfg)->Check(bgCheck);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(ErrS3Unreachable)) << untrusted.error().Message();

  S3Options o;
  o.CAFile = d + "/ca.pem";
  o.PartSize = 1 << 20;
  auto s = TestS3(cfg, o);
  ASSERT_TRUE(s->Check(bgCheck)) << s->Check(bgCheck).error().Message();
  // With 1 MiB parts these 3145745 bytes need three full parts and a last one of 17 bytes.
  std::string data(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the part size, so parts start at
  // different points and swapping two would change the hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  BytesReader in(data);
  ASSERT_TRUE(s->Put(bgCheck, "2025/01/boto check ä.mp4", in));  // a multipart upload
  BytesReader small("jpeg");
  ASSERT_TRUE(s->Put(bgCheck, "2025/01/photo.JPG", small));  // one PUT

  // The other client reads the objects back (it trusts the same CA), with
  // the media types the server stored.
  std::string py =
      "import boto3,hashlib,sys\n"
      "from botocore.config import Config\n"
      "c=boto3.client('s3',endpoint_url=sys.argv[1],aws_access_key_id='S3RVER',aws_secret_access_key='S3RVER',"
      "region_name='us-east-1',verify=sys.argv[2],config=Config(s3={'addressing_style':'path'}))\n"
      "o=c.get_object(Bucket='bkt',Key='media/2025/01/boto check \\u00e4.mp4')\n"
      "b=o['Body'].read()\n"
      "p=c.get_object(Bucket='bkt',Key='media/2025/01/photo.JPG')\n"
      "print(len(b),hashlib.sha256(b).hexdigest(),o['ContentType'],p['ContentType'])\n";
  // The script goes into a file so that its quotes need no escaping for the shell.
  std::FILE* f = std::fopen((d + "/read.py").c_str(), "w");
  std::fputs(py.c_str(), f);
  std::fclose(f);
  auto [prc, pout] = run("/usr/bin/python3 " + d + "/read.py " + srv.Endpoint("https") + " " + d + "/ca.pem 2>&1");
  ASSERT_EQ(prc, 0) << pout;
  // The hash proves the parts were joined in order. The types follow from the key's extension, and
  // the upper-case .JPG must still give image/jpeg.
  EXPECT_EQ(pout, std::to_string(data.size()) + " " + Sha256Hex(data) + " video/mp4 image/jpeg\n");
}

}  // namespace
}  // namespace kr::storage
