/*
 * Checks how an Error keeps its identity and code while context is added around it, and how it
 * becomes the body of an answer. Wrap puts text in front and keeps the inner error reachable, so
 * Is and As still find it. Body takes its text from the outermost message and its code from the
 * coded error inside.
 */
#include "apierr/error.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

const Error kInner = Error::New("page.slugTaken", "slug already used by a sibling page");

TEST(Error, WrapKeepsIdentityAndCode) {
  Error wrapped = kInner.Wrap("item 3").Wrap("batch");
  EXPECT_EQ(wrapped.Message(), "batch: item 3: slug already used by a sibling page");
  EXPECT_TRUE(wrapped.Is(kInner));
  // Coded speaks for the outer wrap alone, which has no code, while As searches down the chain and
  // finds kInner.
  EXPECT_FALSE(wrapped.Coded());
  ASSERT_TRUE(wrapped.As());
  EXPECT_EQ(wrapped.As()->Code(), "page.slugTaken");

  // Same text, different value: not the same error.
  Error lookalike = Error::New("page.slugTaken", "slug already used by a sibling page");
  EXPECT_FALSE(lookalike.Is(kInner));
}

TEST(Error, Body) {
  struct Case {
    const char* name;
    Error err;
    std::string error;
    std::optional<std::string> code;
    size_t params;
  };
  const Case cases[] = {
      {"wrapped coded", kInner.Wrap("item 3"), "item 3: slug already used by a sibling page", "page.slugTaken", 0},
      {"plain", Error::Plain("disk full"), "disk full", std::nullopt, 0},
      {"empty params", Error::New("x.y", "m", {}), "m", "x.y", 0},
      {"empty code still coded", Error::New("", "m"), "m", "", 0},
      {"params", Error::New("x.y", "m", {{"name", ParamText("a<b")}, {"n", ParamInt(3)}}), "m", "x.y", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBody b = Body(c.err);
    EXPECT_EQ(b.error, c.error);
    // No code and an empty code differ: a plain error gives nullopt, one made with "" gives an
    // empty string that is present.
    EXPECT_EQ(b.code, c.code);
    EXPECT_EQ(b.params.size(), c.params);
  }
  // Params are kept as finished JSON text, so the value includes its own quotes and the escaped <.
  EXPECT_EQ(Body(cases[4].err).params.at("name"), "\"a\\u003cb\"");
}

TEST(Error, ParamTextEscapesLikeEveryAnswer) {
  EXPECT_EQ(ParamText("a\"<&>\n"), "\"a\\\"\\u003c\\u0026\\u003e\\n\"");
  EXPECT_EQ(ParamText("x\xFF\xE2\x80\xA8"), "\"x\xEF\xBF\xBD\\u2028\"");  // invalid byte, line separator
}

TEST(Error, PlainChainHasNoCode) {
  Error e = Error::Plain("io").Wrap("open");
  EXPECT_FALSE(e.As());
  EXPECT_TRUE(e.Cause().has_value());
}

}  // namespace
}  // namespace kr
