// The JSON layer: the string escaper's forms, the canonical writer and the
// literal reader. The expected texts were taken from the writers each caller
// had before they shared these, so that hashes and stored texts stay the same
// bytes.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "apierr/text.h"
#include "util/json_canonical.h"
#include "util/json_exact.h"
#include "util/json_literal.h"
#include "util/json_reader.h"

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
    // No form is named here, so this also pins the default, which has to be the HTML one.
    AppendJSONString(html, c.in);
    AppendJSONString(plain, c.in, JSONEscape::Plain);
    EXPECT_EQ(canonical, c.canonical) << c.in;
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
}

// One writer, the forms of its four callers: a block tree (numbers held as
// doubles), a CSV cell (canonical escaping), a stored library text and a
// request hash (numbers as written). An empty text stands for a document
// that the Boost.JSON reader refuses (a lone surrogate).
TEST(CanonicalJSON, EachCallersFormWritesWhatItsOwnWriterWrote) {
  struct Case {
    std::string in, blocks, csv, library, batch;
  };
  // The number rows show where the forms part. As a double, 12345678901234567890 becomes
  // 12345678901234567168, while the csv and library forms keep integers that fit 64 bits. 1e400
  // fits no double and becomes null. The integer -0 loses its sign but -0.0 keeps it as -0. The
  // batch form copies every spelling.
  const Case cases[] = {
      {"{\"b\":1,\"a\":[1.5,-0,-0.0,1e21,1E-7,12345678901234567890,9007199254740993,-9223372036854775808,0.1,100,1e2,1.0,5e-324,1.7976931348623157e308,123456789012345678901234567890,0.000001,1e-6],\"c\":\"<&>\\u2028\\u2029\\u0001\\b\\f\\n\\t\\r\\u007f\\\"\\\\/\",\"\\u00e9\":\"\xe6""\x97""\xa5""\xe6""\x9c""\xac""\",\"A\":null,\"aa\":true,\"\":false}",
       "{\"\":false,\"A\":null,\"a\":[1.5,0,-0,1e+21,1e-7,12345678901234567168,9007199254740992,-9223372036854775808,0.1,100,100,1,5e-324,1.7976931348623157e+308,1.2345678901234568e+29,0.000001,0.000001],\"aa\":true,\"b\":1,\"c\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\\u0001\\u0008\\u000c\\n\\t\\r\x7f""\\\"\\\\/\",\"\xc3""\xa9""\":\"\xe6""\x97""\xa5""\xe6""\x9c""\xac""\"}",
       "{\"\":false,\"A\":null,\"a\":[1.5,0,-0,1e+21,1e-7,12345678901234567890,9007199254740993,-9223372036854775808,0.1,100,100,1,5e-324,1.7976931348623157e+308,1.2345678901234568e+29,0.000001,0.000001],\"aa\":true,\"b\":1,\"c\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\\u0001\\b\\f\\n\\t\\r\x7f""\\\"\\\\/\",\"\xc3""\xa9""\":\"\xe6""\x97""\xa5""\xe6""\x9c""\xac""\"}",
       "{\"\":false,\"A\":null,\"a\":[1.5,0,-0,1e+21,1e-7,12345678901234567890,9007199254740993,-9223372036854775808,0.1,100,100,1,5e-324,1.7976931348623157e+308,1.2345678901234568e+29,0.000001,0.000001],\"aa\":true,\"b\":1,\"c\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\\u0001\\u0008\\u000c\\n\\t\\r\x7f""\\\"\\\\/\",\"\xc3""\xa9""\":\"\xe6""\x97""\xa5""\xe6""\x9c""\xac""\"}",
       "{\"\":false,\"A\":null,\"a\":[1.5,-0,-0.0,1e21,1E-7,12345678901234567890,9007199254740993,-9223372036854775808,0.1,100,1e2,1.0,5e-324,1.7976931348623157e308,123456789012345678901234567890,0.000001,1e-6],\"aa\":true,\"b\":1,\"c\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\\u0001\\b\\f\\n\\t\\r\x7f""\\\"\\\\/\",\"\xc3""\xa9""\":\"\xe6""\x97""\xa5""\xe6""\x9c""\xac""\"}"},
      {"{\"k\":1,\"k\":2,\"j\":{\"z\":[],\"y\":{},\"ab\":\"x\",\"a\":\"y\",\"B\":\"z\"},\"k\":{\"k\":3,\"k\":[4]}}",
       "{\"j\":{\"B\":\"z\",\"a\":\"y\",\"ab\":\"x\",\"y\":{},\"z\":[]},\"k\":{\"k\":[4]}}",
       "{\"j\":{\"B\":\"z\",\"a\":\"y\",\"ab\":\"x\",\"y\":{},\"z\":[]},\"k\":{\"k\":[4]}}",
       "{\"j\":{\"B\":\"z\",\"a\":\"y\",\"ab\":\"x\",\"y\":{},\"z\":[]},\"k\":{\"k\":[4]}}",
       "{\"j\":{\"B\":\"z\",\"a\":\"y\",\"ab\":\"x\",\"y\":{},\"z\":[]},\"k\":{\"k\":[4]}}"},
      {"[1e400,-1e400,2.5E+3,-0.0e0,0e0,18446744073709551615,18446744073709551616,-9223372036854775809]",
       "[null,null,2500,-0,0,18446744073709551616,18446744073709551616,-9223372036854775808]",
       "[null,null,2500,-0,0,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "[null,null,2500,-0,0,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "[1e400,-1e400,2.5E+3,-0.0e0,0e0,18446744073709551615,18446744073709551616,-9223372036854775809]"},
      {"\"\\ud83d\\ude00\\ud800\\udc00 \\u00e9 \\u0000 \\ud800\"",
       "",
       "",
       "",
       "\"\xf0""\x9f""\x98""\x80""\xf0""\x90""\x80""\x80"" \xc3""\xa9"" \\u0000 \xef""\xbf""\xbd""\""},
      {"{\"html\":\"</script><b>&amp;</b>\",\"deep\":[[[{\"x\":{\"y\":[true,false,null]}}]]]}",
       "{\"deep\":[[[{\"x\":{\"y\":[true,false,null]}}]]],\"html\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"}",
       "{\"deep\":[[[{\"x\":{\"y\":[true,false,null]}}]]],\"html\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"}",
       "{\"deep\":[[[{\"x\":{\"y\":[true,false,null]}}]]],\"html\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"}",
       "{\"deep\":[[[{\"x\":{\"y\":[true,false,null]}}]]],\"html\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"}"},
      {"[]",
       "[]",
       "[]",
       "[]",
       "[]"},
      {"{}",
       "{}",
       "{}",
       "{}",
       "{}"},
      {"3.14159265358979323846",
       "3.141592653589793",
       "3.141592653589793",
       "3.141592653589793",
       "3.14159265358979323846"},
      {"-0",
       "0",
       "0",
       "0",
       "-0"},
  };
  for (const Case& c : cases) {
    boost::json::error_code ec;
    // A refusal is not checked at once, because a row without the first three texts expects none
    // from this reader; its batch form is still tested below.
    const boost::json::value tree = ParseJSONExact(c.in, ec);
    if (!c.blocks.empty()) {
      ASSERT_FALSE(ec) << c.in;
      // Only the blocks form sets the second option, the one that turns 9007199254740993 into
      // 9007199254740992; the csv form differs from it in escaping too.
      EXPECT_EQ(CanonicalJSONText(tree, {JSONEscape::HTML, true}), c.blocks);
      EXPECT_EQ(CanonicalJSONText(tree, JSONEscape::Canonical), c.csv);
      auto doc = JSONDoc::Parse(c.in);
      ASSERT_TRUE(doc) << c.in;
      EXPECT_EQ(CanonicalJSONText(doc->Root()), c.library);
    }
    JSONLitOptions opt;
    // Allows containers at depths 0 to 255, which is 256 nested ones.
    opt.MaxNestDepth = 255;
    auto lit = ParseJSONLit(c.in, opt);
    ASSERT_TRUE(lit) << c.in;
    EXPECT_EQ(CanonicalJSONText(*lit, JSONEscape::Canonical), c.batch);
  }
}

