/*
 * Each write holds the shared side of the gate while it records its keys and then forwards to
 * whatever Target() returns at that moment. The dirty set has its own mutex, so it can be read,
 * tested or drained without the gate.
 */
#include "storage/tracker.h"

namespace kr::storage {

std::vector<std::string> Tracker::DirtyKeys() const {
  std::lock_guard l(dmu_);
  return {dirty_.begin(), dirty_.end()};
}

bool Tracker::IsDirty(const std::string& key) const {
  std::lock_guard l(dmu_);
  return dirty_.contains(key);
}

std::vector<std::string> Tracker::TakeDirty() {
  std::lock_guard l(dmu_);
  // Copy and clear happen under one lock, so a key marked concurrently lands either in this result
  // or in the emptied set and is not lost.
  std::vector<std::string> out(dirty_.begin(), dirty_.end());
  dirty_.clear();
  return out;
}

void Tracker::Mark(std::initializer_list<std::string_view> keys) {
  std::lock_guard l(dmu_);
  for (auto k : keys) {
    if (auto c = CleanKey(k)) dirty_.insert(std::move(*c));
  }
}

Result<void> Tracker::Put(const Context& ctx, std::string_view key, Reader& r) {
  std::shared_lock g(gate_);
  // Marked under the gate, so an exclusive holder sees both the mark and the finished call, or
  // neither.
  Mark({key});
  return Target()->Put(ctx, key, r);
}

Result<void> Tracker::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  std::shared_lock g(gate_);
  Mark({from, to});
  return Target()->Rename(ctx, from, to);
}

Result<void> Tracker::PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b) {
  std::shared_lock g(gate_);
  Mark({key});
  return Target()->PutDeferred(ctx, key, r, b);
}

Result<void> Tracker::RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch& b) {
  std::shared_lock g(gate_);
  Mark({from, to});
  return Target()->RenameDeferred(ctx, from, to, b);
}

Result<void> Tracker::Delete(const Context& ctx, std::string_view key) {
  std::shared_lock g(gate_);
  Mark({key});
  return Target()->Delete(ctx, key);
}

}  // namespace kr::storage
