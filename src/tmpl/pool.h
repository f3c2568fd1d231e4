// NodeAlloc: the allocator of template maps' nodes and of the shared lists
// and maps of values. Each thread keeps the blocks it freed, by size, for
// its next allocations: a render builds and drops thousands of these small
// blocks (one per map entry), far more than the heap's own per-thread cache
// holds, and the heap's slower path cost more than building the entries.
//
// A block may be freed on another thread than the one that allocated it; it
// then serves that thread. Each thread keeps a bounded number per size and
// hands the rest, and all it holds when it ends, back to the heap.
#pragma once

#include <cstddef>
#include <memory>

namespace kr::tmpl {

namespace pool {
// A block of `size` bytes, aligned as operator new aligns.
void* Get(size_t size);
// Takes back a block Get gave for the same size.
void Put(void* p, size_t size);
}  // namespace pool

template <class T>
struct NodeAlloc {
  using value_type = T;
  NodeAlloc() = default;
  template <class U>
  NodeAlloc(const NodeAlloc<U>&) {}
  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(pool::Get(sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    pool::Put(p, sizeof(T));
  }
  template <class U>
  bool operator==(const NodeAlloc<U>&) const {
    return true;
  }
};

}  // namespace kr::tmpl
