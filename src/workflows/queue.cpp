/*
 * Runs stored jobs on worker threads and converts jobs and times to and from text. Run and RunDue
 * call dispatch, which lists due jobs, claims each ID in busy_, waits for a slot and starts a
 * worker; Execute starts one directly, without a slot. The worker calls process, which resolves
 * the flow, runs the engine and writes the outcome to the store, and only then releases the ID.
 * That order, together with the release counts kept under mu_, stops a job from running again out
 * of a listing read before it was settled.
 */
#include "workflows/queue.h"

#include <boost/json/parse.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "util/crypto.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "workflows/engine.h"

namespace kr::workflows {

using namespace std::chrono_literals;

namespace {

// A wait longer than this is as good as forever, and now + wait stays in range.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last and January and February belong
  // to the year before. 1970-01-01 thus becomes year 1969 with era 4, yoe 369 and doy 306, and the
  // sum comes to 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000, which become -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2),
       se = digits(s, 17, 2);
  // The digit checks come first because they prove that s has at least 19 bytes, which makes the
  // reads of the separators valid.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits past the ninth are read but dropped; fewer are padded with zeros, so ".5" becomes
      // 500000000 nanoseconds.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || s[i + 3] != ':') return std::nullopt;
    // The offset is later taken off the local time: 12:00+02:00 gives 7200 seconds and so 10:00
    // UTC.
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
                 *mi * 60 + *se - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(frac)));
}

std::string JobJSON(const Job& j) {
  JSONWriter w;
  std::string msg;
  if (!AppendCompactJSON(msg, j.Msg)) msg = "{}";
  w.BeginObject().Key("id").String(j.ID).Key("flow").String(j.Flow).Key("node").String(j.Node);
  w.Key("msg").Raw(msg).Key("attempt").Int(j.Attempt);
  w.Key("next_at").String(FormatRFC3339(j.NextAt)).Key("created").String(FormatRFC3339(j.Created));
  if (!j.LastError.empty()) w.Key("last_error").String(j.LastError);
  return w.EndObject().Take();
}

Result<Job> ParseJob(std::string_view json) {
  boost::json::parse_options po;
  po.max_depth = kMaxDepth;
  boost::system::error_code ec;
  Value v = boost::json::parse(json, ec, {}, po);
  if (ec || !v.is_object()) return Fail(Error::Plain("job is not a JSON object"));
  const auto& o = v.get_object();
  Job j;
  // A missing or null field keeps its default and counts as read; only a value of another kind is
  // a failure. The time helper builds on this, so an empty time text is accepted too.
  auto text = [&](std::string_view key, std::string& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
  };
  auto time = [&](std::string_view key, TimePoint& out) -> bool {
    std::string s;
    if (!text(key, s)) return false;
    if (s.empty()) return true;
    auto t = ParseRFC3339(s);
    if (t) out = *t;
    return t.has_value();
  };
  if (!text("id", j.ID) || !text("flow", j.Flow) || !text("node", j.Node) || !text("last_error", j.LastError) ||
      !time("next_at", j.NextAt) || !time("created", j.Created))
    return Fail(Error::Plain("job has a field of the wrong kind"));
  if (auto it = o.find("msg"); it != o.end() && it->value().is_object()) j.Msg = it->value().get_object();
  if (auto it = o.find("attempt"); it != o.end() && it->value().is_number())
    j.Attempt = static_cast<int64_t>(it->value().to_number<double>());
  return j;
}

// Clamping sends attempt 0 to the first entry and anything beyond the list to the last: with five
// entries, attempt 9 uses index 4.
Duration RetryPolicy::wait(int64_t attempt) const {
  if (Backoff.empty()) return 1min;
  int64_t i = std::clamp<int64_t>(attempt - 1, 0, static_cast<int64_t>(Backoff.size()) - 1);
  return Backoff[static_cast<size_t>(i)];
}

RetryPolicy DefaultRetryPolicy() { return {6, {1min, 5min, 30min, 2h, 12h}}; }

Result<std::string> newJobID() {
  auto raw = RandomBytes(12);
  if (!raw) return Fail(raw.error());
  return HexLower(*raw);
}

