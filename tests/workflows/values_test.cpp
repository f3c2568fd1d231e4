// Message values: text forms, numbers, emptiness, paths, copies and the
// compact JSON encoder.
#include <cmath>
#include <limits>

#include "wf_cases.h"

namespace kr::workflows {
namespace {

using test::J;
using test::M;

// Pins how message values become text, numbers and JSON, and how dotted paths walk through them.
// Most tests are tables of an input and its expected result, with a trace that names the failing
// row. CompactJSON also serves as the yardstick for the lookup, preview and clone tests, so a
// fault in the encoder can show up there too.
TEST(Values, ValueString) {
  // Strings come out bare, while arrays and objects take the compact JSON form. Numbers never use
  // an exponent here: 1e-7 is 0.0000001, though CompactJSON writes 1e-7. Negative zero loses its
  // sign, and null and non-finite numbers give empty text.
  const std::pair<Value, const char*> cases[] = {
      {nullptr, ""},
      {"text", "text"},
      {true, "true"},
      {false, "false"},
      {2.0, "2"},
      {int64_t{-42}, "-42"},
      {1e15, "1000000000000000"},
      {-999999999999999.0, "-999999999999999"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), ""},
      {std::nan(""), ""},
      {J(R"({"b":[1,"<"],"a":null})"), R"({"a":null,"b":[1,"\u003c"]})"},
      {J("[]"), "[]"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(boost::json::serialize(v));
    EXPECT_EQ(ValueString(v), want);
  }
  EXPECT_EQ(ValueString(nullptr), "");
}

TEST(Values, ToNumber) {
  // Text is trimmed, its first comma becomes a point, and the rest must parse to the end: "1,5,0"
  // turns into "1.5,0" and fails on the second comma. Overflow is refused but underflow gives 0.
  // "0x1p-2" is 1 times 2 to the power -2, so 0.25. Booleans are not numbers.
  const std::pair<Value, std::optional<double>> cases[] = {
      {3.5, 3.5},
      {int64_t{7}, 7},
      {"1,5", 1.5},
      {"1,5,0", std::nullopt},  // only the first comma becomes a point
      {" -2.25 ", -2.25},
      {"1e3", 1000},
      {"+.5", 0.5},
      {"5.", 5},
      {"0x1p-2", 0.25},
      {"0x10", std::nullopt},  // hexadecimal needs its binary exponent
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1e", std::nullopt},
      {"12abc", std::nullopt},
      {"1e400", std::nullopt},  // out of range
      {"1e-400", 0},
      {"NaN", std::nullopt},  // non-finite values are not numbers
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {J("[1]"), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(boost::json::serialize(v));
    EXPECT_EQ(ToNumber(v), want);
  }
}

TEST(Values, IsEmpty) {
  // Zero and false are real values, not empty ones. Containers are judged by their element count,
  // so [null] is not empty.
  const std::pair<const char*, bool> cases[] = {
      {"null", true}, {"\" \\t\\n\"", true}, {"\"\"", true}, {"[]", true}, {"{}", true},
      {"0", false},   {"false", false},      {"\"0\"", false}, {"[null]", false}, {"{\"a\":null}", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsEmpty(J(text)), want);
  }
  EXPECT_TRUE(IsEmpty(nullptr));
}

TEST(Values, Truncate) {
  // The limit covers only the kept bytes; the mark, a space and an ellipsis, adds four more, so
  // "abcd" cut at 3 is 7 bytes long. Text exactly at the limit gets no mark.
  const std::tuple<const char*, size_t, const char*> cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc \xE2\x80\xA6"},
      {"", 0, ""},
      {"x", 0, " \xE2\x80\xA6"},
      {"\xC3\xA4\xC3\xB6", 3, "\xC3\xA4\xC3 \xE2\x80\xA6"},  // bytes, even inside a character
  };
  for (const auto& [s, n, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Truncate(s, n), want);
  }
}

TEST(Values, PathsAndLookups) {
  // A leading "msg" is dropped and blank text gives no segments; such an empty path stands for the
  // whole message.
  EXPECT_EQ(MsgPath("msg"), std::vector<std::string>{});
  EXPECT_EQ(MsgPath("  "), std::vector<std::string>{});
  EXPECT_EQ(MsgPath("msg.payload.a"), (std::vector<std::string>{"payload", "a"}));
  EXPECT_EQ(MsgPath(" payload.a "), (std::vector<std::string>{"payload", "a"}));
  // The empty segment is kept and looks up the key "".
  EXPECT_EQ(MsgPath("a..b"), (std::vector<std::string>{"a", "", "b"}));

  Value v = J(R"({"a":{"list":[10,{"x":null}]},"s":"t"})");
  struct Case {
    const char* path;
    const char* want;  // compact JSON, or "missing"
  };
  // Array segments must be whole numbers in range; "+1" is accepted, "-1" is not. Stepping into a
  // string finds nothing.
  const Case cases[] = {
      {"a.list.0", "10"},     {"a.list.+1.x", "null"}, {"a.list.2", "missing"}, {"a.list.-1", "missing"},
      {"a.list.x", "missing"}, {"s.0", "missing"},      {"nothing", "missing"},  {"msg", R"({"a":{"list":[10,{"x":null}]},"s":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A null pointer means missing, which differs from a found JSON null such as a.list.+1.x.
    const Value* got = LookupPath(v, MsgPath(c.path));
    EXPECT_EQ(got ? CompactJSON(*got).value() : "missing", c.want);
  }
  // Comparing addresses proves that the lookup points into the message itself instead of a copy.
  EXPECT_EQ(LookupPath(v.as_object(), MsgPath("a.list.0")), &v.as_object()["a"].as_object()["list"].as_array()[0]);
}

TEST(Values, CompactJSON) {
  // Numbers switch to an exponent at 1e21 and below 1e-6. The integer 9007199254740993 is 2^53 +
  // 1, which no double can hold, so it becomes 2^53. Each invalid UTF-8 byte turns into one
  // U+FFFD: \xff and the lone \xc3 give two, and the "(" after them survives.
  const std::pair<Value, const char*> cases[] = {
      // Keys in byte order: upper case before lower case, ASCII before UTF-8.
      {J(R"({"b":1,"a":2,"B":3,"é":4,"z":5,"":6})"), R"({"":6,"B":3,"a":2,"b":1,"z":5,"é":4})"},
      {J(R"({"o":{"y":1,"x":[{"d":1,"c":2}]}})"), R"({"o":{"x":[{"c":2,"d":1}],"y":1}})"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {Value(std::string("bad\xff\xc3(", 6)), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(\""},
      // Long runs are scanned in blocks; what needs care must still be found inside them.
      {Value(std::string("0123456789abcdefghij<klmnopqrstuvwxyz\x7f\xc3\xa9+\xff\n0123456789abcdef\"")),
       "\"0123456789abcdefghij\\u003cklmnopqrstuvwxyz\x7f\xc3\xa9+\xef\xbf\xbd\\n0123456789abcdef\\\"\""},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {int64_t{9007199254740993}, "9007199254740992"},  // every number is a double
      {std::numeric_limits<double>::infinity(), "null"},
      {J("[]"), "[]"},
      {J("{}"), "{}"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(CompactJSON(v).value_or("no form"), want);
  }
}

// The bounded preview must read exactly as the whole encoding cut short.
TEST(Values, PreviewJSONIsTheTruncatedEncoding) {
  // Key b stands before a, so a preview that skipped sorting would already differ in its first
  // bytes.
  Message big = M(R"({"b":"tail","a":[1,2,{"y":"long text here","x":[3,4]}],"c":{"z":1}})");
  std::string whole = *CompactJSON(big);
  // The limits around the full length check that the mark appears for one byte too few and not for
  // an exact fit.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{12}, size_t{30}, whole.size() - 1, whole.size(),
                   whole.size() + 5}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(PreviewJSON(big, n), Truncate(whole, n));
  }
}

TEST(Values, TooDeepHasNoJSONForm) {
  Value v = J("1");
  // Wraps the 1 from the inside out in code, so the parser's own nesting limit plays no part.
  for (int i = 0; i < kMaxDepth + 1; ++i) v = boost::json::array{std::move(v)};
  EXPECT_FALSE(CompactJSON(v));
  EXPECT_EQ(ValueString(v), "");
  // On failure the buffer must keep its old content, with no half-written encoding behind it.
  std::string out = "keep";
  EXPECT_FALSE(AppendCompactJSON(out, v));
  EXPECT_EQ(out, "keep");
  Message m;
  m["deep"] = v;
  // A clone that fails comes back empty, not partly filled.
  EXPECT_TRUE(CloneMsg(m).empty());
  EXPECT_EQ(PreviewJSON(m, 1 << 20), "");
}

TEST(Values, CloneMsgIsADeepCopy) {
  Message m = M(R"({"payload":{"n":3,"list":[1,{"x":"y"}]},"big":12345678901234567890,"t":"\u2028"})");
  Message c = CloneMsg(m);
  // Compares encodings because the number kinds differ after cloning: 3 is parsed as an integer,
  // but the clone holds a double.
  EXPECT_EQ(CompactJSON(c), CompactJSON(m));
  c["payload"].as_object()["list"].as_array()[1].as_object()["x"] = "changed";
  EXPECT_EQ(m["payload"].as_object()["list"].as_array()[1].as_object()["x"], "y");
  EXPECT_TRUE(c["payload"].as_object()["n"].is_double());
  EXPECT_TRUE(c["big"].is_double());
  EXPECT_EQ(c["t"], "\u2028");
}

}  // namespace
}  // namespace kr::workflows
