/*
 * Checks the two CSS text helpers of the importer against tables: CSSRefs, which lists the
 * addresses a stylesheet refers to, and unescapeCSS, which resolves backslash escapes. Results are
 * compared whole, so a wrong order or a repeated address fails a row too.
 */
#include "importer/css_refs.h"

#include <gtest/gtest.h>

namespace kr::importer {
namespace {

using Refs = std::vector<std::string>;

TEST(CSSRefs, ImportsFirstThenURLsEachOnceInOrder) {
  struct Case {
    const char* css;
    Refs want;
  } cases[] = {
      {"a{background:url(b.png)} @import 'x.css'; c{background:url( \"b.png\" )}", {"x.css", "b.png"}},
      {R"(@import url("a.css") screen; @import url(b.css); @import "c.css"; @import d.css;)",
       {"a.css", "b.css", "c.css", "d.css"}},
      {"i{src:url('f.woff2') format('woff2'), url(data:font/woff;base64,AAAA)}",
       {"f.woff2", "data:font/woff;base64,AAAA"}},
      {R"(x{background:url(a\20 b.png)} y{background:url("q\"uote.png")})", {"a b.png", "q\"uote.png"}},
      {"x{background:url()} y{background:url('  ')} z{background:url(\"\")}", {}},
      {"x{background:URL(up.png)} @IMPORT 'up.css';", {}},
      {"@import 'loop.css'; x{background:url(loop.css)}", {"loop.css"}},
      {"x{background:url(/img/\\31 23.png)}", {"/img/123.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(CSSRefs(c.css), c.want);
  }
}

// The space that ends \41 is swallowed, giving "AB", and an escaped newline vanishes. \110000 lies
// just past the last code point, U+10FFFF, so it becomes U+FFFD (EF BF BD).
TEST(CSSRefs, UnescapesLikeCSS) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {R"(\41 B)", "AB"},
      {R"(\000041x)", "Ax"},
      {"a\\\nb", "ab"},
      {R"(\"q\")", "\"q\""},
      {R"(\110000)", "\xEF\xBF\xBD"},
      {R"(\e9)", "\xC3\xA9"},
      {"end\\", "end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeCSS(c.in), c.want);
  }
}

}  // namespace
}  // namespace kr::importer
