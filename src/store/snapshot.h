// ReadSnapshot<T>: a value built from the store's data and kept until the
// next write commits, for reads that every request repeats between writes
// (the token table, the page list). A kept value is given out only while no
// write transaction has committed since it was built, so a read that starts
// after a write returned always sees that write; a build reads in one turn
// at the connection, so it sees exactly the committed data of that moment,
// and may shape what it read after the turn.
// Between writes a read costs a pointer load and a counter load, with no
// turn at the connection.
//
// Any commit drops every snapshot, whatever tables it touched: coarse, but
// exact without knowing which writes feed which answer. Writes are rare next
// to reads. A caller inside a unit of work gets a fresh build of its own (the
// unit may have changed the data and may still roll back), never kept.
// Writes made by another process on the database file are not seen until
// this process writes.
//
// Thread-safety: Get and Drop from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "store/store.h"
#include "util/snapshot.h"

namespace kr::store {

template <class T>
class ReadSnapshot {
 public:
  // The value for what the store holds now: the kept one, or
  // build(Store& bound) -> Result<T> run in one read turn and kept.
  template <class F>
  Result<std::shared_ptr<const T>> Get(Store& st, F&& build) {
    return Get(st, std::forward<F>(build), [](T v) { return v; });
  }

  // The same in two steps: read(Store& bound) -> Result<R> takes the rows in
  // one read turn, make(R) -> T shapes them after it, so that encoding
  // does not keep writers waiting for the connection.
  template <class Read, class Make>
  Result<std::shared_ptr<const T>> Get(Store& st, Read&& read, Make&& make) {
    if (st.InTx()) {
      auto v = read(st);
      if (!v) return Fail(v.error());
      return std::make_shared<const T>(make(std::move(*v)));
    }
    if (auto v = kept(st)) return v;
    // One build at a time: readers that queued behind one write take the
    // first one's value instead of a turn at the connection each.
    std::lock_guard lock(buildMu_);
    if (auto v = kept(st)) return v;
    using Rows = typename std::remove_cvref_t<decltype(read(st))>::value_type;
    std::optional<Rows> rows;
    uint64_t commits = 0;
    auto r = st.WithTx(Context::Background(), [&](Store& bound) -> Result<void> {
      // Under the connection: no commit can move the count until this ends.
      commits = bound.RawDB().Commits();
      auto v = read(bound);
      if (!v) return Fail(v.error());
      rows.emplace(std::move(*v));
      return {};
    });
    if (!r) return Fail(r.error());
    // Commits after the read make this value old at once: it is given to
    // this caller, whose read began before them, and never again.
    auto made = std::make_shared<const Entry>(Entry{commits, std::make_shared<const T>(make(std::move(*rows)))});
    cur_.Store(made);
    return made->value;
  }

  // Forgets the kept value (the next Get builds).
  void Drop() { cur_.Store(nullptr); }

 private:
  struct Entry {
    uint64_t commits = 0;
    std::shared_ptr<const T> value;
  };
  std::shared_ptr<const T> kept(Store& st) const {
    if (auto e = cur_.Load(); e && e->commits == st.RawDB().Commits()) return e->value;
    return nullptr;
  }

  Snapshot<const Entry> cur_;
  std::mutex buildMu_;
};

}  // namespace kr::store
