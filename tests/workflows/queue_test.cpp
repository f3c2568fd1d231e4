// The durable job queue over an in-memory job store and a clock that the
// test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "run_fixture.h"
#include "workflows/queue.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::M;

// Drives the job queue by hand: a test enqueues or executes a job, calls RunDue, and then reads
// the store to see whether the job was removed, put off or buried. The store, the clock and the
// flow table are plain data that the test owns, so waits of a minute pass by moving a number. Flow
// texts are parsed again on each resolve, and a node type that waits on a gate holds a job in the
// running state for as long as a test needs. Store calls can come from several threads, so the
// store locks its own mutex, while the fixture's mutex guards what the callbacks collect.
class MemStore : public JobStore {
 public:
  // Removal and burial happen under one lock, so a concurrent reader finds the job in exactly one
  // of the two places.
  Result<void> Dead(const Context&, const Job& j) override {
    std::lock_guard l(mu);
    jobs.erase(j.ID);
    dead.push_back(j);
    return Ok();
  }
  Result<void> Delete(const Context&, std::string_view id) override {
    std::lock_guard l(mu);
    jobs.erase(std::string(id));
    return Ok();
  }
  Result<std::vector<Job>> Due(const Context&, TimePoint now, int limit) override {
    // The inner scope releases the lock before the hook runs. A hook may wait for a running job to
    // settle, and settling takes the same lock, so holding it here would deadlock.
    std::vector<Job> out;
    {
      std::lock_guard l(mu);
      for (const auto& [id, j] : jobs) {
        // A job whose NextAt equals now is already due. Jobs come out in ID order, the order of
        // the map, until the limit is reached.
        if (j.NextAt <= now && static_cast<int>(out.size()) < limit) out.push_back(j);
      }
    }
    if (afterDue) afterDue();  // what happens between the listing and its use
    return out;
  }
  // Inserts or replaces by ID, so saving a changed job overwrites its earlier state. A refused
  // save leaves the map as it was.
  Result<void> Save(const Context&, const Job& j) override {
    std::lock_guard l(mu);
    if (failSave) return Fail(Error::Plain("disk full"));
    jobs[j.ID] = j;
    return Ok();
  }
  // Returns copies, so a test can inspect jobs without the lock while workers go on.
  std::vector<Job> all() {
    std::lock_guard l(mu);
    std::vector<Job> out;
    for (const auto& [id, j] : jobs) out.push_back(j);
    return out;
  }
  std::vector<Job> buried() {
    std::lock_guard l(mu);
    return dead;
  }

  std::mutex mu;
  std::map<std::string, Job> jobs;
  // Kept in order of burial and not keyed by ID, so a job buried twice would show up twice.
  std::vector<Job> dead;
  bool failSave = false;
  // Runs on the thread that called Due; when empty, nothing happens between listing and return.
  std::function<void()> afterDue;
};

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    flows["ok"] = R"({"nodes":[{"id":"s","type":"inject"}]})";
    // The retry flag makes the failure retryable; the next flow fails the same way without it and
    // so is not tried again.
    flows["start fails"] = R"({"nodes":[{"id":"s","type":"fail","config":{"error":"busy","retry":true}}]})";
    flows["start broken"] = R"({"nodes":[{"id":"s","type":"fail","config":{"error":"bad input"}}]})";
    // The start node succeeds and only the node behind it fails, which separates a later failure
    // from a failed start.
    flows["later fails"] = R"({"nodes":[{"id":"s","type":"mark"},{"id":"h","type":"http-request",
        "config":{"url":"http://127.0.0.1:1/hook?key=k"}}],"wires":[{"from":"s","out":0,"to":"h"}]})";
    flows["blocks"] = R"({"nodes":[{"id":"s","type":"block"}]})";
    NodeType block = test::Type("Block");
    block.Run = [this](workflows::Run&, const Node&, Message m) -> Result<OutputLists> {
      // Counted before the wait, so a test that sees a count above zero knows the run is inside
      // the node. The wait is bounded so that a gate left closed cannot hang the test for good.
      ++blockRuns;
      gate.wait_for(10s);
      return One(std::move(m));
    };
    engine.Register("block", block);
  }

  QueueOptions options() {
    QueueOptions o;
    o.Store = store;
    // An unknown flow is an ordinary error and is tried again, except for one name whose error is
    // marked permanent. This gives both outcomes from the same lookup.
    o.Resolve = [this](const Context&, std::string_view flow) -> Result<std::pair<Graph, RunOptions>> {
      auto it = flows.find(std::string(flow));
      if (it == flows.end()) {
        Error e = Error::Plain("no such flow");
        return Fail(flow == "gone for good" ? Permanent(e) : e);
      }
      auto g = Parse(it->second);
      RunOptions ro;
      ro.Timeout = 10s;
      // Refuses each request without touching the network, so the http-request node fails the same
      // way on every machine.
      ro.Fetch = [](const Context&, std::string_view, std::string_view, const std::map<std::string, std::string>&,
                    std::string_view) -> Result<FetchResponse> { return Fail(Error::Plain("connection refused")); };
      return std::pair{*g, ro};
    };
    // The lambda holds the shared pointer and not the time, so it follows later changes to the
    // clock and keeps it alive.
    auto clock = now;
    o.Now = [clock] { return *clock; };
    // The result and the error may each be null, so both are tested before use. The lock is needed
    // because jobs can finish on worker threads.
    o.OnResult = [this](const Job& j, const RunResult* r, const Error* err) {
      std::lock_guard l(mu);
      reports.push_back(j.ID + ":" + (r ? r->Status : "") + (err ? err->Message() : ""));
    };
    return o;
  }

  Engine engine = test::testEngine();
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::map<std::string, std::string> flows;
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1'700'000'000));
  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<int> blockRuns{0};
  std::promise<void> open;
  // Must be declared after the promise, since members are initialised in that order. A shared
  // future lets several runs wait, and once the gate is open later runs pass at once.
  std::shared_future<void> gate = open.get_future().share();
};

