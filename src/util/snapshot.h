// Snapshot<T>: a read-mostly value published whole and read from any
// thread, like std::atomic<std::shared_ptr<T>> (which it wraps).
//
// Why not that type alone: GCC 12's atomic shared_ptr guards every load
// with a spin lock in the pointer's low bit. With a reader on every request
// and more request threads than cores, a thread preempted while holding it
// left the others spinning: it took half the processor time of a request
// that does little else. Here a thread keeps a weak reference to the value
// it loaded last, with the version it was published under, and goes to the
// atomic only after a new Store. The reference is weak so that a thread that
// read a large value once (a page list of 60 MB) does not keep it alive
// after it was replaced, one superseded copy per thread.
//
// Thread-safety: Load and Store may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kr {

namespace internal {
// Versions are unique across all snapshots of the process, so that a copy
// a thread keeps never answers for a later snapshot at the same address.
inline std::atomic<uint64_t> snapshotVersions{0};
}  // namespace internal

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> v) { Store(std::move(v)); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> Load() const {
    thread_local Kept kept;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (kept.owner == this && kept.version == v) {
      if (kept.empty) return nullptr;
      // Expired only when a Store replaced it since the version was read.
      if (auto p = kept.value.lock()) return p;
    }
    // The value is read after the version: it is that version's or newer,
    // and a newer one comes with a newer version, which the next Load sees.
    std::shared_ptr<T> p = cur_.load(std::memory_order_acquire);
    kept.value = p;
    kept.empty = p == nullptr;
    kept.owner = this;
    kept.version = v;
    return p;
  }

  void Store(std::shared_ptr<T> v) {
    cur_.store(std::move(v), std::memory_order_release);
    version_.store(nextVersion(), std::memory_order_release);
  }

 private:
  struct Kept {
    const Snapshot* owner = nullptr;
    uint64_t version = 0;
    bool empty = true;
    std::weak_ptr<T> value;
  };
  static uint64_t nextVersion() { return internal::snapshotVersions.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::atomic<std::shared_ptr<T>> cur_;
  std::atomic<uint64_t> version_{nextVersion()};
};

}  // namespace kr
