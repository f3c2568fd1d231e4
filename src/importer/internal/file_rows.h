// The new media files of a run, made durable and given their rows in
// groups. On this kind of disk a sync is a round trip that costs the same
// for one file as for a few, and every commit of the database waits for
// one more; a task that made its own file durable and committed its row
// alone waited for three in a row per file.
//
// A task stores a file with its durability left to a SyncBatch (the file
// is complete and readable, but not yet safe from a power loss) and hands
// the batch and the file's row to add(), which returns at once: the task
// may go on using the file's key provisionally. Whichever task calls
// flush() when no other task is writing becomes the writer and, until the
// queue is empty, takes every queued file at once: one Sync of all their
// batches (the bytes, then the directory entries), then one transaction
// for all their rows. A row is thus committed only after its file is
// durable. A failure stays with the files it concerns: when the group's
// sync fails, each file is synced alone and only those that still fail
// are failed; when the group's transaction fails, the rows are written one
// by one. A row is written only when no row names the same source address
// nor holds the same bytes in the same folder (the look-up and the insert
// share the transaction, so two runs that downloaded the same file at once
// keep one): otherwise that row is adopted. `settled` is called once per
// file, on the writer's thread, when its outcome is known (the objects of a
// failed or adopted file are to be removed there).
//
// Thread-safety: every member may be called from any number of threads at
// once; `settled` runs outside the lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "apierr/error.h"
#include "storage/storage.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::importer {

// One stored file waiting for its durability and its row.
struct PendingFile {
  store::File file;          // the row to write; its ID is set once written
  storage::SyncBatch sync;   // what makes its objects durable
  // The outcome: err is written by the writer before it sets done under
  // the FileRows lock; read it only once done was seen under that lock
  // (outcome, wait).
  bool done = false;
  std::optional<Error> err;
  // Set (like err) when another run had written a row for the same source
  // address first: that row is the file, and this one's objects go.
  std::optional<store::File> adopted;
  // The file's row once done without err.
  const store::File& row() const { return adopted ? *adopted : file; }
};

class FileRows {
 public:
  using Settled = std::function<void(const PendingFile&)>;
  // st: the run's store (may be null where nothing is ever added).
  FileRows(store::Store* st, Settled settled) : st_(st), settled_(std::move(settled)) {}

  // Queues a stored file; returns at once.
  std::shared_ptr<PendingFile> add(store::File f, const storage::SyncBatch& b);
  // Writes every queued file unless another task is writing already (that
  // one takes what was queued meanwhile): never waits for another writer.
  void flush();
  // The outcome of `p` once it is known, else nothing.
  std::optional<Result<void>> outcome(const PendingFile& p);
  // Waits for the outcome of `p`, writing the queue itself when no other
  // task is.
  Result<void> wait(const std::shared_ptr<PendingFile>& p);
  // Writes everything queued and waits for a running writer: afterwards
  // every file added before the call has its outcome.
  void drain();

 private:
  using Group = std::vector<std::shared_ptr<PendingFile>>;
  // Writes the queue until it is empty; the caller became the writer.
  void write(std::unique_lock<std::mutex>& lock);
  // Makes the group durable and writes its rows; fills in the outcomes
  // outside the lock.
  void writeGroup(const Group& group, std::vector<std::optional<Error>>& errs);
  // Inside tx: the row naming f's source address or holding its bytes in
  // its folder, else f's own new row.
  static Result<void> createOrAdopt(store::Store& tx, store::File& f, std::optional<store::File>& adopted);

  store::Store* const st_;
  const Settled settled_;
  std::mutex mu_;
  std::condition_variable cv_;
  Group queue_;           // under mu_
  bool writing_ = false;  // under mu_
};

}  // namespace kr::importer
