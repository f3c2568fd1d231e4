// The token table of the authenticator: kept across writes of other data,
// dropped by every change of the tokens.
#include "api/authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "store/accounts.h"
#include "support/store_fixture.h"
#include "util/time.h"

namespace kr::api {
namespace {

class AuthenticatorTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auth_ = std::make_unique<Authenticator>(*store_, Authenticator::Options{});
  }
  std::optional<Principal> as(const std::string& token) {
    auto r = http::Request::Make("GET", "/api/v1/pages");
    EXPECT_TRUE(r);
    r->Header().Set("Authorization", "Bearer " + token);
    return auth_->Authenticate(*r);
  }
  std::unique_ptr<Authenticator> auth_;
};

// A write to other tables leaves the table standing: a token check then
// takes no turn at the connection, so it answers while a unit of work holds
// the connection. (The check stamps the token's last use once a second,
// which does take a turn: a round that crossed a second is run again.)
TEST_F(AuthenticatorTest, TokenCheckNeedsNoTurnAfterWritesOfOtherData) {
  auto made = store::CreateAPIToken(*store_, "reader", false);
  ASSERT_TRUE(made);
  ASSERT_TRUE(Q().Exec("CREATE TABLE scratch(x INTEGER)"));
  bool answeredWhileHeld = false;
  for (int attempt = 0; attempt < 5 && !answeredWhileHeld; ++attempt) {
    const int64_t second = NowUnix();
    ASSERT_TRUE(as(made->second));  // stamps this second (a write of the tokens)
    ASSERT_TRUE(as(made->second));  // rebuilds the table after the stamp
    ASSERT_TRUE(Q().Exec("INSERT INTO scratch VALUES (?)", {attempt}));
    store::HeldConnection held(*store_);
    std::atomic<bool> done{false};
    std::atomic<int64_t> readSecond{0};
    std::thread reader([&] {
      readSecond = NowUnix();
      EXPECT_TRUE(as(made->second));
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    answeredWhileHeld = done;
    held.Release();
    reader.join();
    if (!answeredWhileHeld && readSecond == second) break;  // not the clock: a real wait
  }
  EXPECT_TRUE(answeredWhileHeld);
}

// Tokens made and deleted through the store are seen by the next check
// without being told.
TEST_F(AuthenticatorTest, ChangedTokensAreSeenAtOnce) {
  auto first = store::CreateAPIToken(*store_, "first", true);
  ASSERT_TRUE(first);
  auto p = as(first->second);
  ASSERT_TRUE(p && p->Token);
  EXPECT_EQ(p->Token->Name, "first");

  auto second = store::CreateAPIToken(*store_, "second", false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(store::DeleteAPIToken(*store_, first->first.ID));
  EXPECT_FALSE(as(first->second));
  p = as(second->second);
  ASSERT_TRUE(p && p->Token);
  EXPECT_EQ(p->Token->Name, "second");
  EXPECT_FALSE(p->Token->CanWrite);
  EXPECT_FALSE(as("kr_not_a_token"));
}

}  // namespace
}  // namespace kr::api
