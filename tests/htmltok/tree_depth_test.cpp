/*
 * Holds TreeDepth against the tree that gumbo builds from the same text, measured by parsedDepth.
 * A table pins exact counts for single rules of HTML parsing, and random mixes of tags check the
 * one-sided rule that the count may exceed the parser's depth but not fall below it. The last test
 * covers the bound at which counting stops.
 */
#include "htmltok/tree_depth.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <utility>
#include <vector>

namespace kr::htmltok {
namespace {

std::string times(int n, std::string_view s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The deepest element of the tree the HTML parser builds.
size_t parsedDepth(const std::string& html) {
  // The nodes belong to this output, so it is destroyed only after the walk, and with the options
  // it was made with.
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  size_t deepest = 0;
  // A stack of its own keeps the walk from recursing once per level on deep trees. The document
  // starts at 0, which puts html at 1 and body at 2, the depth expected for the empty input.
  std::vector<std::pair<const GumboNode*, size_t>> stack{{out->document, 0}};
  while (!stack.empty()) {
    // The pair is copied out, so it stays valid after the pop.
    auto [n, d] = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
    // Template nodes keep their children in the same element member. Other node types, such as
    // text, leave kids null and do not count towards the depth.
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      deepest = std::max(deepest, d);
      kids = &n->v.element.children;
    }
    for (unsigned i = 0; kids && i < kids->length; ++i) stack.push_back({static_cast<const GumboNode*>(kids->data[i]), d + 1});
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return deepest;
}

// Depths as the HTML parser's tree has them, html and body counted; never
// below the parser's own.
TEST(TreeDepth, CountsTheOpenElementsOfTheParsersTree) {
  // Depths can be worked out by hand. A bare td in a table sits in html, body, table, tbody, tr
  // and td, which makes 6. Three equal i elements reopened in a div before a span and a new i give
  // 2 + 1 + 3 + 1 + 1 = 8. A div end tag inside a cell closes nothing, so 50 rounds of div, table,
  // tbody, tr and td give 2 + 50 * 5.
  struct Case {
    const char* name;
    std::string html;
    size_t depth;
  } cases[] = {
      {"empty", "", 2},
      {"nested divs", "<div><div><span>x</span></div></div>", 5},
      {"void and self-closing HTML", "<p>a<br><img src=x><input>b</p>", 4},
      {"div/ opens a div", times(10, "<div/>"), 12},
      {"li without end tags", "<ul>" + times(5000, "<li>item"), 4},
      {"list closed with its items open", times(3000, "<ul><li>a</ul>"), 4},
      {"nested lists", "<ul><li>a<ul><li>b<li>c</ul><li>d</ul>", 6},
      {"dd and dt", "<dl>" + times(3000, "<dt>t<dd>d"), 4},
      {"p closed by blocks", times(3000, "<p>a<div>b</div>"), 3},
      {"rows and cells without end tags", "<table>" + times(2100, "<tr><td>a<td>b"), 6},
      {"cells inserting their row", "<table>" + times(2100, "<td>a"), 6},
      {"table in a cell", "<table><tr><td><table><tr><td>x</table>y</table>", 10},
      {"options", "<select>" + times(3000, "<option>o"), 4},
      {"headings", times(3000, "<h2>a<h3>b"), 3},
      {"links left open", times(3000, "<a href=x>y"), 3},
      {"svg self-closing", "<svg>" + times(3000, "<path d='x'/>") + "</svg>", 4},
      {"svg title opens HTML", "<svg><title><div/><div/></title></svg>", 6},
      {"svg style holds markup", "<svg><style>" + times(100, "<g>") + "</style></svg>", 104},
      {"div breaks out of svg", "<svg><g><div><div/><div/>", 5},
      {"formatting reopened by the parser", times(100, "<p><b>x</p>y"), 103},
      {"formatting closed by its end tag", times(100, "<p><b>x</p>y</b>"), 4},
      {"at most three equal formatting elements reopened", times(1000, "<div><span><i>x</div>"), 8},
      {"formatting elements that differ are all reopened", [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "<div><i class=c" + std::to_string(i) + ">x</div>";
         return s;
       }(), 3 + 60},
      {"stray end tags close nothing", "<div>" + times(3000, "</span>") + "<div>x", 4},
      {"end tag outside its cell scope", times(50, "<div><table><td></div>"), 2 + 50 * 5},
      {"form end leaves its children open", times(50, "<form><div></form>"), 2 + 100},
      {"noscript holds markup", "<noscript>" + times(100, "<div>") + "</noscript>", 103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is far above the depths in the table, so the exact count comes back.
    EXPECT_EQ(TreeDepth(c.html, 1 << 20), c.depth);
    // This checks the table itself: a depth written below the parser's fails here even if
    // TreeDepth agrees with it.
    EXPECT_GE(c.depth, parsedDepth(c.html));
  }
}

// Documents of random HTML tags, each mix of the rules above: the count
// never falls below the parser's depth.
TEST(TreeDepth, NeverBelowTheParserOnMixedDocuments) {
  const char* pieces[] = {"<div>",  "</div>",  "<p>",      "</p>",    "<li>",     "</li>",   "<ul>",    "</ul>",
                          "<table>", "</table>", "<tr>",     "</tr>",   "<td>",     "</td>",   "<th>",    "<tbody>",
                          "</tbody>", "<caption>", "<b>",    "</b>",    "<i>",      "</i>",    "<a href=x>", "</a>",
                          "<span>", "</span>",  "<form>",   "</form>", "<h1>",     "<h2>",    "</h3>",   "<button>",
                          "</button>", "<dd>",  "<dt>",     "<br>",    "</br>",    "<div/>",  "<object>", "</object>",
                          "<nobr>", "<em>",     "</em>",    "<font color=red>", "<dl>", "</dl>", "<option>", "<pre>",
                          "<colgroup>", "<col>", "<thead>", "</th>",   "<section>", "</section>", "<img src=x>",
                          "text",   " ",        "<ruby>",   "<rt>",    "<address>", "<center>", "<strong>", "</strong>"};
  // A fixed seed gives the same documents on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    // The unsigned product wraps at 32 bits by definition. The low bits of such a generator repeat
    // after short periods, so the result is taken from bit 16 up, in the range 0 to 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int doc = 0; doc < 3000; ++doc) {
    // Without a doctype the parser works in quirks mode, where a table does not close an open p,
    // so both modes are covered.
    std::string html = doc % 2 ? "<!DOCTYPE html>" : "";
    // Between 20 and 219 pieces.
    const int n = 20 + static_cast<int>(next() % 200);
    for (int i = 0; i < n; ++i) html += pieces[next() % std::size(pieces)];
    const size_t parsed = parsedDepth(html);
    ASSERT_GE(TreeDepth(html, 1 << 20), parsed) << html;
  }
}

TEST(TreeDepth, StopsOnceTheCountPassesTheBound) {
  const std::string deep = times(100000, "<div>");
  // The result is one more than the bound, not the true 100002, so a caller can tell "too deep"
  // from "exactly at the bound". Below, 4094 divs with html and body make 4096, which is still
  // within it.
  EXPECT_EQ(TreeDepth(deep, 4096), 4097u);
  EXPECT_EQ(TreeDepth(times(4094, "<div>"), 4096), 4096u);
}

}  // namespace
}  // namespace kr::htmltok
