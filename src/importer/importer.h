// The site-import manager: background jobs that scan existing websites and
// bring them in as pages, files and assets. Jobs live in memory only; a
// restart forgets them.
//
// Thread-safety: every member of Manager and Job may be called from any
// thread. Each job runs on a thread of its own; OnChange is called from the
// job's thread, outside every lock. Lifetime: Stop (also run by the
// destructor) cancels every job and waits for their threads.
#pragma once

#include <chrono>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::http {
class Client;
}
namespace kr::api {
struct Change;
}
namespace kr::media {
class Media;
}

namespace kr::importer {

struct LogEntry {
  int64_t Time = 0;
  std::string Level;  // "info", "warn", "error"
  std::string Message;
  std::string URL;
  std::string Code;
  std::string Params;  // a JSON object, "" = absent
  static const FieldTable<LogEntry>& Fields();
};

struct JobState {
  std::string ID;
  std::string Kind;    // "scan", "import"
  std::string Status;  // "running", "done", "failed", "cancelled"
  std::string Phase;
  std::string PhaseCode;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t Files = 0;
  int64_t Assets = 0;
  std::string Error;
  std::string ErrorCode;
  std::string ErrorParams;  // a JSON object, "" = absent
  std::vector<LogEntry> Log;
  std::string Result;  // JSON text; "" while the run has not returned, "null" for none
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  static const FieldTable<JobState>& Fields();
};

// The most log entries a job keeps; later ones are dropped, but for the
// lines of its end (logEnd).
inline constexpr size_t kMaxJobLog = 3000;

class Job {
 public:
  Job(JobState initial, Context ctx) : id_(initial.ID), st_(std::move(initial)), ctx_(std::move(ctx)) {}

  // A copy of the state with the log entries from index `since` on (none
  // when it is negative or past the end).
  JobState Snapshot(int64_t since) const;
  // Appends a log entry unless the log is full. An entry equal to an
  // earlier one (level, address, code and message) is only counted: one
  // missing file named by every page is one line, not thousands.
  void logc(std::string_view level, std::string_view url, std::string_view code, std::string message,
            Params params = {});
  // The lines that close a job: one for each entry that was repeated, with
  // its count as the param "count" (while the log has room), then this
  // entry, which is appended even to a full log.
  void logEnd(std::string_view level, std::string_view code, std::string message, Params params = {});
  void update(const std::function<void(JobState&)>& change);
  void setPhase(std::string_view phase, std::string_view code);
  const std::string& ID() const { return id_; }
  const Context& ctx() const { return ctx_; }
  void cancel() const { ctx_.Cancel(); }

 private:
  const std::string id_;
  struct Repeated {
    LogEntry first;
    Params params;
    int64_t times = 1;
  };
  mutable std::mutex mu_;
  JobState st_;
  std::map<std::string, Repeated, std::less<>> seen_;  // under mu_, by level, address, code and message
  const Context ctx_;
};

// What a job's run gives back: the result as JSON text ("" for none) and
// the error that ended it.
struct RunOutcome {
  std::string Result;
  std::optional<Error> Err;
};

// Whether `e` is the refusal of a job while starts are held off (answered 409).
bool IsStartRefused(const Error& e);

class Manager {
 public:
  struct Options {
    store::Store* Store = nullptr;
    std::shared_ptr<media::Media> Media;
    // Called after every import job, before its final state (purge caches,
    // announce).
    std::function<void()> OnChange;
    std::function<int64_t()> Now;  // Unix seconds; the system clock when empty
    // Where import runs note the media files they stored before their rows
    // are written ("": nowhere, nothing to sweep).
    std::string PendingDir;
  };
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Options& Config() const { return opts_; }
  // Removes the media files that runs which never ended (the process
  // stopped) stored and gave no row. Called at start, before any job.
  void SweepLeftovers();

  using Run = std::function<RunOutcome(const Context&, Job&)>;
  // Starts a job of `kind` running `run` on a thread of its own, unless
  // starts are held off (IsStartRefused holds for that error).
  Result<std::shared_ptr<Job>> start(std::string_view kind, Run run);
  // Holds off new jobs while the whole content is replaced (a bundle
  // import): until ReleaseStarts every start() is refused with `refusal`.
  // False, and nothing held, while a job of kind `busy` runs. Tested and set
  // under the lock that lists a starting job, so a job starting meanwhile is
  // either refused or seen running. One hold at a time (its owner
  // serialises them).
  bool HoldStarts(std::string_view busy, Error refusal);
  void ReleaseStarts();
  // Whether a job of `kind` has the status "running".
  bool Running(std::string_view kind) const;
  std::shared_ptr<Job> Get(std::string_view id) const;
  // Every job, newest first, without log and result.
  std::vector<JobState> List() const;
  // False for an unknown id; ending an ended job changes nothing.
  bool Cancel(std::string_view id) const;
  // Cancels every job and waits for their threads, at most until the
  // deadline; false when a job was still running then (its page work is
  // bounded, so that only happens when a fetch or a store call hangs).
  bool Stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Name overrides "host:port:address" and a CA file for the site client
  // (tests only: they point site names at loopback servers). Call before
  // any job starts.
  void SetTestNetwork(std::vector<std::string> resolve, std::string caFile);

  const http::Client& client() const { return *client_; }
  int64_t now() const;

 private:
  void prune();  // under mu_

  const Options opts_;
  std::unique_ptr<http::Client> client_;
  const Context stop_ = Context::Background().WithCancel();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::optional<Error> held_;  // the refusal while starts are held off
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  size_t tasks_ = 0;
};

// The options the server makes its manager with: a job's change empties the
// page cache (`purgeCache`) and announces one "import" "imported" content
// change (`notify`); runs note their media files under `dataDir`/tmp
// (nowhere when dataDir is "").
Manager::Options ManagerOptions(store::Store& st, std::shared_ptr<media::Media> m, std::string_view dataDir,
                                std::function<void()> purgeCache,
                                std::function<void(const Context&, std::vector<api::Change>)> notify);

}  // namespace kr::importer
