// The sign-on family without the server: the account routes and the
// activity log it works with, the admin app that a sign-in ends in, the
// callers the family fixture makes (any stored session or token
// authenticates, as on the server), and the activity log written around
// guarded handlers as the guard writes it.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "accounts/accounts_api.h"
#include "content/activity.h"
#include "delivery/admin_app.h"
#include "sso/sso.h"
#include "sso/sso_api.h"
#include "support/family_fixture.h"
#include "support/guard_activity.h"

namespace kr::sso {

using kr::test::Answer;

class SSOFamilyTest : public kr::test::GuardActivity<kr::test::FamilyTest> {
 protected:
  void SetUp() override {
    Build({api::Entry<content::ActivityLog>(), api::Entry<accounts::AccountsAPI>(), api::Entry<SSOAPI>(),
           api::Entry<delivery::AdminApp>()});
  }
  // A new set of families over the same store with these providers from
  // the environment, as a restarted server has them.
  void restart(std::vector<Config> env) {
    FamilyTest::restart();
    api().SetSSOEnv(std::move(env));
  }
  SSOAPI& api() { return family<SSOAPI>(); }
};

}  // namespace kr::sso
