/*
 * Checks the macros that hand a failed Result up to the caller, the status and name of each Kind,
 * and the headers an Error carries. number, step and twice form a small call chain that shares one
 * counter, so a test can tell how far the chain ran before it stopped.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "apierr/common.h"
#include "apierr/error.h"

namespace kr {
namespace {

const Error kGone = Error::Of(CommonNotFound());

// Counts before it can fail, so a failing call is part of the total too.
Result<int> number(bool ok, int* calls) {
  ++*calls;
  if (!ok) return Fail(kGone);
  return 7;
}

Result<void> step(bool ok, int* calls) {
  auto n = number(ok, calls);
  if (!n) return Fail(n.error());
  return Ok();
}

// A full run calls number four times: for a, inside step, for the dropped value and for b, which
// gives "77". If the first fails the count stays at 1, and if step fails it stays at 2.
Result<std::string> twice(bool firstOK, bool secondOK, int* calls) {
  KR_ASSIGN_OR_RETURN(int a, number(firstOK, calls));
  KR_TRY(step(secondOK, calls));
  KR_TRY(number(true, calls));  // a value is dropped
  int b = 0;
  KR_ASSIGN_OR_RETURN(b, number(true, calls));  // an lvalue assigned
  return std::to_string(a) + std::to_string(b);
}

// The failure reaches the caller as the very error the callee failed with
// (identity, no wrap), the rest of the function does not run, and each
// expression is evaluated once.
TEST(Try, PropagatesTheSameErrorAndStops) {
  struct Case {
    const char* name;
    bool first, second;
    int calls;
    bool ok;
  } const cases[] = {
      {"both pass", true, true, 4, true},
      {"first fails", false, true, 1, false},
      {"second fails", true, false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto r = twice(c.first, c.second, &calls);
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*r, "77");
    else EXPECT_TRUE(SameError(r.error(), kGone));
  }
}

TEST(Kind, EveryKindHasItsOwnStatus) {
  const Kind all[] = {Kind::Internal,  Kind::NotFound,    Kind::Invalid,        Kind::Conflict,
                      Kind::Unauthenticated, Kind::Forbidden, Kind::TooLarge,   Kind::TooMany,
                      Kind::Unavailable, Kind::Upstream,  Kind::NotImplemented, Kind::Unprocessable,
                      Kind::MethodNotAllowed};
  // Sets drop duplicates, so sizes equal to the list show that no two kinds share a status or a
  // name. The list is kept by hand: a new Kind is covered only once it is added there.
  std::set<int> statuses;
  std::set<std::string_view> names;
  for (Kind k : all) {
    statuses.insert(KindStatus(k));
    names.insert(KindName(k));
  }
  EXPECT_EQ(statuses.size(), std::size(all));
  EXPECT_EQ(names.size(), std::size(all));
  EXPECT_EQ(KindStatus(Kind::Unprocessable), 422);
  EXPECT_EQ(KindStatus(Kind::MethodNotAllowed), 405);
}

TEST(Error, HeadersTravelWithTheRefusal) {
  Error inner = Error::WithHeaders(Error::Of(CommonNameRequired()), {{"Set-Cookie", "a=1"}});
  // One header is attached inside the wrap and one outside, and OwnHeaders returns both, the inner
  // one first. The last check shows that the row itself has not picked up any of them.
  Error outer = Error::WithHeaders(inner.Wrap("setup"), {{"Retry-After", "5"}});
  EXPECT_TRUE(outer.Is(CommonNameRequired()));
  EXPECT_EQ(outer.Row(), &CommonNameRequired());
  EXPECT_EQ(outer.Message(), "setup: name required");
  const Error::Headers want{{"Set-Cookie", "a=1"}, {"Retry-After", "5"}};
  EXPECT_EQ(outer.OwnHeaders(), want);
  EXPECT_TRUE(Error::Of(CommonNameRequired()).OwnHeaders().empty());
}

}  // namespace
}  // namespace kr
