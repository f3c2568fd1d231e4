/*
 * Waits and loop rest on one flag, which the context's callback sets under the mutex and each
 * Sleep checks.
 */
#include "api/loop.h"

#include <condition_variable>
#include <mutex>

namespace kr::api {

struct StopWait::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

StopWait::StopWait(const Context& ctx) : s_(std::make_shared<State>()) {
  // The callback holds its own reference to the state, so it may run after the StopWait is gone.
  ctx.OnDone([s = s_] {
    {
      std::lock_guard lock(s->mu);
      s->done = true;
    }
    s->cv.notify_all();
  });
}

bool StopWait::Sleep(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(s_->mu);
  return !s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void RunEvery(const Context& ctx, std::chrono::steady_clock::duration interval,
              const std::function<void(const Context&)>& step) {
  StopWait wait(ctx);
  while (!ctx.Done()) {
    step(ctx);
    if (!wait.Sleep(interval)) return;
  }
}

}  // namespace kr::api
