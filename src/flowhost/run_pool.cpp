/*
 * Runs submitted jobs on a fixed set of worker threads, taking them in order from a bounded queue.
 * Submit queues a job and wakes one worker; Close drops the waiting jobs, cancels the context that
 * running jobs receive and joins the threads. One mutex guards the queue, the closed flag and the
 * counters.
 */
#include "flowhost/internal/run_pool.h"

#include <algorithm>

namespace kr::flowhost {

RunPool::RunPool(size_t workers, size_t queueMax) : queueMax_(queueMax), stop_(Context::Background().WithCancel()) {
  workers = std::max<size_t>(workers, 1);
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

RunPool::~RunPool() { Close(); }

bool RunPool::Submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= queueMax_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void RunPool::Close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closed_;
    closed_ = true;
    queue_.clear();
  }
  stop_.Cancel();
  cv_.notify_all();
  // Later calls, such as the destructor's after an explicit Close, must not join the threads
  // again.
  if (!first) return;
  for (auto& t : threads_) t.join();
}

size_t RunPool::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

size_t RunPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RunPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    peak_ = std::max(peak_, ++running_);
    // Unlocked while the job runs, so that Submit and the other workers can go on.
    lock.unlock();
    job(stop_);
    lock.lock();
    --running_;
  }
}

}  // namespace kr::flowhost
