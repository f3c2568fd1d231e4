// The process's heap settings, set once at start by the server (and by the
// benchmarks that stand for it).
#pragma once

#include <malloc.h>

namespace kr {

// Every page render or script run allocates and frees a few hundred KiB; with
// glibc's default thresholds each one hands the top of the heap (or a large
// block's own mapping) back to the kernel and faults it in again, which costs
// about as much as the work itself.
inline void UseServerHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kr