TEST_F(QueueTest, NewQueueDefaults) {
  QueueOptions o;
  o.Store = store;
  o.Resolve = options().Resolve;
  auto q = engine.NewQueue(o);
  const QueueOptions& got = q->Options();
  EXPECT_EQ(got.Policy.MaxAttempts, 6);
  EXPECT_EQ(got.Policy.Backoff, (std::vector<Duration>{1min, 5min, 30min, 2h, 12h}));
  EXPECT_EQ(got.Workers, 4);
  EXPECT_EQ(got.Poll, 5s);
  // The wait after attempt n is entry n-1, held within the list: attempt 2 gives 5 minutes, 0
  // falls back to the first entry, and 9 stays at the last one, 12 hours.
  const std::pair<int, Duration> waits[] = {{0, 1min}, {1, 1min}, {2, 5min}, {5, 12h}, {9, 12h}};
  for (const auto& [attempt, want] : waits) EXPECT_EQ(got.Policy.wait(attempt), want);
  // With an empty list there is no entry to pick, and the wait is one minute.
  EXPECT_EQ((RetryPolicy{3, {}}.wait(2)), 1min);
}

// RunDue returns only when the jobs it started are settled; the checks right after each call
// depend on that.
TEST_F(QueueTest, RetriesAndDeadJobs) {
  auto q = engine.NewQueue(options());
  // A retryable failure of the start node: attempt 1, due a minute later.
  auto j = q->Enqueue(Context::Background(), "start fails", "s", M(R"({"payload":1})"));
  ASSERT_TRUE(j);
  q->RunDue(Context::Background());
  auto waiting = store->all();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Attempt, 1);
  EXPECT_EQ(waiting[0].NextAt, *now + 1min);
  EXPECT_EQ(waiting[0].LastError, "busy");
  q->RunDue(Context::Background());  // not due yet
  EXPECT_EQ(store->all()[0].Attempt, 1);

  // A failure that is not retryable, a removed start node and a flow that is
  // gone for good: dead at once.
  ASSERT_TRUE(q->Enqueue(Context::Background(), "start broken", "s", {}));
  ASSERT_TRUE(q->Enqueue(Context::Background(), "ok", "removed", {}));
  ASSERT_TRUE(q->Enqueue(Context::Background(), "gone for good", "s", {}));
  ASSERT_TRUE(q->Enqueue(Context::Background(), "not there yet", "s", {}));
  // Four jobs are due here. The first one still waits for its minute, as the clock has not moved.
  q->RunDue(Context::Background());
  std::set<std::string> deadErrors;
  for (const Job& d : store->buried()) {
    EXPECT_EQ(d.Attempt, 1);
    deadErrors.insert(d.LastError);
  }
  // Compared as a set because the order in which the jobs are processed does not matter.
  EXPECT_EQ(deadErrors, (std::set<std::string>{"bad input", "node removed no longer exists in flow ok",
                                               "flow gone for good: no such flow"}));
  bool retried = false;
  for (const Job& w : store->all()) {
    if (w.Flow == "not there yet") {
      retried = true;
      EXPECT_EQ(w.LastError, "flow not there yet: no such flow");
    }
  }
  EXPECT_TRUE(retried);
  // One from the first RunDue, none from the second, which found nothing due, and four from the
  // third.
  EXPECT_EQ(reports.size(), 5u);  // every processed job is reported

  // A policy of three attempts without back-off list: one minute each, dead
  // at the third failure.
  auto store3 = std::make_shared<MemStore>();
  QueueOptions o3 = options();
  o3.Store = store3;
  o3.Policy = {3, {}};
  auto q3 = engine.NewQueue(o3);
  ASSERT_TRUE(q3->Enqueue(Context::Background(), "start fails", "s", {}));
  // Failures at t and t+1min put the job off by a minute each; moving the clock makes it due
  // again, and the third failure at t+2min buries it.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    q3->RunDue(Context::Background());
    ASSERT_EQ(store3->all().size(), 1u);
    EXPECT_EQ(store3->all()[0].Attempt, attempt);
    EXPECT_EQ(store3->all()[0].NextAt, *now + 1min);
    *now += 1min;
  }
  q3->RunDue(Context::Background());
  EXPECT_TRUE(store3->all().empty());
  ASSERT_EQ(store3->buried().size(), 1u);
  EXPECT_EQ(store3->buried()[0].Attempt, 3);
}

