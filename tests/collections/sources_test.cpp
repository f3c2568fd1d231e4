// Data sources, the data endpoint and the Markdown preview, against a JSON
// peer of our own on a loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "collections/sources.h"
#include "collections_fixture.h"
#include "store/sources.h"

namespace kr::collections {
namespace {

// Adds a local HTTP peer to the shared fixture, and sources are created with URLs that point at
// it. A request then runs the whole way from the API through the fetcher to the peer and back, and
// the path in the URL picks the peer's answer: a failure, a missing page, a request count or a
// fixed list. The peer also keeps what it has seen, which is how the tests tell a cached answer
// from a fetched one and check which header was sent.
class SourcesTest : public CollectionsTest {
 protected:
  void SetUp() override {
    CollectionsTest::SetUp();
    // The handler uses peer_ itself, which works because it runs only when a request arrives,
    // after the assignment is done.
    peer_ = std::make_unique<JSONPeer>([this](const std::string& path) -> JSONPeer::Reply {
      if (path == "/fail") return {500, R"({"error":"down"})"};
      if (path == "/missing") return {404, "{}"};
      // The count includes the request being answered, so the first one gets [1].
      if (path == "/count") return {200, "[" + std::to_string(peer_->hits(path)) + "]"};
      return {200, R"({"items":[{"n":1},{"n":2}]})"};
    });
  }
  void TearDown() override { peer_.reset(); }