// A count of running worker threads that someone can wait for. The queue's
// own count also owns the threads and joins them: a thread that has said it
// is done still runs its thread-local destructors (the TLS library's
// per-thread state among them), which must not race the process's exit.
struct Queue::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;
  void add() {
    std::lock_guard l(mu);
    ++n;
  }
  void done() {
    std::lock_guard l(mu);
    --n;
    cv.notify_all();
  }
  // Starts body on a thread of its own, counted until it returns.
  void spawn(std::function<void()> body) {
    // mu stays held until the thread is in the map. Even a very short body has to wait for mu
    // before it lists its ID in ended, so reap finds the entry.
    std::lock_guard l(mu);
    reap();
    ++n;
    // The thread's last step takes mu, so its id is recorded before it ends.
    std::thread t([this, body = std::move(body)] {
      body();
      std::lock_guard e(mu);
      ended.push_back(std::this_thread::get_id());
      --n;
      cv.notify_all();
    });
    auto id = t.get_id();
    threads.emplace(id, std::move(t));
  }
  // Joins the spawned threads too, since each records its ID in the same locked step that lowers
  // n. A thread counted here must not call this, as it would wait for itself.
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n == 0; });
    reap();
  }

 private:
  // Joins the threads that have finished their work; they hold no lock.
  void reap() {
    for (auto id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      it->second.join();
      threads.erase(it);
    }
    ended.clear();
  }
};

// The worker slots of one dispatcher.
struct Queue::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;
  bool stopped = false;  // the dispatcher's context ended
  // Waits for a slot; false when the context ended first.
  bool take() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return free > 0 || stopped; });
    if (stopped) return false;
    --free;
    return true;
  }
  void give() {
    std::lock_guard l(mu);
    ++free;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  }
};

Queue::Queue(const Engine& e, QueueOptions o) : e_(e), o_(std::move(o)), all_(std::make_shared<Tasks>()) {
  if (o_.Policy.MaxAttempts <= 0) o_.Policy = DefaultRetryPolicy();
  if (o_.Workers <= 0) o_.Workers = 4;
  if (o_.Poll <= Duration::zero()) o_.Poll = 5s;
}

// Workers use this queue through a plain pointer, so it has to stay alive until the last one is
// done.
Queue::~Queue() { all_->wait(); }

std::unique_ptr<Queue> Engine::NewQueue(QueueOptions o) const { return std::make_unique<Queue>(*this, std::move(o)); }

TimePoint Queue::now() const { return o_.Now ? o_.Now() : std::chrono::system_clock::now(); }

Result<Job> Queue::newJob(std::string_view flow, std::string_view node, const Message& msg) const {
  auto id = newJobID();
  if (!id) return Fail(id.error());
  Job j;
  j.ID = std::move(*id);
  j.Flow = std::string(flow);
  j.Node = std::string(node);
  j.Msg = CloneMsg(msg);
  j.NextAt = j.Created = now();
  return j;
}

// The flag keeps a wake-up that comes while the dispatcher is still listing or starting jobs; its
// next wait sees the flag and returns at once.
void Queue::poke() {
  std::lock_guard l(mu_);
  poked_ = true;
  wake_.notify_all();
}

void Queue::release(const std::string& id) {
  std::lock_guard l(mu_);
  busy_.erase(id);
  ++releases_;
  // The count matters only to listings already open: one begun at 7 skips a job released as 8,
  // while a listing begun afterwards reads the store's new state.
  if (!listings_.empty()) settled_.insert_or_assign(id, releases_);
}

void Queue::report(const Job& j, const RunResult* r, const Error* err) const {
  if (o_.OnResult) o_.OnResult(j, r, err);
}

void Queue::startWorker(std::function<void()> work, const std::shared_ptr<Tasks>& pass) {
  // Counted before the thread starts, or the pass could see zero and stop waiting while the job
  // has yet to begin.
  if (pass) pass->add();
  all_->spawn([work = std::move(work), pass] {
    // A host hook that throws is a bug, but it must not end the process
    // from a worker thread.
    try {
      work();
    } catch (const std::exception& ex) {
      log::Printf("workflows: job worker failed: {}", ex.what());
    } catch (...) {
      log::Line("workflows: job worker failed");
    }
    if (pass) pass->done();
  });
}

