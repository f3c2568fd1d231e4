// The process's calloc where mimalloc is its allocator (release builds).
// mimalloc (2.0) writes zeros over the whole of every large block it hands
// to calloc, even fresh pages from the kernel: a script asking for a 2 GiB
// array buffer made all of it resident inside the allocation, before any
// check of its memory could run. A block from 4 MiB is zeroed by handing its
// pages back instead, so it stays unbacked until touched. Blocks come from
// mimalloc either way, so its free and realloc take them.
#include "util/heap.h"

#include <mimalloc.h>

#include <cerrno>
#include <cstddef>

namespace {

// mimalloc writes every block from 512 KiB; below 4 MiB that costs less than
// handing the pages back and faulting them in again, and goes at most that
// far beyond a script's cap.
constexpr std::size_t kHugeBlock = std::size_t(4) << 20;

}  // namespace

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (n < kHugeBlock) return mi_calloc(count, size);
  void* p = mi_malloc(n);
  if (p) kr::ZeroBlock(p, n);
  return p;
}
