// The interpreter's allocations, seen as they are made.
//
// The interpreter counts what it allocates outside its collected heap
// (elements, buffers, string characters) only in its own bookkeeping, which
// a script's run reads between steps; a single built-in (a fill, a copy, a
// join) can grow one block far past any cap before the next reading. So the
// interpreter's library and this module reach the C allocator through here:
// Install points their entries of malloc, calloc, realloc, free and the
// aligned forms (in their tables of imported functions) at this guard. Large
// blocks are charged to the account of the thread that makes them, whatever
// thread frees them; one that would take the account past its limit is
// refused, which the interpreter reports as running out of memory.
//
// Small blocks pass straight through: they come in steps the run's own
// checks see.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kr::js::guard {

// Blocks from this size on are charged.
inline constexpr size_t kLargeBlock = size_t(64) << 10;

// What one thread's runs hold in large blocks, and how far they may go. Only
// `live` changes on other threads (a block freed there).
struct Account {
  std::atomic<int64_t> live{0};  // bytes of the charged blocks still allocated
  // Set by the owning thread at each measurement of its script memory: what
  // it measured, how much of `live` that includes, and the most it may
  // reach. A block is refused when base + (live - liveAtBase) + its size
  // would pass the limit.
  int64_t base = 0;
  int64_t liveAtBase = 0;
  int64_t limit = INT64_MAX;
  // Bytes charged on the owning thread since the interpreter last emptied
  // its young generation: at most these may belong to young objects, whose
  // blocks its counters do not see yet.
  int64_t young = 0;

  int64_t Live() const { return live.load(std::memory_order_relaxed); }
  void Measured(int64_t used, int64_t included, int64_t lim) {
    base = used;
    liveAtBase = included;
    limit = lim;
  }
};

struct Hooks {
  // Whether the running thread may be refused a block now (not while the
  // interpreter collects, nor while the caller measures).
  bool (*MayRefuse)() = nullptr;
  // Told on the refusing thread after a refusal.
  void (*Refused)() = nullptr;
};

// Routes the interpreter's library and the module holding `self` through the
// guard; false where that cannot be done (the guard then sees nothing). Call
// once, before the interpreter starts.
bool Install(const void* self, Hooks hooks);

// The account this thread's large blocks are charged to from now on (null:
// none); it must stay in place until the next call.
void Charge(const std::shared_ptr<Account>* a);

}  // namespace kr::js::guard