Result<Job> Queue::Enqueue(const Context& ctx, std::string_view flow, std::string_view node, const Message& msg) {
  auto made = newJob(flow, node, msg);
  if (!made) return Fail(made.error());
  Job& j = *made;
  KR_TRY(o_.Store->Save(ctx, j));
  poke();
  return j;
}

kr::Result<Queue::Outcome> Queue::Execute(const Context& ctx, std::string_view flow, std::string_view node,
                                          const Message& msg, Duration wait) {
  auto made = newJob(flow, node, msg);
  if (!made) return Fail(made.error());
  Job& j = *made;
  {
    // Claimed before it is saved: the job is due at once, and a dispatcher that lists it in
    // between would otherwise start it a second time.
    std::lock_guard l(mu_);
    busy_.insert(j.ID);
  }
  if (auto s = o_.Store->Save(ctx, j); !s) {
    release(j.ID);
    return Fail(s.error());
  }
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    // The outer optional says that the worker has finished, the inner one whether the flow could
    // run.
    std::optional<std::optional<RunResult>> value;
    bool cancelled = false;
  };
  auto ch = std::make_shared<Channel>();
  // The run outlives a caller that stops waiting, so it keeps the caller's
  // values (who asked, the hop count) but not its cancellation.
  startWorker(
      [this, j, ch, run = ctx.WithoutCancel()] {
        auto r = process(run, j);
        // Released before the value is published, so a caller that sees Finished finds the ID free
        // again.
        release(j.ID);
        std::lock_guard l(ch->mu);
        ch->value = std::move(r);
        ch->cv.notify_all();
      },
      nullptr);

  Context waiting = ctx.WithCancel();
  waiting.OnDone([ch] {
    std::lock_guard l(ch->mu);
    ch->cancelled = true;
    ch->cv.notify_all();
  });
  Outcome out;
  {
    std::unique_lock l(ch->mu);
    // A negative wait becomes zero, which only looks whether the result is already there.
    ch->cv.wait_for(l, std::clamp(wait, Duration::zero(), kLongestWait),
                    [&] { return ch->value.has_value() || ch->cancelled; });
    if (ch->value) {
      out.Result = std::move(*ch->value);
      out.Finished = true;
    }
  }
  // Comes after the block that holds ch->mu, because the callback locks it too.
  waiting.Cancel();
  return out;
}

void Queue::Run(const Context& ctx) {
  Context c = ctx.WithCancel();
  auto slots = std::make_shared<Slots>();
  slots->free = o_.Workers;
  c.OnDone([this, slots] {
    slots->stop();
    // Taking mu_ keeps the signal from falling between the loop's check of c.Done() and its sleep,
    // where it would be lost until the poll interval ends.
    std::lock_guard l(mu_);
    wake_.notify_all();
  });
  while (!c.Done()) {
    dispatch(c, slots, nullptr);
    std::unique_lock l(mu_);
    wake_.wait_for(l, o_.Poll, [&] { return poked_ || c.Done(); });
    // Cleared before the next pass lists jobs, so a poke during that pass sets it again.
    poked_ = false;
  }
  c.Cancel();
  all_->wait();
}

void Queue::RunDue(const Context& ctx) {
  Context c = ctx.WithCancel();
  auto slots = std::make_shared<Slots>();
  slots->free = o_.Workers;
  c.OnDone([slots] { slots->stop(); });
  auto pass = std::make_shared<Tasks>();
  dispatch(c, slots, pass);
  pass->wait();
  c.Cancel();
}

