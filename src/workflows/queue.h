// A durable queue of flow runs for hosts that must not lose a run: a job
// names a flow, a start node and a message; the host's JobStore keeps it;
// worker threads run due jobs and reschedule failed ones with growing
// back-off until they succeed or are given up (Dead). A retryable failure of
// a node further down the flow becomes a follow-up job for that node alone.
//
// The store is the only durable state; which jobs are running lives in
// memory (the busy set), so one process never runs a job twice at once.
// Errors of the store inside a run (Save, Delete, Dead) are ignored: a job
// whose deletion failed may run again while the store still reports it due.
//
// Thread-safety: every method may be called from any thread; the store and
// the Resolve and OnResult hooks are called from worker threads and must be
// safe for concurrent use. One Run loop per queue. The destructor waits for
// running workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "util/context.h"
#include "workflows/graph.h"
#include "workflows/run.h"
#include "workflows/run_options.h"

namespace kr::workflows {

class Engine;

struct Job {
  std::string ID;  // 24 lower-case hex digits
  std::string Flow;
  std::string Node;
  Message Msg;
  int64_t Attempt = 0;  // failed executions so far
  TimePoint NextAt;
  TimePoint Created;
  std::string LastError;
};

// {"id","flow","node","msg","attempt","next_at","created","last_error"},
// times in RFC 3339 (UTC, up to nine fractional digits), last_error left
// out when empty.
std::string JobJSON(const Job& j);
// Reads JobJSON's form; times may carry any zone offset.
Result<Job> ParseJob(std::string_view json);
std::string FormatRFC3339(TimePoint t);
std::optional<TimePoint> ParseRFC3339(std::string_view s);

class JobStore {
 public:
  virtual ~JobStore() = default;
  // The job is given up; Due must no longer return it.
  virtual Result<void> Dead(const Context& ctx, const Job& j) = 0;
  virtual Result<void> Delete(const Context& ctx, std::string_view id) = 0;
  // At most `limit` jobs whose NextAt is not after `now`.
  virtual Result<std::vector<Job>> Due(const Context& ctx, TimePoint now, int limit) = 0;
  // Stores the job under its ID, replacing an earlier version.
  virtual Result<void> Save(const Context& ctx, const Job& j) = 0;
};

struct RetryPolicy {
  int MaxAttempts = 0;
  std::vector<Duration> Backoff;
  // The wait after the attempt-th failure: 1 minute without a list, else the
  // list entry attempt - 1, held within the list.
  Duration wait(int64_t attempt) const;
};
// 6 attempts; 1 m, 5 m, 30 m, 2 h, 12 h.
RetryPolicy DefaultRetryPolicy();

struct QueueOptions {
  std::shared_ptr<JobStore> Store;  // required
  // The flow's graph and run settings; an error marked Permanent kills the job.
  std::function<Result<std::pair<Graph, RunOptions>>(const Context&, std::string_view flow)> Resolve;  // required
  RetryPolicy Policy;  // the default when MaxAttempts <= 0
  int Workers = 0;     // 4 when <= 0
  Duration Poll{};     // 5 s when <= 0
  // Told about every processed job: the run's result, or the error that kept it from running.
  std::function<void(const Job&, const RunResult*, const Error*)> OnResult;
  std::function<TimePoint()> Now;  // the system clock when absent
};

class Queue {
 public:
  Queue(const Engine& e, QueueOptions o);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const QueueOptions& Options() const { return o_; }

  // Stores a new job due now and wakes the dispatcher.
  Result<Job> Enqueue(const Context& ctx, std::string_view flow, std::string_view node, const Message& msg);

  struct Outcome {
    std::optional<RunResult> Result;  // none when the flow could not run
    bool Finished = false;            // false: still running in the background
  };
  // Stores a new job and runs it at once, waiting at most `wait` (or until
  // ctx ends) for it; an unfinished job carries on in the background.
  kr::Result<Outcome> Execute(const Context& ctx, std::string_view flow, std::string_view node, const Message& msg,
                              Duration wait);

  // The dispatcher loop; returns when ctx ends and every worker finished.
  void Run(const Context& ctx);
  // One dispatch pass; returns when the jobs it started have finished.
  void RunDue(const Context& ctx);

 private:
  struct Tasks;
  struct Slots;

  Result<Job> newJob(std::string_view flow, std::string_view node, const Message& msg) const;
  TimePoint now() const;
  void poke();
  void dispatch(const Context& ctx, const std::shared_ptr<Slots>& slots, const std::shared_ptr<Tasks>& pass);
  std::optional<RunResult> process(const Context& ctx, Job j);
  void retry(const Context& ctx, Job j, const Error& err, bool permanent);
  void release(const std::string& id);
  void report(const Job& j, const RunResult* r, const Error* err) const;
  void startWorker(std::function<void()> work, const std::shared_ptr<Tasks>& pass);

  const Engine& e_;
  QueueOptions o_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool poked_ = false;
  std::set<std::string, std::less<>> busy_;
  // A listing of due jobs may be read just before a running job is
  // settled (deleted, rescheduled or buried) and released: the job's copy in
  // it is stale and must not run again. Every release counts; while a
  // listing is in use, a released job's count is kept, and a listing skips
  // the jobs released after it began.
  uint64_t releases_ = 0;
  std::multiset<uint64_t> listings_;                 // releases_ when each listing in use began
  std::map<std::string, uint64_t, std::less<>> settled_;  // job ID: its release, while a listing may hold it
  std::shared_ptr<Tasks> all_;
};

// 24 lower-case hex digits from the secure random source; fails when the
// source does.
Result<std::string> newJobID();

}  // namespace kr::workflows
