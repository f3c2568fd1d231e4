/*
 * Limits how many callers work at once and lets callers of the same key wait for one leader. Enter
 * takes a free slot or waits until leave signals one. Join makes the first caller of a key the
 * leader and gives later ones the same flight, which the leader's ticket marks done when
 * destroyed. Both waits are timed.
 */
#include "delivery/render_gate.h"

#include <algorithm>

#include "util/cpus.h"

namespace kr::delivery {

RenderGate::RenderGate(size_t slots, std::chrono::milliseconds wait)
    : slots_(slots > 0 ? slots : std::max<size_t>(UsableCPUs(), 2)), wait_(wait) {}

std::optional<RenderGate::Slot> RenderGate::Enter() {
  std::unique_lock lock(mu_);
  if (busy_ < slots_) {
    ++busy_;
    return Slot(this);
  }
  // With 4 slots at most 32 callers wait; the next is refused at once.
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

RenderFlights::Ticket RenderFlights::Join(std::string_view key) {
  std::lock_guard lock(mu_);
  auto [it, added] = flights_.try_emplace(std::string(key));
  if (added) it->second = std::make_shared<Flight>();
  return Ticket(this, added, it->first, it->second);
}

RenderFlights::Ticket::~Ticket() {
  if (!lead_) return;
  {
    std::lock_guard lock(owner_->mu_);
    // Followers share the flight, so they see done although the key is erased, and the next Join
    // of that key leads anew.
    flight_->done = true;
    owner_->flights_.erase(key_);
  }
  owner_->landed_.notify_all();
}

bool RenderFlights::Ticket::Wait(std::chrono::milliseconds wait) const {
  if (lead_ || !flight_) return true;
  std::unique_lock lock(owner_->mu_);
  return owner_->landed_.wait_for(lock, wait, [&] { return flight_->done; });
}

size_t RenderFlights::InFlight() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

}  // namespace kr::delivery