void Queue::dispatch(const Context& ctx, const std::shared_ptr<Slots>& slots, const std::shared_ptr<Tasks>& pass) {
  if (ctx.Done()) return;
  uint64_t began;
  {
    // The count is noted before the store is read, so a release that the listing may not reflect
    // gets a higher number.
    std::lock_guard l(mu_);
    began = releases_;
    listings_.insert(began);
  }
  struct Done {
    Queue& q;
    uint64_t began;
    ~Done() {
      std::lock_guard l(q.mu_);
      // Erases one entry by iterator, since erasing by value would also remove those of other
      // listings begun at the same count.
      q.listings_.erase(q.listings_.find(began));
      // A release at or below the start of the oldest open listing can no longer matter; with none
      // open, the maximum clears the map.
      uint64_t oldest = q.listings_.empty() ? UINT64_MAX : *q.listings_.begin();
      std::erase_if(q.settled_, [&](const auto& s) { return s.second <= oldest; });
    }
  } done{*this, began};
  auto due = o_.Store->Due(ctx, now(), 4 * o_.Workers);
  if (!due) return;
  for (Job& j : *due) {
    {
      std::lock_guard l(mu_);
      if (auto s = settled_.find(j.ID); s != settled_.end() && s->second > began) continue;
      if (!busy_.insert(j.ID).second) continue;
    }
    if (!slots->take()) {
      // The context ended while this job waited for a slot. Its claim is given back and the stored
      // job stays untouched, so a later pass can run it.
      release(j.ID);
      return;
    }
    // The loop waits for its workers; a job is not cut off by the stop.
    startWorker(
        [this, j = std::move(j), slots, run = ctx.WithoutCancel()] {
          process(run, j);
          release(j.ID);
          slots->give();
        },
        pass);
  }
}

std::optional<RunResult> Queue::process(const Context& ctx, Job j) {
  auto resolved = [&]() -> Result<std::pair<Graph, RunOptions>> {
    // A standard exception from the hook becomes an ordinary error, so the job goes through retry
    // and report like one whose flow could not be resolved.
    try {
      return o_.Resolve(ctx, j.Flow);
    } catch (const std::exception& ex) {
      return Fail(Error::Plain(Format("resolving failed: {}", ex.what())));
    }
  }();
  if (!resolved) {
    const Error& why = resolved.error();
    retry(ctx, j, Error::WithCause(Format("flow {}: {}", j.Flow, why.Message()), why), IsPermanent(why));
    report(j, nullptr, &why);
    return std::nullopt;
  }
  auto& [graph, opts] = *resolved;
  const Node* start = nullptr;
  for (const Node& n : graph.Nodes) {
    if (n.ID == j.Node) start = &n;
  }
  if (!start) {
    Error gone = Error::Plain(Format("node {} no longer exists in flow {}", j.Node, j.Flow));
    retry(ctx, j, gone, true);
    report(j, nullptr, &gone);
    return std::nullopt;
  }
  RunResult r = e_.Execute(ctx, graph, *start, CloneMsg(j.Msg), std::move(opts));
  bool startFailed = false;
  for (const Failure& f : r.Failures) {
    if (f.Node == j.Node) {
      // Several failures may name the start node; the first alone decides, so Attempt rises once
      // per run.
      if (!startFailed) retry(ctx, j, Error::Plain(f.Error), !f.Retryable);
      startFailed = true;
    } else if (f.Retryable) {
      auto id = newJobID();
      if (!id) continue;  // no id, no follow-up: the failure stays in the result
      Job follow;
      follow.ID = std::move(*id);
      follow.Flow = j.Flow;
      follow.Node = f.Node;
      if (f.Msg) follow.Msg = *f.Msg;
      // The node has already failed once, so the follow-up starts at 1: under the default policy
      // it waits 1 minute, and its next failure makes it 2 and waits 5.
      follow.Attempt = 1;
      follow.Created = now();
      follow.NextAt = follow.Created + o_.Policy.wait(1);
      follow.LastError = f.Error;
      (void)o_.Store->Save(ctx, follow);
    }
  }
  // Deleted after the follow-ups are saved, so a process that ends in between leaves the job to
  // run again rather than losing them. After a failed start, retry has already dealt with the
  // stored job.
  if (!startFailed) (void)o_.Store->Delete(ctx, j.ID);
  report(j, &r, nullptr);
  return r;
}

// Works on its own copy, so the job that process hands to report shows the count from before this
// failure. With 6 attempts allowed, a job at 5 rises to 6 and goes to Dead; one at 0 rises to 1
// and waits for the first back-off entry.
void Queue::retry(const Context& ctx, Job j, const Error& err, bool permanent) {
  ++j.Attempt;
  j.LastError = err.Message();
  if (permanent || j.Attempt >= o_.Policy.MaxAttempts) {
    (void)o_.Store->Dead(ctx, j);
    return;
  }
  j.NextAt = now() + o_.Policy.wait(j.Attempt);
  (void)o_.Store->Save(ctx, j);
}

}  // namespace kr::workflows
