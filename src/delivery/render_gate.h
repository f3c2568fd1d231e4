// RenderGate: the bound on public page renders that run at once. A render
// costs CPU and memory in proportion to its page (a heavy template, a large
// output), and the page cache spares only repeated hits: without a bound,
// many anonymous requests for uncached pages each ran a render at once.
//
// A request past the bound waits briefly for a slot (not strictly first
// come, first served) and is refused when none frees in time or when too
// many already wait; the caller answers 503 with Retry-After.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kr::delivery {

class RenderGate {
 public:
  // `slots` 0 means the CPUs the process may run on (at least 2). At most
  // kQueuePerSlot callers per slot wait.
  inline static constexpr size_t kQueuePerSlot = 8;
  RenderGate(size_t slots, std::chrono::milliseconds wait);

  // A held slot, given back when destroyed.
  class Slot {
   public:
    explicit Slot(RenderGate* g) : g_(g) {}
    Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        if (g_ != nullptr) g_->leave();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    ~Slot() {
      if (g_ != nullptr) g_->leave();
    }

   private:
    RenderGate* g_;
  };

  // A slot, after waiting up to the queue time; nothing when none freed.
  std::optional<Slot> Enter();

  size_t Slots() const { return slots_; }
  // Callers waiting now (for tests and diagnostics).
  size_t Waiting() const;

 private:
  void leave();

  const size_t slots_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t busy_ = 0;
  size_t waiting_ = 0;
};

// RenderFlights: the renders in flight by page-cache key. When a write drops
// a page that many visitors read, the first to miss renders it and the
// others wait for that render, then ask the cache again (a page stored after
// their request began is as fresh as a hit), instead of each rendering the
// same page at the store's one connection.
//
// Thread-safety: every member may be called from any thread.
class RenderFlights {
  struct Flight {
    bool done = false;
  };

 public:
  // The first caller of a key leads until its Ticket is destroyed; the
  // others follow.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : owner_(o.owner_), lead_(std::exchange(o.lead_, false)), key_(std::move(o.key_)), flight_(std::move(o.flight_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    bool Leads() const { return lead_; }
    // A follower waits up to `wait` for the leader's end; whether it ended.
    bool Wait(std::chrono::milliseconds wait) const;

   private:
    friend class RenderFlights;
    Ticket(RenderFlights* owner, bool lead, std::string key, std::shared_ptr<Flight> flight)
        : owner_(owner), lead_(lead), key_(std::move(key)), flight_(std::move(flight)) {}
    RenderFlights* owner_;
    bool lead_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
  };

  Ticket Join(std::string_view key);
  // Keys in flight now (for tests and diagnostics).
  size_t InFlight() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable landed_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kr::delivery
