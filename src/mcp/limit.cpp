#include "mcp/internal/limit.h"

#include <iterator>

namespace kr::mcp {

bool Limiter::admit(Window& win, Time now, int limit, std::chrono::seconds window) {
  if (now - win.start >= window) win = Window{now, 0};
  if (win.n >= limit) return false;
  ++win.n;
  return true;
}

bool Limiter::Allow(const std::string& key, const std::string& fallback, Time now, int limit,
                    std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  if (!swept_ || now - clean_ > window) {
    for (auto it = m_.begin(); it != m_.end();) it = now - it->second.start >= window ? m_.erase(it) : std::next(it);
    clean_ = now;
    swept_ = true;
  }
  if (auto it = m_.find(key); it != m_.end()) return admit(it->second, now, limit, window);
  if (m_.size() < kMaxKeys) return admit(m_.try_emplace(key, Window{now, 0}).first->second, now, limit, window);
  if (auto it = m_.find(fallback); it != m_.end()) return admit(it->second, now, limit, window);
  if (m_.size() >= 2 * kMaxKeys) return false;
  return admit(m_.try_emplace(fallback, Window{now, 0}).first->second, now, limit, window);
}

size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace kr::mcp
