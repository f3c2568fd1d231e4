/*
 * Limits request rates with token buckets that are refilled by calculation when they are used,
 * without a timer. CheckAPIRate has PlanFor choose the key and rates, passes them to Allow, and
 * turns a refusal into whole seconds. The caller supplies the time.
 */
#include "access/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "util/ip.h"

namespace kr::access {

namespace {
constexpr std::chrono::seconds kSweepEvery{60};
// Under PlanFor's rates a dropped bucket would have been full anyway: the slowest, limit 1,
// refills its 10 tokens in 10 minutes.
constexpr std::chrono::minutes kIdleBucket{10};
}  // namespace

Allowance RateLimiter::Allow(std::string_view key, TimePoint now, double perMinute, double burst) {
  std::lock_guard lock(mu_);
  if (now - lastSweep_ > kSweepEvery) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > kIdleBucket; });
    lastSweep_ = now;
  }
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), bucket{burst, now}).first;
  bucket& b = it->second;
  const double perSecond = perMinute / 60.0;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(burst, b.tokens + elapsed * perSecond);
  // Refused calls move the time on too, but their fraction of a token is kept, so frequent retries
  // lose no refill.
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {true, {}};
  }
  // At 60 a minute and 0.25 tokens, 0.75 seconds are missing, which RetryAfterSeconds rounds up to
  // 1.
  return {false, std::chrono::duration<double>((1 - b.tokens) / perSecond)};
}

size_t RateLimiter::Buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

int64_t RetryAfterSeconds(std::chrono::duration<double> d) {
  double s = std::ceil(d.count());
  return s < 1 ? 1 : static_cast<int64_t>(s);
}

RatePlan PlanFor(int64_t limit, bool authenticated, std::string_view clientIP) {
  RatePlan p;
  p.PerMinute = static_cast<double>(limit) * (authenticated ? 10 : 1);
  // Every address of one IPv6 subscriber's /64 shares a bucket: rotating
  // through them must not multiply the limit.
  auto ip = ParseIP(clientIP);
  p.Key = (authenticated ? "u:" : "a:") + (ip ? NetworkKey(*ip) : std::string(clientIP));
  // Limit 60 gives an anonymous caller a burst of 30 and an authenticated one 300; limit 10 is
  // raised from 5 to 10.
  p.Burst = std::max(0.5 * p.PerMinute, 10.0);
  return p;
}

RateDecision CheckAPIRate(RateLimiter& limiter, TimePoint now, int64_t limit, bool authenticated,
                          std::string_view clientIP) {
  if (limit <= 0) return {};
  RatePlan p = PlanFor(limit, authenticated, clientIP);
  Allowance a = limiter.Allow(p.Key, now, p.PerMinute, p.Burst);
  if (a.Allowed) return {};
  return {false, RetryAfterSeconds(a.RetryAfter)};
}

}  // namespace kr::access
