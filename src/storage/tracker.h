// Tracker: the storage that stands in the switchable holder while media move
// from one backend to another. It forwards every call to its current
// backend, records the keys that writes touch (the dirty set) and puts the
// writes behind a gate:
// - Put, Rename and Delete (and the Deferred forms) hold the shared side of
//   the gate for one operation and mark their keys before the call, so a
//   write that fails is marked too;
// - the switch holds the exclusive side for a moment (the writes of the run
//   are carried over and the backend is swapped with no write in between);
// - Open, Stat and Walk never wait for the gate.
//
// Lock order: the gate first; the dirty set's lock only briefly inside it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace kr::storage {

class Tracker final : public Storage {
 public:
  explicit Tracker(std::shared_ptr<Storage> cur) : cur_(std::move(cur)) {}

  // The write gate; the switch takes it exclusively.
  std::shared_mutex& Gate() { return gate_; }
  // The backend calls go to; SetTarget moves later calls elsewhere.
  std::shared_ptr<Storage> Target() const { return cur_.load(); }
  void SetTarget(std::shared_ptr<Storage> s) { cur_.store(std::move(s)); }

  // The marked keys in byte order.
  std::vector<std::string> DirtyKeys() const;
  bool IsDirty(const std::string& key) const;
  // Marks keys in clean form; a key CleanKey refuses is not marked.
  void Mark(std::initializer_list<std::string_view> keys);
  // The marked keys in byte order, and none marked afterwards: a key marked
  // again later was written again since.
  std::vector<std::string> TakeDirty();

  Result<void> Delete(const Context& ctx, std::string_view key) override;
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override {
    return Target()->Open(ctx, key);
  }
  Result<void> Put(const Context& ctx, std::string_view key, Reader& r) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view key) override { return Target()->Stat(ctx, key); }
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override { return Target()->Walk(ctx, fn); }
  Result<void> PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b) override;
  Result<void> RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch& b) override;

 private:
  std::shared_mutex gate_;
  std::atomic<std::shared_ptr<Storage>> cur_;
  mutable std::mutex dmu_;
  std::set<std::string> dirty_;
};

}  // namespace kr::storage