  // POST /sources; the new id.
  int64_t source(const std::string& slug, const std::string& path, const std::string& extra = "") {
    // The slug serves as the name too. extra is pasted in before the closing brace and therefore
    // has to start with a comma.
    Answer a = call("POST", "/api/v1/sources",
                    R"({"name":")" + slug + R"(","slug":")" + slug + R"(","url":")" + peer_->base() + path + "\"" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  std::string fileText(const std::string& name) {
    // Reads the raw bytes. A file that cannot be opened gives an empty string, so the caller can
    // join several files without checking for each.
    std::ifstream in(dir_.File(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<JSONPeer> peer_;
};

TEST_F(SourcesTest, ASourceIsCheckedMethodAndURLFirst) {
  // These two only occupy the slugs "coll" and "taken" for the last two cases.
  collection("coll", "[]");
  source("taken", "/x");
  struct Case {
    std::string body;
    int status;
    std::string expect;  // a part of the stored source, or the code
  };
  // The method is trimmed and put in upper case, while the URL is stored as typed. A timeout of 0
  // becomes 10 and a negative cache_ttl becomes 0. The order of the checks shows in the bodies
  // with several mistakes: PUT with an ftp URL reports the method, and an ftp URL without name and
  // slug reports the URL. A slug in capitals is refused like an empty name.
  const Case cases[] = {
      {R"({"name":"A","slug":"a","method":" post ","url":"HTTPS://Example.test/x"})", 201,
       R"("method":"POST","url":"HTTPS://Example.test/x")"},
      {R"({"name":"B","slug":"b","url":"http://x.test/","timeout":0,"cache_ttl":-5})", 201,
       R"("cache_ttl":0,"timeout":10)"},
      {R"({"name":"C","slug":"c","url":"http://x.test/","timeout":90})", 201, R"("cache_ttl":0,"timeout":90)"},
      {R"({"method":"PUT","url":"ftp://x.test/"})", 400, "source.methodInvalid"},
      {R"({"url":"ftp://x.test/"})", 400, "source.urlInvalid"},
      {R"({"name":"D","slug":"d","url":"http:///path"})", 400, "source.urlInvalid"},
      {R"({"name":"E","slug":"e","url":"/relative"})", 400, "source.urlInvalid"},
      {R"({"name":"","slug":"f","url":"http://x.test/"})", 400, "collection.nameSlugRequired"},
      {R"({"name":"G","slug":"G","url":"http://x.test/"})", 400, "collection.nameSlugRequired"},
      {R"({"name":"H","slug":"coll","url":"http://x.test/"})", 409, "source.slugUsedByCollection"},
      {R"({"name":"I","slug":"taken","url":"http://x.test/"})", 409, "common.nameOrSlugTaken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/sources", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(c.status == 201 ? a.body.find(c.expect) != std::string::npos : a.code() == c.expect) << a.body;
  }
  EXPECT_EQ(call("PUT", "/api/v1/sources/x", "{}").code(), "common.invalidParam");
  // The body is broken as well, but the unknown ID is what gets reported.
  EXPECT_EQ(call("PUT", "/api/v1/sources/99999", "{broken").status, 404) << "the id comes first";
  EXPECT_EQ(call("DELETE", "/api/v1/sources/99999").status, 404);
}

TEST_F(SourcesTest, PlaceholdersInTheURLAreSetAsideWhenItIsChecked) {
  // What browsers and curl accept raw is accepted too, and sent encoded.
  int n = 0;
  // The sources become s1 to s5 in this order; s1 and s5 are fetched further down, so a new path
  // belongs at the end.
  for (const std::string path :
       {"/items/{id}", "/items?q={q}", "/{env.API_PATH}/x?a={a}&b={b.c}", "/a|b?q={q}", "/K\u00f6ln/{id}"}) {
    SCOPED_TRACE(path);
    Answer a = call("POST", "/api/v1/sources", R"({"name":"S","slug":"s)" + std::to_string(++n) + R"(","url":")" +
                                                   peer_->base() + path + "\"}");
    EXPECT_EQ(a.status, 201) << a.body;
    std::string shown = path;  // as the JSON answer writes it
    for (size_t at; (at = shown.find('&')) != std::string::npos;) shown.replace(at, 1, "\\u0026");
    EXPECT_NE(a.body.find(R"("url":")" + peer_->base() + shown + "\""), std::string::npos) << "stored as sent";
  }
  Answer tested = call("POST", "/api/v1/sources/test",
                       R"({"url":")" + peer_->base() + R"(/items/{id}?q={q}|x","params":{"id":"7","q":"a b"}})");
  EXPECT_EQ(tested.status, 200) << tested.body;
  // The parameter 7 lands in the path, and "a b" is encoded as a+b in the query. The | is shown as
  // it was typed.
  EXPECT_NE(tested.body.find(R"("result":{"status":200,"url":")" + peer_->base() + R"(/items/7?q=a+b|x")"),
            std::string::npos)
      << tested.body;
  EXPECT_EQ(tested.body.find("\"error\""), std::string::npos) << tested.body;
  // Here the value for {id} comes from the query of the data request. The two sources cover a
  // plain path and one with a letter outside ASCII.
  EXPECT_EQ(call("GET", "/api/v1/data/s1?id=7").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/data/s5?id=7").status, 200);

  // What is not a URL outside its placeholders is refused, saying why.
  struct Case {
    std::string url;
    std::string why;  // a part of params.error
  };
  // A placeholder cannot supply the scheme: {env.URL} alone is refused whatever it might stand
  // for. 99999 is above 65535, the highest port. The doubled backslash in the last case sends a
  // JSON escape, which becomes a control character only when the body is read.
  const Case cases[] = {
      {"", "the URL is empty"},
      {"x.test/items/{id}", "no scheme"},
      {"{env.URL}", "no scheme"},
      {"ftp://x.test/{id}", R"(the scheme \"ftp\" is not http or https)"},
      {"http:///{id}", "no host"},
      {"http://x.test:99999/{id}", R"(the host or port \"x.test:99999\" is not valid)"},
      {"http://x.test/\\u0001{id}", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Saving and testing have to refuse the same URLs with the same reasons.
    for (const std::string route : {"/api/v1/sources", "/api/v1/sources/test"}) {
      Answer a = call("POST", route, R"({"name":"Bad","slug":"bad","url":")" + c.url + "\"}");
      EXPECT_TRUE(refused(a, 400, "source.urlInvalid")) << a.body;
      EXPECT_NE(a.body.find(R"("error":"url must be an absolute http(s) URL")"), std::string::npos) << a.body;
      EXPECT_NE(a.body.find(c.why), std::string::npos) << a.body;
    }
  }
}

TEST_F(SourcesTest, HeaderValuesAreSealedAtRestAndShownToNobody) {
  const std::string secret = "Bearer sekrit-4711";
  const int64_t id = source("api", "/list", R"(,"list_path":"items","headers":{"Authorization":")" + secret + "\"}");
  const std::string one = "/api/v1/sources/" + std::to_string(id);
  // Read token, write token and session cookie get the same masked answer; not even write access
  // shows a header value.
  for (const auto& who : {bearer(readToken_), bearer(writeToken_), cookie()}) {
    SCOPED_TRACE(who.second);
    for (const std::string target : {"/api/v1/sources", one.c_str()}) {
      Answer a = serve("GET", target, {who});
      EXPECT_EQ(a.status, 200);
      // The header's name stays visible and only its value is emptied, so a client can still list
      // which headers are set.
      EXPECT_NE(a.body.find(R"("headers":{"Authorization":""})"), std::string::npos) << a.body;
    }
  }
  // A masked value sent back keeps the stored one; a new header is sealed too.
  Answer put = call("PUT", one, R"({"headers":{"Authorization":"","X-Extra":"plain-extra-99"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(put.body.find(R"("headers":{"Authorization":"","X-Extra":""})"), std::string::npos) << put.body;
  // Read from the store, since the API would show only the masked form.
  auto stored = store::GetRemoteSource(*store_, id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Headers.at("Authorization").starts_with("v2:"));
  EXPECT_TRUE(stored->Headers.at("X-Extra").starts_with("v2:"));
  // SQLite in WAL mode may hold recent writes only in the -wal file, so searching the main file
  // alone could miss a value in the clear.
  const std::string db = fileText("korvane.db") + fileText("korvane.db-wal");
  EXPECT_EQ(db.find("sekrit-4711"), std::string::npos);
  EXPECT_EQ(db.find("plain-extra-99"), std::string::npos);

  // The fetcher opens them for the request it sends.
  EXPECT_EQ(call("GET", "/api/v1/data/api").body, R"([{"n":1},{"n":2}])" "\n");
  // The update sent an empty Authorization, and the peer still receives the original value: the
  // mask did not overwrite it.
  EXPECT_EQ(peer_->lastAuth(), secret);
  // A value that was never sealed is handed back unchanged, so sources stored that way keep
  // working.
  EXPECT_EQ(*OpenSourceHeader(keeper_, "Authorization", "clear, as stored before sealing"),
            "clear, as stored before sealing");
  // The header's name takes part in the sealing, so a sealed value moved to another header is
  // refused and not sent under the wrong name.
  EXPECT_FALSE(OpenSourceHeader(keeper_, "Other-Name", stored->Headers.at("Authorization")))
      << "a sealed value opens only under its own header";
}

TEST_F(SourcesTest, TheTestRouteFetchesAnUnsavedSourceWithoutTheCache) {
  struct Case {
    std::string path;
    std::string status;  // result.status
    std::string error;   // a part of it; "" for none
  };
  // The quotes in the first error are empty because a source under test has no name yet.
  const Case cases[] = {
      {"/fail", "500", R"("error":"remote source \"\": HTTP 500")"},
      {"/list", "200", ""},
      {"/missing", "404", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = call("POST", "/api/v1/sources/test",
                    R"({"url":")" + peer_->base() + c.path + R"(","cache_ttl":60,"params":{"q":"1"}})");
    // The test route itself succeeds even when the remote fails; the remote's status is in
    // result.status.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(R"("result":{"status":)" + c.status), std::string::npos) << a.body;
    // Checked both ways: an "error" key has to be there when one is expected and absent when none
    // is.
    EXPECT_EQ(a.body.find("\"error\"") != std::string::npos, !c.error.empty()) << a.body;
    if (!c.error.empty()) {
      EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;
    }
  }
  // Nothing is expected to listen on this port. Without any answer there is no status to report,
  // so the result is null and only the error is filled.
  Answer unreachable = call("POST", "/api/v1/sources/test", R"({"url":"http://127.0.0.1:1/"})");
  EXPECT_EQ(unreachable.status, 200);
  EXPECT_NE(unreachable.body.find(R"({"result":null,"error":)"), std::string::npos) << unreachable.body;
  EXPECT_TRUE(refused(call("POST", "/api/v1/sources/test", R"({"url":"ftp://x/"})"), 400, "source.urlInvalid"));
  // params has to be an object of names and values; an array is refused as a bad body.
  EXPECT_TRUE(refused(call("POST", "/api/v1/sources/test", R"({"url":"http://x.test/","params":[1]})"), 400,
                      "common.invalidJSON"));
}

TEST_F(SourcesTest, TheDataEndpointAnswers404ForMissingData502ForRemoteFailures) {
  source("list", "/list", R"(,"list_path":"items")");
  source("remote404", "/missing");
  // The path walks to the first element, {"n":1}, which has no such key. The next source asks for
  // index 7 in a list of two.
  source("nokey", "/list", R"(,"list_path":"items.0.nope")");
  source("badindex", "/list", R"(,"list_path":"items.7")");
  source("down", "/fail");
  collection("posts", R"([{"name":"category","type":"text"}])");
  entry("posts", R"({"data":{"category":"a"}})");
  entry("posts", R"({"data":{"category":"b"}})");
  // A draft in category "a", so that the counts below change with the drafts parameter.
  entry("posts", R"({"published":false,"data":{"category":"a"}})");
  struct Case {
    std::string query;
    int status;
    std::string body;  // a part of the answer
  };
  // The peer's own 404 becomes a 502, because the source exists and only its remote failed. A 404
  // is kept for an unknown slug and for a list_path that leads nowhere in the data received.
  const Case cases[] = {
      {"missing", 404, R"({"error":"data source \"missing\" not found"})"},
      {"remote404", 502, R"("error":"remote source \"remote404\": HTTP 404")"},
      {"down", 502, "HTTP 500"},
      {"nokey", 404, R"(key \"nope\" not found)"},
      {"badindex", 404, "invalid index"},
      {"list", 200, R"([{"n":1},{"n":2}])"},
      {"posts?drafts=1&category=a", 200, R"("category":"a")"},
      {"posts?token=zzz&category=b", 200, R"("category":"b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/v1/data/" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    if (c.status == 404) {
      EXPECT_EQ(a.code(), "") << "no code: the failure is the renderer's";
    }
  }
  auto count = [&](const std::string& q) {
    auto doc = JSONDoc::Parse(call("GET", "/api/v1/data/posts" + q).body);
    // 99 equals none of the expected counts, so a body that does not parse fails the check.
    return doc ? doc->Root().Size() : size_t(99);
  };
  // Category "a" has one published entry and one draft. Only the value 1 brings in the draft:
  // "true" counts as no and leaves one entry.
  EXPECT_EQ(count("?drafts=1&category=a"), 2u);
  EXPECT_EQ(count("?drafts=true&category=a"), 1u);
  EXPECT_EQ(count("?category=a&drafts=1&drafts=0"), 2u) << "the first value counts";
  // No entry has a field "token", so using it as a filter would leave nothing. Both published
  // entries come back.
  EXPECT_EQ(count("?token=zzz"), 2u) << "token is no filter";
}

TEST_F(SourcesTest, AnUpdateOrDeleteEmptiesTheFetchersCache) {
  const int64_t id = source("counted", "/count", R"(,"cache_ttl":600)");
  // Both sources use the same path and so share the peer's counter. The list_path "0" takes the
  // number out of the array, which is why this one answers 2 and not [2].
  source("other", "/count", R"(,"cache_ttl":600,"list_path":"0")");
  // The peer answers the number of requests it has seen.
  EXPECT_EQ(call("GET", "/api/v1/data/counted").body, "[1]\n");
  EXPECT_EQ(call("GET", "/api/v1/data/counted").body, "[1]\n") << "cached";
  // The same URL is fetched again for the second source: a cached answer belongs to its source,
  // not to the address.
  EXPECT_EQ(call("GET", "/api/v1/data/other").body, "2\n");
  ASSERT_EQ(call("PUT", "/api/v1/sources/" + std::to_string(id), R"({"name":"Renamed"})").status, 200);
  // The ten minutes of cache_ttl are far from over, so [3] can only come from the update having
  // emptied the cache.
  EXPECT_EQ(call("GET", "/api/v1/data/counted").body, "[3]\n");
  ASSERT_EQ(call("DELETE", "/api/v1/sources/" + std::to_string(id)).status, 204);
  // The deleted source was the other one, yet the 2 cached for this one is gone too.
  EXPECT_EQ(call("GET", "/api/v1/data/other").body, "4\n") << "every source goes to the network again";
}

TEST_F(SourcesTest, TheMarkdownPreviewAnswersTheHTML) {
  // A read token is enough although the route is a POST, since the preview stores nothing.
  Answer a = serveBody("POST", "/api/v1/markdown", R"({"source":"# Hi <script>"})", {bearer(readToken_)});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("<script>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"({"html":"\u003ch1 )"), std::string::npos) << a.body;
  EXPECT_TRUE(refused(call("POST", "/api/v1/markdown", R"({"source":5})"), 400, "common.invalidJSON"));
}

}  // namespace
}  // namespace kr::collections
