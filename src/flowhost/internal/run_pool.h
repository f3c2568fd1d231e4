// RunPool: the workers of background runs (collection events, schedules).
// A bulk write can announce a thousand events at once, and every run holds
// an interpreter for up to five minutes, so the runs wait in a bounded queue
// for a fixed number of workers; what does not fit is refused (the caller
// logs it). Close cancels the context the jobs run under, drops the queue and
// joins the workers.
//
// Thread-safety: Submit and Close from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/context.h"

namespace kr::flowhost {

class RunPool {
 public:
  using Job = std::function<void(const Context& stop)>;

  RunPool(size_t workers, size_t queueMax);
  ~RunPool();
  RunPool(const RunPool&) = delete;
  RunPool& operator=(const RunPool&) = delete;

  // False when the queue is full or the pool closed.
  bool Submit(Job job);
  void Close();

  // The most jobs that ran at the same time, and the jobs waiting now.
  size_t Peak() const;
  size_t Queued() const;

 private:
  void work();

  const size_t queueMax_;
  Context stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t running_ = 0, peak_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kr::flowhost
