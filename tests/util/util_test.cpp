#include <gtest/gtest.h>

#include <thread>

#include "util/context.h"
#include "util/crypto.h"
#include "util/json_writer.h"

namespace kr {
namespace {

TEST(JSON, StringEscaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nbreak\ttab\\", "\"line\\nbreak\\ttab\\\\\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"Cr\xC3\xA8me", "\"Cr\xC3\xA8me\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JSON, Numbers) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {{0, "0"}, {1.5, "1.5"}, {-2, "-2"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
                        {123456789.25, "123456789.25"}, {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    std::string out;
    AppendJSONDouble(out, c.v);
    EXPECT_EQ(out, c.out) << c.v;
  }
}

TEST(JSON, WriterSeparators) {
  JSONWriter w;
  w.BeginObject().Key("a").Int(1).Key("list").BeginArray().EndArray().Key("o").BeginObject()
      .Key("x").Bool(true).Key("y").Null().EndObject().Key("s").String("t").EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"list":[],"o":{"x":true,"y":null},"s":"t"})");
}

TEST(Crypto, EncodingsRoundTrip) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string_view parts[] = {"a", "", "bc"};
  EXPECT_EQ(Sha256(parts), Sha256("abc"));
  EXPECT_EQ(Sha256(std::span<const std::string_view>()), Sha256(""));
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64Std(Base64Std(s), back));
    EXPECT_EQ(back, s);
    ASSERT_TRUE(DecodeBase64URL(Base64URL(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_EQ(Base64URL(std::string("\xfb\xff", 2)), "-_8");
  std::string out;
  EXPECT_FALSE(DecodeBase64Std("Zm8", out));
  EXPECT_FALSE(DecodeBase64URL("a", out));
  EXPECT_FALSE(DecodeBase64URL("Zm9=", out));
  EXPECT_EQ(Base64URL(RandomBytes(32).value()).size(), 43u);
  constexpr std::string_view rfc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  EXPECT_EQ(Base32("foobar", rfc), "MZXW6YTBOI");
  EXPECT_EQ(Base32("f", rfc), "MY");
  EXPECT_EQ(Base32("", rfc), "");
  {
    RandomSourceFault broken;
    auto r = RandomBytes(32);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRandomSource));
  }
  EXPECT_TRUE(RandomBytes(32));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Context, CancelReachesChildrenAndValues) {
  static const int key = 0;
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithValue(&key, 42);
  bool woken = false;
  child.OnDone([&] { woken = true; });
  EXPECT_FALSE(child.Done());
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<int>(*child.Value(&key)), 42);
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(woken);
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());

  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(timed.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  static const int key = 0, near = 0;
  Context caller = Context::Background().WithValue(&key, 42).WithTimeout(std::chrono::hours(1)).WithValue(&near, 1);
  Context kept = caller.WithoutCancel();
  Context child = kept.WithCancel();
  caller.Cancel();
  ASSERT_TRUE(caller.Done());
  for (const Context& c : {kept, child}) {
    EXPECT_FALSE(c.Done());
    EXPECT_FALSE(c.Deadline());
    ASSERT_NE(c.Value(&key), nullptr);
    EXPECT_EQ(std::any_cast<int>(*c.Value(&key)), 42);
    EXPECT_NE(c.Value(&near), nullptr);
  }
  // Made from an ended context, it still starts alive; its own end reaches its children.
  Context late = caller.WithoutCancel();
  EXPECT_FALSE(late.Done());
  kept.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(late.Done());
}

}  // namespace
}  // namespace kr
