#include "tmpl/pool.h"

#include <new>
#include <vector>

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
constexpr size_t kKeep = 2048;    // per size and thread: a render of 100 listed pages drops about 1,500 map nodes

// Set when the thread's kept blocks are gone: values destroyed later in the
// thread's (or the program's) end go straight to the heap.
thread_local bool gone = false;

// The kept blocks of one thread; kept blocks stay poisoned for the address
// sanitizer, so that a use after free still shows.
struct Kept {
  std::vector<void*> free[kSizes];
  ~Kept() {
    gone = true;
    for (size_t i = 0; i < kSizes; ++i) {
      for (void* p : free[i]) {
        KR_UNPOISON(p, (i + 1) * kGrain);
        ::operator delete(p);
      }
    }
  }
};

Kept* kept() {
  if (gone) return nullptr;
  thread_local Kept k;
  return &k;
}

size_t slotOf(size_t size) { return (size + kGrain - 1) / kGrain - 1; }

}  // namespace

void* Get(size_t size) {
  size_t slot = slotOf(size);
  if (slot >= kSizes) return ::operator new(size);
  Kept* k = kept();
  // Rounded up, also without kept blocks: a block may later serve any size
  // of its slot, on a thread that keeps it.
  if (!k) return ::operator new((slot + 1) * kGrain);
  auto& list = k->free[slot];
  if (list.empty()) return ::operator new((slot + 1) * kGrain);
  void* p = list.back();
  list.pop_back();
  KR_UNPOISON(p, (slot + 1) * kGrain);
  return p;
}

void Put(void* p, size_t size) {
  size_t slot = slotOf(size);
  Kept* k = slot < kSizes ? kept() : nullptr;
  if (!k) return ::operator delete(p);
  auto& list = k->free[slot];
  if (list.size() >= kKeep) return ::operator delete(p);
  if (list.capacity() == 0) list.reserve(kKeep);
  KR_POISON(p, (slot + 1) * kGrain);
  list.push_back(p);
}

}  // namespace kr::tmpl::pool
