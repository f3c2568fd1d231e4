#include "importer/internal/file_rows.h"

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

void FileRows::flush() {
  std::unique_lock lock(mu_);
  if (!writing_) write(lock);
}

std::optional<Result<void>> FileRows::outcome(const PendingFile& p) {
  std::lock_guard lock(mu_);
  if (!p.done) return std::nullopt;
  if (p.err) return Fail(*p.err);
  return Ok();
}

Result<void> FileRows::wait(const std::shared_ptr<PendingFile>& p) {
  std::unique_lock lock(mu_);
  while (!p->done) {
    if (!writing_) write(lock);
    else cv_.wait(lock);
  }
  if (p->err) return Fail(*p->err);
  return Ok();
}

void FileRows::drain() {
  std::unique_lock lock(mu_);
  while (writing_ || !queue_.empty()) {
    if (!writing_) write(lock);
    else cv_.wait(lock);
  }
}

void FileRows::write(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!queue_.empty()) {
    Group group;
    group.swap(queue_);
    lock.unlock();
    std::vector<std::optional<Error>> errs(group.size());
    try {
      writeGroup(group, errs);
      for (size_t i = 0; i < group.size(); ++i) {
        group[i]->err = errs[i];
        settled_(*group[i]);
      }
    } catch (...) {
      lock.lock();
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

void FileRows::writeGroup(const Group& group, std::vector<std::optional<Error>>& errs) {
  storage::SyncBatch all;
  for (const auto& p : group) all.Add(p->sync);
  if (!all.Sync()) {
    // Which files the failure concerns: each one alone.
    for (size_t i = 0; i < group.size(); ++i) {
      storage::SyncBatch one;
      one.Add(group[i]->sync);
      if (auto r = one.Sync(); !r) errs[i] = r.error();
    }
  }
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
