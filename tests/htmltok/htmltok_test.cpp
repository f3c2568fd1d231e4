/*
 * Runs a table of short inputs through Tokenize and compares the tokens, printed by show as one
 * string each, with a written list. The same inputs are tokenized again to check that the raw
 * texts join back to the input. Two further tests ask a Tokenizer for tokens past its end, and
 * read the attributes from the raw text of a single tag.
 */
#include "htmltok/htmltok.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr::htmltok {
namespace {

// One token as "<kind>:<name>:<raw>" so that a case reads as one line.
std::string show(const Token& t) {
  // The array is indexed by the numeric value of the Kind, so its order must be that of the
  // enumerators. A kind added in the middle shifts the names after it, and one added at the end
  // reads past the array until it gets a name here.
  static const char* names[] = {"text", "start", "end", "self", "comment", "doctype", "eof"};
  std::string s = names[static_cast<int>(t.kind)];
  // A token without a name leaves the colon out: plain text gives text[a], while a tag gives
  // start:b[<b>].
  if (!t.name.empty()) s += ":" + t.name;
  return s + "[" + std::string(t.raw) + "]";
}

// The end token is part of the list, so even the empty input gives one entry, eof[].
std::vector<std::string> shown(std::string_view in) {
  std::vector<std::string> out;
  for (const Token& t : Tokenize(in)) out.push_back(show(t));
  return out;
}

TEST(Tokenizer, TokensGiveTheInputBackAndSplitWhereTheStandardDoes) {
  struct Case {
    std::string in;
    std::vector<std::string> tokens;
  };
  // Expected names are in lower case while the brackets hold the bytes as written: <DIV ...> is
  // start:div with DIV still in its raw text.
  const std::vector<Case> cases = {
      {"", {"eof[]"}},
      {"a<b>c</B>", {"text[a]", "start:b[<b>]", "text[c]", "end:b[</B>]", "eof[]"}},
      {"<br/><br />", {"self:br[<br/>]", "self:br[<br />]", "eof[]"}},
      {"<a href=x/>", {"start:a[<a href=x/>]", "eof[]"}},  // the slash is part of the unquoted value
      {"<p title='a>b' x=\"<c>\">", {"start:p[<p title='a>b' x=\"<c>\">]", "eof[]"}},
      {"<DIV\tCLASS=a\n>", {"start:div[<DIV\tCLASS=a\n>]", "eof[]"}},
      {"1 < 2 <3 <", {"text[1 < 2 <3 <]", "eof[]"}},
      {"</", {"text[</]", "eof[]"}},
      {"a</>b", {"text[a]", "comment[</>]", "text[b]", "eof[]"}},
      {"</ x>", {"comment[</ x>]", "eof[]"}},
      {"<?php x ?>", {"comment[<?php x ?>]", "eof[]"}},
      {"<!x>", {"comment[<!x>]", "eof[]"}},
      {"<![CDATA[x]]>", {"comment[<![CDATA[x]]>]", "eof[]"}},
      {"<!DocType html>", {"doctype[<!DocType html>]", "eof[]"}},
      {"<!doctype", {"doctype[<!doctype]", "eof[]"}},
      // Comments: the short forms, "--!>", a "--" that does not end, no end.
      {"<!---->x", {"comment[<!---->]", "text[x]", "eof[]"}},
      {"<!-->x", {"comment[<!-->]", "text[x]", "eof[]"}},
      {"<!--->x", {"comment[<!--->]", "text[x]", "eof[]"}},
      {"<!--a--!>x", {"comment[<!--a--!>]", "text[x]", "eof[]"}},
      {"<!--a--b-->x", {"comment[<!--a--b-->]", "text[x]", "eof[]"}},
      {"<!-- <p> ", {"comment[<!-- <p> ]", "eof[]"}},
      // A tag the input cuts off is dropped by the standard: it rides on the end.
      {"x<a b=\"c>", {"text[x]", "eof[<a b=\"c>]"}},
      {"x<a", {"text[x]", "eof[<a]"}},
      {"x</a ", {"text[x]", "eof[</a ]"}},
      // Raw-text elements: one text token, ended by their own end tag in any case.
      {"<title>a<b>c</TITLE>", {"start:title[<title>]", "text[a<b>c]", "end:title[</TITLE>]", "eof[]"}},
      {"<style>p>a{}</style >", {"start:style[<style>]", "text[p>a{}]", "end:style[</style >]", "eof[]"}},
      {"<textarea></textareas></textarea/>",
       {"start:textarea[<textarea>]", "text[</textareas>]", "end:textarea[</textarea/>]", "eof[]"}},
      {"<script></script x=\">\">", {"start:script[<script>]", "end:script[</script x=\">\">]", "eof[]"}},
      {"<script>a</scrip", {"start:script[<script>]", "text[a</scrip]", "eof[]"}},
      {"<xmp><p></xmp>", {"start:xmp[<xmp>]", "text[<p>]", "end:xmp[</xmp>]", "eof[]"}},
      {"<plaintext></plaintext><p>", {"start:plaintext[<plaintext>]", "text[</plaintext><p>]", "eof[]"}},
      {"<script/>x</script>", {"self:script[<script/>]", "text[x]", "end:script[</script>]", "eof[]"}},
      // Script escapes: inside "<!--", "<script>" keeps the next "</script>" inside.
      {"<script><!--<script>x</script>y--></script>z",
       {"start:script[<script>]", "text[<!--<script>x</script>y-->]", "end:script[</script>]", "text[z]", "eof[]"}},
      {"<script><!--x</script>y", {"start:script[<script>]", "text[<!--x]", "end:script[</script>]", "text[y]", "eof[]"}},
      {"<script><!--<scripts></script>", {"start:script[<script>]", "text[<!--<scripts>]", "end:script[</script>]", "eof[]"}},
      {"<script><!--<script>--></script>",
       {"start:script[<script>]", "text[<!--<script>-->]", "end:script[</script>]", "eof[]"}},
      // Bytes that are not UTF-8 pass through.
      {"\xff<p\xfe>\xc3", {"text[\xff]", "start:p\xfe[<p\xfe>]", "text[\xc3]", "eof[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shown(c.in), c.tokens);
    // A written list that itself lost some bytes could agree with the tokenizer, and this sum
    // would still catch it. For a tag cut off after x, the text gives 1 byte and the end token the
    // other 8 of the 9.
    std::string joined;
    for (const Token& t : Tokenize(c.in)) joined += t.raw;
    EXPECT_EQ(joined, c.in);
  }
}

TEST(Tokenizer, EndOfInputRepeats) {
  // The tag uses up the whole input, so the second call already meets the end and the third asks
  // beyond it.
  Tokenizer t("<p>");
  EXPECT_EQ(t.Next().kind, Kind::StartTag);
  EXPECT_EQ(t.Next().kind, Kind::EndOfInput);
  EXPECT_EQ(t.Next().kind, Kind::EndOfInput);
}

TEST(Attributes, ReadNamesValuesQuotesAndDuplicates) {
  std::string tag = "<img SRC=\"a.png\" alt='x > y' data-x=1 hidden src=b =c/>";
  auto attrs = Attributes(tag);
  // This has to stop the test, since the loop below indexes want by the size of attrs and a longer
  // list would run past the six rows.
  ASSERT_EQ(attrs.size(), 6u);
  struct Want {
    const char* name;
    const char* value;
    char quote;
    bool dup;
  };
  // A quote of 0 stands for an unquoted value as well as for no value. The second src is kept with
  // its own value and flagged, not dropped. An equals sign where a name should start belongs to
  // the name, and the slash before the end does not.
  const Want want[] = {{"src", "a.png", '"', false}, {"alt", "x > y", '\'', false}, {"data-x", "1", 0, false},
                       {"hidden", "", 0, false},     {"src", "b", 0, true},          {"=c", "", 0, false}};
  for (size_t i = 0; i < attrs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attrs[i].name, want[i].name);
    EXPECT_EQ(attrs[i].value, want[i].value);
    EXPECT_EQ(attrs[i].quote, want[i].quote);
    EXPECT_EQ(attrs[i].duplicate, want[i].dup);
    // Offsets count from the start of the tag. The first value begins after <img SRC=" which is 10
    // bytes, so substr(10, 5) gives a.png. An attribute written without a value has npos and
    // nothing to cut out.
    if (attrs[i].valueOffset != std::string::npos) {
      EXPECT_EQ(tag.substr(attrs[i].valueOffset, attrs[i].value.size()), want[i].value);
    }
  }
  EXPECT_EQ(attrs[0].rawName, "SRC");
  EXPECT_EQ(attrs[3].valueOffset, std::string::npos);
  EXPECT_TRUE(Attributes("<p>").empty());
  EXPECT_TRUE(Attributes("<!-- a=b -->").empty());
}

}  // namespace
}  // namespace kr::htmltok
