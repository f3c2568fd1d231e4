/*
 * Checks the Markdown converters and their text helpers, mostly by comparing complete outputs with
 * tables of expected text. A shared runner takes the converter as an argument, so the three
 * configurations are tested alike: one drops raw HTML and empties script links, one keeps both,
 * and one reads heading attributes and leaves indentation alone. Slugs and indentation have tables
 * of their own, and hostile input is only required to convert. The last test goes through the
 * template filter, whose argument selects the converter.
 */
#include "render/markdown.h"

#include <gtest/gtest.h>

#include <functional>

#include "render_fixture.h"

namespace kr::render {
namespace {

// name only labels a failure. want is compared byte for byte, so the closing line feed belongs in
// it.
struct Case {
  const char* name;
  std::string in;
  std::string want;  // the whole output
};

// A failed conversion returns from this function and skips the remaining cases, because there is
// no output to compare. A wrong output is reported and the table goes on.
void run(const std::vector<Case>& cases, const std::function<Result<std::string>(std::string_view)>& conv) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conv(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Heading ids are slugs made unique within one text: three times "Intro" gives intro, intro-1 and
// intro-2. If "Intro 1" already holds intro-1, the second "Intro" moves on to intro-2. A heading
// without usable characters gets "abschnitt". Typographic characters come out as entities when the
// converter makes them, but unchanged when the author typed them.
TEST(Markdown, SafeConverter) {
  run({
          {"raw HTML left out", "a <b>bold</b>", "<p>a <!-- raw HTML omitted -->bold<!-- raw HTML omitted --></p>\n"},
          {"script link emptied", "[x](javascript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
          {"quotes and apostrophe inside a word", "\"Don't\" say 'no'",
           "<p>&ldquo;Don&rsquo;t&rdquo; say &lsquo;no&rsquo;</p>\n"},
          {"dashes and ellipsis", "a -- b --- c...", "<p>a &ndash; b &mdash; c&hellip;</p>\n"},
          {"guillemets", "<<Zitat>>", "<p>&laquo;Zitat&raquo;</p>\n"},
          {"every pair of a line, also after emphasis", "<<a>> *x >> y* <<b>> und <<c>>",
           "<p>&laquo;a&raquo; <em>x &raquo; y</em> &laquo;b&raquo; und &laquo;c&raquo;</p>\n"},
          {"guillemets written as entities or escapes, and an entity's < before a tag",
           "&lt;&lt;a&gt;&gt; \\<\\<b\\>\\> &#60;<i>", "<p>&laquo;a&raquo; &laquo;b&raquo; &laquo;i&gt;</p>\n"},
          {"typed punctuation stays as typed", "\u201Ca\u201D \u2013 \u2026 \u00ABb\u00BB",
           "<p>\u201Ca\u201D \u2013 \u2026 \u00ABb\u00BB</p>\n"},
          {"typed punctuation in a link target", "[x](/a\u2013b)", "<p><a href=\"/a%E2%80%93b\">x</a></p>\n"},
          {"no typography in code", "`\"a\" -- <<b>>`", "<p><code>&quot;a&quot; -- &lt;&lt;b&gt;&gt;</code></p>\n"},
          {"tables, strikethrough, bare links, task lists",
           "| a |\n|---|\n| b |\n\n~~x~~ www.example.com\n\n- [x] done",
           "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>b</td>\n</tr>\n</tbody>\n</table>\n"
           "<p><del>x</del> <a href=\"http://www.example.com\">www.example.com</a></p>\n"
           "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n</ul>\n"},
          {"heading ids: repeats, umlauts, empty slug",
           "# Intro\n## Intro\nIntro\n===\n# Über Größe\n# ?!?\n# ?!?",
           "<h1 id=\"intro\">Intro</h1>\n<h2 id=\"intro-1\">Intro</h2>\n<h1 id=\"intro-2\">Intro</h1>\n"
           "<h1 id=\"ueber-groesse\">Über Größe</h1>\n<h1 id=\"abschnitt\">?!?</h1>\n"
           "<h1 id=\"abschnitt-1\">?!?</h1>\n"},
          {"headings in quotes and lists, in a text with nothing else to mark",
           "> # A\n\n- # A\n\n1. > ## A\n\nA\n-\n",
           "<blockquote>\n<h1 id=\"a\">A</h1>\n</blockquote>\n<ul>\n<li>\n<h1 id=\"a-1\">A</h1>\n</li>\n</ul>\n<ol>\n"
           "<li>\n<blockquote>\n<h2 id=\"a-2\">A</h2>\n</blockquote>\n</li>\n</ol>\n<h2 id=\"a-3\">A</h2>\n"},
          {"a taken suffix is skipped", "# Intro 1\n# Intro\n# Intro",
           "<h1 id=\"intro-1\">Intro 1</h1>\n<h1 id=\"intro\">Intro</h1>\n<h1 id=\"intro-2\">Intro</h1>\n"},
          {"closing hashes and markup in the heading", "## *Big* news ##", "<h2 id=\"big-news\"><em>Big</em> news</h2>\n"},
          {"attribute syntax is the manual's only", "# Setup {#intro}",
           "<h1 id=\"setup-intro\">Setup {#intro}</h1>\n"},
          {"shared indentation removed", "    # Title\n    text", "<h1 id=\"title\">Title</h1>\n<p>text</p>\n"},
          {"the output ends in a line feed", "a", "<p>a</p>\n"},
          {"empty text", "", ""},
      },
      Markdown);
}

// Tags in a heading lose their brackets and slash in the id but keep their letters: "a <b>x</b>"
// becomes a-bxb.
TEST(Markdown, HTMLConverterPassesRawHTMLAndLinks) {
  run({
          {"raw HTML kept", "a <b>bold</b>", "<p>a <b>bold</b></p>\n"},
          {"script link kept", "[x](javascript:alert(1))", "<p><a href=\"javascript:alert(1)\">x</a></p>\n"},
          {"heading ids too", "# A\n# A", "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A</h1>\n"},
          {"raw HTML in headings", "# a <b>x</b>\nT <i>y</i>\n---",
           "<h1 id=\"a-bxb\">a <b>x</b></h1>\n<h2 id=\"t-iyi\">T <i>y</i></h2>\n"},
      },
      MarkdownHTML);
}

// An explicit id counts as taken, so "# Intro" after {#intro} becomes intro-1. A block with
// classes only still gets a generated id, and braces in the middle of a heading stay text. Since
// indentation is kept, four spaces make a code block here, where the safe converter would see a
// heading.
TEST(Markdown, ManualConverterTakesHeadingAttributes) {
  run({
          {"explicit id reserved for later headings", "# Setup {#intro}\n# Intro",
           "<h1 id=\"intro\">Setup</h1>\n<h1 id=\"intro-1\">Intro</h1>\n"},
          {"classes and other attributes", "## Title {#t .a .b data-x=\"1 2\" lang=de}",
           "<h2 id=\"t\" class=\"a b\" data-x=\"1 2\" lang=\"de\">Title</h2>\n"},
          {"classes only: generated id", "## Title {.wide}", "<h2 id=\"title\" class=\"wide\">Title</h2>\n"},
          {"attribute values escaped", "# T {title='<x>'}", "<h1 id=\"t\" title=\"&lt;x&gt;\">T</h1>\n"},
          {"not an attribute block", "# Use {x} here", "<h1 id=\"use-x-here\">Use {x} here</h1>\n"},
          {"no dedent", "    # x", "<pre><code># x\n</code></pre>\n"},
          {"raw HTML left out", "<b>x</b>", "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n"},
      },
      MarkdownDoc);
}

// Umlauts turn into two letters and other Latin accents are dropped, whether precomposed or
// combining, while Greek letters stay. Runs of spaces, underscores and hyphens become one hyphen
// and are trimmed at the ends: in "R&D + Q&A" the signs vanish and the gap closes to rd-qa. A slug
// may be empty; the replacement name is the converter's work.
TEST(Markdown, HeadingSlugs) {
  struct S {
    const char* in;
    const char* want;
  } cases[] = {
      {"Über Größe", "ueber-groesse"}, {"Crème brûlée", "creme-brulee"},
      {"Cre\u0300me", "creme"},         {"R&D + Q&A", "rd-qa"},
      {" -Start_up-", "start-up"},      {"Ελληνικά", "ελληνικά"},
      {"ÄÖÜ", "aeoeue"},                {"a\u00A0\u2003b", "a-b"},
      {"???", ""},                      {"Œuvre æ ÿ", "oeuvre-ae-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadingSlug(c.in), c.want) << c.in;
}

// Removes the indentation that the lines share: with 2 and 4 spaces, 2 go and the second line
// keeps 2. An unindented first line does not count, so the lines after "x" still move left. Blank
// lines do not count either and come out empty, but a text of nothing else stays as it is. A tab
// and spaces share no prefix, so nothing is removed.
TEST(Markdown, Dedent) {
  struct D {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a\n    b", "a\n  b"},
      {"x\n  a\n  b", "x\na\nb"},
      {"  a\n\tb", "  a\n\tb"},
      {"    a\n  \n    b", "a\n\nb"},
      {"a\nb", "a\nb"},
      {"", ""},
      {"   \n  ", "   \n  "},
  };
  for (const auto& c : cases) EXPECT_EQ(Dedent(c.in), c.want) << c.in;
}

TEST(Markdown, AnyInputConverts) {
  std::string nasty;
  // Opens thousands of nested quotes, links, emphasis and code spans without closing them, to
  // strain the parser's nesting and its search for closing marks.
  for (int i = 0; i < 5000; ++i) nasty += "> [*_`<";
  // The length is given because the literal holds a NUL, at which a plain C string would end. The
  // other odd bytes are invalid UTF-8.
  nasty += std::string("\xff\xfe\x00 # \x80", 7);
  // Adds thousands of headings with the same empty text, which strains the numbering of ids.
  for (int i = 0; i < 3000; ++i) nasty += "\n# ";
  for (auto* conv : {&Markdown, &MarkdownHTML, &MarkdownDoc}) {
    auto got = (*conv)(nasty);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->empty());
  }
}

// Adds nothing to the fixture; it only gives the filter test, which needs a store and a renderer,
// a suite of its own.
class MarkdownFilterTest : public test::RenderTest {};

TEST_F(MarkdownFilterTest, ArgumentChoosesTheConverter) {
  store::Page p = AddPage("p", "");
  test::ExpectRendered(Str("{{ \"<b>x</b>\"|markdown }}", p),
                       "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n");
  // The argument is matched exactly: "HTML" in capitals falls back to the safe converter, and only
  // "html" lets raw HTML through.
  test::ExpectRendered(Str("{{ \"<b>x</b>\"|markdown:\"HTML\" }}", p),
                       "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n");
  test::ExpectRendered(Str("{{ \"<b>x</b>\"|markdown:\"html\" }}", p), "<p><b>x</b></p>\n");
  // Ids restart in every conversion.
  test::ExpectRendered(Str("{{ \"# A\"|markdown }}{{ \"# A\"|markdown }}", p),
                       "<h1 id=\"a\">A</h1>\n<h1 id=\"a\">A</h1>\n");
}

}  // namespace
}  // namespace kr::render
