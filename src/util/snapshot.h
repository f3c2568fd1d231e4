// Snapshot<T>: a read-mostly value published whole and read from any
// thread, like std::atomic<std::shared_ptr<T>> (which it wraps).
//
// Why not that type alone: GCC 12's atomic shared_ptr guards every load
// with a spin lock in the pointer's low bit. With a reader on every request
// and more request threads than cores, a thread preempted while holding it
// left the others spinning: it took half the processor time of a request
// that does little else. Here a thread keeps the pointer it loaded last,
// with the version it was published under, and goes to the atomic only
// after a new Store. A thread's copy holds the value it last read alive
// until that thread reads again or ends, so T should be plain data.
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
    if (kept.owner == this && kept.version == v) return kept.value;
    // The value is read after the version: it is that version's or newer,
    // and a newer one comes with a newer version, which the next Load sees.
    kept.value = cur_.load(std::memory_order_acquire);
    kept.owner = this;
    kept.version = v;
    return kept.value;
  }

  void Store(std::shared_ptr<T> v) {
    cur_.store(std::move(v), std::memory_order_release);
    version_.store(nextVersion(), std::memory_order_release);
  }

 private:
  struct Kept {
    const Snapshot* owner = nullptr;
    uint64_t version = 0;
    std::shared_ptr<T> value;
  };
  static uint64_t nextVersion() { return internal::snapshotVersions.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::atomic<std::shared_ptr<T>> cur_;
  std::atomic<uint64_t> version_{nextVersion()};
};

}  // namespace kr
