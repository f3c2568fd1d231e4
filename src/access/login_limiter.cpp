/*
 * Keeps a list of failure times per key, oldest first, and compares its length with a limit the
 * caller passes in. Fail appends the current time, and BlockedN drops expired times from the front
 * before it counts. Both reach the list through entryLocked, which prunes the map when a new key
 * would exceed its size limit. One mutex guards the map and its lists.
 */
#include "access/login_limiter.h"

#include "util/crypto.h"
#include "util/strings.h"

namespace kr::access {

// A digest keeps every key the same small size, whatever name was typed.
std::string UserLimitKey(std::string_view username) { return "user:" + Sha256Hex(LowerUTF8(TrimSpace(username))); }

std::string PasswordLimitKey(int64_t userID) { return "pw:" + std::to_string(userID); }

bool LoginLimiter::BlockedN(std::string_view key, int n) {
  const TimePoint cutoff = clock_() - kLoginWindow;
  std::lock_guard lock(mu_);
  auto& list = entryLocked(key, clock_());
  while (!list.empty() && list.front() <= cutoff) list.pop_front();
  return list.size() >= static_cast<size_t>(n);
}

void LoginLimiter::Fail(std::string_view key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  entryLocked(key, now).push_back(now);
}

std::deque<TimePoint>& LoginLimiter::entryLocked(std::string_view key, TimePoint now) {
  auto it = fails_.find(key);
  if (it != fails_.end()) return it->second;
  // Every path that adds a key keeps the map bounded.
  if (fails_.size() >= kLimiterMaxKeys) pruneLocked(now);
  // Map nodes do not move, so the reference survives later inserts, but pruning may erase the
  // entry: use it only while mu_ is held.
  return fails_.emplace(std::string(key), std::deque<TimePoint>{}).first->second;
}

void LoginLimiter::pruneLocked(TimePoint now) {
  const TimePoint cutoff = now - kLoginWindow;
  std::erase_if(fails_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  if (fails_.size() < kLimiterMaxKeys) return;
  // With the map still full, lists of up to 9 failures go and lists of 10 or more stay, so
  // flooding with new keys does not unblock a blocked address.
  std::erase_if(fails_, [](const auto& kv) { return kv.second.size() < static_cast<size_t>(kAddressLimit); });
}

size_t LoginLimiter::Failures(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = fails_.find(key);
  return it == fails_.end() ? 0 : it->second.size();
}

size_t LoginLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return fails_.size();
}

}  // namespace kr::access
