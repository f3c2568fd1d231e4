// The JSON layer: the string escaper's forms. The expected texts were taken
// from the writers each caller had before they shared these, so that hashes
// and stored texts stay the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "apierr/text.h"

namespace kr {
namespace {

TEST(JSONEscape, EachFormEscapesItsOwnSet) {
  struct Case {
    std::string in, canonical, html, plain;
  };
  const Case cases[] = {
      {"a\x01\x1f\x7f\b\f\n\r\t\"\\<>&/",
       "\"a\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\\"\\\\\\u003c\\u003e\\u0026/\"",
       "\"a\\u0001\\u001f\x7f\\u0008\\u000c\\n\\r\\t\\\"\\\\\\u003c\\u003e\\u0026/\"",
       "\"a\\u0001\\u001f\x7f\\u0008\\u000c\\n\\r\\t\\\"\\\\<>&/\""},
      // A stray byte, a broken pair, the separators, a surrogate's bytes, a
      // four-byte and a two-byte character.
      {"\xff\xc3(\xe2\x80\xa8\xe2\x80\xa9\xed\xa0\x80\xf0\x9f\x98\x80\xc3\xa9",
       "\"\\ufffd\\ufffd(\\u2028\\u2029\\ufffd\\ufffd\\ufffd\xf0\x9f\x98\x80\xc3\xa9\"",
       "\"\xef\xbf\xbd\xef\xbf\xbd(\\u2028\\u2029\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\xc3\xa9\"",
       "\"\xef\xbf\xbd\xef\xbf\xbd(\\u2028\\u2029\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\xc3\xa9\""},
      {std::string("\xe2\x82", 2), "\"\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {std::string("x\0y", 3), "\"x\\u0000y\"", "\"x\\u0000y\"", "\"x\\u0000y\""},
      // Past the 16-byte fast path, with the escape in the second block.
      {"0123456789abcdefghij<\b", "\"0123456789abcdefghij\\u003c\\b\"", "\"0123456789abcdefghij\\u003c\\u0008\"",
       "\"0123456789abcdefghij<\\u0008\""},
  };
  for (const Case& c : cases) {
    std::string canonical, html, plain;
    AppendJSONString(canonical, c.in, JSONEscape::Canonical);
    AppendJSONString(html, c.in);
    AppendJSONString(plain, c.in, JSONEscape::Plain);
    EXPECT_EQ(canonical, c.canonical) << c.in;
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
}

}  // namespace
}  // namespace kr
