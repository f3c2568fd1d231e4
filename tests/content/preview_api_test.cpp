// The preview and render routes: unsaved changes rendered as HTML, template
// errors answered as an HTML page or a JSON error, the 404 hint and access.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "content/preview_api.h"
#include "store/collections.h"

namespace kr::content {
namespace {

// Runs the page routes preview, template-data and render, plus the text of the 404 hint. Each
// route test builds a site with at least one page, sends a request to that page's address and
// looks for fragments of the answer. Preview and template-data lay a JSON body of unsaved values
// over the stored page, while render is a plain GET that works with what is stored. The last test
// needs no server: it calls previewNotFoundHint directly with page values built by hand.
class PreviewAPITest : public ContentFamilyTest {
 protected:
  std::string at(int64_t id, std::string_view what) { return "/api/v1/pages/" + std::to_string(id) + "/" + std::string(what); }
};

TEST_F(PreviewAPITest, PreviewRendersUnsavedChangesAsHTML) {
  int64_t root = site();
  // The stored template prints the title, so the body shows where both parts came from: "stored a"
  // means nothing was overridden, "stored T" means the stored HTML with the new title.
  int64_t id = page(root, "a", R"(,"html":"<p>stored {{ page.title }}</p>")");
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  // The title field is a number here, so the text "not a number" in the entry case cannot pass
  // cleaning; the preview is still expected to render.
  c.Fields = {{"title", "Title", "number", true, {}, 0, false}};
  ASSERT_TRUE(store::CreateCollection(*store_, c));

  // Null and empty differ: null html falls back to the stored template, while "" replaces it and
  // leaves an empty body. In the query case q is 1 and the rest segments x and y are joined to
  // route.slug, which gives 1/x/y.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* want;  // a part of the body
  } cases[] = {
      {"empty body renders the stored page", "{}", 200, "<p>stored a</p>"},
      {"null keeps the stored value", R"({"html":null,"title":"T"})", 200, "<p>stored T</p>"},
      {"an empty html renders empty", R"({"html":""})", 200, "<body>\n\n</body>"},
      {"query and rest", R"({"html":"{{ route.query.q }}/{{ route.slug }}","query":{"q":"1"},"rest":["x","y"]})", 200,
       "1/x/y"},
      {"an entry whose data fails cleaning still renders", R"({"html":"ok","item":{"collection":"posts","id":5,"data":{"title":"not a number"}}})",
       200, "ok"},
      {"unknown collection", R"({"item":{"collection":"nope","id":1,"data":{}}})", 400, "preview.unknownCollection"},
      {"template error", R"({"html":"{% if %}"})", 422, "<title>Template error</title>"},
      {"not found", R"({"html":"{{ not_found() }}"})", 200,
       "<title>404 – not found</title><style>"},
      {"not found says why", R"({"html":"{{ not_found() }}"})", 200, "<h1>404 – not found</h1><pre>The template calls not_found()"},
      {"wrong shape", R"({"html":5})", 400, "common.invalidJSON"},
      {"bad override key", R"({"overrides":{"x":"a"}})", 400, "common.invalidJSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call("POST", at(id, "preview"), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    // Only the 400 answers are JSON errors. The 422 of a broken template is an HTML page like the
    // 200s, so its content type is checked as well.
    if (c.status != 400) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // The template error names the template, line and column.
  Answer err = call("POST", at(id, "preview"), R"({"html":"\n  {{ x|nofilter }}"})");
  EXPECT_NE(err.body.find("HTML: page, line 2, column"), std::string::npos) << err.body;
  // Nothing was stored.
  EXPECT_NE(get("/api/v1/pages/" + std::to_string(id)).find("stored {{ page.title }}"), std::string::npos);
}

TEST_F(PreviewAPITest, RenderAnswersJSONAndErrorsAsJSON) {
  int64_t root = site();
  int64_t ok = page(root, "ok", R"(,"html":"<p>{{ route.query.q }}</p>")");
  int64_t bad = page(root, "bad", R"(,"html":"{% if %}")");
  int64_t gone = page(root, "gone", R"(,"html":"{{ not_found() }}")");
  Answer a = call("GET", at(ok, "render") + "?q=hi");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(member(a.body, "html").find("\\u003cp\\u003ehi\\u003c/p\\u003e"), std::string::npos) << a.body;
  EXPECT_EQ(member(a.body, "path"), R"("/ok")");
  Answer e = call("GET", at(bad, "render"));
  EXPECT_EQ(e.status, 422);
  EXPECT_NE(member(e.body, "error").find("HTML: page, line 1"), std::string::npos) << e.body;
  // Preview answers the same not_found() call with 200 and a hint page; render treats it as an
  // error.
  EXPECT_EQ(call("GET", at(gone, "render")).status, 422);
  EXPECT_EQ(call("GET", at(99999, "render")).code(), "common.notFound");
  EXPECT_EQ(call("GET", "/api/v1/pages/x/render").code(), "common.invalidParam");
}

TEST_F(PreviewAPITest, PreviewNeedsWriteAccessRenderReadAccess) {
  int64_t root = site();
  int64_t id = page(root, "a", R"(,"html":"x")");
  // POST carries an empty object, a body that preview accepts, so the status depends on the token
  // alone.
  auto as = [&](const std::string& token, std::string_view method, const std::string& target) {
    return serveBody(method, target, method == "POST" ? "{}" : "", {bearer(token)});
  };
  EXPECT_EQ(as(readToken_, "POST", at(id, "preview")).status, 403);
  EXPECT_EQ(as(readToken_, "GET", at(id, "render")).status, 200);
  // template-data is a POST but stores nothing, and a read token is enough. The right needed does
  // not follow from the method.
  EXPECT_EQ(as(readToken_, "POST", at(id, "template-data")).status, 200);
  // Without a token the answer is 401; the 403 above is for a known token that lacks the right.
  EXPECT_EQ(serveBody("GET", at(id, "render"), "", {}).status, 401);
  EXPECT_EQ(serveBody("POST", at(id, "preview"), "{}", {}).status, 401);
}

TEST_F(PreviewAPITest, TemplateDataAppliesUnsavedTextsInPreviewMode) {
  int64_t root = site();
  int64_t id = page(root, "a", R"(,"html":"x")");
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  store::Item draft;
  // The collection has to be created before this line, because the item refers to the ID it
  // received there.
  draft.CollectionID = c.ID;
  draft.Data = R"({"t":"<draft>"})";
  ASSERT_TRUE(store::CreateItem(*store_, draft));

  // meta_title is a template itself and sees the other overrides: with the title T, "{{ page.title
  // }}!" becomes "T!".
  Answer a = call("POST", at(id, "template-data"),
                  R"({"title":"T","meta_title":"{{ page.title }}!","query":{"q":"1"},"rest":["x"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  std::string vars = member(a.body, "variables");
  EXPECT_NE(vars.find(R"("meta_title":"T!")"), std::string::npos) << vars;
  EXPECT_NE(vars.find(R"("preview":true)"), std::string::npos) << vars;
  EXPECT_NE(vars.find(R"("query":{"q":"1"})"), std::string::npos) << vars;
  // Unpublished entries show: the route renders in preview mode.
  EXPECT_NE(member(a.body, "collections").find(R"("count":1)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\\u003cdraft\\u003e"), std::string::npos) << a.body;
  EXPECT_EQ(member(a.body, "sources"), "[]");

  Answer bad = call("POST", at(id, "template-data"), R"({"meta_title":"{% if %}"})");
  EXPECT_EQ(bad.status, 422);
  // An error in a text field is labelled with that field, here "SEO title: " for meta_title, so it
  // can be told from an error in the page's HTML.
  EXPECT_NE(member(bad.body, "error").find("SEO title: "), std::string::npos) << bad.body;
  EXPECT_EQ(call("POST", at(id, "template-data"), R"({"title":5})").code(), "common.invalidJSON");
  EXPECT_EQ(call("POST", at(99999, "template-data"), "{}").code(), "common.notFound");
}

TEST(PreviewHint, CatchAllPagesExplainTheSubpath) {
  store::Page plain;
  plain.Path = "/a";
  store::Page all = plain;
  all.CatchAll = true;
  all.Path = "/blog/";
  // Stands for a path list that could not be loaded. The first two hints are expected in full all
  // the same, as they name no existing subpaths.
  Result<std::vector<std::string>> failed = Fail(Error::Plain("boom"));
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back("/blog/p" + std::to_string(i));
  // Escapes are decoded for display and the page's own path is cut off, so this entry is listed as
  // "x y".
  many[1] = "/blog/x%20y";
  // %zz is no valid escape, so this entry is left out of the examples but still counted: the hint
  // says 10 and lists seven names, p0 to p7 without p2.
  many[2] = "/blog/bad%zz";
  EXPECT_EQ(content::previewNotFoundHint(plain, {}, failed),
            "The template calls not_found() – visitors would see the website's 404 page here.");
  EXPECT_EQ(content::previewNotFoundHint(all, {}, failed),
            "This catch-all page shows nothing without a subpath (not_found()).\n\nEnter a subpath at the top next "
            "to the device sizes to see a detail page.");
  EXPECT_EQ(content::previewNotFoundHint(all, {"a", "b"}, many),
            "For the subpath “a/b” the template calls not_found() – visitors would see the 404 page.\n\n"
            "Existing subpaths (10), e.g.:\n  p0\n  x y\n  p3\n  p4\n  p5\n  p6\n  p7");
}

}  // namespace
}  // namespace kr::content