// The follow-up job starts at the failed node with the input that node had, so the nodes before it
// are not run a second time. The failure just seen already counts as attempt 1.
TEST_F(QueueTest, LaterNodeFailureBecomesAFollowUpJob) {
  auto q = engine.NewQueue(options());
  auto j = q->Enqueue(Context::Background(), "later fails", "s", M(R"({"payload":1})"));
  ASSERT_TRUE(j);
  q->RunDue(Context::Background());
  auto left = store->all();
  ASSERT_EQ(left.size(), 1u);  // the job itself is done
  const Job& f = left[0];
  EXPECT_NE(f.ID, j->ID);
  EXPECT_EQ(f.Flow, "later fails");
  EXPECT_EQ(f.Node, "h");
  EXPECT_EQ(CompactJSON(f.Msg), R"({"payload":{"seen":"s"}})");  // the request node's input
  EXPECT_EQ(f.Attempt, 1);
  EXPECT_EQ(f.NextAt, *now + 1min);
  EXPECT_EQ(f.Created, *now);
  // The address in the error lacks the query string, so the key in it is not stored with the job.
  EXPECT_EQ(f.LastError, "GET http://127.0.0.1:1/hook: connection refused");
  EXPECT_TRUE(store->buried().empty());
}

TEST_F(QueueTest, ExecuteWaitsOrLeavesTheJobRunning) {
  auto q = engine.NewQueue(options());
  auto done = q->Execute(Context::Background(), "ok", "s", M(R"({"payload":2})"), 10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Finished);
  ASSERT_TRUE(done->Result);
  EXPECT_EQ(done->Result->Status, "ok");
  EXPECT_TRUE(store->all().empty());

  // A wait of zero returns at once with the job still running, so there is no result yet.
  auto pending = q->Execute(Context::Background(), "blocks", "s", {}, 0s);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Finished);
  EXPECT_FALSE(pending->Result);
  ASSERT_EQ(store->all().size(), 1u);  // saved and due, but busy
  while (blockRuns == 0) std::this_thread::sleep_for(1ms);
  // The job is listed as due while its first run is held at the gate; the count of 1 below shows
  // that it was not started again.
  q->RunDue(Context::Background());
  // Must come before the reset, which waits for a job that is itself waiting for the gate.
  open.set_value();
  q.reset();  // waits for the running job
  EXPECT_EQ(blockRuns, 1);
  EXPECT_TRUE(store->all().empty());

  store->failSave = true;
  auto q2 = engine.NewQueue(options());
  auto refused = q2->Execute(Context::Background(), "ok", "s", {}, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disk full");
  EXPECT_FALSE(q2->Enqueue(Context::Background(), "ok", "s", {}));
}

// A listing read while a job still ran holds a stale copy of it: once the
// run has settled the job, the copy must not run it again.
TEST_F(QueueTest, AJobSettledAfterTheListingIsNotRunAgain) {
  auto q = engine.NewQueue(options());
  std::future<Result<Queue::Outcome>> first;
  // Called from inside RunDue, after the list was copied: it lets the blocked run go on and
  // returns only when Execute has its result. A promise can be set only once, so this relies on a
  // single listing.
  store->afterDue = [&] {
    open.set_value();
    first.wait();
  };
  first = std::async(std::launch::async, [&] { return q->Execute(Context::Background(), "blocks", "s", {}, 10s); });
  while (blockRuns == 0) std::this_thread::sleep_for(1ms);
  q->RunDue(Context::Background());
  auto out = first.get();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Finished);
  q.reset();
  EXPECT_EQ(blockRuns, 1);
  EXPECT_TRUE(store->all().empty());
}

