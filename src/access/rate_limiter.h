// RateLimiter: per-key token buckets for the API (and for other endpoints
// that bring keys of their own). A bucket holds up to `burst` tokens and
// refills at `perMinute`/60 tokens a second; idle buckets are dropped after
// 10 minutes by a sweep that runs at most once a minute.
//
// Thread-safety: all methods may be called concurrently (one mutex, no I/O).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "access/clock.h"
#include "apierr/error.h"

namespace kr::access {

struct Allowance {
  bool Allowed = false;
  std::chrono::duration<double> RetryAfter{0};  // when refused
};

class RateLimiter {
 public:
  Allowance Allow(std::string_view key, TimePoint now, double perMinute, double burst);
  size_t Buckets() const;

 private:
  struct bucket {
    double tokens = 0;
    TimePoint last;
  };
  mutable std::mutex mu_;
  std::map<std::string, bucket, std::less<>> buckets_;
  TimePoint lastSweep_{};
};

// The whole seconds of a Retry-After header: rounded up, at least 1.
int64_t RetryAfterSeconds(std::chrono::duration<double> d);

// The bucket of one API request: limit is the anonymous requests per minute;
// authenticated callers get ten times as much under a key of their own. The
// key holds the client's NetworkKey: an IPv6 client is its /64.
struct RatePlan {
  std::string Key;
  double PerMinute = 0;
  double Burst = 0;
};
RatePlan PlanFor(int64_t limit, bool authenticated, std::string_view clientIP);

// "common.rateLimited", answered with status 429 and Retry-After.
extern const Error ErrRateLimited;

// The outcome of the API rate check for one request.
struct RateDecision {
  bool Allowed = true;
  int64_t RetryAfter = 0;  // the header value when refused
};
// limit <= 0 switches the limit off.
RateDecision CheckAPIRate(RateLimiter& limiter, TimePoint now, int64_t limit, bool authenticated,
                          std::string_view clientIP);

}  // namespace kr::access
