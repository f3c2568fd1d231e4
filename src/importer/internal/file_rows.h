// The new media files of a run, made durable and given their rows in
// groups. On this kind of disk a sync is a round trip that costs the same
// for one file as for a few, and every commit of the database waits for
// one more; a task that made its own file durable and committed its row
// alone waited for three in a row per file.
//
// A task stores a file with its durability left to a SyncBatch (the file
// is complete and readable, but not yet safe from a power loss) and hands
// the batch and the file's row to add(), which returns at once: the task
// may go on using the file's key provisionally. flush() wakes the writer, a
// thread of its own (started by the first flush), so that no task waits
// for the disk: until the queue is empty it takes every queued file at
// once and syncs their batches (the bytes, then the directory entries; in
// a few parts side by side, since the disk takes several syncs at once
// about as fast as one), syncs what was queued meanwhile in the same way
// for up to kCommitEvery, then writes all their rows in one transaction.
// A row is thus committed only after its file is durable. A failure stays
// with the files it concerns: when a part's sync fails, each of its files
// is synced alone and only those that still fail are failed; when the
// group's transaction fails, the rows are written one by one. A row is written only when no row names the same source address
// nor holds the same bytes in the same folder (the look-up and the insert
// share the transaction, so two runs that downloaded the same file at once
// keep one): otherwise that row is adopted. `settled` is called once per
// file, on the writer's thread, when its outcome is known (the objects of a
// failed or adopted file are to be removed there). Destroying the object
// writes what is queued and stops the writer.
//
// Thread-safety: every member may be called from any number of threads at
// once; `settled` runs outside the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
  ~FileRows();
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  // Queues a stored file; returns at once.
  std::shared_ptr<PendingFile> add(store::File f, const storage::SyncBatch& b);
  // Has every queued file written by the writer; returns at once.
  void flush();
  // The outcome of `p` once it is known, else nothing.
  std::optional<Result<void>> outcome(const PendingFile& p);
  // Waits for the outcome of `p`, waking the writer.
  Result<void> wait(const std::shared_ptr<PendingFile>& p);
  // Waits until everything queued is written: afterwards every file added
  // before the call has its outcome.
  void drain();

 private:
  using Group = std::vector<std::shared_ptr<PendingFile>>;
  // Under mu_: starts the writer or wakes it when something is queued.
  void wake();
  // The writer's thread: writes what is queued until stopped.
  void loop();
  // Writes the queue until it is empty, on the writer's thread.
  void write(std::unique_lock<std::mutex>& lock);
  // Makes the objects of group[from...] durable, in parts side by side;
  // the files whose sync failed get their error.
  static void syncGroup(const Group& group, size_t from, std::vector<std::optional<Error>>& errs);
  // Writes the rows of the group's files that were made durable, in one
  // transaction (one by one when it fails); the others keep their error.
  void writeRows(const Group& group, std::vector<std::optional<Error>>& errs);
  // Syncs in flight at once.
  static constexpr size_t kSyncParts = 8;
  // How long and how many files the writer syncs before their rows commit.
  static constexpr std::chrono::milliseconds kCommitEvery{100};
  static constexpr size_t kMaxGroup = 2000;
  // Inside tx: the row naming f's source address or holding its bytes in
  // its folder, else f's own new row.
  static Result<void> createOrAdopt(store::Store& tx, store::File& f, std::optional<store::File>& adopted);

  store::Store* const st_;
  const Settled settled_;
  std::mutex mu_;
  std::condition_variable cv_;
  Group queue_;           // under mu_
  bool writing_ = false;  // under mu_
  bool stop_ = false;     // under mu_
  std::thread writer_;    // started under mu_, joined by the destructor
};

}  // namespace kr::importer