// Both top-level "k" members go, the repeat included, while the "k" inside "a" stays.
TEST(CanonicalJSON, TheSkippedKeyIsLeftOutAtTheTopOnly) {
  auto lit = ParseJSONLit(R"({"k":1,"a":{"k":2},"k":3})");
  ASSERT_TRUE(lit);
  EXPECT_EQ(CanonicalJSONText(*lit, {JSONEscape::HTML, false, "k"}), R"({"a":{"k":2}})");
}

// The literal reader: strings decoded, numbers as written, repeats kept.
TEST(JSONLit, KeepsLiteralsRepeatsAndTheSourceText) {
  const std::string text = " {\"n\":[1.50,-0,2E+3],\"k\":1,\"k\":\"\\ud800x\\ud83d\\ude00\\udc00\"} ";
  auto v = ParseJSONLit(text);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Members.size(), 3u);
  // The text has one space at each end, and Raw must leave out both.
  EXPECT_EQ(v->Raw, text.substr(1, text.size() - 2));
  EXPECT_EQ(v->Members[0].second.Items[0].Text, "1.50");
  EXPECT_EQ(v->Members[0].second.Items[2].Raw, "2E+3");
  EXPECT_EQ(v->Find("k")->Text, "\xef\xbf\xbdx\xf0\x9f\x98\x80\xef\xbf\xbd");
  EXPECT_EQ(v->FindFold("K"), v->Find("k"));
}

