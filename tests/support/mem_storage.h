// MemStorage: an in-memory Storage for tests, with hooks that force timings
// (a call may block until the test releases it, or fail) and counters of the
// calls it saw.
//
// Thread-safety: every method may be called from any thread; hooks run
// outside its lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "storage/storage.h"

namespace kr::storage::testing {

// A one-way gate: Wait blocks until Open (bounded by 10 s, so a broken test
// fails instead of hanging).
class Latch {
 public:
  // The flag is set under the lock, so a waiter that has just checked it cannot miss the wake-up.
  // Nothing sets it back, so once open, a later Wait returns at once, and all waiters are released
  // together.
  void Open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(m_);
    // The predicate covers an Open that came before the Wait, and spurious wake-ups. The result is
    // dropped, so a timeout returns just as an opening does.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class MemStorage : public Storage, public CacheIdentified {
 public:
  // Called before the operation with its name ("open", "read", "put",
  // "stat", ...) and key; an error fails the call.
  using Hook = std::function<Result<void>(std::string_view op, const std::string& key)>;

  explicit MemStorage(std::string id = "mem") : id_(std::move(id)) {}

  // A call that has already copied the old hook still runs that one; later calls see the new one.
  void SetHook(Hook h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  // Stores directly, without cleaning the key, running a hook or counting a call. A test must
  // therefore pass the key in the form CleanKey gives, or the Storage methods will not find the
  // object.
  void Set(const std::string& key, std::string data) {
    std::lock_guard l(mu_);
    objs_[key] = {std::move(data), std::chrono::system_clock::now()};
  }
  std::optional<std::string> Get(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = objs_.find(key);
    if (it == objs_.end()) return std::nullopt;
    return it->second.data;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return objs_.size();
  }
  // Counts are taken before the hook runs, so a call that is blocked or failed by its hook is
  // included, while one whose key CleanKey rejects is not. "read" and "put-done" are hook names
  // only and stay at 0 here.
  int Calls(const std::string& op) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  std::string CacheID() const override { return id_; }

  // Deleting a key that is not there succeeds.
  Result<void> Delete(const Context&, std::string_view key) override {
    auto k = enter("delete", key);
    if (!k) return Fail(k.error());
    std::lock_guard l(mu_);
    objs_.erase(*k);
    return Ok();
  }
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context&, std::string_view key) override;
  // The body is read in full without the lock and stored in one step at the end, so a failed read
  // or hook leaves the earlier object as it was.
  Result<void> Put(const Context&, std::string_view key, Reader& r) override {
    auto k = enter("put", key);
    if (!k) return Fail(k.error());
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    // At this point the reader is used up but the new data is not yet visible, which lets a test
    // hold or fail a write between the two.
    if (auto h = hook("put-done", *k); !h) return h;
    Set(*k, std::move(data));
    return Ok();
  }
  Result<void> Rename(const Context&, std::string_view from, std::string_view to) override {
    auto f = enter("rename", from);
    if (!f) return Fail(f.error());
    auto t = CleanKey(to);
    if (!t) return Fail(t.error());
    std::lock_guard l(mu_);
    auto it = objs_.find(*f);
    if (it == objs_.end()) return Fail(ErrNotExist);
    // Copied first because the erase invalidates the iterator. Erasing before the insert also
    // keeps the object when both keys are equal. The modification time moves with it, and an
    // existing target is replaced.
    auto o = it->second;
    objs_.erase(it);
    objs_[*t] = o;
    return Ok();
  }
  Result<Info> Stat(const Context&, std::string_view key) override {
    auto k = enter("stat", key);
    if (!k) return Fail(k.error());
    std::lock_guard l(mu_);
    auto it = objs_.find(*k);
    if (it == objs_.end()) return Fail(ErrNotExist);
    return Info{static_cast<int64_t>(it->second.data.size()), it->second.mod};
  }
  // Walks a snapshot in key order with the lock released, so `fn` may call back into the store,
  // and changes made meanwhile do not show. It counts the call but runs no hook.
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override {
    std::map<std::string, obj> copy;
    {
      std::lock_guard l(mu_);
      ++calls_["walk"];
      copy = objs_;
    }
    for (const auto& [k, o] : copy) {
      if (ctx.Done()) return Fail(*ctx.Err());
      auto r = fn(k, Info{static_cast<int64_t>(o.data.size()), o.mod});
      if (!r) return IsSkipAll(r.error()) ? Ok() : r;
    }
    return Ok();
  }

  // The hook is copied under the lock and called after it is released, so one that blocks does not
  // stall other calls. Public because memObject calls it too.
  Result<void> hook(std::string_view op, const std::string& key) {
    Hook h;
    {
      std::lock_guard l(mu_);
      h = hook_;
    }
    return h ? h(op, key) : Ok();
  }

 private:
  struct obj {
    std::string data;
    std::chrono::system_clock::time_point mod;
  };
  // The common start of the keyed operations: clean the key, count, then run the hook, which sees
  // the cleaned key. Must be called without mu_ held, since it locks it twice.
  Result<std::string> enter(const std::string& op, std::string_view key) {
    auto k = CleanKey(key);
    if (!k) return Fail(k.error());
    {
      std::lock_guard l(mu_);
      ++calls_[op];
    }
    if (auto h = hook(op, *k); !h) return Fail(h.error());
    return k;
  }

  std::string id_;
  mutable std::mutex mu_;
  std::map<std::string, obj> objs_;
  std::map<std::string, int> calls_;
  Hook hook_;
};

// A reader over a copy of the bytes that calls the store's "read" hook
// before its first Read.
class memObject final : public Object {
 public:
  memObject(MemStorage& s, std::string key, std::string data) : s_(s), key_(std::move(key)), data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!hooked_) {
      // Set before the hook runs, so a failing hook fails just the first Read and a retry gets the
      // data.
      hooked_ = true;
      if (auto h = s_.hook("read", key_); !h) return Fail(h.error());
    }
    // With 10 bytes, pos_ 8 and n 4 this gives 2, then 0 on the next call, which marks the end.
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Result<int64_t> Seek(int64_t off, Whence w) override {
    int64_t base = w == Whence::Set ? 0 : w == Whence::Current ? static_cast<int64_t>(pos_) : static_cast<int64_t>(data_.size());
    // Clamping keeps pos_ within the data, so the subtraction in Read cannot wrap. With 10 bytes,
    // -3 from the end gives 7 and +5 gives 10.
    pos_ = static_cast<size_t>(std::clamp<int64_t>(base + off, 0, static_cast<int64_t>(data_.size())));
    return static_cast<int64_t>(pos_);
  }
  Result<void> Close() override { return Ok(); }

 private:
  MemStorage& s_;
  std::string key_;
  std::string data_;
  size_t pos_ = 0;
  bool hooked_ = false;
};

// Defined down here because it needs the complete memObject. The reader owns a copy of the data,
// so a later Put or Delete does not affect it, but it refers to the store, which must outlive it.
inline Result<std::pair<std::unique_ptr<Object>, Info>> MemStorage::Open(const Context& ctx, std::string_view key) {
  auto k = enter("open", key);
  if (!k) return Fail(k.error());
  std::string data;
  Info info;
  {
    std::lock_guard l(mu_);
    auto it = objs_.find(*k);
    if (it == objs_.end()) return Fail(ErrNotExist);
    data = it->second.data;
    info = Info{static_cast<int64_t>(data.size()), it->second.mod};
  }
  (void)ctx;
  std::unique_ptr<Object> o = std::make_unique<memObject>(*this, *k, std::move(data));
  return std::pair{std::move(o), info};
}

}  // namespace kr::storage::testing
