// The kit's rate limiter: a fixed window per key, swept once per window
// length. The map is capped: past kMaxKeys distinct keys a new key shares
// the budget of its fallback (the client address), and past twice that
// even a new fallback is refused, so that random fake tokens cannot grow
// memory without bound or buy fresh budgets.
//
// Thread-safety: Allow may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kr::mcp {

class Limiter {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr size_t kMaxKeys = 10000;

  bool Allow(const std::string& key, const std::string& fallback, Time now, int limit, std::chrono::seconds window);
  size_t Size() const;

 private:
  struct Window {
    Time start;
    int n = 0;
  };
  bool admit(Window& win, Time now, int limit, std::chrono::seconds window);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> m_;
  Time clean_{};
  bool swept_ = false;
};

}  // namespace kr::mcp
