// The rows of newly downloaded media files, committed in groups: every
// commit of the database waits for a sync of its log, and the page tasks of
// a run would otherwise queue behind one another's syncs on the one
// connection.
//
// A task whose file content is already durable in the media storage hands
// its row to create() and waits. Whichever waiting task finds no commit
// running opens a transaction and, once it holds the connection, takes
// every queued row into it; the rows queued meanwhile go together in the
// next. A row is thus committed only after
// its file, and create() returns only once the row is committed (or has
// failed). When a group's transaction fails, its rows are written one by
// one, so that one bad row fails alone.
//
// Thread-safety: create() may be called from any number of threads at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::importer {

class FileRows {
 public:
  // store::CreateFile for `f` (its ID and creation time set on success).
  Result<void> create(store::Store& st, store::File& f);

 private:
  struct Pending {
    store::File* file;
    std::optional<Error> err;
    bool done = false;
  };
  // Takes the queued rows.
  std::vector<Pending*> take();
  // Writes the queue (taken into `group`), together or one by one.
  void commit(store::Store& st, std::vector<Pending*>& group);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending*> queue_;  // under mu_
  bool committing_ = false;      // under mu_
};

}  // namespace kr::importer
