/*
 * Tests two limiters on a fake clock, so no test has to wait. LoginLimiter keeps failures per key
 * and blocks while enough of them lie within the last 15 minutes; callers ask BlockedN first and
 * report with Fail. The rate limiter gives each key a burst that refills steadily, with
 * CheckAPIRate choosing key and speed from the limit, the login state and the address. Both must
 * also drop old keys so that memory stays bounded.
 */
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "access/login_limiter.h"
#include "access/rate_limiter.h"

namespace kr::access {
namespace {

using namespace std::chrono_literals;

TEST(LoginLimiter, BlocksAtLimitUntilOldestFailureLeavesWindow) {
  FakeClock clk;
  LoginLimiter l(clk.fn());
  // Nine failures at seconds 0 to 8 stay below the limit of 10; the tenth, at second 9, blocks.
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(l.BlockedN("1.2.3.4", kAddressLimit));
    l.Fail("1.2.3.4");
    clk.advance(1s);
  }
  EXPECT_FALSE(l.BlockedN("1.2.3.4", kAddressLimit));
  l.Fail("1.2.3.4");
  EXPECT_TRUE(l.BlockedN("1.2.3.4", kAddressLimit));
  EXPECT_FALSE(l.BlockedN("5.6.7.8", kAddressLimit)) << "other addresses are not affected";

  // The first failure happened 9 s before the last; exactly 15 minutes after
  // it the failure no longer counts.
  clk.advance(15min - 9s - 1s);
  EXPECT_TRUE(l.BlockedN("1.2.3.4", kAddressLimit));
  clk.advance(1s);
  EXPECT_FALSE(l.BlockedN("1.2.3.4", kAddressLimit));
  EXPECT_EQ(l.Failures("1.2.3.4"), 9u);
}

TEST(LoginLimiter, UserKeyFoldsCaseAndSpace) {
  EXPECT_EQ(UserLimitKey("  ADMIN "), UserLimitKey("admin"));
  // Folding covers letters outside ASCII too.
  EXPECT_EQ(UserLimitKey("Ärger"), UserLimitKey("ärger"));
  // Keys have one size whatever the name's length.
  EXPECT_EQ(UserLimitKey(std::string(1 << 20, 'x')).size(), UserLimitKey("a").size());
  EXPECT_EQ(PasswordLimitKey(42), "pw:42");

  FakeClock clk;
  LoginLimiter l(clk.fn());
  for (int i = 0; i < kUserLimit; ++i) l.Fail(UserLimitKey("Admin"));
  EXPECT_TRUE(l.BlockedN(UserLimitKey(" ADMIN  "), kUserLimit));
}

TEST(LoginLimiter, CheckLeavesEmptyEntryAndPruningKeepsHeavyKeys) {
  FakeClock clk;
  LoginLimiter l(clk.fn());
  // Merely asking creates an entry with no failures, which is why the key count is 1.
  EXPECT_FALSE(l.BlockedN("probe", 10));
  EXPECT_EQ(l.Keys(), 1u);
  EXPECT_EQ(l.Failures("probe"), 0u);

  // At the cap, stale keys go first and that is enough.
  for (int i = 0; i < 10; ++i) l.Fail("stale-heavy");
  clk.advance(16min);
  // Two keys exist already, so this fills the map exactly to the cap. The next Fail drops those
  // two, both stale after 16 minutes, and adds one: cap - 2 + 1 = cap - 1.
  for (size_t i = l.Keys(); i < kLimiterMaxKeys; ++i) l.Fail("k" + std::to_string(i));
  l.Fail("next");
  EXPECT_EQ(l.Failures("stale-heavy"), 0u);
  EXPECT_EQ(l.Failures("probe"), 0u);
  EXPECT_EQ(l.Failures("k5000"), 1u);
  EXPECT_EQ(l.Keys(), kLimiterMaxKeys - 1);

  // With every key fresh, those with fewer than 10 failures go.
  LoginLimiter f(clk.fn());
  for (int i = 0; i < 10; ++i) f.Fail("fresh-heavy");
  // Once the map is full, "last" pushes out the keys with one failure. What remains is
  // "fresh-heavy" and "last", so flooding with new keys cannot erase a key that is at the limit.
  for (size_t i = 0; f.Keys() < kLimiterMaxKeys; ++i) f.Fail("m" + std::to_string(i));
  f.Fail("last");
  EXPECT_EQ(f.Failures("fresh-heavy"), 10u);
  EXPECT_EQ(f.Failures("m5000"), 0u);
  EXPECT_EQ(f.Keys(), 2u);

  // Checks add keys too (a blocked address still checks names): they prune
  // as well, so the map never passes the cap.
  LoginLimiter c(clk.fn());
  for (size_t i = 0; i < 3 * kLimiterMaxKeys; ++i) c.BlockedN("n" + std::to_string(i), kUserLimit);
  EXPECT_LE(c.Keys(), kLimiterMaxKeys);
}

TEST(RateLimiter, BurstThenSteadyRefill) {
  struct C {
    int64_t limit;
    bool auth;
    int burst;
    // The limit is per minute: 120 / 60 = 2 per second, and logged-in callers get ten times that,
    // 20. The burst is half a minute's worth, 60 or 600, but a limit of 10 still gets 10.
    double perSecond;
  } cases[] = {{120, false, 60, 2}, {120, true, 600, 20}, {10, false, 10, 1.0 / 6}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.limit * (c.auth ? 10 : 1));
    RateLimiter rl;
    FakeClock clk;
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(CheckAPIRate(rl, *clk.now, c.limit, c.auth, "1.1.1.1").Allowed);
    RateDecision d = CheckAPIRate(rl, *clk.now, c.limit, c.auth, "1.1.1.1");
    EXPECT_FALSE(d.Allowed);
    // The wait is the time for one token, rounded up to whole seconds: 0.5 s gives 1 and 6 s gives
    // 6.
    EXPECT_EQ(d.RetryAfter, RetryAfterSeconds(std::chrono::duration<double>(1 / c.perSecond)));
    // Refills exactly one token, so one request passes and the following one is refused.
    clk.advance(std::chrono::duration<double>(1 / c.perSecond));
    EXPECT_TRUE(CheckAPIRate(rl, *clk.now, c.limit, c.auth, "1.1.1.1").Allowed) << "recovers after refill";
    EXPECT_FALSE(CheckAPIRate(rl, *clk.now, c.limit, c.auth, "1.1.1.1").Allowed);
  }
}

