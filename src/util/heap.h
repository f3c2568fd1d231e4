// The process's heap: its settings, set once at start by the server (and by
// the benchmarks that stand for it), and handing free memory back.
#pragma once

namespace kr {

// Every page render or script run allocates and frees a few hundred KiB; on
// glibc's allocator with its default thresholds each one hands the top of
// the heap (or a large block's own mapping) back to the kernel and faults it
// in again, which costs about as much as the work itself. This raises the
// thresholds where the process runs on glibc's allocator; mimalloc (linked
// by the release builds) needs no such setting.
void UseServerHeap();

// Hands the free memory the allocator keeps back to the kernel, after a
// large block was freed. Each allocator has its own call: glibc's trim
// would read the uninitialised state of arenas that another allocator (or
// a sanitizer's) left unused, so it runs only on glibc's.
void TrimHeap();

}  // namespace kr
