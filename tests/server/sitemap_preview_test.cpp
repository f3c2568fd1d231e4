// The sitemap preview route loads the source it is given, workflow or
// database, without the cache, through the loaders the server wires.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>

#include "server/content_fixture.h"
#include "util/json_reader.h"

namespace kr::server {
namespace {

namespace json = boost::json;

// Swaps the server's workflow loader for a lambda that counts its calls, then drives the preview
// route through the fixture. A good source is previewed twice to show that the loader runs both
// times. A table of bad requests then pins status and error code, and a final call shows the
// refusal for a token without the needed rights. The loader has to be in place before the first
// call, since the route picks it up from the server.
class SitemapPreviewTest : public ContentAPITest {};

TEST_F(SitemapPreviewTest, PreviewLoadsTheGivenSourceWithoutTheCache) {
  const int64_t root = site("Home", "home.test");
  const int64_t shop = page(root, "shop");
  std::atomic<int> loads{0};
  ServerTestAccess::sitemapSources(*srv_).Loaders.Workflow =
      [&](const Context&, std::string_view path, const std::map<std::string, std::string>&) -> Result<json::value> {
    // Counted before the failure branch, so a failing load would count as well.
    ++loads;
    // As the workflow host fails a data flow: uncoded, with the flow's message.
    if (path == "/down") return Fail(Error::Plain("workflow(\"/down\"): boom"));
    json::array a;
    // Twelve entries are two more than the sample holds, so the full count and the sample size can
    // be told apart.
    for (int i = 0; i < 12; ++i) a.push_back(json::string("e" + std::to_string(i)));
    return json::value(std::move(a));
  };
  const std::string target = "/api/v1/pages/" + std::to_string(shop) + "/sitemap-preview";

  Answer a = call("POST", target, R"({"sitemap_source":{"type":"workflow","path":"/list"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(num(a.body, "count"), 12);
  auto doc = JSONDoc::Parse(a.body);
  ASSERT_TRUE(doc);
  auto sample = doc->Root().Find("sample");
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->Size(), 10u);
  // The bare entry e0 comes back below the page's own path, /shop, with lastmod empty because the
  // loader gave none.
  EXPECT_EQ(sample->Item(0).Text(), R"({"path":"/shop/e0","lastmod":""})");
  EXPECT_TRUE(doc->Root().Find("duration_ms"));
  call("POST", target, R"({"sitemap_source":{"type":"workflow","path":"/list"}})");
  EXPECT_EQ(loads, 2);  // never answered from the cache

  struct Case {
    const char* name;
    std::string target;
    const char* body;
    int status;
    // Empty where the answer carries no code, as for the uncoded failure of /down.
    const char* code;
  } cases[] = {
      {"no source", target, R"({"sitemap_source":{}})", 400, "page.sitemapSourceMissing"},
      {"absent key", target, R"({})", 400, "page.sitemapSourceMissing"},
      {"bad type", target, R"({"sitemap_source":{"type":"Workflow"}})", 400, "page.sitemapSourceType"},
      {"not JSON", target, R"({"sitemap_source":)", 400, "common.invalidJSON"},
      {"failing load", target, R"({"sitemap_source":{"type":"workflow","path":"/down"}})", 502, ""},
      {"unknown connection", target, R"({"sitemap_source":{"type":"korvanedb","connection":"c","table":"t"}})", 502,
       "korvanedb.connectionUnknown"},
      {"unknown page", "/api/v1/pages/999999/sitemap-preview", R"({"sitemap_source":{}})", 404, "common.notFound"},
      {"bad id", "/api/v1/pages/x/sitemap-preview", R"({})", 400, "common.invalidParam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = call("POST", c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.code(), c.code) << got.body;
  }
  // The fixture's usual caller gets 400 for this same body; 403 here shows that the token's rights
  // are judged before the source.
  EXPECT_EQ(serveBody("POST", target, R"({"sitemap_source":{}})", {bearer(readToken_)}).status, 403);
}

}  // namespace
}  // namespace kr::server
