/*
 * Runs a flow from one start node. Engine::Execute turns the graph into lookup tables, and exec
 * then works through a queue of deliveries on one thread: runNode produces output lists, and
 * deliver queues copies for the wired receivers. Run errors gather in errs_, which decides the
 * final status, while logs and traces have limits of their own. The run's thread, the timer and
 * the context's done hook meet in Watch, whose mutex guards the end flag and the interrupt. The
 * remaining functions turn durations, logs, traces and failures into text or JSON.
 */
#include "workflows/run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>

#include "js/js.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "workflows/engine.h"
#include "workflows/internal/json.h"
#include "workflows/internal/timer.h"
#include "workflows/nodes.h"
#include "workflows/script.h"

namespace kr::workflows {

using std::chrono::steady_clock;
using std::chrono::system_clock;

const Error ErrFetchUnavailable = Error::Plain("HTTP requests are not available");

namespace {

int64_t unixMilli(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Outputs past this are a registry bug, not a flow to honour.
constexpr int kMaxOutputs = 1 << 16;

// A run longer than this is as good as unlimited, and start + limit stays
// within the clocks' range.
constexpr Duration kLongestTimeout = std::chrono::hours(24 * 365 * 100);

std::string preview(const Message& m) { return PreviewJSON(m, kMaxPreviewBytes); }

// Go's fraction printing: `v` with `prec` decimals, trailing zeros dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  // For v = 1050 and prec = 3 the unit becomes 1000, so the whole part is 1 and the fraction 50.
  uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // to_string drops leading zeros: 50 must be padded back to "050" before its trailing zero goes,
  // or 1.05 would read "1.5".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

// Below one second a single unit with decimals is used; from there on hours, minutes and seconds
// are joined. 90 s gives h = 0, m = 1 and a remainder of 30 s, so "1m30s".
std::string DurationText(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude of INT64_MIN does not fit an int64; it does fit a uint64.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  constexpr uint64_t us = 1000, ms = 1000 * us, s = 1000 * ms;
  if (u < us) return out + std::to_string(u) + "ns";
  if (u < ms) {
    appendFraction(out, u, 3);
    return out + "\xC2\xB5s";
  }
  if (u < s) {
    appendFraction(out, u, 6);
    return out + "ms";
  }
  uint64_t secs = u / s, h = secs / 3600, m = secs / 60 % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown the minutes are too, even at zero: 3600 s reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  appendFraction(out, u % (60 * s), 9);
  return out + "s";
}

std::string RunResult::Summary() const {
  if (!Response) return {};
  std::string s = Format("HTTP {}\n", Response->Status);
  s += Response->Body;
  return Truncate(s, kMaxSummaryBytes);
}

std::string LogsJSON(const std::vector<Log>& logs) {
  JSONWriter w;
  w.BeginArray();
  for (const Log& l : logs) {
    w.BeginObject().Key("level").String(l.Level).Key("node").String(l.Node).Key("label").String(l.Label);
    w.Key("message").String(l.Message).Key("time").Int(l.Time).EndObject();
  }
  return w.EndArray().Take();
}

std::string TraceJSON(const std::vector<Trace>& trace) {
  JSONWriter w;
  w.BeginArray();
  for (const Trace& t : trace) {
    w.BeginObject().Key("node").String(t.Node).Key("time").Int(t.Time).Key("ms").Int(t.MS).Key("in").String(t.In);
    w.Key("out");
    // A failed step has null here; a step that succeeded without outputs has an empty array.
    if (t.Out) {
      w.BeginArray();
      for (const auto& o : *t.Out) w.String(o);
      w.EndArray();
    } else {
      w.Null();
    }
    if (!t.Error.empty()) w.Key("error").String(t.Error);
    w.EndObject();
  }
  return w.EndArray().Take();
}

std::string FailuresJSON(const std::vector<Failure>& failures) {
  JSONWriter w;
  w.BeginArray();
  std::string msg;
  for (const Failure& f : failures) {
    w.BeginObject().Key("node").String(f.Node).Key("error").String(f.Error).Key("retryable").Bool(f.Retryable);
    if (f.Msg) {
      // The buffer is reused between failures and the encoder appends to it, so it must be emptied
      // first.
      msg.clear();
      if (!AppendCompactJSON(msg, *f.Msg)) msg = "{}";
      w.Key("msg").Raw(msg);
    }
    w.EndObject();
  }
  return w.EndArray().Take();
}

// What the timer thread and the context's done hook share with the run.
struct Run::Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // the run's context ended
  // Atomic because the timer callback sets it without taking mu.
  std::atomic<bool> timedOut{false};
  std::function<void()> interrupt;

  // Acts on the first call only. The interrupt runs with mu held, so SetInterrupt(nullptr) cannot
  // return while it is still running, and what it refers to may be destroyed afterwards.
  void end() {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    if (interrupt) interrupt();
    cv.notify_all();
  }
};

Run::Run(const workflows::Engine& e, RunOptions opts, kr::Context ctx)
    : e_(e), opts_(std::move(opts)), ctx_(ctx.WithCancel()), watch_(std::make_shared<Watch>()) {
  // The hooks hold the shared Watch, not the Run, so one that fires while the Run is being
  // destroyed still finds valid state.
  ctx_.OnDone([w = watch_] { w->end(); });
  if (auto at = ctx_.Deadline()) {
    timer_ = internal::AddTimer(*at, [w = watch_, c = ctx_] {
      // Set before Cancel, so that whoever the cancellation wakes can already see the reason.
      w->timedOut = true;
      c.Cancel();
    });
  }
}

// The interrupt is cleared before Cancel, because ending the context leads to Watch::end, which
// would otherwise call it during destruction.
Run::~Run() {
  if (timer_) internal::RemoveTimer(timer_);
  SetInterrupt(nullptr);
  ctx_.Cancel();  // releases the context's hooks and its link to the caller's
}

Result<js::VM*> Run::VM() {
  if (vm_) return vm_.get();
  auto vm = js::VM::New({.HeapCap = opts_.ScriptMemory});
  if (!vm) return Fail(Error::Plain(vm.error().Text));
  // Stored before setupVM, which calls VM() again to get the interpreter; with vm_ still empty
  // that would recurse.
  vm_ = std::move(*vm);
  setupVM(*this);
  return vm_.get();
}

TimePoint Run::now() const { return opts_.Now ? opts_.Now() : system_clock::now(); }

void Run::SetInterrupt(std::function<void()> fn) {
  std::lock_guard lock(watch_->mu);
  watch_->interrupt = std::move(fn);
  // Watch::end calls the interrupt just once, so one registered after the end has to be called
  // here.
  if (watch_->done && watch_->interrupt) watch_->interrupt();
}

Result<FetchResponse> Run::Fetch(std::string_view method, std::string_view url,
                                 const std::map<std::string, std::string>& headers, std::string_view body) {
  if (!opts_.Fetch) return Fail(ErrFetchUnavailable);
  return opts_.Fetch(ctx_, method, url, headers, body);
}

void Run::Log(std::string_view level, const Node* n, std::string_view text) {
  // The count goes from 499 to 501 in one call, as the 500th line brings the closing notice with
  // it. From then on this test drops everything.
  if (logs_.size() > kMaxLogs) return;
  workflows::Log l;
  l.Level = std::string(level);
  if (n) {
    l.Node = n->ID;
    l.Label = e_.Label(*n);
  }
  l.Message = Truncate(text, kMaxLogBytes);
  l.Time = unixMilli(now());
  int64_t t = l.Time;
  logs_.push_back(std::move(l));
  if (logs_.size() == kMaxLogs) {
    logs_.push_back({"warn", "", "", Format("\xE2\x80\xA6 further output discarded (max. {})", kMaxLogs), t});
  }
}

int64_t Run::joinCount(const Node& n) const {
  int64_t count = n.Num("count", 0);
  if (count >= 1) return count;
  auto it = incoming_.find(n.ID);
  return it == incoming_.end() ? 1 : std::max<int64_t>(1, it->second);
}

// The text goes to both the log and errs_. A full log may drop it, but errs_ still keeps it and
// turns the status to "error".
void Run::fail(const Node* n, std::string text) {
  if (n) text = "\xE2\x80\x9C" + e_.Label(*n) + "\xE2\x80\x9D: " + text;
  Log("error", n, text);
  errs_.push_back(std::move(text));
}

// Tells the two ways to end apart: a passed deadline sets timedOut_, while a cancellation by the
// caller just stops the loop.
bool Run::ended() {
  if (auto err = ctx_.Err()) {
    if (err->Is(ErrDeadlineExceeded)) timedOut_ = true;
    return true;
  }
  if (now() >= deadline_) {
    // Only an injected clock gets here before the context's own deadline.
    timedOut_ = true;
    ctx_.Cancel();
    return true;
  }
  return false;
}

void Run::settleDeadline() {
  // A call bounded by the run's deadline may give up a moment before it
  // (timeouts rounded down to milliseconds); its failure is the time limit's
  // doing, so let the deadline pass rather than record it as a node failure.
  constexpr auto grace = std::chrono::milliseconds(10);
  auto at = ctx_.Deadline();
  // With 20 ms left this returns at once; with 9 ms left it waits until the deadline or the end of
  // the context.
  if (!at || steady_clock::now() + grace < *at) return;
  std::unique_lock lock(watch_->mu);
  watch_->cv.wait_until(lock, *at, [&] { return watch_->done; });
}

void Run::sleepUntil(TimePoint until) {
  if (opts_.Sleep) {
    opts_.Sleep(ctx_, until);
    return;
  }
  std::unique_lock lock(watch_->mu);
  // The wall-clock due time becomes an offset on the steady clock, so a clock change during the
  // wait does not stretch it. The end of the context cuts the wait short.
  watch_->cv.wait_until(lock, steady_clock::now() + (until - system_clock::now()), [&] { return watch_->done; });
}

Result<OutputLists> Run::runNode(const Node& n, Message msg) {
  const NodeType* t = e_.Type(n.Type);
  if (!t) return Fail(Error::Plain("unknown node type " + Quote(n.Type)));
  if (!t->Run) return One(std::move(msg));
  // Exceptions become ordinary node failures here, so a throwing node type does not unwind exec
  // and lose the run's result.
  try {
    return t->Run(*this, n, std::move(msg));
  } catch (const std::exception& ex) {
    return Fail(Error::Plain(Format("node type {} failed: {}", Quote(n.Type), ex.what())));
  } catch (...) {
    return Fail(Error::Plain(Format("node type {} failed with an unknown exception", Quote(n.Type))));
  }
}

// Each message is encoded once: the text is the output's preview, every
// receiver's copy is parsed from it, and it is the receiver's input preview.
void Run::deliver(const Node& n, const OutputLists& out, TimePoint t0, workflows::Trace* entry,
                  std::deque<Delivery>& queue) {
  auto w = wires_.find(n.ID);
  const auto* wires = w == wires_.end() ? nullptr : &w->second;
  // A delay counts from the start of the step, not its finish. The zero time of other nodes lies
  // in the past, so exec takes those deliveries as due.
  TimePoint at = n.Type == "delay" ? t0 + delayOf(e_, n) : TimePoint{};
  // The trace never shrinks: once full, receivers need no previews.
  bool keepPreviews = trace_.size() + (entry ? 1 : 0) < kMaxTrace;
  if (entry) entry->Out.emplace();
  std::string text;
  for (size_t j = 0; j < out.size(); ++j) {
    const auto& list = out[j];
    // A node may return more lists than it has wired slots, hence the bounds check.
    const std::vector<const Node*>* receivers = wires && j < wires->size() ? &(*wires)[j] : nullptr;
    bool send = receivers && !receivers->empty();
    if (!send && !entry) continue;
    // Several messages are shown as a JSON array, a single one bare, and an empty list as an empty
    // text.
    std::string shown = list.size() > 1 ? "[" : "";
    for (size_t k = 0; k < list.size(); ++k) {
      text.clear();
      bool encoded = AppendCompactJSON(text, list[k]);
      if (entry && shown.size() <= kMaxPreviewBytes) {
        if (k > 0) shown += ',';
        shown += text;
      }
      if (!send) continue;
      for (const Node* to : *receivers) {
        // Parsing the text anew gives each receiver its own message, so branches cannot change
        // each other's data. A message that could not be encoded arrives empty.
        Delivery d{to, encoded ? internal::messageFromJSON(text) : Message{}, at, std::nullopt};
        if (keepPreviews) d.preview = Truncate(text, kMaxPreviewBytes);
        queue.push_back(std::move(d));
      }
    }
    if (!entry) continue;
    if (list.size() > 1) shown += ']';
    entry->Out->push_back(Truncate(shown, kMaxPreviewBytes));
  }
}

void Run::exec(const Node& start, Message msg) {
  std::deque<Delivery> queue;
  queue.push_back({&start, std::move(msg), TimePoint{}, std::nullopt});
  while (!queue.empty() && !ended()) {
    TimePoint t0 = now();
    // The first due delivery in queue order is taken, so due messages keep their order and
    // overtake delayed ones ahead of them.
    auto due = std::find_if(queue.begin(), queue.end(), [&](const Delivery& d) { return d.at <= t0; });
    if (due == queue.end()) {
      TimePoint earliest = std::min_element(queue.begin(), queue.end(), [](const Delivery& a, const Delivery& b) {
                             return a.at < b.at;
                           })->at;
      sleepUntil(std::min(earliest, deadline_));
      continue;
    }
    Delivery d = std::move(*due);
    queue.erase(due);
    // 1000 deliveries run; the 1001st fails the run, and what is still queued is dropped.
    if (++steps_ > kMaxSteps) {
      fail(d.node, Format("more than {} steps \xE2\x80\x93 loop in the flow?", kMaxSteps));
      break;
    }
    const Node& n = *d.node;
    // Entries past the trace's limit are dropped, so their previews are not made.
    bool traced = trace_.size() < kMaxTrace;
    workflows::Trace entry;
    entry.Node = n.ID;
    entry.Time = unixMilli(t0);
    if (traced) entry.In = d.preview ? std::move(*d.preview) : preview(d.msg);
    cur_ = &n;
    // A retryable failure hands the input back; only types that run code can fail.
    const NodeType* type = e_.Type(n.Type);
    std::optional<Message> input;
    // The input is copied before runNode consumes it, and just for types whose failure could be
    // retried, which spares the others the copy.
    if (type && type->Run && !type->NeverRetryable) input = d.msg;
    auto started = steady_clock::now();
    auto out = runNode(n, std::move(d.msg));
    entry.MS = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count();
    cur_ = nullptr;
    if (!out) {
      entry.Error = out.error().Message();
      // The order matters: if the deadline passes during this wait, ended() turns true and the
      // error stays in the trace alone, not in errs_ or failures_.
      settleDeadline();
      if (!ended()) {
        fail(&n, entry.Error);
        bool retry = input && IsRetryable(out.error());
        failures_.push_back({n.ID, entry.Error, retry, retry ? std::move(input) : std::nullopt});
      }
    } else {
      deliver(n, *out, t0, traced ? &entry : nullptr, queue);
    }
    if (traced) trace_.push_back(std::move(entry));
  }
}

RunResult Run::result(TimePoint started) const {
  RunResult r;
  r.Status = errs_.empty() ? "ok" : "error";
  if (!errs_.empty()) {
    r.Error = errs_.front();
    if (errs_.size() > 1) r.Error += Format(" (and {} more errors)", errs_.size() - 1);
  }
  r.Logs = logs_;
  r.Trace = trace_;
  r.Response = response_;
  r.Failures = failures_;
  r.Started = started;
  r.Duration = now() - started;
  return r;
}

RunResult Engine::Execute(const Context& caller, const Graph& g, const Node& start, Message msg,
                          RunOptions opts) const {
  TimePoint started = opts.Now ? opts.Now() : system_clock::now();
  // A negative limit becomes zero, and with zero ended() is true before the first delivery, so no
  // node runs.
  Duration timeout = std::clamp(opts.Timeout, Duration::zero(), kLongestTimeout);
  // The time limit message shows the limit as the host gave it, not the clamped one; it is read
  // before opts is moved away.
  Duration limit = opts.Timeout;
  Run r(*this, std::move(opts), caller.WithDeadline(steady_clock::now() + timeout));
  r.deadline_ = started + timeout;

  for (const Node& n : g.Nodes) {
    // With duplicate IDs the last node wins in both tables. The pointers lead into the graph,
    // which therefore has to outlive the run.
    r.byID_.insert_or_assign(n.ID, &n);
    r.wires_.insert_or_assign(n.ID, std::vector<std::vector<const Node*>>(
                                        static_cast<size_t>(std::clamp(Outputs(n), 0, kMaxOutputs))));
  }
  for (const Wire& w : g.Wires) {
    auto from = r.wires_.find(w.From);
    auto to = r.byID_.find(w.To);
    // Wires to unknown nodes or outputs are skipped before incoming_ is raised, so a join does not
    // wait for messages that cannot come.
    if (from == r.wires_.end() || to == r.byID_.end()) continue;
    if (w.Out < 0 || w.Out >= static_cast<int64_t>(from->second.size())) continue;
    from->second[static_cast<size_t>(w.Out)].push_back(to->second);
    ++r.incoming_[w.To];
  }

  if (r.opts_.Setup) {
    try {
      r.opts_.Setup(r);
    } catch (const std::exception& ex) {
      r.fail(nullptr, Format("setting up the run failed: {}", ex.what()));
    }
  }
  if (r.errs_.empty()) r.exec(start, std::move(msg));

  // Messages left in a join give a warning, which does not touch errs_, so the status stays as it
  // was.
  for (const auto& [id, buffered] : r.joins_) {
    if (buffered.empty()) continue;
    auto n = r.byID_.find(id);
    if (n == r.byID_.end()) continue;
    r.Log("warn", n->second,
          Format("only {} of {} messages arrived \xE2\x80\x93 nothing passed on", buffered.size(),
                 r.joinCount(*n->second)));
  }
  // Both flags are needed: the timer may fire after the queue ran empty, when ended() is no longer
  // asked. Coming last, this error leaves an earlier node failure as the first one in the result.
  if (r.timedOut_ || r.watch_->timedOut) r.fail(nullptr, Format("time limit exceeded ({})", DurationText(limit)));
  return r.result(started);
}

}  // namespace kr::workflows
