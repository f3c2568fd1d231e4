#include "importer/internal/file_rows.h"

#include "store/files.h"
#include "store/store.h"
#include "util/context.h"

namespace kr::importer {

std::vector<FileRows::Pending*> FileRows::take() {
  std::lock_guard lock(mu_);
  std::vector<Pending*> group;
  group.swap(queue_);
  return group;
}

void FileRows::commit(store::Store& st, std::vector<Pending*>& group) {
  // The queue is taken once the transaction holds the connection: rows
  // queued while it waited for it go along.
  auto all = st.WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
    group = take();
    for (Pending* p : group)
      if (auto r = store::CreateFile(tx, *p->file); !r) return r;
    return Ok();
  });
  if (all) return;
  if (group.empty()) group = take();
  for (Pending* p : group)
    if (auto r = store::CreateFile(st, *p->file); !r) p->err = r.error();
}

Result<void> FileRows::create(store::Store& st, store::File& f) {
  Pending me{&f};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  cv_.wait(lock, [&] { return me.done || !committing_; });
  if (!me.done) {
    // No commit runs and this row is still queued: this task commits the
    // queue.
    committing_ = true;
    lock.unlock();
    std::vector<Pending*> group;
    auto finish = [&] {
      lock.lock();
      for (Pending* p : group) p->done = true;
      committing_ = false;
      cv_.notify_all();
    };
    try {
      commit(st, group);
    } catch (...) {
      if (group.empty()) group = take();
      for (Pending* p : group)
        if (!p->err) p->err = Error::Plain("the file's row was not written");
      finish();
      throw;
    }
    finish();
  }
  if (me.err) return Fail(*me.err);
  return Ok();
}

}  // namespace kr::importer
