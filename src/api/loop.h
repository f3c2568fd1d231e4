// The pacing of the background loops: waits that end as soon as the shared
// stop token fires, so that a loop (and any long operation it runs) notices
// the stop at once instead of at its next wake-up, and shutdown stays within
// its budget.
//
// Thread-safety: a StopWait belongs to the one thread that sleeps on it;
// the context may be cancelled from any thread. RunEvery runs on the
// caller's thread and returns once the context has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/context.h"

namespace kr::api {

// Sleeps that the end of `ctx` cuts short. It registers with the context
// once, so a loop that sleeps many times adds nothing to the context.
class StopWait {
 public:
  explicit StopWait(const Context& ctx);
  // Waits for `d`; false, at once or as soon as it happens, when the
  // context has ended.
  bool Sleep(std::chrono::steady_clock::duration d);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs `step` at once and then every `interval` until `ctx` ends. The step
// receives the context and must hand it to whatever long work it starts
// (downloads, rebuilds, backups), which ends early once it is done.
void RunEvery(const Context& ctx, std::chrono::steady_clock::duration interval,
              const std::function<void(const Context&)>& step);

}  // namespace kr::api
