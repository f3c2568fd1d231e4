#include "tmpl/pool.h"

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KR_POISON(p, n) ((void)(p), (void)(n))
#define KR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kr::tmpl::pool {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kSizes = 16;     // blocks up to 256 bytes are kept
constexpr uint32_t kKeep = 2048;  // per size and thread: a render of 100 listed pages drops about 1,500 map nodes

// The kept blocks of one thread, each list linked through the blocks' first
// bytes. Plain data, so that a thread reaches it without a guard; kept blocks
// stay poisoned for the address sanitizer past their link, so that a use
// after free still shows; the link stays readable, since the leak checker
// follows no pointer in poisoned memory.
struct Kept {
  void* head[kSizes];
  uint32_t count[kSizes];
  bool armed;  // the thread's reaper is set up
  bool gone;   // the reaper ran: values destroyed later in the thread's (or the program's) end go to the heap
};
thread_local constinit Kept kept{};

size_t blockSize(size_t slot) { return (slot + 1) * kGrain; }

// Hands the thread's kept blocks back to the heap when the thread ends.
struct Reaper {
  ~Reaper() {
    kept.gone = true;
    for (size_t i = 0; i < kSizes; ++i) {
      while (void* p = kept.head[i]) {
        KR_UNPOISON(p, blockSize(i));
        kept.head[i] = *static_cast<void**>(p);
        ::operator delete(p);
      }
      kept.count[i] = 0;
    }
  }
};

void arm() {
  thread_local Reaper reaper;
  (void)reaper;
  kept.armed = true;
}

size_t slotOf(size_t size) { return (size + kGrain - 1) / kGrain - 1; }

}  // namespace

void* Get(size_t size) {
  size_t slot = slotOf(size);
  if (slot >= kSizes) return ::operator new(size);
  void* p = kept.head[slot];
  // Rounded up, also without kept blocks: a block may later serve any size
  // of its slot, on a thread that keeps it.
  if (!p) return ::operator new(blockSize(slot));
  KR_UNPOISON(p, blockSize(slot));
  kept.head[slot] = *static_cast<void**>(p);
  --kept.count[slot];
  return p;
}

void Put(void* p, size_t size) {
  size_t slot = slotOf(size);
  if (slot >= kSizes || kept.gone || kept.count[slot] >= kKeep) return ::operator delete(p);
  if (!kept.armed) [[unlikely]]
    arm();
  *static_cast<void**>(p) = kept.head[slot];
  kept.head[slot] = p;
  ++kept.count[slot];
  KR_POISON(static_cast<char*>(p) + sizeof(void*), blockSize(slot) - sizeof(void*));
}

}  // namespace kr::tmpl::pool
