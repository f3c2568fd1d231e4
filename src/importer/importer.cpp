// Import jobs: ids, final states, the job log, pruning and cancelling.
#include "importer/importer.h"

#include <algorithm>
#include <thread>

#include "api/events.h"
#include "http/client.h"
#include "safenet/safenet.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/time.h"
#include "util/params_json.h"

namespace kr::importer {

// Runs jobs on detached threads and keeps their states in memory for others to read.
// Manager::start lists a job, counts it in tasks_ and launches the thread, which calls the run,
// writes the final state and counts itself out; Stop waits for that count to reach zero. A run
// reports through its Job, whose own mutex guards state and log, and readers get copies from
// Snapshot. Where both are held, the manager's mu_ is taken before the job's, so nothing holding a
// job's lock may call into the manager's job list.
const FieldTable<LogEntry>& LogEntry::Fields() {
  static const FieldTable<LogEntry> t{
      {"time", &LogEntry::Time},
      {"level", &LogEntry::Level},
      {"message", &LogEntry::Message},
      {"url", &LogEntry::URL, kOmitEmpty},
      {"code", &LogEntry::Code, kOmitEmpty},
      {"params", &LogEntry::Params, kRaw | kOmitEmpty},
  };
  return t;
}

const FieldTable<JobState>& JobState::Fields() {
  // The kRaw members hold finished JSON text. They are omitted when empty, because an empty string
  // is not a JSON value.
  static const FieldTable<JobState> t{
      {"id", &JobState::ID},
      {"kind", &JobState::Kind},
      {"status", &JobState::Status},
      {"phase", &JobState::Phase},
      {"phase_code", &JobState::PhaseCode, kOmitEmpty},
      {"done", &JobState::Done},
      {"total", &JobState::Total},
      {"files", &JobState::Files},
      {"assets", &JobState::Assets},
      {"error", &JobState::Error, kOmitEmpty},
      {"error_code", &JobState::ErrorCode, kOmitEmpty},
      {"error_params", &JobState::ErrorParams, kRaw | kOmitEmpty},
      {"log", &JobState::Log},
      {"result", &JobState::Result, kRaw | kOmitEmpty},
      {"started_at", &JobState::StartedAt},
      {"finished_at", &JobState::FinishedAt, kOmitEmpty},
  };
  return t;
}

namespace {

// Not a hard limit: prune leaves running jobs in place, however many there are.
constexpr size_t kKeptJobs = 20;

}  // namespace

JobState Job::Snapshot(int64_t since) const {
  std::lock_guard lock(mu_);
  JobState c;
  const auto n = static_cast<int64_t>(st_.Log.size());
  // With 5 entries, 3 yields the last two, while 5, 9 and -1 yield none. Callers that need no log
  // pass -1.
  if (since < 0 || since > n) since = n;
  // Copy everything but the log, then the wanted part of it.
  std::vector<LogEntry> log(st_.Log.begin() + since, st_.Log.end());
  // The values are matched by position, so they must follow the member order of JobState; a new
  // member there needs its place here.
  c = JobState{st_.ID,    st_.Kind,     st_.Status,    st_.Phase,  st_.PhaseCode,  st_.Done,
               st_.Total, st_.Files,    st_.Assets,    st_.Error,  st_.ErrorCode,  st_.ErrorParams,
               std::move(log), st_.Result, st_.StartedAt, st_.FinishedAt};
  return c;
}

void Job::logc(std::string_view level, std::string_view url, std::string_view code, std::string message,
               Params params) {
  std::lock_guard lock(mu_);
  // Params are not part of the key: entries that differ only in them count as one, and the first
  // one's params are kept.
  std::string key;
  for (std::string_view part : {level, url, code, std::string_view(message)}) key.append(part).push_back('\n');
  if (auto it = seen_.find(key); it != seen_.end()) {
    ++it->second.times;
    return;
  }
  // Tested after the lookup, so a known entry is still counted when the log is full. A new one is
  // then not remembered either, which bounds seen_ as well.
  if (st_.Log.size() >= kMaxJobLog) return;
  LogEntry e{NowUnix(), std::string(level), std::move(message), std::string(url), std::string(code),
             ParamsJSON(params)};
  // Copies the entry before the next line moves it away; the two must not be swapped.
  seen_.emplace(std::move(key), Repeated{e, std::move(params), 1});
  st_.Log.push_back(std::move(e));
}

void Job::logEnd(std::string_view level, std::string_view code, std::string message, Params params) {
  std::lock_guard lock(mu_);
  for (auto& [key, r] : seen_) {
    // The 1 keeps a place for the closing entry: at 2999 of 3000 lines no more repeats are added,
    // and the closing entry becomes the 3000th.
    if (r.times < 2 || st_.Log.size() + 1 >= kMaxJobLog) continue;
    LogEntry e = r.first;
    e.Time = NowUnix();
    e.Message += Format(" ({} times)", r.times);
    r.params["count"] = ParamInt(r.times);
    e.Params = ParamsJSON(r.params);
    st_.Log.push_back(std::move(e));
  }
  seen_.clear();
  st_.Log.push_back({NowUnix(), std::string(level), std::move(message), "", std::string(code), ParamsJSON(params)});
}

// `change` runs with the job's lock held, so it must not call Snapshot, logc or another member
// that locks; the mutex is not recursive.
void Job::update(const std::function<void(JobState&)>& change) {
  std::lock_guard lock(mu_);
  change(st_);
}

// Both are set under one lock, so a snapshot never pairs a phase with the code of another.
void Job::setPhase(std::string_view phase, std::string_view code) {
  std::lock_guard lock(mu_);
  st_.Phase = phase;
  st_.PhaseCode = code;
}

Manager::Manager(Options opts) : opts_(std::move(opts)) { SetTestNetwork({}, ""); }

Manager::Options ManagerOptions(store::Store& st, std::shared_ptr<media::Media> m, std::string_view dataDir,
                                std::function<void()> purgeCache,
                                std::function<void(const Context&, std::vector<api::Change>)> notify) {
  auto changed = [purgeCache = std::move(purgeCache), notify = std::move(notify)] {
    // The cache is emptied before the announcement, so whoever reloads on hearing it does not get
    // the old pages. `purgeCache` may be empty, but `notify` is called untested and must be set.
    if (purgeCache) purgeCache();
    api::Change c;
    c.Kind = "import";
    c.Action = "imported";
    notify(Context::Background(), {std::move(c)});
  };
  return Manager::Options{&st, std::move(m), std::move(changed), {},
                          dataDir.empty() ? "" : std::string(dataDir) + "/tmp"};
}

// Waits without a deadline, because the detached threads use this manager until they count
// themselves out.
Manager::~Manager() { Stop(); }

void Manager::SetTestNetwork(std::vector<std::string> resolve, std::string caFile) {
  http::ClientOptions co = safenet::Transport();
  co.Timeout = std::chrono::seconds(60);
  co.FollowRedirects = true;
  co.Resolve = std::move(resolve);
  co.CAFile = std::move(caFile);
  // Destroys the previous client, so a reference obtained from client() must not be kept across
  // this call.
  client_ = std::make_unique<http::Client>(std::move(co));
}

int64_t Manager::now() const { return opts_.Now ? opts_.Now() : NowUnix(); }

bool Manager::Stop(std::chrono::steady_clock::time_point deadline) {
  stop_.Cancel();
  std::unique_lock lock(tasksMu_);
  return tasksDone_.wait_until(lock, deadline, [this] { return tasks_ == 0; });
}

namespace {
// Only the address serves as the mark; the value has no meaning.
const char startRefusedTag = 0;
}  // namespace

bool IsStartRefused(const Error& e) { return e.HasMark(&startRefusedTag); }

Result<std::shared_ptr<Job>> Manager::start(std::string_view kind, Run run) {
  const Context ctx = stop_.WithCancel();
  auto id = RandomBytes(8);
  JobState st;
  st.ID = id ? HexLower(*id) : std::string(16, '0');
  st.Kind = kind;
  st.Status = "running";
  st.StartedAt = now();
  auto job = std::make_shared<Job>(std::move(st), ctx);
  {
    // Tested and listed under one lock with HoldStarts: a hold and a job
    // starting at the same time can never both go ahead.
    std::lock_guard lock(mu_);
    if (held_) {
      // The job is not listed yet, so a refused start cannot be found by id.
      ctx.Cancel();
      return Fail(Error::Mark(*held_, &startRefusedTag));
    }
    jobs_[job->ID()] = job;
    // Called after listing; the new job is already marked running, so it cannot be pruned itself.
    prune();
  }
  {
    // Counted before the thread exists. If the thread counted itself, a Stop in between could see
    // zero and let the manager be destroyed beneath it.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  // Worked out now because `kind` is a view whose text may be gone when the thread runs.
  const bool import = kind == "import";
  std::thread([this, job, ctx, import, run = std::move(run)] {
    RunOutcome out;
    // An exception leaving a thread function would terminate the whole process.
    try {
      out = run(ctx, *job);
    } catch (const std::exception& e) {
      out.Err = Error::Plain(std::string("internal error: ") + e.what());
    }
    // Also called for a failed or cancelled import, and before the final state is set, so a client
    // that sees the job finished finds the change already announced.
    if (import && opts_.OnChange) opts_.OnChange();
    const int64_t end = now();
    job->update([&](JobState& s) {
      s.FinishedAt = end;
      s.Result = out.Result.empty() ? "null" : out.Result;
      // Comes before the error test, as a cancelled run may well return an error and should not
      // count as failed.
      if (ctx.Done()) {
        s.Status = "cancelled";
      } else if (out.Err) {
        s.Status = "failed";
        s.Error = out.Err->Message();
        if (auto coded = out.Err->As()) {
          s.ErrorCode = coded->Code();
          s.ErrorParams = ParamsJSON(coded->ParamsMap());
        }
      } else {
        s.Status = "done";
      }
    });
    // Must follow the update above, where a cancelled context would mark every job as cancelled.
    ctx.Cancel();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    // Notified with the lock held: once it is released, Stop may return and the condition variable
    // be destroyed.
    tasksDone_.notify_all();
  }).detach();
  return job;
}

void Manager::prune() {
  if (jobs_.size() <= kKeptJobs) return;
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [id, j] : jobs_) order.emplace_back(j->Snapshot(-1).StartedAt, id);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The order is newest first, so with 23 jobs only the three oldest are looked at, and those
  // still running stay.
  for (size_t i = kKeptJobs; i < order.size(); ++i) {
    auto it = jobs_.find(order[i].second);
    if (it->second->Snapshot(-1).Status != "running") jobs_.erase(it);
  }
}

std::shared_ptr<Job> Manager::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Copies the pointers under mu_ and takes the snapshots after releasing it, so a busy job does not
// block starts and lookups.
std::vector<JobState> Manager::List() const {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, j] : jobs_) all.push_back(j);
  }
  std::vector<JobState> out;
  for (const auto& j : all) {
    JobState s = j->Snapshot(-1);
    s.Result.clear();
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const JobState& a, const JobState& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

// The answer can be outdated once returned; holding off starts therefore needs the test inside
// HoldStarts.
bool Manager::Running(std::string_view kind) const {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, j] : jobs_) all.push_back(j);
  }
  for (const auto& j : all) {
    const JobState s = j->Snapshot(-1);
    if (s.Kind == kind && s.Status == "running") return true;
  }
  return false;
}

bool Manager::HoldStarts(std::string_view busy, Error refusal) {
  std::lock_guard lock(mu_);
  // Unlike Running, keeps mu_ from this test until held_ is set, so no job can be listed in
  // between.
  for (const auto& [id, j] : jobs_)
    if (const JobState s = j->Snapshot(-1); s.Kind == busy && s.Status == "running") return false;
  held_ = std::move(refusal);
  return true;
}

void Manager::ReleaseStarts() {
  std::lock_guard lock(mu_);
  held_.reset();
}

bool Manager::Cancel(std::string_view id) const {
  auto j = Get(id);
  if (!j) return false;
  j->cancel();
  return true;
}

}  // namespace kr::importer