TEST(JSONLit, InvalidUTF8IsKeptOrReplacedAsAsked) {
  // Two faults of different kinds: 0xFF can't occur in UTF-8 at all, and 0xC3 opens a two-byte
  // character that the closing quote cuts short. Each is replaced on its own.
  const std::string text = "\"a\xff\xc3\"";
  EXPECT_EQ(ParseJSONLit(text)->Text, "a\xff\xc3");
  JSONLitOptions opt;
  opt.ReplaceInvalidUTF8 = true;
  EXPECT_EQ(ParseJSONLit(text, opt)->Text, "a\xef\xbf\xbd\xef\xbf\xbd");
}

// Every refusal names the offset in the whole file (here 100 more than in
// the text) and what was wrong there.
TEST(JSONLit, RefusalsNameTheOffsetAndTheFault) {
  // The offset is that of the byte where reading stopped: in {"a" 1} the 1 stands at 5, so 105. An
  // unknown escape letter is already consumed and gives the position after it, and a broken second
  // surrogate escape is blamed on its own digits, at 109.
  const std::pair<std::string, std::string> cases[] = {
      {"", "100: unexpected end of JSON input"},
      {"[1,]", "103: looking for beginning of value"},
      {"{\"a\" 1}", "105: after object key"},
      {"{\"a\":1 \"b\"}", "107: after object key:value pair"},
      {"{1:2}", "101: looking for beginning of object key string"},
      {"[1 2]", "103: after array element"},
      {"-x", "101: in numeric literal"},
      {"1.e", "102: after decimal point in numeric literal"},
      {"1e+", "103: in exponent of numeric literal"},
      {"\"a\x01\"", "102: in string literal"},
      {"\"\\x\"", "103: in string escape code"},
      {"\"\\u12G4\"", "103: in \\u hexadecimal character escape"},
      {"\"\\ud800\\uzzzz\"", "109: in \\u hexadecimal character escape"},
      {"\"abc", "104: unexpected end of JSON input"},
      {"tru", "100: looking for beginning of value"},
      {"1 2", "102: invalid character after top-level value"},
  };
  JSONLitOptions opt;
  opt.Offset = 100;
  for (const auto& [text, want] : cases) {
    auto v = ParseJSONLit(text, opt);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(), "invalid JSON at offset " + want) << text;
  }
  // The text "1 2" was refused above. With `end` given, the trailing text is no error, and `end`
  // is set just past the first value.
  size_t end = 0;
  auto first = ParseJSONLit("1 2", opt, &end);
  ASSERT_TRUE(first);
  EXPECT_EQ(end, 1u);
}

TEST(JSONLit, DepthAndValueCountAreBounded) {
  auto nest = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  JSONLitOptions opt;
  EXPECT_TRUE(ParseJSONLit(nest(257), opt));  // the innermost one empty, at depth 256
  // The 258th bracket stands at offset 257 and would open at depth 257, one past the default
  // limit.
  auto deep = ParseJSONLit(nest(258), opt);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON at offset 257: exceeded max depth");
  // The limit is the depth of the deepest container, counted from 0, so 255 admits 256 nested
  // arrays and refuses 257.
  opt.MaxNestDepth = 255;
  EXPECT_TRUE(ParseJSONLit(nest(256), opt));
  EXPECT_FALSE(ParseJSONLit(nest(257), opt));

  JSONLitOptions few;
  // The array itself is one of the three, so it leaves room for two elements.
  few.MaxValues = 3;
  EXPECT_TRUE(ParseJSONLit("[1,2]", few));
  auto many = ParseJSONLit("[1,2,3]", few);
  ASSERT_FALSE(many);
  EXPECT_TRUE(IsTooManyJSONValues(many.error()));
  // Ends too early while still within the bound, so the refusal must not be taken for too many
  // values.
  EXPECT_FALSE(IsTooManyJSONValues(ParseJSONLit("[", few).error()));
}

TEST(JSONLit, ValuesBelowTheKeptDepthAreCheckedButNotKept) {
  JSONLitOptions opt;
  // Only the top object keeps its contents. Its members are present with their keys, but each
  // value at depth 1 has just its kind and its source text.
  opt.KeepDepth = 1;
  auto v = ParseJSONLit(R"({"a":{"b":[1,"x"]},"s":"t"})", opt);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->K, JSONLit::Kind::Object);
  EXPECT_TRUE(v->Find("a")->Members.empty());
  EXPECT_EQ(v->Find("a")->Raw, R"({"b":[1,"x"]})");
  EXPECT_TRUE(v->Find("s")->Text.empty());
  // The bad escape lies inside a part that is not kept, and the whole text is still refused.
  EXPECT_FALSE(ParseJSONLit(R"({"a":{"b":[1,"\q"]}})", opt));
}

}  // namespace
}  // namespace kr
