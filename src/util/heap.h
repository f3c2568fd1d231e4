// The process's heap: its settings, set once at start by the server (and by
// the benchmarks that stand for it), and handing free memory back.
#pragma once

#include <cstddef>

namespace kr {

// Every page render or script run allocates and frees a few hundred KiB; on
// glibc's allocator with its default thresholds each one hands the top of
// the heap (or a large block's own mapping) back to the kernel and faults it
// in again, which costs about as much as the work itself. This raises the
// thresholds where the process runs on glibc's allocator; mimalloc (linked
// by the release builds) needs no such setting.
void UseServerHeap();

// While one is alive, the allocator keeps freed pages a short while for
// reuse, as it does by default, instead of handing them back at once as the
// server has it. Bulk work on many threads (an import) frees and takes large
// blocks at a high rate, and each hand-back flushes the address caches of
// every core the process runs on: an import took a quarter longer. When the
// last one ends, pages go back at once again. Without mimalloc, or where its
// environment setting decides, it does nothing.
class HeapBurst {
 public:
  HeapBurst();
  ~HeapBurst();
  HeapBurst(const HeapBurst&) = delete;
  HeapBurst& operator=(const HeapBurst&) = delete;
};

// Hands the free memory the allocator keeps back to the kernel, after a
// large block was freed. Each allocator has its own call: glibc's trim
// would read the uninitialised state of arenas that another allocator (or
// a sanitizer's) left unused, so it runs only on glibc's.
void TrimHeap();

// Makes the n bytes at p read as zeros without writing the whole pages
// among them: those go back to the kernel, which maps a zero page at their
// next touch, so zeroing a huge block makes none of it resident (and hands
// back what was). p must be private anonymous memory, as every heap block
// is; where the kernel refuses (huge OS pages), the block is written.
void ZeroBlock(void* p, std::size_t n);

}  // namespace kr
