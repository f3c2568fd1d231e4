/*
 * Checks the private code points that wrap field values during a preview render, and the pass that
 * turns them into data-kr-field attributes. markText and markImage put a code on a value and
 * record it in the request's list; the template carries the code into the HTML, where
 * applyFieldMarks reads the number back, writes the attribute if the place allows it and drops the
 * code. The number is an index into that list, so the list given to the pass must be in recording
 * order. The first tests call the functions alone on hand-built strings, the later ones go through
 * a Request and whole rendered documents.
 */
#include "render/marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render_fixture.h"

namespace kr::render::test {
namespace {

// These three use the writer under test, so the later cases rest on
// CodesWriteAndParseTheirNumbers, which spells the same codes out with cp().
std::string S(size_t n) { return fmCode(kMarkStart, n); }
std::string E(size_t n) { return fmCode(kMarkEnd, n); }
std::string I(size_t n) { return fmCode(kMarkImage, n); }
// One code point of the plane in UTF-8.
std::string cp(char32_t c) {
  // The first three bytes are fixed and the low six bits of c go into the last, so the result is
  // right for U+F0000 to U+F003F. U+F0010, for example, gives F3 B0 80 90.
  return {static_cast<char>(0xF3), static_cast<char>(0xB0), static_cast<char>(0x80), static_cast<char>(0x80 | (c & 0x3F))};
}

// Whether any code point of the mark range is left.
bool hasTrace(std::string_view s) {
  // Slides a four-byte window over the text. Writing the bound as i + 3 < size keeps it from
  // wrapping below zero on texts shorter than four bytes.
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    auto b = reinterpret_cast<const unsigned char*>(s.data() + i);
    // A last byte of 0x80 to 0x9F means U+F0000 to U+F001F. Raw bytes are all this sees: percent,
    // JavaScript and numeric reference forms need their own check.
    if (b[0] == 0xF3 && b[1] == 0xB0 && b[2] == 0x80 && b[3] >= 0x80 && b[3] <= 0x9F) return true;
  }
  return false;
}

// A code is a role, hexadecimal digits with one code point each, and a terminator. Parsing must
// start at the first byte of the text and reports how many bytes the code took, so that a caller
// can go on behind it.
TEST(FieldMarks, CodesWriteAndParseTheirNumbers) {
  EXPECT_EQ(S(0), cp(kMarkStart) + cp(kMarkDigit0) + cp(kMarkTerm));
  // 26 is 0x1A, so the digits are 1 and 10, the higher one first.
  EXPECT_EQ(E(26), cp(kMarkEnd) + cp(kMarkDigit0 + 1) + cp(kMarkDigit0 + 10) + cp(kMarkTerm));

  // For refused input only ok is compared; the zeros in the other columns are fillers. Lengths are
  // in bytes at four per code point: 4096 is 0x1000, four digits plus role and terminator, so 6 *
  // 4 = 24.
  struct Case {
    std::string in;
    bool ok;
    char32_t role;
    size_t number, length;
  };
  // Eight digits of 15 make 0xFFFFFFFF, the largest number accepted, in 10 * 4 = 40 bytes. A ninth
  // digit has to be refused even though size_t may have room for it.
  std::string eight, nine;
  for (int i = 0; i < 8; ++i) eight += cp(kMarkDigit0 + 15);
  nine = eight + cp(kMarkDigit0 + 15);
  const std::vector<Case> cases = {
      {S(0) + "rest", true, kMarkStart, 0, 12},
      {E(26), true, kMarkEnd, 26, 16},
      {I(4096), true, kMarkImage, 4096, 24},
      {cp(kMarkImage) + eight + cp(kMarkTerm), true, kMarkImage, 0xFFFFFFFF, 40},
      // More digits than a number may have: refused, never an overflow.
      {cp(kMarkStart) + nine + cp(kMarkTerm), false, 0, 0, 0},
      {cp(kMarkStart) + cp(kMarkTerm), false, 0, 0, 0},                // no digit
      {cp(kMarkStart) + cp(kMarkDigit0) + "x", false, 0, 0, 0},        // another code point
      {cp(kMarkStart) + cp(kMarkDigit0), false, 0, 0, 0},              // the end of the text
      {cp(kMarkTerm) + cp(kMarkDigit0) + cp(kMarkTerm), false, 0, 0, 0},  // not a role
      {"x" + S(0), false, 0, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = parseMark(cases[i].in);
    ASSERT_EQ(m.has_value(), cases[i].ok);
    // A refused code has no value to look into, and a failed expectation about that has already
    // ended the test above.
    if (!m) continue;
    EXPECT_EQ(m->role, cases[i].role);
    EXPECT_EQ(m->number, cases[i].number);
    EXPECT_EQ(m->length, cases[i].length);
  }
}

// Filters such as urlencode or escapejs can turn the code points into ASCII forms, so stripMarks
// has to know those too. The cases sit at the edges of the range: 983040 is U+F0000 and 983071 is
// U+F001F, which go, while 983039 and 983072 lie just outside and stay. A surrogate pair starting
// with DB80 covers the range from DC00 to DC1F; DC20 is already beyond it. Letter case of the
// escapes does not matter, but a reference without its semicolon is left as it is.
TEST(FieldMarks, StripMarksRemovesCodesAndTheirEncodedForms) {
  std::string d0 = cp(kMarkDigit0);
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain <p>text</p>", "plain <p>text</p>"},
      {"a" + S(3) + "b" + E(3) + cp(0xF0009) + "c", "abc"},
      // Digits left alone by a filter that cut a code apart go too.
      {"a" + d0 + "b", "ab"},
      {"a&" + d0 + "b", "a&b"},
      {"q=%F3%B0%80%80%f3%b0%80%9f%F3%B0%80%83x", "q=x"},
      {"%F3%B0%80%A0 %F3%B0%80%84 %F3%B0%80", "%F3%B0%80%A0 %F3%B0%80%84 %F3%B0%80"},
      {R"("\uDB80\udc00\UDB80\uDC1fx")", R"("x")"},
      {R"(\uDB80\uDC20 \uDB81\uDC00)", R"(\uDB80\uDC20 \uDB81\uDC00)"},
      {"&#xF0000;&#X0000f001F;&#983040;&#983071;x", "x"},
      {"&#983072; &#983039; &#0983040; &#xF0020; &#xF0000", "&#983072; &#983039; &#0983040; &#xF0020; &#xF0000"},
      {"&amp; 100% \\n", "&amp; 100% \\n"},
      // Percent forms go first, so one hidden inside a reference leaves the reference.
      {"&#x%F3%B0%80%80F0001;y", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripMarks(c.in), c.want);
  }
}

// An element gets the attribute when one value is its whole content, and an image tag when a code
// of an image field stands in one of its attributes. Whatever is decided about the attribute, the
// codes themselves must go.
TEST(FieldMarks, ThePassMarksWholeContentAndImageTagsOnly) {
  // The position in this list is the number used in S(), E() and I() below, so inserting an entry
  // in the middle would shift the cases. The third member is the value as recorded, before
  // escaping, which the pass compares with what it finds in the page.
  const std::vector<FieldMark> marks = {
      {"b/0/title", FieldMarkKind::Text, "Hello"},          // 0
      {"b/0/sub", FieldMarkKind::Text, "A & <B>"},          // 1
      {"b/0/body", FieldMarkKind::Markdown, "<p>x</p>\n"},  // 2
      {"b/0/img", FieldMarkKind::Image, ""},                // 3
      {"b/0/img2", FieldMarkKind::Image, ""},               // 4
      {"b/0/lines", FieldMarkKind::Text, "a\r\nb"},         // 5
      {"b/\"1\"/t", FieldMarkKind::Text, "T"},              // 6
  };
  // Twenty digits are more than a code may have, so this never parses as one, and its 22 code
  // points have to be dropped singly.
  std::string tooLong = cp(kMarkStart);
  for (int i = 0; i < 20; ++i) tooLong += cp(kMarkDigit0 + 9);
  tooLong += cp(kMarkTerm);
  // Begins with a space because the pass inserts it right behind what the tag already holds: "<h1"
  // becomes "<h1 data-kr-field=...".
  const std::string attr = " data-kr-field=\"b/0/title\"";
  struct Case {
    std::string in, want;
  };
  // Text values count as unchanged if the content is their escaped form: "A & <B>" is found as "A
  // &amp; &lt;B&gt;", and "a\r\nb" as "a<br />\nb". "HELLO" for "Hello" does not match, so editing
  // the element in place would not show the stored value and no attribute is written. Markdown may
  // hold child elements, but other content beside it still rules the attribute out. Quotes in a
  // field path come out as &#34; so that they cannot end the attribute.
  const std::vector<Case> cases = {
      {"<h1> " + S(0) + "Hello" + E(0) + "\n</h1>", "<h1" + attr + "> Hello\n</h1>"},
      {"<H1 class=x>" + S(0) + "Hello" + E(0) + "</h1>", "<H1 class=x" + attr + ">Hello</h1>"},
      {"<h1>" + S(0) + "HELLO" + E(0) + "</h1>", "<h1>HELLO</h1>"},  // changed by a filter
      {"<h1>" + S(0) + "Hell" + E(0) + "</h1>", "<h1>Hell</h1>"},
      {"<p>" + S(1) + "A &amp; &lt;B&gt;" + E(1) + "</p>", "<p data-kr-field=\"b/0/sub\">A &amp; &lt;B&gt;</p>"},
      {"<p>" + S(5) + "a<br />\nb" + E(5) + "</p>", "<p data-kr-field=\"b/0/lines\">a<br />\nb</p>"},
      {"<p>" + S(5) + "a<b>b</b>" + E(5) + "</p>", "<p>a<b>b</b></p>"},
      {"<p>" + S(6) + "T" + E(6) + "</p>", "<p data-kr-field=\"b/&#34;1&#34;/t\">T</p>"},
      // Two values side by side, text after the end, text before the start.
      {"<p>" + S(0) + "Hello" + E(0) + S(6) + "T" + E(6) + "</p>", "<p>HelloT</p>"},
      {"<p>" + S(0) + "Hello" + E(0) + "!</p>", "<p>Hello!</p>"},
      {"<p>Hi " + S(0) + "Hello" + E(0) + "</p>", "<p>Hi Hello</p>"},
      // Comments (the preview markers) and white space are no content.
      {"<div><!-- kr-block --> " + S(0) + "Hello" + E(0) + " <!-- /kr-block --></div>",
       "<div" + attr + "><!-- kr-block --> Hello <!-- /kr-block --></div>"},
      // Markdown: child elements inside are fine; a heading before is content.
      {"<div>" + S(2) + "<p>x</p>\n" + E(2) + "</div>", "<div data-kr-field=\"b/0/body\"><p>x</p>\n</div>"},
      {"<div><h2>T</h2>" + S(2) + "<p>x</p>\n" + E(2) + "</div>", "<div><h2>T</h2><p>x</p>\n</div>"},
      // The end code must come while the same element is innermost.
      {"<p><b>" + S(0) + "Hello</b>" + E(0) + "</p>", "<p><b>Hello</b></p>"},
      {"<p>" + S(0) + "Hello" + E(0) + "</div></p>", "<p" + attr + ">Hello</div></p>"},  // stray end tag
      {"<ul><li>" + S(0) + "Hello" + E(0) + "</ul>", "<ul><li" + attr + ">Hello</ul>"},
      {"<p>" + S(0) + "Hello" + E(0), "<p>Hello"},  // never closed
      {"<p>" + S(9) + "Hello" + E(9) + "</p>", "<p>Hello</p>"},  // a number beyond the list
      // Values inside attributes, scripts and raw text: removed, never marked.
      {"<a title=\"" + S(0) + "Hello" + E(0) + "\">x</a>", "<a title=\"Hello\">x</a>"},
      {"<script>t=\"" + S(0) + "Hello" + E(0) + "\";</script>", "<script>t=\"Hello\";</script>"},
      {"<title>" + S(0) + "Hello" + E(0) + "</title>", "<title>Hello</title>"},
      // Images: the tag with the code, before a "/>", not with two fields, not over its own.
      {"<img src=\"" + I(3) + "/a.png\">", "<img src=\"/a.png\" data-kr-field=\"b/0/img\">"},
      {"<img src=\"" + I(3) + "/a.png\" srcset=\"" + I(3) + "/a-9w.png 9w\"/>",
       "<img src=\"/a.png\" srcset=\"/a-9w.png 9w\" data-kr-field=\"b/0/img\"/>"},
      {"<div style=\"background:url(" + I(3) + "/a.png)\" data-x=\"" + I(4) + "/b.png\"></div>",
       "<div style=\"background:url(/a.png)\" data-x=\"/b.png\"></div>"},
      {"<img data-kr-field=\"own\" src=\"" + I(3) + "/a.png\">", "<img data-kr-field=\"own\" src=\"/a.png\">"},
      {"<img src=\"" + I(0) + "/a.png\">", "<img src=\"/a.png\">"},  // not an image mark
      {"<p>" + I(3) + "x</p>", "<p>x</p>"},
      // Broken codes are dropped a code point at a time.
      {"<p>" + tooLong + "x" + cp(kMarkStart) + "y</p>", "<p>xy</p>"},
      {"<p>" + cp(kMarkStart) + cp(kMarkDigit0) + "...</p>", "<p>...</p>"},  // a code cut by truncation
      {"<p>" + S(0) + "Hello" + E(0) + "<a href=\"" + S(0), "<p>Hello<a href=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = applyFieldMarks(c.in, marks);
    EXPECT_EQ(got, c.want);
    // Holds for refused codes as well, so a case that only lost its attribute still proves that
    // nothing of the code reached the output.
    EXPECT_FALSE(hasTrace(got));
  }
}

// Outside previews the text passes through untouched and nothing is recorded, so live pages carry
// no codes to remove.
TEST_F(RenderTest, RequestRecordsMarksOnlyInPreview) {
  Request live;
  EXPECT_EQ(markText(live, "b/0/t", FieldMarkKind::Text, "x"), "x");
  EXPECT_EQ(markImage(live, "b/0/i"), "");
  EXPECT_TRUE(fieldMarks(live).empty());

  Request req;
  req.Preview = true;
  // The first value recorded takes number 0 and the next number 1. An image code has no end and no
  // text: markImage returns just the code, to be put in front of the image's address.
  EXPECT_EQ(markText(req, "b/0/t", FieldMarkKind::Text, "x"), S(0) + "x" + E(0));
  EXPECT_EQ(markImage(req, "b/0/i"), I(1));
  ASSERT_EQ(fieldMarks(req).size(), 2u);
  EXPECT_EQ(fieldMarks(req)[1].kind, FieldMarkKind::Image);
}

// Templates can also ask for the attribute directly. The answer depends on the innermost block
// pushed on the request, so the scopes have to nest and unwind in step with the blocks.
TEST_F(RenderTest, BlockFieldAndImageAttributesNameTheRunningBlock) {
  Request req;
  req.Preview = true;
  EXPECT_EQ(blockFieldAttr(req, "title"), "");  // outside block snippets
  // The path that prefixes field names, the names that may be asked for, and for each file id the
  // parameters showing it. File 7 belongs to hero alone, file 8 to both logo and icon.
  FieldBlock b{"page.blocks/0", {"title", "hero", "logo"}, {{7, {"hero"}}, {8, {"logo", "icon"}}}};
  {
    FieldBlockScope scope(req, b);
    EXPECT_EQ(blockFieldAttr(req, "title"), " data-kr-field=\"page.blocks/0/title\"");
    // A name the block does not list yields an empty string, so a template may ask without
    // checking first.
    EXPECT_EQ(blockFieldAttr(req, "other"), "");
    {
      // The inner scope hides the outer block until its closing brace; the image checks after it
      // rely on the outer block being back.
      FieldBlockScope inner(req, FieldBlock{"page.blocks/0/items/1", {"title"}, {}});
      EXPECT_EQ(blockFieldAttr(req, "title"), " data-kr-field=\"page.blocks/0/items/1/title\"");
    }
    EXPECT_EQ(imageFieldAttr(req, BlockFileID::Make(7)), " data-kr-field=\"page.blocks/0/hero\"");
    EXPECT_EQ(imageFieldAttr(req, BlockFileID::Make(8)), "");  // two parameters show it
    // The same number as a plain integer gets nothing: it takes a BlockFileID to say that the
    // value came from a block's file parameter.
    EXPECT_EQ(imageFieldAttr(req, tmpl::Value(int64_t{7})), "");
    EXPECT_EQ(BlockFileID::Make(7).String(), "7");
  }
  // With the scope gone the request is back to having no block, as at the start.
  EXPECT_EQ(blockFieldAttr(req, "title"), "");
  EXPECT_EQ(imageFieldAttr(req, BlockFileID::Make(7)), "");

  Request live;
  // A block is in place here, so the empty answer comes from the request not being a preview.
  FieldBlockScope scope(live, b);
  EXPECT_EQ(blockFieldAttr(live, "title"), "");
}

// Renders one title through many filters, which is where codes get changed, encoded or cut. Only
// the plain h1 and the description can be marked by the pass; the div gets its attribute from
// block_field, although truncatechars has shortened its text.
TEST_F(RenderTest, PreviewDocumentsGetAttributesAndKeepNoTraceOfMarks) {
  store::Page page = AddPage("p",
                             "<h1>{{ page.title }}</h1><h2>{{ page.title|upper }}</h2>"
                             "<p>{{ page.description|linebreaksbr }}</p>"
                             "<a href=\"/s?q={{ page.title|urlencode }}\" title=\"{{ page.title }}\">x</a>"
                             "<div{{ block_field(\"title\") }}>{{ page.title|truncatechars:3 }}</div>"
                             "<script>var t = \"{{ page.title|escapejs }}\", j = {{ page.title|json }};</script>");
  // Runs as the edit step of Doc, before rendering. Preview has to be set first, since markText
  // would otherwise hand back the bare text and record nothing.
  auto mark = [](Request& req) {
    req.Preview = true;
    req.Page.Title = markText(req, "page.blocks/0/title", FieldMarkKind::Text, "Héllo & <you>");
    req.Page.Description = markText(req, "page.blocks/0/text", FieldMarkKind::Text, "one\r\ntwo");
    pushFieldBlock(req, FieldBlock{"page.blocks/0", {"title"}, {}});
  };
  std::string doc = Doc(page, mark);
  // The title and h2 elements and the title attribute keep their text but get no attribute: raw
  // text, a filtered value and an attribute value are no places to mark.
  ExpectInOrder(doc, {"<title>Héllo &amp; &lt;you&gt;</title>",
                      "<h1 data-kr-field=\"page.blocks/0/title\">Héllo &amp; &lt;you&gt;</h1>",
                      "<h2>HÉLLO &amp; &lt;YOU&gt;</h2>", "<p data-kr-field=\"page.blocks/0/text\">one<br>two</p>",
                      "<a href=\"/s?q=H%C3%A9llo", "title=\"Héllo &amp; &lt;you&gt;\">x</a>",
                      "<div data-kr-field=\"page.blocks/0/title\">", "<script>"});
  EXPECT_FALSE(hasTrace(doc)) << doc;
  // hasTrace cannot see the forms left by urlencode and escapejs, so the start of each is searched
  // for here and on the next line.
  EXPECT_EQ(doc.find("%F3%B0"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\\uDB80"), std::string::npos) << doc;

  // Live: nothing recorded, no pass, no attribute.
  std::string live = Doc(page, [](Request& req) {
    // Preview stays false, so the title is stored bare and the pushed block has no effect on
    // block_field.
    req.Page.Title = markText(req, "page.blocks/0/title", FieldMarkKind::Text, "Hello");
    pushFieldBlock(req, FieldBlock{"page.blocks/0", {"title"}, {}});
  });
  EXPECT_NE(live.find("<h1>Hello</h1>"), std::string::npos) << live;
  EXPECT_NE(live.find("<div>He"), std::string::npos) << live;
  EXPECT_EQ(live.find("data-kr-field"), std::string::npos) << live;

  // A preview that recorded nothing comes back exactly as rendered, even
  // with mark characters of its own.
  store::Page plain = AddPage("q", "<p>" + S(0) + "x" + E(0) + "</p>");
  std::string untouched = Doc(plain, [](Request& req) { req.Preview = true; });
  // The codes come from the stored template, not from markText. With an empty list the pass does
  // not run, so they survive.
  EXPECT_NE(untouched.find("<p>" + S(0) + "x" + E(0) + "</p>"), std::string::npos);
}

}  // namespace
}  // namespace kr::render::test
