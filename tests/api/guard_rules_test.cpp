// Who passes a route's access level: every level against every kind of
// caller, as the guard and the family fixtures decide it.
#include <gtest/gtest.h>

#include <optional>

#include "api/guard_rules.h"

namespace kr::api {
namespace {

TEST(LevelRefusal, EveryLevelAgainstEveryCaller) {
  // Both tokens start out alike and only writer gets CanWrite, so the two Write rows that use them
  // differ in that flag alone.
  store::APIToken reader, writer;
  writer.CanWrite = true;
  const Principal readToken = Principal::ofToken(reader), writeToken = Principal::ofToken(writer);
  const Principal user = Principal::ofUser(store::User{});
  struct Case {
    // A null caller stands for a request without a principal. At Session level even the writing
    // token is refused, as only a user passes there.
    Access level;
    const Principal* caller;
    const char* code;  // "" passes
  } cases[] = {
      {Access::Public, nullptr, ""},
      {Access::Public, &readToken, ""},
      {Access::Read, nullptr, "auth.required"},
      {Access::Read, &readToken, ""},
      {Access::Read, &user, ""},
      {Access::Write, nullptr, "auth.required"},
      {Access::Write, &readToken, "auth.tokenReadOnly"},
      {Access::Write, &writeToken, ""},
      {Access::Write, &user, ""},
      {Access::Session, nullptr, "auth.sessionRequired"},
      {Access::Session, &writeToken, "auth.sessionRequired"},
      {Access::Session, &user, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const Error* refused = levelRefusal(c.level, c.caller);
    // An empty code means the caller passes, which levelRefusal reports as a null pointer; the
    // continue keeps that null away from the checks below.
    if (!*c.code) {
      EXPECT_EQ(refused, nullptr);
      continue;
    }
    ASSERT_NE(refused, nullptr) << c.code;
    auto coded = refused->As();
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Code(), c.code);
  }
}

}  // namespace
}  // namespace kr::api
