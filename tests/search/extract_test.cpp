// The two ways of extraction side by side: the simple tree builder either
// declines a page or reads it exactly as the HTML parser's tree does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "search/internal/doc_tree.h"
#include "util/utf8.h"

namespace kr::search {
namespace {

void expectSame(const Extracted& simple, const Extracted& parsed) {
  EXPECT_EQ(simple.Title, parsed.Title);
  EXPECT_EQ(simple.Description, parsed.Description);
  EXPECT_EQ(simple.Body, parsed.Body);
}

TEST(SearchExtractTree, SimpleTreeReadsAsTheParserOrDeclines) {
  struct Case {
    const char* name;
    std::string html;
    bool simple;  // whether the simple builder takes it
  };
  const Case cases[] = {
      {"implied p and list ends", "<p>a<p>b<ul><li>c<li>d</ul><dl><dt>e<dd>f<dt>g</dl><h1>x<h2>y</h2>", true},
      {"p closed with what it holds", "<p>a<span>b<div>c</div>d</p>e</p>f", true},
      {"head, after head and body", "<title>T</title><meta name=description content='D &amp; d'></head>"
                                    "<link rel=x><meta name=description content=late><body><h1>H</h1>x", true},
      {"title and meta in the body", "<p>a<title>B</title><meta name=Description content=d>c", true},
      {"text starts the body", "<html><head>text<title>t</title>", true},
      {"tables with implied parts",
       "<table><colgroup><col><col></colgroup><caption>c<td>1<td>2<tr><th>3</table>"
       "<table><tr><td><b>x</td><td>y<table><td>z</table></td></tr></table>q", true},
      {"cell closed by its row", "<table><tbody><tr><td>a<div>b</tr><tr><td>c</tbody></table>", true},
      {"misnested formatting", "<p><b>a<i>b</b>c</i>d</p><small><i>e</small>f<a href=1>g<a href=2>h", true},
      {"formatting closed with its p", "<p><b>a</p>b<div><em>c</div>d", true},
      // The parser reopens them, and a heading then nests in the reopened one.
      {"reopened formatting holds a heading", "<p><b>a<i>b</b>c<h1>x<h2>y</h2>", true},
      {"end of a reopened one forgets it", "<p><b>a</p></b>b<i>c", true},
      // The parser takes any end tag of a name it does not know for another's.
      {"unknown end tag", "<option>b<x-a><option>c</x-b>d<span>e</y>f", true},
      // main closes a p but is not special to the parser; search is a name it does not know.
      {"main in a list and in formatting", "<dl><dd><main>f<dt>g</dl><b>x<main>y</b>z<p>a<search>b", true},
      {"hidden formatting reopened", "<p><b hidden>a</p>b", false},
      {"adoption with a block", "<b>a<div>b</b>c</div>", false},
      {"text moved out of a table", "<table>x<tr><td>y</table>", false},
      {"element moved out of a table", "<table><div>x</div></table>", false},
      {"references", "<p>&lt;&amp;&gt; &copy; &mdash; &#65;&#x42;&#151; &lsqb;x&rsqb; a&b &&  &#; &#x;</p>", true},
      {"legacy reference without semicolon", "<p>&copy 2020</p>", false},
      {"unknown reference", "<p>&bigstar;</p>", false},
      {"reference of a control", "<p>&#1;</p>", false},
      {"control byte", "<p>a\x01" "b</p>", false},
      {"delete byte past the first eight", "<p>abcdefghijk\x7f" "l</p>", false},
      {"invalid UTF-8", "<p>a\xff" "b</p>", false},
      {"svg kept whole", "<p>a<svg><g><path d=x /></g><text>t</text></svg>b</p>", true},
      {"svg with a title", "<svg><title>icon</title></svg><p>x", false},
      {"svg broken out of", "<svg><p>x</p></svg>", false},
      {"empty end tag in svg", "x<svg>b</></svg>z", false},
      {"end tags in svg with more than the name", "<p><svg><g></g/><g></g >z<g></g/g><", false},
      {"math", "<p><math><mi>x</mi></math>", true},
      {"select and options", "<select><option>a<option>b<optgroup><option>c</select>d", true},
      {"textarea and pre newlines", "a<textarea>\nb</textarea><pre>\nc</pre>d", true},
      {"empty p from its end tag", "a</p>b</br>c", true},
      {"stray end tags", "<div>a</span>b</td></table></div>c</body>d</html>e", true},
      {"skipped and steering attributes",
       "<main><nav>n</nav><p hidden>h</p><p aria-hidden=\"true\">a</p><p aria-hidden=false>s</p>"
       "<div data-search>r</div><p data-nosearch>x</p><noscript><p>ns</p></noscript></main>", true},
      {"steering attributes in capitals",
       "<main><P HIDDEN>h</P><p title=d ARIA-HIDDEN='TRUE'>a</p><div DATA-SEARCH>r</div><p Data-NoSearch>x</p>"
       "<p class=hidden data-x=1>s</p></main>", true},
      {"quirks table in p", "<p>a<table><td>b</table>", false},
      {"standards table in p", "<!DOCTYPE html><p>a<table><td>b</table>", true},
      {"template", "<template>t</template>x", false},
      {"a page the parser fails on", "<p>a<table><svg><select><desc><select><tr>b", false},
      {"nested forms", "<form><form>x", false},
      {"form closed by a div", "<div><form></div>x", false},
      {"self-closing script", "<script/>x</script>y", false},
      {"deep", [] {
         std::string s;
         for (int i = 0; i < 1100; ++i) s += "<div>";
         return s + "deep";
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto simple = ExtractSimple(c.html);
    EXPECT_EQ(simple.has_value(), c.simple);
    if (simple) expectSame(*simple, ExtractParsed(c.html));
    const Extracted got = Extract(c.html);
    expectSame(got, ExtractParsed(c.html));
  }
}

// An overflowing numeric reference comes out of the parser as a lone byte
// that is not UTF-8; the index and its excerpts get the replacement instead.
TEST(SearchExtractTree, ParserTextsStayUTF8) {
  const Extracted got = Extract("<title>&#xaaaaaaaaaaaaaaaaa;t</title>"
                                "<meta name=description content='&#xaaaaaaaaaaaaaaaaa;d'><p>a&#xaaaaaaaaaaaaaaaaa;</p>");
  EXPECT_TRUE(ValidUTF8(got.Title)) << got.Title;
  EXPECT_TRUE(ValidUTF8(got.Description)) << got.Description;
  EXPECT_TRUE(ValidUTF8(got.Body)) << got.Body;
  EXPECT_TRUE(got.Body.starts_with("a")) << got.Body;
}

// A real documentation website (Debian's sqlite3-doc): nearly every page
// takes the simple way, each exactly as the parser reads it.
TEST(SearchExtractTree, RealSiteReadsAsTheParser) {
  namespace fs = std::filesystem;
  const fs::path dir = "/usr/share/doc/sqlite3";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing: scripts/install-deps.sh installs sqlite3-doc";
  size_t pages = 0, simple = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".html") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string html = ss.str();
    ++pages;
    const auto s = ExtractSimple(html);
    if (!s) continue;
    ++simple;
    SCOPED_TRACE(e.path().string());
    expectSame(*s, ExtractParsed(html));
  }
  ASSERT_GT(pages, 500u);
  EXPECT_GT(simple, pages * 9 / 10);
}

}  // namespace
}  // namespace kr::search
