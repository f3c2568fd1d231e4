// The account families without the server: local sign-in, setup, tokens and
// users, and the system settings, beside the activity log they write.
#pragma once

#include <gtest/gtest.h>

#include "accounts/accounts_api.h"
#include "accounts/system_api.h"
#include "content/activity.h"
#include "support/family_fixture.h"
#include "support/guard_activity.h"

namespace kr::accounts {

using test::Answer;
using Headers = std::vector<std::pair<std::string, std::string>>;

class AccountsFamilyTest : public test::GuardActivity<test::FamilyAPITest<AccountsFamilyTest>> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    return {api::Entry<content::ActivityLog>(), api::Entry<AccountsAPI>(), api::Entry<SystemAPI>()};
  }

  // Serves one request from the client address `remote`.
  Answer from(std::string_view remote, std::string_view method, std::string_view target, std::string body,
              const Headers& headers = {}) {
    auto req = http::Request::Make(method, target, body);
    EXPECT_TRUE(req);
    if (!req) return {};
    req->SetContentLength(static_cast<int64_t>(body.size()));
    req->SetRemoteAddr(std::string(remote));
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }
};

}  // namespace kr::accounts
