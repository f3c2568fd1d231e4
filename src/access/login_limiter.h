// LoginLimiter: slows down password guessing on the setup token, the login
// and the password change by counting failures per key within a sliding
// window (kLoginWindow).
//
// Keys: the client address (setup token and login, kAddressLimit), "user:" +
// a digest of the trimmed, lower-cased username (login, kUserLimit), "pw:" + the account
// id (password change, kPasswordLimit). Callers check Blocked before any password
// work and count a failure with Fail afterwards; the two are separate
// critical sections. The lists live in memory only.
//
// Thread-safety: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "access/clock.h"

namespace kr::access {

inline constexpr std::chrono::minutes kLoginWindow{15};
inline constexpr int kAddressLimit = 10;
inline constexpr int kUserLimit = 30;
inline constexpr int kPasswordLimit = 10;
// Before a key is added to this many, stale keys are dropped, then small ones.
inline constexpr size_t kLimiterMaxKeys = 10000;

std::string UserLimitKey(std::string_view username);
std::string PasswordLimitKey(int64_t userID);

class LoginLimiter {
 public:
  explicit LoginLimiter(Clock clock = SteadyClock()) : clock_(std::move(clock)) {}

  // Drops the key's failures older than the window and answers whether at
  // least n remain. Leaves an entry (possibly empty) for the key.
  bool BlockedN(std::string_view key, int n);
  // Counts one failure for the key now.
  void Fail(std::string_view key);

  // State, for tests and diagnostics: failures stored for the key (without
  // pruning) and the number of keys held.
  size_t Failures(std::string_view key) const;
  size_t Keys() const;

 private:
  // The key's list, made (after pruning) when it is new.
  std::deque<TimePoint>& entryLocked(std::string_view key, TimePoint now);
  void pruneLocked(TimePoint now);

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<TimePoint>, std::less<>> fails_;
};

}  // namespace kr::access
