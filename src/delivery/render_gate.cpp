#include "delivery/render_gate.h"

#include <algorithm>
#include <thread>

namespace kr::delivery {

RenderGate::RenderGate(size_t slots, std::chrono::milliseconds wait)
    : slots_(slots > 0 ? slots : std::max<size_t>(std::thread::hardware_concurrency(), 2)), wait_(wait) {}

std::optional<RenderGate::Slot> RenderGate::Enter() {
  std::unique_lock lock(mu_);
  if (busy_ < slots_) {
    ++busy_;
    return Slot(this);
  }
  if (waiting_ >= slots_ * kQueuePerSlot) return std::nullopt;
  ++waiting_;
  const bool got = freed_.wait_for(lock, wait_, [&] { return busy_ < slots_; });
  --waiting_;
  if (!got) return std::nullopt;
  ++busy_;
  return Slot(this);
}

size_t RenderGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void RenderGate::leave() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  freed_.notify_one();
}

}  // namespace kr::delivery
