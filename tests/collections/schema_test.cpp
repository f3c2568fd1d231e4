// The schema document: its content and orders, its version, and the entity
// tag comparison of the schema route.
#include <gtest/gtest.h>

#include "collections/schema.h"
#include "collections_fixture.h"

namespace kr::collections {
namespace {

// The entity tag comparison is tested directly, without a fixture, and the schema route is then
// tested over HTTP with a read token. The tests rely on the document's version and its ETag being
// the same quoted text, so a version read from one answer can be sent back as a condition on the
// next.
TEST(EtagMatch, ListsWeakTagsAndTheWildcardMatch) {
  struct Case {
    const char* header;
    bool match;
  };
  // The header may be a comma-separated list with spaces around its tags, and a weak tag matches
  // like a strong one. A bare abc without quotes is accepted too. Tags are compared whole, so
  // "abcd" does not match, and an empty tag, quoted or after W/, matches nothing.
  const Case cases[] = {
      {R"("abc")", true},   {R"(W/"abc")", true}, {R"("old", "abc")", true}, {"*", true},
      {R"( "old" ,W/"abc" )", true}, {"abc", true}, {R"("old")", false}, {"", false},
      {R"("abcd")", false}, {R"("", "")", false}, {"W/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(etagMatch(c.header, "abc"), c.match);
  }
}

class SchemaTest : public CollectionsTest {
 protected:
  // An empty argument sends no If-None-Match header at all, which makes it the unconditional
  // request.
  Answer schema(const std::string& ifNoneMatch = "") {
    std::vector<std::pair<std::string, std::string>> h{bearer(readToken_)};
    if (!ifNoneMatch.empty()) h.emplace_back("If-None-Match", ifNoneMatch);
    return serve("GET", "/api/v1/schema", h);
  }
  // Fetches the document anew on each call. The quotes of the JSON string stay on, so the result
  // equals the ETag as it stands.
  std::string version() { return member(schema().body, "version"); }
};

TEST_F(SchemaTest, AnEmptySystemHasEmptyListsAndAStableVersion) {
  Answer a = schema();
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string v = member(a.body, "version");
  // Stops the test if the version is missing or misshapen, because the expected body is built from
  // it.
  ASSERT_EQ(v.size(), 18u) << v;  // 16 digits in quotes
  EXPECT_EQ(a.body, R"({"version":)" + v +
                        R"(,"collections":[],"block_types":[],"languages":[],"sites":[],"page_layouts":[]})" "\n");
  // An entity tag is written in quotes, just as a JSON string is, so header and version can be
  // compared byte for byte.
  EXPECT_EQ(a.header.Get("ETag"), v);
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  // Nothing that changes from request to request, such as a time, may get into the document.
  EXPECT_EQ(schema().body, a.body);
  auto direct = schemaSnapshot(*store_);
  ASSERT_TRUE(direct);
  EXPECT_EQ("\"" + direct->Version + "\"", v);
  EXPECT_EQ(serve("GET", "/api/v1/schema").status, 401);
}

TEST_F(SchemaTest, TheDocumentListsCollectionsSitesAndLanguagesInOrder) {
  // The \n here are JSON escapes inside a raw string, so the domains arrive as three lines. The
  // blank one is dropped and the first is put in lower case, as the site's entry below shows.
  site("Zweite", R"(Example.COM\n \nwww.example.com)");
  const int64_t en = collection("posts", R"([{"name":"title","type":"text"}])", R"(,"lang":"EN","folder":"f")");
  collection("alpha", "[]");
  // "zeta" is created before "beta" so that the order by name can be told from the order of
  // creation. The third snippet has a page layout instead of a block schema and belongs in the
  // other list.
  for (const char* snippet : {R"({"name":"zeta","content":"z","schema":{"block":true}})",
                              R"({"name":"beta","content":"b","schema":{"block":true}})",
                              R"({"name":"plain","content":"p","page_layout":{"label":"Plain"}})"}) {
    ASSERT_EQ(call("POST", "/api/v1/snippets", snippet).status, 201) << snippet;
  }
  const std::string body = schema().body;
  EXPECT_NE(body.find(R"("block_types":[{"name":"beta",)"), std::string::npos) << body;
  EXPECT_LT(body.find(R"("name":"beta")"), body.find(R"("name":"zeta")"));
  EXPECT_NE(body.find(R"("page_layouts":[{"id":)"), std::string::npos) << body;
  // "posts" comes before "alpha", so collections keep the order of their creation. Its language EN
  // is given as "en", the field label falls back to the field's name, and the folder does not
  // appear. The match ends inside the next collection's object.
  EXPECT_NE(body.find(R"("collections":[{"id":)" + std::to_string(en) +
                      R"(,"slug":"posts","name":"posts","lang":"en","singleton":false,"public_api":false,"live":false,)"
                      R"("detail_page_id":0,"detail_field":"","fields":[{"name":"title","label":"title","type":"text",)"
                      R"("required":false}]},{"id":)"),
            std::string::npos)
      << body;
  // "de" is the site's language and "en" that of "posts".
  EXPECT_NE(body.find(R"("languages":["de","en"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(,"title":"Zweite","lang":"de","domains":["example.com","www.example.com"],"default":)"),
            std::string::npos)
      << body;
}

TEST_F(SchemaTest, TheVersionFollowsTheSchemaNotTheEntries) {
  collection("news", R"([{"name":"title","type":"text"}])");
  const std::string v1 = version();
  entry("news", R"({"data":{"title":"a"}})");
  EXPECT_EQ(version(), v1) << "entries are no part of it";
  // Sends the name the collection already has. The version must depend on the content, not on the
  // time of a save.
  ASSERT_EQ(call("PUT", "/api/v1/collections/news", R"({"name":"news"})").status, 200);
  EXPECT_EQ(version(), v1) << "a save that changes nothing";
  ASSERT_EQ(call("PUT", "/api/v1/collections/news", R"({"name":"Nachrichten"})").status, 200);
  const std::string v2 = version();
  EXPECT_NE(v2, v1);

  const std::string bare = v2.substr(1, v2.size() - 2);
  struct Case {
    std::string header;
    int status;
  };
  // A list matches if the current version is anywhere in it, here behind an outdated one. An
  // outdated version alone gets the full document again.
  const Case cases[] = {
      {v2, 304}, {"W/" + v2, 304}, {v1 + ", " + v2, 304}, {"*", 304}, {v1, 200}, {"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Answer a = schema(c.header);
    EXPECT_EQ(a.status, c.status);
    // The 304 carries the tag as well, so a client that sent a list or * learns which version is
    // current.
    EXPECT_EQ(a.header.Get("ETag"), v2);
    EXPECT_EQ(a.body.empty(), c.status == 304);
  }
  EXPECT_EQ(bare.size(), 16u);
}

}  // namespace
}  // namespace kr::collections
