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
// A snapshot made with the tables it reads is dropped only by commits that
// changed a row of one of them (DB::WatchTables), so that writes elsewhere,
// such as entries and the activity log, leave it standing; one made without
// is dropped by any commit. A caller inside a unit of work gets a fresh
// build of its own (the unit may have changed the data and may still roll
// back), never kept.
// Writes made by another process on the database file are not seen until
// this process writes.
//
// Thread-safety: Get and Drop from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/store.h"
#include "util/snapshot.h"

namespace kr::store {

template <class T>
class ReadSnapshot {
 public:
  ReadSnapshot() = default;
  // Every table the build reads, or it may miss a write.
  explicit ReadSnapshot(std::vector<std::string> tables) : tables_(std::move(tables)) {}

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
    DB& db = st.RawDB();
    if (watchedDB_ != &db) {
      watch_ = -1;
      if (!tables_.empty()) {
        auto w = db.WatchTables(tables_);
        if (!w) return Fail(w.error());
        watch_ = *w;
      }
      watchedDB_ = &db;
    }
    using Rows = typename std::remove_cvref_t<decltype(read(st))>::value_type;
    std::optional<Rows> rows;
    uint64_t commits = 0;
    auto r = st.WithTx(Context::Background(), [&](Store& bound) -> Result<void> {
      // Under the connection: no commit can move the count until this ends.
      commits = db.TableCommits(watch_);
      auto v = read(bound);
      if (!v) return Fail(v.error());
      rows.emplace(std::move(*v));
      return {};
    });
    if (!r) return Fail(r.error());
    // Commits after the read make this value old at once: it is given to
    // this caller, whose read began before them, and never again.
    auto made = std::make_shared<const Entry>(
        Entry{&db, watch_, commits, std::make_shared<const T>(make(std::move(*rows)))});
    cur_.Store(made);
    return made->value;
  }

  // Forgets the kept value (the next Get builds).
  void Drop() { cur_.Store(nullptr); }

 private:
  struct Entry {
    const DB* db = nullptr;
    int watch = -1;
    uint64_t commits = 0;
    std::shared_ptr<const T> value;
  };
  std::shared_ptr<const T> kept(Store& st) const {
    const DB& db = st.RawDB();
    if (auto e = cur_.Load(); e && e->db == &db && e->commits == db.TableCommits(e->watch)) return e->value;
    return nullptr;
  }

  const std::vector<std::string> tables_;
  Snapshot<const Entry> cur_;
  std::mutex buildMu_;
  const DB* watchedDB_ = nullptr;  // under buildMu_
  int watch_ = -1;                  // under buildMu_
};

}  // namespace kr::store
