// The engine's one timer thread: it ends runs whose time limit passed.
// Runs are many and short, so they share this thread instead of starting a
// watcher thread each. Callbacks run on the timer thread and must be quick
// (they cancel a context, which wakes the run and interrupts its node).
//
// Thread-safety: Add and Remove may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kr::workflows::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// Calls `fn` once at `at` unless removed first; gives the id for Remove.
uint64_t AddTimer(SteadyTime at, std::function<void()> fn);
// Cancels a timer; when its callback is running, waits until it returned,
// so that nothing it touches is used after Remove.
void RemoveTimer(uint64_t id);

}  // namespace kr::workflows::internal
