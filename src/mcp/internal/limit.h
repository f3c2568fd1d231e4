// The kit's rate limiter: a fixed window per key, swept once per window
// length. The kit keeps two: one of budgets for verified callers, keyed on
// their token record, whose keys only a valid token can add; and one of
// refusals (no token, a refused token), keyed on the client's network,
// whose keys anyone can add. The second is capped: past maxKeys distinct
// keys a new key is counted under one shared overflow key, so that made-up
// requests from many addresses neither grow memory without bound nor touch
// the budget of a valid token.
//
// Thread-safety: Allow and Size may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kr::mcp {

class Limiter {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr size_t kMaxKeys = 10000;
  static constexpr size_t kUnbounded = 0;

  // maxKeys: the distinct keys held in a window before new ones share the
  // overflow key; kUnbounded for none.
  explicit Limiter(size_t maxKeys) : maxKeys_(maxKeys) {}

  // Counts one request of key; false once the key's window holds limit.
  bool Allow(const std::string& key, Time now, int limit, std::chrono::seconds window);
  size_t Size() const;

 private:
  struct Window {
    Time start;
    int n = 0;
  };

  const size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> m_;
  Time clean_{};
  bool swept_ = false;
};

}  // namespace kr::mcp
