// The stored form of imported pages: a hostile source page whose every part
// tries to run template code is stored, served by the front door, and shows
// its text literally without calling anything.
#include <gtest/gtest.h>

#include "http/recorder.h"
#include "importer/internal/dom.h"
#include "importer/internal/save.h"
#include "store/pages.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "importer/import_family.h"

namespace kr::server {
namespace {

using namespace kr::importer;

// Every place where text can sit carries template syntax: title, style, script, attributes,
// paragraphs, a comment, noscript and textarea. The endverbatim tags, also with extra blanks and
// dashes, would close a verbatim block put around the text, so that the include after them would
// run.
const char* kHostile = R"html(<!doctype html><html lang="de" data-x="{{ 1 }}"><head>
<title>{{ page.title }}{% include "card" %}</title>
<link rel="stylesheet" href="/a.css" integrity="x">
<style>a::after{content:"{% endverbatim %}{% include "card" %}"}</style>
<script>var t = "{{ x }}"; // {%- endverbatim -%}{% include "card" %}</script>
</head><body class="{{ cls }}" data-q='a"b' onload="{% include 'card' %}">
<p>{{ page.title }} &amp; {% include "card" %} &lt;b&gt;</p>
<p>{% endverbatim %}{% include "card" %}</p>
<p>{%  endverbatim  %}{{ 7 * 7 }}{#c#}</p>
<a title="{{ 7*7 }}" href="/x?a=1&amp;b=2">link</a>
<!-- {% endverbatim %}{% include "card" %} -->
<noscript><p>{{ ns }}</p>a &lt; b</noscript>
<textarea>

{{ ta }}</textarea>
</body></html>)html";

// The walk goes on after a match, so the check on found keeps the first node and ignores later
// ones. The result is null when the tag is absent, and it points into the parsed tree, which must
// outlive it.
GumboNode* first(GumboNode* root, GumboTag tag) {
  GumboNode* found = nullptr;
  walk(root, [&](GumboNode* n) {
    if (!found && isTag(n, tag)) found = n;
  });
  return found;
}

TEST(ImportSave, StoredTextMasksTemplateSyntax) {
  auto doc = parseHTML(kHostile);
  ASSERT_TRUE(doc);
  GumboNode* root = (*doc)->root();
  // Assets are keyed by node, not by address: the one link element maps to id 12, which is the
  // number expected in asset_url(12) below.
  std::unordered_map<const GumboNode*, int64_t> assets{{first(root, GUMBO_TAG_LINK), 12}};
  auto st = storedText(first(root, GUMBO_TAG_HTML), first(root, GUMBO_TAG_HEAD), first(root, GUMBO_TAG_BODY), assets);
  ASSERT_TRUE(st) << st.error().Message();
  // The asset link unescaped and not wrapped.
  EXPECT_NE(st->Head.find("<link rel=\"stylesheet\" href=\"{{ asset_url(12) }}\" integrity=\"x\">"), std::string::npos)
      << st->Head;
  // No brace of the source opens template syntax: text escaped, script
  // text not.
  const std::string brace = "{% templatetag openbrace %}";
  // Only the brace that opens a tag is replaced: "{{ page.title }}" becomes the templatetag
  // followed by "{ page.title }}". The closing braces stay, as they open nothing.
  EXPECT_NE(st->HTML.find("<p>" + brace + "{ page.title }} &amp; " + brace + "% include &#34;card&#34; %} &lt;b&gt;</p>"),
            std::string::npos)
      << st->HTML;
  // HTML does not decode entities inside script, so the quotes must stay raw here while the brace
  // is still masked.
  EXPECT_NE(st->Head.find("<script>var t = \"" + brace + "{ x }}\";"), std::string::npos) << st->Head;
  EXPECT_NE(st->HTML.find("title=\"" + brace + "{ 7*7 }}\" href=\"/x?a=1&amp;b=2\""), std::string::npos) << st->HTML;
  // Attributes of html and body from their own values, escaped only.
  EXPECT_EQ(st->HTMLAttrs, "lang=\"de\" data-x=\"{{ 1 }}\"");
  // The source wrote data-q in single quotes. Values are stored in double quotes, so the inner
  // quote has to become &#34; or it would end the attribute.
  EXPECT_EQ(st->BodyAttrs, "class=\"{{ cls }}\" data-q=\"a&#34;b\" onload=\"{% include &#39;card&#39; %}\"");
  // 0xEE is the first UTF-8 byte of the characters U+E000 to U+EFFF, and the source has none of
  // them.
  EXPECT_EQ(st->BodyAttrs.find('\xEE'), std::string::npos);  // no placeholder stored

  // Dash and underscore become blanks and only the first letter is raised, also when it takes two
  // bytes as in "über". An empty name still gives a usable title.
  EXPECT_EQ(prettify("ueber-uns"), "Ueber uns");
  EXPECT_EQ(prettify("team_page"), "Team page");
  EXPECT_EQ(prettify("über"), "Über");
  EXPECT_EQ(prettify(""), "Page");
  EXPECT_EQ(attrString(nullptr), "");
}

class ImportSaveServe : public ImportFamilyTest {};

TEST_F(ImportSaveServe, HostilePageRendersItsTextAndCallsNothing) {
  // The snippet prints a marker that the hostile page does not contain, so finding the marker in
  // the output proves that an include ran.
  store::Snippet card;
  card.Name = "card";
  card.Content = "[card ran]";
  ASSERT_TRUE(store::CreateSnippet(*store_, card));
  auto site = store::CreateSite(*store_, "Hostile", "hostile.test");
  ASSERT_TRUE(site) << site.error().Message();

  auto doc = parseHTML(kHostile);
  ASSERT_TRUE(doc);
  GumboNode* root = (*doc)->root();
  auto st = storedText(first(root, GUMBO_TAG_HTML), first(root, GUMBO_TAG_HEAD), first(root, GUMBO_TAG_BODY), {});
  ASSERT_TRUE(st);
  auto p = store::GetPage(*store_, site->ID);
  ASSERT_TRUE(p);
  p->Head = st->Head;
  p->HTML = st->HTML;
  p->HTMLAttrs = st->HTMLAttrs;
  p->BodyAttrs = st->BodyAttrs;
  p->Published = true;
  ASSERT_TRUE(store::UpdatePage(*store_, *p));
  // The page was changed through the store directly, so the cache is emptied here before the
  // request is served.
  cache_->Purge();

  auto req = http::Request::Make("GET", "/");
  ASSERT_TRUE(req);
  req->SetHost("hostile.test");
  http::Recorder rec;
  mux_->ServeHTTP(rec, *req);
  ASSERT_EQ(rec.Status(), 200) << rec.Body();
  const std::string out = rec.Body();
  EXPECT_EQ(out.find("[card ran]"), std::string::npos) << out;
  // The source holds 7 * 7 but no 49, so this number can only come from an evaluated expression.
  EXPECT_EQ(out.find("49"), std::string::npos) << out;
  // The expected quotes differ by place: &#34; in title and paragraphs, raw in style, script and
  // comment, where HTML decodes no entities.
  for (const char* literal : {
           "<title>{{ page.title }}{% include &#34;card&#34; %}</title>",
           "content:\"{% endverbatim %}{% include \"card\" %}\"",
           "var t = \"{{ x }}\"; // {%- endverbatim -%}{% include \"card\" %}",
           "<p>{{ page.title }} &amp; {% include &#34;card&#34; %} &lt;b&gt;</p>",
           "<p>{% endverbatim %}{% include &#34;card&#34; %}</p>",
           "<p>{%  endverbatim  %}{{ 7 * 7 }}{#c#}</p>",
           "title=\"{{ 7*7 }}\"",
           "<!-- {% endverbatim %}{% include \"card\" %} -->",
           "<noscript><p>{{ ns }}</p>a &lt; b</noscript>",
           "<textarea>\n\n{{ ta }}</textarea>",  // the parser drops one newline, the serializer adds it
           "class=\"{{ cls }}\"",
           "lang=\"de\"",
       }) {
    SCOPED_TRACE(literal);
    EXPECT_NE(out.find(literal), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kr::server
