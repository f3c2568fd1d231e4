/*
 * Checks the switch that turns the admin off, which lives both in a stored setting and in an
 * atomic flag. An update must move the two together, and a refused one must leave the flag alone.
 * Turning it off requires some remaining way to write, either a master token or a stored write
 * token.
 */
#include "access/system.h"

#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "seen.h"

namespace kr::access {
namespace {

class AdminSwitch : public store::StoreTest {
 protected:
  std::atomic<bool> off_{false};
};

TEST_F(AdminSwitch, SwitchOffNeedsAWriteTokenOrMasterToken) {
  SystemInfo info{false, false, "1.2.3"};
  Seen a = PutSystem(*store_, info, off_, {false});
  EXPECT_EQ(a.Status, 409);
  EXPECT_TRUE(a.Err->Is(ErrWriteTokenNeeded));
  EXPECT_FALSE(off_.load());

  info.MasterToken = true;
  a = PutSystem(*store_, info, off_, {false});
  ASSERT_EQ(a.Status, 200) << a.Body;
  // The refusal above shows that no write token is stored, so the count of 1 is the master token.
  EXPECT_EQ(a.Body, R"({"admin_enabled":false,"forced":false,"write_tokens":1,"version":"1.2.3","master_token":true})");
  EXPECT_TRUE(off_.load());
  EXPECT_EQ(*store::Setting(*store_, "admin_disabled"), "1");
  EXPECT_TRUE(AdminOffFromSetting(*store::Setting(*store_, "admin_disabled")));

  info.MasterToken = false;
  ASSERT_TRUE(store::CreateAPIToken(*store_, "w", true));
  EXPECT_EQ(Seen(PutSystem(*store_, info, off_, {false})).Status, 200) << "off again rewrites the same value";
  a = PutSystem(*store_, info, off_, {true});
  EXPECT_EQ(a.Status, 200);
  EXPECT_FALSE(off_.load());
  EXPECT_EQ(*store::Setting(*store_, "admin_disabled"), "0");
}

TEST_F(AdminSwitch, HeadlessStartOptionForcesTheState) {
  SystemInfo info{true, true, "v"};
  // Even false is refused, although it matches the forced state.
  for (bool v : {true, false}) {
    Seen a = PutSystem(*store_, info, off_, {v});
    EXPECT_EQ(a.Status, 409);
    EXPECT_TRUE(a.Err->Is(ErrHeadlessForced));
  }
  // An empty request asks for no change and is answered with the current state.
  Seen a = PutSystem(*store_, info, off_, {});
  EXPECT_EQ(a.Status, 200);
  EXPECT_NE(a.Body.find(R"("admin_enabled":false,"forced":true)"), std::string::npos);
}

TEST_F(AdminSwitch, StoredValueAndEnableOption) {
  // Just the exact text 1 means off; "1 " is not trimmed.
  for (const char* v : {"", "0", "true", "1 ", "yes"}) EXPECT_FALSE(AdminOffFromSetting(v)) << v;
  ASSERT_TRUE(store::SetSetting(*store_, "admin_disabled", "1"));
  ASSERT_TRUE(EnableAdmin(*store_));
  EXPECT_FALSE(AdminOffFromSetting(*store::Setting(*store_, "admin_disabled")));
}

}  // namespace
}  // namespace kr::access
