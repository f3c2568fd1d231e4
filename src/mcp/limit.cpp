/*
 * Counts requests per key in fixed windows under one mutex, and sweeps out expired windows as
 * calls come in, so no timer is needed.
 */
#include "mcp/internal/limit.h"

#include <iterator>

namespace kr::mcp {

namespace {

// Not a key the kit makes: those are prefixed digests and caller ids.
const std::string kOverflow = "*";

}  // namespace

bool Limiter::Allow(const std::string& key, Time now, int limit, std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  if (!swept_ || now - clean_ > window) {
    for (auto it = m_.begin(); it != m_.end();) it = now - it->second.start >= window ? m_.erase(it) : std::next(it);
    clean_ = now;
    swept_ = true;
  }
  auto it = m_.find(key);
  if (it == m_.end()) {
    // Once full, the map can gain only the overflow entry, so it never exceeds maxKeys_ + 1.
    const bool full = maxKeys_ != kUnbounded && m_.size() >= maxKeys_;
    it = m_.try_emplace(full ? kOverflow : key, Window{now, 0}).first;
  }
  Window& win = it->second;
  // A window can expire between two sweeps, so it is restarted here.
  if (now - win.start >= window) win = Window{now, 0};
  if (win.n >= limit) return false;
  ++win.n;
  return true;
}

size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace kr::mcp
