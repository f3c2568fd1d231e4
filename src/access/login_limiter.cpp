#include "access/login_limiter.h"

#include "util/strings.h"

namespace kr::access {

std::string UserLimitKey(std::string_view username) { return "user:" + LowerUTF8(TrimSpace(username)); }

std::string PasswordLimitKey(int64_t userID) { return "pw:" + std::to_string(userID); }

bool LoginLimiter::BlockedN(std::string_view key, int n) {
  const TimePoint cutoff = clock_() - kLoginWindow;
  std::lock_guard lock(mu_);
  auto it = fails_.find(key);
  if (it == fails_.end()) it = fails_.emplace(std::string(key), std::deque<TimePoint>{}).first;
  auto& list = it->second;
  while (!list.empty() && list.front() <= cutoff) list.pop_front();
  return list.size() >= static_cast<size_t>(n);
}

void LoginLimiter::Fail(std::string_view key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  if (fails_.size() >= kLimiterMaxKeys) pruneLocked(now);
  auto it = fails_.find(key);
  if (it == fails_.end()) it = fails_.emplace(std::string(key), std::deque<TimePoint>{}).first;
  it->second.push_back(now);
}

void LoginLimiter::pruneLocked(TimePoint now) {
  const TimePoint cutoff = now - kLoginWindow;
  std::erase_if(fails_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  if (fails_.size() < kLimiterMaxKeys) return;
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
