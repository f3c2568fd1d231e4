#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "workflows/internal/timer.h"

namespace kr::workflows::internal {

namespace {

class TimerService {
 public:
  TimerService() : thread_([this](std::stop_token st) { loop(st); }) {}
  ~TimerService() {
    {
      // Under the lock, so the loop cannot miss the stop between its check and its wait.
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  uint64_t add(SteadyTime at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    byID_.emplace(id, byTime_.emplace(std::pair{at, id}, std::move(fn)).first);
    // A loop that wakes no later than `at` finds the entry then; waking it
    // for every timer (one per run) costs a thread switch each.
    if (at < wakeAt_) cv_.notify_all();
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = byID_.find(id);
    if (it != byID_.end()) {
      byTime_.erase(it->second);
      byID_.erase(it);
      return;
    }
    // Already fired, or firing now: wait for that callback to return.
    cv_.wait(lock, [&] { return running_ != id; });
  }

 private:
  using Queue = std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>>;

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (byTime_.empty()) {
        wakeAt_ = SteadyTime::max();
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      if (SteadyTime at = first->first.first; at > std::chrono::steady_clock::now()) {
        wakeAt_ = at;
        cv_.wait_until(lock, at);  // a copy: the entry may be removed meanwhile
        continue;
      }
      wakeAt_ = SteadyTime::min();  // running callbacks: looks again before it waits
      std::function<void()> fn = std::move(first->second);
      running_ = first->first.second;
      byID_.erase(running_);
      byTime_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue byTime_;
  std::map<uint64_t, Queue::iterator> byID_;
  uint64_t next_ = 0;
  uint64_t running_ = 0;
  SteadyTime wakeAt_ = SteadyTime::min();  // when the loop wakes next by itself
  std::jthread thread_;  // last: starts after the members above exist
};

TimerService& service() {
  static TimerService s;
  return s;
}

}  // namespace

uint64_t AddTimer(SteadyTime at, std::function<void()> fn) { return service().add(at, std::move(fn)); }
void RemoveTimer(uint64_t id) { service().remove(id); }

}  // namespace kr::workflows::internal
