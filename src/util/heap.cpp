#include "util/heap.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#endif

namespace kr {

namespace {

enum class Heap { Glibc, Mimalloc, Other };

// Which allocator serves this process's malloc: the one that wins symbol
// lookup, told apart by its address in libc and by mimalloc's own symbol.
Heap heapKind() {
  static const Heap kind = [] {
    void* used = dlsym(RTLD_DEFAULT, "malloc");
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    bool glibc = libc && used == dlsym(libc, "malloc");
    if (libc) dlclose(libc);
    if (glibc) return Heap::Glibc;
    return dlsym(RTLD_DEFAULT, "mi_collect") ? Heap::Mimalloc : Heap::Other;
  }();
  return kind;
}

#if __has_include(<mimalloc.h>)
using GetOption = long (*)(mi_option_t);
using SetOption = void (*)(mi_option_t, long);
// Set by UseServerHeap when it took the delay away; HeapBurst gives it back.
std::mutex burstMu;
SetOption setOption = nullptr;
long keptDelay = 0;
int bursts = 0;
#endif

}  // namespace

HeapBurst::HeapBurst() {
#if __has_include(<mimalloc.h>)
  std::lock_guard lock(burstMu);
  if (bursts++ == 0 && setOption) setOption(mi_option_decommit_delay, keptDelay);
#endif
}

HeapBurst::~HeapBurst() {
#if __has_include(<mimalloc.h>)
  std::lock_guard lock(burstMu);
  if (--bursts == 0 && setOption) setOption(mi_option_decommit_delay, 0);
#endif
}

void UseServerHeap() {
  switch (heapKind()) {
    case Heap::Glibc:
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
      mallopt(M_TRIM_THRESHOLD, 64 << 20);
      break;
    case Heap::Mimalloc: {
      // mimalloc hands a thread's free pages back only once that thread
      // allocates again after the delay, so a worker that served one large
      // listing and then waited kept it all: over a few requests the server
      // held every worker's peak at once (450 MB where one listing needs
      // 150). Without the delay the pages go back as they are freed; page
      // renders showed no cost. An environment setting still wins.
#if __has_include(<mimalloc.h>)
      if (getenv("MIMALLOC_DECOMMIT_DELAY")) break;
      auto get = reinterpret_cast<GetOption>(dlsym(RTLD_DEFAULT, "mi_option_get"));
      auto set = reinterpret_cast<SetOption>(dlsym(RTLD_DEFAULT, "mi_option_set"));
      if (!get || !set) break;
      std::lock_guard lock(burstMu);
      setOption = set;
      keptDelay = get(mi_option_decommit_delay);
      if (bursts == 0) set(mi_option_decommit_delay, 0);
#endif
      break;
    }
    case Heap::Other: break;
  }
}

void TrimHeap() {
  switch (heapKind()) {
    case Heap::Glibc: malloc_trim(0); break;
    case Heap::Mimalloc: {
      static const auto collect = reinterpret_cast<void (*)(bool)>(dlsym(RTLD_DEFAULT, "mi_collect"));
      collect(true);
      break;
    }
    case Heap::Other: break;
  }
}

void ZeroBlock(void* p, std::size_t n) {
  static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  auto* b = static_cast<char*>(p);
  auto begin = (std::uintptr_t(b) + page - 1) & ~(page - 1);
  auto end = (std::uintptr_t(b) + n) & ~(page - 1);
  if (end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) {
    std::memset(b, 0, n);
    return;
  }
  std::memset(b, 0, begin - std::uintptr_t(b));
  std::memset(reinterpret_cast<char*>(end), 0, std::uintptr_t(b) + n - end);
}

}  // namespace kr
