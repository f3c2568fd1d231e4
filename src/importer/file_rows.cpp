#include "importer/internal/file_rows.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "store/files.h"
#include "store/imports.h"
#include "store/store.h"
#include "util/context.h"

namespace kr::importer {

std::shared_ptr<PendingFile> FileRows::add(store::File f, const storage::SyncBatch& b) {
  auto p = std::make_shared<PendingFile>();
  p->file = std::move(f);
  p->sync.Add(b);
  std::lock_guard lock(mu_);
  queue_.push_back(p);
  return p;
}

FileRows::~FileRows() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void FileRows::flush() {
  std::lock_guard lock(mu_);
  wake();
}

std::optional<Result<void>> FileRows::outcome(const PendingFile& p) {
  std::lock_guard lock(mu_);
  if (!p.done) return std::nullopt;
  if (p.err) return Fail(*p.err);
  return Ok();
}

Result<void> FileRows::wait(const std::shared_ptr<PendingFile>& p) {
  std::unique_lock lock(mu_);
  wake();
  cv_.wait(lock, [&] { return p->done; });
  if (p->err) return Fail(*p->err);
  return Ok();
}

void FileRows::drain() {
  std::unique_lock lock(mu_);
  wake();
  cv_.wait(lock, [&] { return !writing_ && queue_.empty(); });
}

void FileRows::wake() {
  if (queue_.empty()) return;
  if (!writer_.joinable()) writer_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void FileRows::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // What was queued is written before the writer stops.
    if (queue_.empty()) return;
    try {
      write(lock);
    } catch (...) {
      // write failed the group it held (and holds the lock again): the
      // next group may fare better.
      if (!lock.owns_lock()) lock.lock();
    }
  }
}

void FileRows::write(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!queue_.empty()) {
    Group group;
    std::vector<std::optional<Error>> errs;
    try {
      // What is queued while a part syncs is synced next, for a while,
      // before the rows of all of them commit: a commit waits for the disk
      // holding the store's connection, which every task's look-ups need.
      const auto start = std::chrono::steady_clock::now();
      do {
        const size_t from = group.size();
        group.insert(group.end(), queue_.begin(), queue_.end());
        queue_.clear();
        errs.resize(group.size());
        lock.unlock();
        syncGroup(group, from, errs);
        lock.lock();
      } while (!queue_.empty() && group.size() < kMaxGroup &&
               std::chrono::steady_clock::now() - start < kCommitEvery);
      lock.unlock();
      writeRows(group, errs);
      for (size_t i = 0; i < group.size(); ++i) {
        group[i]->err = errs[i];
        settled_(*group[i]);
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      for (auto& p : group) {
        if (!p->err) p->err = Error::Plain("the file's row was not written");
        p->done = true;
      }
      writing_ = false;
      cv_.notify_all();
      throw;
    }
    lock.lock();
    for (auto& p : group) p->done = true;
    cv_.notify_all();
  }
  writing_ = false;
  cv_.notify_all();
}

void FileRows::syncGroup(const Group& group, size_t from, std::vector<std::optional<Error>>& errs) {
  // A sync waits for the disk, and the disk takes several at once: the
  // files are synced in parts side by side, each part's files and then its
  // directories (the directories of several parts are synced by each).
  const size_t n = group.size() - from;
  const size_t parts = std::min(n, kSyncParts);
  auto syncPart = [&](size_t part) {
    const size_t first = from + n * part / parts, last = from + n * (part + 1) / parts;
    storage::SyncBatch all;
    for (size_t i = first; i < last; ++i) all.Add(group[i]->sync);
    if (all.Sync()) return;
    // Which files the failure concerns: each one alone.
    for (size_t i = first; i < last; ++i) {
      storage::SyncBatch one;
      one.Add(group[i]->sync);
      if (auto r = one.Sync(); !r) errs[i] = r.error();
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t part = 1; part < parts; ++part) helpers.emplace_back(syncPart, part);
  if (parts > 0) syncPart(0);
}

void FileRows::writeRows(const Group& group, std::vector<std::optional<Error>>& errs) {
  std::vector<std::optional<store::File>> adopted(group.size());
  auto tx = st_->WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
    for (size_t i = 0; i < group.size(); ++i)
      if (!errs[i])
        if (auto r = createOrAdopt(tx, group[i]->file, adopted[i]); !r) return r;
    return Ok();
  });
  if (!tx) {
    // The IDs given inside the rolled-back transaction are void.
    for (size_t i = 0; i < group.size(); ++i) {
      if (errs[i]) continue;
      group[i]->file.ID = 0;
      adopted[i].reset();
      auto one = st_->WithTx(Context::Background(), [&](store::Store& tx) {
        return createOrAdopt(tx, group[i]->file, adopted[i]);
      });
      if (!one) errs[i] = one.error(), adopted[i].reset();
    }
  }
  for (size_t i = 0; i < group.size(); ++i)
    if (!errs[i]) group[i]->adopted = std::move(adopted[i]);
}

Result<void> FileRows::createOrAdopt(store::Store& tx, store::File& f, std::optional<store::File>& adopted) {
  if (!f.SourceURL.empty()) {
    if (auto found = store::FindFileBySource(tx, f.SourceURL)) {
      adopted = std::move(*found);
      return Ok();
    } else if (!found.error().Is(store::ErrNotFound)) {
      return Fail(found.error());
    }
  }
  if (f.FolderID && !f.SourceHash.empty()) {
    if (auto same = store::FindFileByContent(tx, *f.FolderID, f.SourceHash)) {
      adopted = std::move(*same);
      return Ok();
    } else if (!same.error().Is(store::ErrNotFound)) {
      return Fail(same.error());
    }
  }
  return store::CreateFile(tx, f);
}

}  // namespace kr::importer
