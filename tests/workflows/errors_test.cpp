// Coded errors and retry marks.
#include <gtest/gtest.h>

#include "workflows/errors.h"

namespace kr::workflows {
namespace {

// Pins how workflow errors carry parameters and retry marks. NewError stores name and value pairs
// as JSON text. Retryable and Permanent put a layer around an error without touching its message,
// and Is, As and Body look through such layers to the coded error inside.
const ErrorCode kAB{"workflows-test", "a.b", "m", Kind::Invalid};
const ErrorCode kX{"workflows-test", "workflow.x", "coded boom", Kind::Invalid};

TEST(Errors, NewErrorParams) {
  struct Case {
    Error e;
    Params want;
  };
  // Arguments are consumed two at a time: 5 and "x" are dropped together, so "name" still pairs
  // with "Ann". Object values are written with sorted keys and an escaped "<".
  const Case cases[] = {
      {NewError(kAB, "m", "id", 7), {{"id", "7"}}},
      {NewError(kAB, "m"), {}},
      {NewError(kAB, "m", 5, "x", "name", "Ann"), {{"name", "\"Ann\""}}},  // a number names nothing
      {NewError(kAB, "m", "ok", true, "dangling"), {{"ok", "true"}}},      // a name without value
      {NewError(kAB, "m", "f", 1.5, "v", boost::json::value{{"b", 1}, {"a", "<"}}),
       {{"f", "1.5"}, {"v", "{\"a\":\"\\u003c\",\"b\":1}"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Code(), "a.b");
    EXPECT_EQ(c.e.Message(), "m");
    EXPECT_EQ(c.e.ParamsMap(), c.want);
  }
}

TEST(Errors, MarksDecideRetries) {
  Error plain = Error::Plain("boom");
  Error coded = NewError(kX, "coded boom", "k", "v");
  struct Case {
    const char* name;
    Error e;
    bool retryable, permanent;
  };
  // Permanent wins in either nesting order, and an unmarked error is neither retryable nor
  // permanent.
  const Case cases[] = {
      {"plain", plain, false, false},
      {"retryable", Retryable(plain), true, false},
      {"permanent", Permanent(plain), false, true},
      {"permanent around retryable", Permanent(Retryable(plain)), false, true},
      {"retryable around permanent", Retryable(Permanent(plain)), false, true},
      {"wrapped retryable", Retryable(coded).Wrap("node"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.e), c.retryable);
    EXPECT_EQ(IsPermanent(c.e), c.permanent);
  }
}

TEST(Errors, MarksAreTransparent) {
  Error coded = NewError(kX, "coded boom", "k", "v");
  Error marked = Permanent(Retryable(coded));
  EXPECT_EQ(marked.Message(), "coded boom");
  // Coded() reports on the outermost layer only, which here is a mark.
  EXPECT_FALSE(marked.Coded());
  EXPECT_TRUE(marked.Is(coded));
  ASSERT_TRUE(marked.Cause());
  // Each mark is one layer: the first Cause() is the retryable mark, the second the coded error.
  EXPECT_EQ(marked.Cause()->Cause()->Message(), "coded boom");
  // The API layer finds the engine's code through marks and wrapping.
  auto found = marked.Wrap("run").As();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code(), "workflow.x");
  EXPECT_EQ(Body(marked.Wrap("run")).params, (Params{{"k", "\"v\""}}));
}

}  // namespace
}  // namespace kr::workflows
