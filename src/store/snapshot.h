// ReadSnapshot<T>: a value built from the store's data and kept until the
// next write commits, for reads that every request repeats between writes
// (the token table, the page list). A kept value is given out only while no
// write transaction has committed since it was built, so a read that starts
// after a write returned always sees that write; a build runs in one turn at
// the connection, so it sees exactly the committed data of that moment.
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
    if (st.InTx()) {
      auto v = build(st);
      if (!v) return Fail(v.error());
      return std::make_shared<const T>(std::move(*v));
    }
    if (auto e = cur_.Load(); e && e->commits == st.RawDB().Commits()) return e->value;
    std::shared_ptr<const Entry> made;
    bool fresh = false;
    auto r = st.WithTx(Context::Background(), [&](Store& bound) -> Result<void> {
      // Under the connection: no commit can move the count until this ends.
      const uint64_t commits = bound.RawDB().Commits();
      // Readers that queued behind one write find the first one's build.
      if (auto e = cur_.Load(); e && e->commits == commits) {
        made = std::move(e);
        return {};
      }
      auto v = build(bound);
      if (!v) return Fail(v.error());
      made = std::make_shared<const Entry>(Entry{commits, std::make_shared<const T>(std::move(*v))});
      fresh = true;
      return {};
    });
    if (!r) return Fail(r.error());
    // A slower build of an older count may land after a newer one: it is
    // never given out, since its count no longer matches, and the next Get
    // builds again.
    if (fresh) cur_.Store(made);
    return made->value;
  }

  // Forgets the kept value (the next Get builds).
  void Drop() { cur_.Store(nullptr); }

 private:
  struct Entry {
    uint64_t commits = 0;
    std::shared_ptr<const T> value;
  };
  Snapshot<const Entry> cur_;
};

}  // namespace kr::store
