// Text of a source page reaches visitors as the text it was: a page whose
// title, description, text, attributes, comments, script and style try to
// run template code (or to close the block that protects them) is imported
// through the job API and served by the front door.
#include <gtest/gtest.h>

#include "import_fixture.h"
#include "importer/internal/save.h"
#include "store/collections.h"

namespace kr::server {
namespace literal_fixture {  // named: this test binary is built in batches

// Every way of writing an end tag that the lexer or the renderer's
// verbatim pre-pass reads as one, each followed by code that must not run.
const char* kEscapes[] = {
    "{% endverbatim %}",   "{%endverbatim%}",    "{%- endverbatim -%}", "{%   endverbatim   %}",
    "{% endverbatim - %}", "{%\tendverbatim\n%}", "{# x #}",            "{{{",
};
const std::string kRun = "{{ 7|add:91000 }}{% if 1 %}ran{% endif %}";

class ImportLiteralTest : public import_fixture::ImportFixture {};

TEST_F(ImportLiteralTest, HostileSourceTextIsShownAndNeverRuns) {
  store::Collection secrets;
  secrets.Slug = "secrets";
  secrets.Name = "Secrets";
  ASSERT_TRUE(store::CreateCollection(*store_, secrets));
  store::Item item;
  item.CollectionID = secrets.ID;
  item.Data = R"({"v":"the launch code"})";
  item.Published = true;
  ASSERT_TRUE(store::CreateItem(*store_, item));

  // One page per way of escaping, each carrying it in every place a source
  // page can hold text; the place names make each occurrence distinct.
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(kEscapes); ++i) {
    const std::string e = kEscapes[i] + kRun;
    auto at = [&](const char* place) { return std::string(place) + ":" + e; };
    const std::string path = "/p" + std::to_string(i);
    paths.push_back(path);
    site_.Put("example.test", path,
              "<!doctype html><html data-h='" + at("html") + "'><head><title>" + at("title") + "</title>" +
                  "<meta name=description content='" + at("desc") + "'>" + "<style>a::after{content:'" +
                  at("style") + "'}</style>" + "<script>var s = '" + at("script") + "';</script>" +
                  "</head><body data-b='" + at("body") + "'>" + "<p title='" + at("attr") + "'>" + at("text") +
                  "</p><!-- " + at("comment") + " -->" + "<textarea>" + at("raw") + "</textarea>" +
                  // a text cut in two by a removed preload: neither half holds template syntax
                  "<p>cut{<link rel=preload as=style href=/x.css>% lorem 1 w %}</p>" + "</body></html>");
  }
  site_.Put("example.test", "/leak",
            "<!doctype html><html><head><meta name=description content='{% for e in data(\"secrets\") %}[{{ e.v "
            "}}]{% endfor %}'></head><body><p>leak</p></body></html>");
  paths.push_back("/leak");
  site_.Put("example.test", "/x.css", "p{}", "text/css");

  const std::string job = import(paths, ",\"publish\":true");
  ASSERT_NE(job.find("\"status\":\"done\""), std::string::npos) << job;
  ASSERT_NE(job.find("\"created\":" + std::to_string(paths.size())), std::string::npos) << job;

  for (size_t i = 0; i < std::size(kEscapes); ++i) {
    SCOPED_TRACE(kEscapes[i]);
    auto [status, out] = frontDoor("/p" + std::to_string(i));
    EXPECT_EQ(status, 200) << out;
    EXPECT_EQ(out.find("91007"), std::string::npos) << out;
    EXPECT_EQ(out.find("templatetag"), std::string::npos) << out;
    const std::string e = kEscapes[i] + kRun;
    for (const char* place : {"html", "title", "style", "script", "body", "attr", "text", "comment", "raw"}) {
      SCOPED_TRACE(place);
      EXPECT_NE(out.find(std::string(place) + ":" + e), std::string::npos) << out;
    }
    EXPECT_NE(out.find("cut{% lorem 1 w %}"), std::string::npos) << out;
    EXPECT_NE(out.find("content=\"desc:" + e), std::string::npos) << out;
  }
  auto [status, out] = frontDoor("/leak");
  ASSERT_EQ(status, 200) << out;
  EXPECT_EQ(out.find("launch code"), std::string::npos) << out;
  EXPECT_NE(out.find("{% for e in data("), std::string::npos) << out;
}

TEST(ImportLiteral, LiteralTemplateOpensNothing) {
  using importer::literalTemplate;
  EXPECT_EQ(literalTemplate("a { b } c"), "a { b } c");
  EXPECT_EQ(literalTemplate("{{ x }}"), "{% templatetag openbrace %}{ x }}");
  EXPECT_EQ(literalTemplate("{{{%#{"), "{% templatetag openbrace %}{% templatetag openbrace %}"
                                       "{% templatetag openbrace %}%#{% templatetag openbrace %}");
  EXPECT_TRUE(importer::needsLiteral("x{"));
  EXPECT_FALSE(importer::needsLiteral("x{ y"));
  EXPECT_EQ(importer::literalDescription("a & b"), "a & b");
  EXPECT_EQ(importer::literalDescription("{{ a }} & b"), "{% templatetag openbrace %}{ a }} &amp; b");
}

}  // namespace literal_fixture
}  // namespace kr::server
