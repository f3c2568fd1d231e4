#include "util/strings.h"

#include <gtest/gtest.h>

#include "util/fold.h"
#include "util/utf8.h"

namespace kr {
namespace {

TEST(Strings, CutUTF8NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA4", 2, "a"},                // ä would be split
      {"a\xC3\xA4", 3, "a\xC3\xA4"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € € cut inside the second
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }
}

TEST(Strings, CaseAndSpace) {
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(LowerASCII("AbC\xC3\x84"), "abc\xC3\x84");
  EXPECT_EQ(LowerUTF8("/\xC3\x84RGER/X\xFF"), "/\xC3\xA4rger/x\xFF");
  EXPECT_EQ(TrimOWS(" \t gzip \r"), "gzip \r");  // only spaces and tabs
  EXPECT_TRUE(EqualFoldASCII("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFoldASCII("chunked", "chunke"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));  // letters beyond ASCII keep their case
  EXPECT_FALSE(EqualFoldASCII("[", "{"));                 // 0x5B and 0x7B differ only in bit 5
}

TEST(Strings, FoldedSearchesFindEveryCase) {
  struct Case {
    std::string text, needle;
    size_t first, last;
  };
  constexpr size_t npos = std::string_view::npos;
  const std::string big(40, '-');  // a needle longer than the searches keep on the stack
  const Case cases[] = {
      {"<HTML><body></BODY></body>", "</body>", 12, 19},
      {"<html></Head></head>", "</HEAD>", 6, 13},
      {"xBodyBODYbody", "body", 1, 9},  // a letter first: no memchr candidates
      {"ab", "abc", npos, npos},
      {"abc", "", 0, 3},
      {"", "a", npos, npos},
      {"<\xC3\x84>", "<\xC3\xA4>", npos, npos},  // bytes above 0x7f keep their case
      {"[{", "{", 1, 1},                         // '[' and '{' differ only in bit 5
      {"a" + big + "X" + big + "x", "X" + big, 1 + big.size(), 1 + big.size()},
      {"<p>\n</P>", "</p>", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.needle);
    EXPECT_EQ(FindFoldASCII(c.text, c.needle), c.first);
    EXPECT_EQ(RFindFoldASCII(c.text, c.needle), c.last);
  }
  EXPECT_TRUE(StartsWithFoldASCII("DOCTYPE html", "doctype"));
  EXPECT_FALSE(StartsWithFoldASCII("DOCTYP", "doctype"));
  EXPECT_TRUE(EndsWithFoldASCII("og:Property", "property"));
  EXPECT_FALSE(EndsWithFoldASCII("rel", "xrel"));
}

TEST(Strings, CaseMappingOfASCIIAndUnicode) {
  EXPECT_EQ(UpperASCII("abZ\xC3\xA4"), "ABZ\xC3\xA4");
  EXPECT_EQ(UpperUTF8("caf\xC3\xA9 \xC3\xA4\xFF"), "CAF\xC3\x89 \xC3\x84\xFF");
  EXPECT_EQ(LowerUTF8("ABCDEFGHIJ"), "abcdefghij");
  EXPECT_TRUE(IsASCII("0123456789abcdef\x7f"));
  EXPECT_FALSE(IsASCII("0123456789abcdef\x80"));
  EXPECT_FALSE(IsASCII("\x80"));
}

TEST(Strings, HTMLEscapingAppendsTheFiveEntities) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&&", "&amp;&amp;"},
      {"\xC3\xA4<\xFF", "\xC3\xA4&lt;\xFF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::string out = "kept:";
    AppendHTMLEscaped(out, in);
    EXPECT_EQ(out, "kept:" + want);
  }
}

TEST(Strings, HTMLSerializingEscapesTextAndAttributesApart) {
  struct Case {
    std::string in;
    std::string text, attribute;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;\"c'", "a<b>&amp;&quot;c'"},
      {"\xC2\xA0x\xC2\xA0", "&nbsp;x&nbsp;", "&nbsp;x&nbsp;"},
      // A lead byte without its pair, and U+00A0's pair after another lead.
      {"\xC2", "\xC2", "\xC2"},
      {"\xC3\xA0\xA0", "\xC3\xA0\xA0", "\xC3\xA0\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = "kept:", attr = "kept:";
    AppendHTMLSerialized(text, c.in, false);
    AppendHTMLSerialized(attr, c.in, true);
    EXPECT_EQ(text, "kept:" + c.text);
    EXPECT_EQ(attr, "kept:" + c.attribute);
  }
}

TEST(UTF8, DecodeAcceptsOnlyShortestValidForms) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA4", 0xE4, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\xAF", 0, 0},      // overlong '/'
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // truncated
      {"\xE2(\xAC", 0, 0},         // broken continuation
      {"\x80", 0, 0},              // continuation byte first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    UTF8Char u = DecodeUTF8(c.in, 0);
    EXPECT_EQ(u.Len, c.len);
    if (c.len) {
      EXPECT_EQ(u.CP, c.cp);
    }
  }
}

TEST(Strings, CollapseSpaceLeavesOneSpacePerRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  a \t\n\v\f\r b  ", "a b"},
      {"a\u00a0\u3000\u2003b\u0085c", "a b c"},
      {"\u00e4\u00f6 \u00fc", "\u00e4\u00f6 \u00fc"},
      {"x\xff  \xc3y", "x\xff \xc3y"},  // invalid bytes stay as they are
      {" \u3000 ", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CollapseSpace(in), want);
  }
}

}  // namespace
}  // namespace kr