// A job acts for its caller: the caller's values reach Resolve and the run,
// its end does not, even when the caller has stopped waiting.
TEST_F(QueueTest, JobsKeepTheCallersValuesButNotItsCancellation) {
  // Only the address matters: it serves as a key that no other value can share.
  static const int who = 0;
  QueueOptions o = options();
  std::vector<std::string> seen;
  // The initialiser copies the old resolver before the assignment replaces it, so the wrapper
  // calls the original and not itself.
  o.Resolve = [&, resolve = o.Resolve](const Context& ctx, std::string_view flow) {
    const std::any* v = ctx.Value(&who);
    std::lock_guard l(mu);
    seen.push_back((v ? std::any_cast<std::string>(*v) : "none") + (ctx.Done() ? " ended" : " alive"));
    return resolve(ctx, flow);
  };
  auto q = engine.NewQueue(o);
  Context ended = Context::Background().WithValue(&who, std::string("ann")).WithCancel();
  ended.Cancel();
  auto out = q->Execute(ended, "ok", "s", {}, 10s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(q->Enqueue(Context::Background(), "ok", "s", {}));
  q->RunDue(Context::Background().WithValue(&who, std::string("loop")));
  // The resolver refers to locals of this test, so the queue has to be finished before they are
  // read.
  q.reset();  // waits for the job Execute left running
  std::lock_guard l(mu);
  std::sort(seen.begin(), seen.end());
  // The enqueued job carries the value of the context given to RunDue, not that of the one given
  // to Enqueue.
  EXPECT_EQ(seen, (std::vector<std::string>{"ann alive", "loop alive"}));
}

TEST_F(QueueTest, RunWakesOnEnqueueAndStopsWithItsContext) {
  QueueOptions o = options();
  o.Poll = 1h;  // only the wake-up can start the job in time
  std::promise<void> processed;
  o.OnResult = [&](const Job&, const RunResult*, const Error*) { processed.set_value(); };
  auto q = engine.NewQueue(o);
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { q->Run(ctx); });
  // May run before or after the loop has begun to wait; the job has to be picked up in both cases.
  ASSERT_TRUE(q->Enqueue(Context::Background(), "ok", "s", {}));
  EXPECT_EQ(processed.get_future().wait_for(10s), std::future_status::ready);
  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(store->all().empty());
}

TEST(Job, IDsAndJSON) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto made = newJobID();
    ASSERT_TRUE(made.has_value());
    std::string id = *made;
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);

  Job j;
  j.ID = "0123456789abcdef01234567";
  j.Flow = "f";
  j.Node = "n";
  j.Msg = M(R"({"payload":{"b":1,"a":"<"}})");
  j.Attempt = 2;
  // The fraction is written with all nine digits here and left out for the whole second in
  // Created.
  j.NextAt = TimePoint(std::chrono::seconds(1'700'000'000) + 123456789ns);
  j.Created = TimePoint(std::chrono::seconds(1'700'000'000));
  std::string json = JobJSON(j);
  EXPECT_EQ(json, R"({"id":"0123456789abcdef01234567","flow":"f","node":"n","msg":{"payload":{"a":"\u003c","b":1}},)"
                  R"("attempt":2,"next_at":"2023-11-14T22:13:20.123456789Z","created":"2023-11-14T22:13:20Z"})");
  auto back = ParseJob(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(JobJSON(*back), json);
  j.LastError = "x";
  EXPECT_NE(JobJSON(j).find(R"("last_error":"x")"), std::string::npos);

  // The offset is subtracted: 23:13:20.5 at +01:00 is 22:13:20.5 UTC, half a second after
  // 1,700,000,000.
  EXPECT_EQ(ParseRFC3339("2023-11-14T23:13:20.5+01:00"), TimePoint(std::chrono::seconds(1'700'000'000) + 500ms));
  // The separator must be a T, and the next line shows that a time without a zone is refused too.
  EXPECT_FALSE(ParseRFC3339("2023-11-14 23:13:20Z"));
  EXPECT_FALSE(ParseRFC3339("2023-11-14T23:13:20"));
  EXPECT_FALSE(ParseJob(R"({"next_at":"yesterday"})"));
}

}  // namespace
}  // namespace kr::workflows
