// The signer against signatures that an independent implementation computed
// (tests/fixtures/s3_sigv4.json, written by scripts/s3-sign-fixture.py), and
// the encoders whose output is both sent and signed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "storage/internal/sigv4.h"
#include "util/crypto.h"

namespace kr::storage {
namespace {

namespace json = boost::json;

// The date goes into the signature, so the expected values hold for this moment only.
std::chrono::system_clock::time_point fixtureTime() {
  // 2025-03-14T09:30:05Z
  return std::chrono::system_clock::from_time_t(1741944605);
}

TEST(SigV4, MatchesTheIndependentSignerForEveryFixtureRequest) {
  std::ifstream in(std::string(KR_FIXTURES) + "/s3_sigv4.json");
  std::stringstream ss;
  ss << in.rdbuf();
  json::value doc = json::parse(ss.str());
  // Ties the fixture's time to fixtureTime(): if the file were generated for another moment, this
  // line would say so, instead of every signature failing without a visible reason.
  ASSERT_EQ(doc.at("time").as_string(), "2025-03-14T09:30:05Z");
  const auto& cases = doc.at("cases").as_array();
  // An empty or shortened list would let the loop pass without checking much.
  ASSERT_GE(cases.size(), 8u);
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    sigV4 s{std::string(doc.at("access_key").as_string()), std::string(doc.at("secret_key").as_string()),
            std::string(c.at("region").as_string())};
    signRequest r{std::string(c.at("method").as_string()), std::string(c.at("host").as_string()),
                  std::string(c.at("path").as_string()), std::string(c.at("query").as_string()), {}};
    for (const auto& h : c.at("headers").as_array())
      r.headers.Add(std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string()));
    // Headers that are never signed must not change the signature.
    r.headers.Set("If-Match", "\"abc\"");
    r.headers.Set("Content-Length", "12");
    r.headers.Set("User-Agent", "x");
    // The signer receives the hash of the body, not the body, and writes its results into the
    // headers of the request.
    s.sign(r, Sha256Hex(std::string(c.at("body").as_string())), fixtureTime());
    EXPECT_EQ(r.headers.Get("Authorization"), c.at("authorization").as_string());
    // The compact form of the same time, without dashes and colons, as the signature format
    // demands.
    EXPECT_EQ(r.headers.Get("X-Amz-Date"), "20250314T093005Z");
    EXPECT_EQ(r.headers.Get("X-Amz-Content-Sha256"), Sha256Hex(std::string(c.at("body").as_string())));
  }
}

TEST(SigV4, EncodesKeysAndQueriesAsTheFixtureSendsThem) {
  // The flag decides about slashes only: false keeps them as path separators, true turns them into
  // %2F. Other reserved characters are encoded byte by byte, so "ä" becomes %C3%A4 and a blank
  // %20, never "+".
  EXPECT_EQ("/media/" + uriEncode("a b+c/ä.jpg", false), "/media/a%20b%2Bc/%C3%A4.jpg");
  EXPECT_EQ(uriEncode("dir/~user/file~1.txt", false), "dir/~user/file~1.txt");
  EXPECT_EQ(uriEncode("k=v&w.txt", false), "k%3Dv%26w.txt");
  EXPECT_EQ(uriEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(uriEncode("%\x01", false), "%25%01");
  EXPECT_EQ(buildQuery({}), "");
  // A name without a value keeps its equals sign, since the signed form requires one.
  EXPECT_EQ(buildQuery({{"uploads", ""}}), "uploads=");
  // The pairs go in unsorted and come out ordered by name, so the query that is sent is already in
  // the order that is signed.
  EXPECT_EQ(buildQuery({{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", "pre/ä b+c"},
                        {"continuation-token", "1/2=3&4"}, {"max-keys", "1000"}}),
            "continuation-token=1%2F2%3D3%264&encoding-type=url&list-type=2&max-keys=1000&prefix=pre%2F%C3%A4%20b%2Bc");
}

TEST(SigV4, CanonicalQueryAndTrimmedHeaderValues) {
  struct {
    const char* in;
    const char* want;
  } queries[] = {
      {"", ""},
      {"uploads", "uploads="},
      {"b=2&a=1", "a=1&b=2"},
      {"uploadId=x&partNumber=2", "partNumber=2&uploadId=x"},
      // Whole texts are sorted: "a-b=1" comes before "a=1" ("-" < "=").
      {"a=1&a-b=1", "a-b=1&a=1"},
      {"a=2&a=1", "a=1&a=2"},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.in);
    EXPECT_EQ(canonicalQueryString(q.in), q.want);
  }
  // Blanks disappear at both ends, and runs inside shrink to one; a value of nothing but blanks
  // becomes empty.
  struct {
    const char* in;
    const char* want;
  } values[] = {
      {"  a   b ", "a b"},
      {"\t\r\nx\n", "x"},
      {"a\u00a0\u2003b", "a b"},  // Unicode spaces count
      {"", ""},
      {"   ", ""},
      {"ä  ö", "ä ö"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.in);
    EXPECT_EQ(trimSpaces(v.in), v.want);
  }
}

TEST(SigV4, SignedHeaderListAndRepeatableSignature) {
  sigV4 s{"AK", "SK", "us-east-1"};
  // Takes the headers by value because signing adds to them. Each call starts from the untouched
  // set, which makes the comparison of two signatures meaningful.
  auto signWith = [&](http::Headers h, std::string path = "/b/k") {
    signRequest r{"GET", "127.0.0.1:9000", std::move(path), "", std::move(h)};
    s.sign(r, kEmptyHash, fixtureTime());
    return std::string(r.headers.Get("Authorization"));
  };
  http::Headers multi;
  // Adding a name twice keeps both values, yet the name may appear only once in the signed list.
  multi.Add("X-Amz-Meta-A", "  a   b ");
  multi.Add("X-Amz-Meta-A", "c");
  multi.Add("If-Match", "\"e\"");
  multi.Add("Range", "bytes=5-");
  std::string auth = signWith(multi);
  // If-Match is absent although it was set, while Range is signed. The comma at the end proves
  // that nothing follows the last name.
  EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;x-amz-meta-a,"), std::string::npos);
  EXPECT_EQ(auth, signWith(multi));
  EXPECT_EQ(signWith({}, ""), signWith({}, "/"));  // an empty path signs as "/"
  // The header shows the access key and the signature, but the secret must not appear in it.
  EXPECT_EQ(auth.find("SK"), std::string::npos);
}

}  // namespace
}  // namespace kr::storage