TEST(RateLimiter, RetryAfterAndKeys) {
  // Rounds up and gives at least 1, so a client is not told to retry at once.
  EXPECT_EQ(RetryAfterSeconds(std::chrono::duration<double>(0.2)), 1);
  EXPECT_EQ(RetryAfterSeconds(std::chrono::duration<double>(0)), 1);
  EXPECT_EQ(RetryAfterSeconds(std::chrono::duration<double>(5.01)), 6);

  RateLimiter rl;
  FakeClock clk;
  for (int i = 0; i < 10; ++i) CheckAPIRate(rl, *clk.now, 10, false, "1.1.1.1");
  EXPECT_EQ(CheckAPIRate(rl, *clk.now, 10, false, "1.1.1.1").RetryAfter, 6);
  // At 10 per minute a token takes 6 s. After 5.5 s half a second is missing, which rounds up to
  // 1.
  clk.advance(std::chrono::milliseconds(5500));
  EXPECT_EQ(CheckAPIRate(rl, *clk.now, 10, false, "1.1.1.1").RetryAfter, 1) << "half a second missing";
  EXPECT_TRUE(CheckAPIRate(rl, *clk.now, 10, true, "1.1.1.1").Allowed) << "logged-in bucket is separate";
  EXPECT_TRUE(CheckAPIRate(rl, *clk.now, 0, false, "1.1.1.1").Allowed) << "limit 0 is off";
  EXPECT_EQ(PlanFor(10, true, "x").Key, "u:x");
  EXPECT_EQ(PlanFor(10, false, "x").Key, "a:x");
}

TEST(RateLimiter, AnIPv6ClientIsItsSlash64) {
  RateLimiter rl;
  FakeClock clk;
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) {
    // The varying groups are the fifth and the last, both behind the first 64 bits, so the 1000
    // addresses share one key. The clock stands still, so nothing refills.
    std::string ip = "2001:db8:7:9:" + std::to_string(i % 10) + "::" + std::to_string(i);
    allowed += CheckAPIRate(rl, *clk.now, 10, false, ip).Allowed;
  }
  EXPECT_EQ(allowed, 10) << "rotating inside one /64 shares one burst";
  EXPECT_TRUE(CheckAPIRate(rl, *clk.now, 10, false, "2001:db8:7:a::1").Allowed) << "the next /64 is another client";
  EXPECT_EQ(PlanFor(10, false, "2001:db8:7:9::5").Key, "a:2001:db8:7:9::/64");
  // A mapped IPv4 address gets the key of its plain form, so writing it differently opens no
  // second bucket.
  EXPECT_EQ(PlanFor(10, true, "::ffff:192.0.2.1").Key, "u:192.0.2.1");
}

TEST(RateLimiter, IdleBucketsAreSwept) {
  RateLimiter rl;
  FakeClock clk;
  rl.Allow("a", *clk.now, 60, 10);
  // Eleven idle minutes are enough for "a" to go; the test makes no separate call to sweep it.
  clk.advance(std::chrono::minutes(11));
  rl.Allow("b", *clk.now, 60, 10);
  EXPECT_EQ(rl.Buckets(), 1u);
}

}  // namespace
}  // namespace kr::access
