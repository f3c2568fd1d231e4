// The job machinery with stand-in runs: final states, the log cap,
// snapshots, pruning, listing, cancelling and the change hook.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "importer/importer.h"
#include "util/fields.h"

namespace kr::importer {
namespace {

// Drives the import job manager with small lambdas in place of real scans and imports, so that
// each test decides when a run ends and what it returns. A test starts a job, lets it finish,
// cancels it or stops the manager, and then checks a snapshot of the job's state or its JSON.
// waitEnded polls snapshots until the status leaves "running", while a Gate keeps a run going
// until the test opens it or the job's context ends. The change hook and the clock are passed in
// through the manager's options, which lets tests observe the hook's timing and set job times by
// hand.
JobState waitEnded(const Job& j) {
  // At most 2000 polls of 5 ms, so about ten seconds before the job counts as stuck.
  for (int i = 0; i < 2000; ++i) {
    JobState s = j.Snapshot(0);
    if (s.Status != "running") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a function
  // that returns a value.
  ADD_FAILURE() << "job still running";
  return j.Snapshot(0);
}

// A run that ends when the test lets it (or its context ends).
struct Gate {
  std::atomic<bool> open{false};
  // The returned run copies the outcome but keeps a pointer to this Gate, so the Gate has to
  // outlive every run made from it.
  Manager::Run run(RunOutcome out = {}) {
    return [this, out](const Context& ctx, Job&) {
      while (!open.load() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return out;
    };
  }
};

// A full log still takes the line that closes the job, after the counts of
// the lines that were repeated.
TEST(ImportJobs, FullLogKeepsItsLastLine) {
  Job j(JobState{}, Context::Background());
  const std::string icon = "http://x.test/favicon.ico";
  for (int i = 0; i < 3; ++i) j.logc("warn", icon, "import.fileNotImported", "file not imported: HTTP 404");
  // The three icon warnings share one entry, so with "page 0" to "page 2998" the log reaches its
  // cap of 3000. The remaining page lines are dropped, and the closing line becomes entry 3001.
  for (size_t i = 0; i < kMaxJobLog + 10; ++i) j.logc("warn", "", "import.pageFailed", "page " + std::to_string(i));
  j.logEnd("info", "import.done", "Done.");
  const JobState s = j.Snapshot(0);
  ASSERT_EQ(s.Log.size(), kMaxJobLog + 1);
  EXPECT_EQ(s.Log.front().Message, "file not imported: HTTP 404");
  EXPECT_EQ(s.Log[1].Message, "page 0");
  EXPECT_EQ(s.Log.back().Code, "import.done");
  EXPECT_EQ(s.Log[kMaxJobLog - 1].Message, "page 2998");  // no room left for the count

  Job k(JobState{}, Context::Background());
  // Repeats take no room: 2953 equal warnings end as the first line, one line with the count, and
  // the closing line. The count includes the first occurrence and is added to the line's own
  // params.
  for (int i = 0; i < 2953; ++i)
    k.logc("warn", icon, "import.fileNotImported", "file not imported: HTTP 404", {{"error", "\"HTTP 404\""}});
  k.logEnd("info", "import.done", "Done.");
  const JobState t = k.Snapshot(0);
  ASSERT_EQ(t.Log.size(), 3u);
  EXPECT_EQ(t.Log[1].Message, "file not imported: HTTP 404 (2953 times)");
  EXPECT_EQ(t.Log[1].Params, "{\"count\":2953,\"error\":\"HTTP 404\"}");
  EXPECT_EQ(t.Log[2].Code, "import.done");
}

TEST(ImportJobs, FinalStates) {
  std::vector<std::string> seenAtChange;
  std::shared_ptr<Job> current;
  std::mutex mu;
  // The hook reads current under the lock that is held while current is assigned, so it cannot see
  // a half-written pointer. The scans below leave current null, so a hook call after one of them
  // would dereference null.
  Manager m(Manager::Options{nullptr, nullptr, [&] {
                               std::lock_guard lock(mu);
                               seenAtChange.push_back(current->Snapshot(0).Status);
                             }, {}, {}});
  {
    auto j = m.start("scan", [](const Context&, Job&) {
      return RunOutcome{"{\"base\":\"x\"}", std::nullopt};
    }).value();
    EXPECT_EQ(j->ID().size(), 16u);
    EXPECT_EQ(j->ID().find_first_not_of("0123456789abcdef"), std::string::npos);
    const JobState s = waitEnded(*j);
    EXPECT_EQ(s.Status, "done");
    EXPECT_EQ(s.Result, "{\"base\":\"x\"}");
    EXPECT_GT(s.FinishedAt, 0);
  }
  {
    const Error e = Error::New("import.startUnreachable", "start page not reachable: HTTP 500",
                               {{"error", ParamText("HTTP 500")}});
    auto j = m.start("scan", [e](const Context&, Job&) { return RunOutcome{"", e}; }).value();
    const std::string json = ToJSON(waitEnded(*j));
    EXPECT_NE(json.find("\"status\":\"failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"error\":\"start page not reachable: HTTP 500\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"error_code\":\"import.startUnreachable\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"error_params\":{\"error\":\"HTTP 500\"}"), std::string::npos) << json;
    // An ended job without a result carries an explicit null, whereas a running job leaves the key
    // out.
    EXPECT_NE(json.find("\"result\":null"), std::string::npos) << json;
  }
  {
    // Cancelled: no error whatever the run returned.
    Gate g;
    auto j = m.start("scan", g.run({"", Error::Plain("context canceled")})).value();
    EXPECT_EQ(ToJSON(j->Snapshot(0)).find("\"result\""), std::string::npos);  // absent while running
    EXPECT_TRUE(m.Cancel(j->ID()));
    const std::string json = ToJSON(waitEnded(*j));
    EXPECT_NE(json.find("\"status\":\"cancelled\""), std::string::npos) << json;
    // The open-ended prefix matches "error", "error_code" and "error_params" alike, so none of the
    // three may appear.
    EXPECT_EQ(json.find("\"error"), std::string::npos) << json;
    // Cancelling an ended job changes nothing.
    EXPECT_TRUE(m.Cancel(j->ID()));
    EXPECT_EQ(j->Snapshot(0).Status, "cancelled");
    // False means that the id is unknown; a job that has already ended still answers true.
    EXPECT_FALSE(m.Cancel("0000000000000000"));
  }
  {
    // The change hook runs after an import job that failed, before its
    // final state; never after a scan.
    Gate g;
    {
      std::lock_guard lock(mu);
      current = m.start("import", g.run({"", Error::Plain("boom")})).value();
    }
    g.open = true;
    EXPECT_EQ(waitEnded(*current).Status, "failed");
    std::lock_guard lock(mu);
    // A single entry shows that the hook ran once for the import and not for the earlier scans,
    // and that the status was still "running" at that moment.
    EXPECT_EQ(seenAtChange, (std::vector<std::string>{"running"}));
  }
}

TEST(ImportJobs, LogCapAndSnapshots) {
  Manager m(Manager::Options{});
  auto j = m.start("scan", [](const Context&, Job& job) {
    for (int i = 0; i < 3005; ++i)
      job.logc("info", i % 2 ? "https://example.test/" : "", i % 2 ? "import.x" : "", "line " + std::to_string(i),
               i == 0 ? Params{{"count", ParamInt(7)}, {"error", ParamText("e")}} : Params{});
    job.update([](JobState& s) { s.Done = 42; });
    job.setPhase("Following links", "import.phaseCrawl");
    return RunOutcome{};
  }).value();
  const JobState s = waitEnded(*j);
  EXPECT_EQ(s.Log.size(), kMaxJobLog);
  EXPECT_EQ(s.Log.back().Message, "line 2999");
  EXPECT_EQ(s.Done, 42);
  EXPECT_EQ(s.PhaseCode, "import.phaseCrawl");
  EXPECT_EQ(ToJSON(s.Log[0]).find("\"url\""), std::string::npos);
  EXPECT_NE(ToJSON(s.Log[0]).find("\"params\":{\"count\":7,\"error\":\"e\"}"), std::string::npos) << ToJSON(s.Log[0]);
  EXPECT_EQ(ToJSON(s.Log[1]).find("\"params\""), std::string::npos);
  EXPECT_NE(ToJSON(s.Log[1]).find("\"code\":\"import.x\""), std::string::npos);
  // An offset at the end of the log, past it or below zero yields no lines; a negative one is not
  // treated as zero.
  for (int64_t since : {int64_t{3000}, int64_t{3001}, int64_t{-1}}) {
    SCOPED_TRACE(since);
    EXPECT_TRUE(j->Snapshot(since).Log.empty());
  }
  // The offset counts lines already seen: 3000 - 2990 leaves 10.
  EXPECT_EQ(j->Snapshot(2990).Log.size(), 10u);
}

TEST(ImportJobs, PruningKeepsTwentyAndEveryRunningJob) {
  std::atomic<int64_t> now{1000};
  {
    Manager m(Manager::Options{nullptr, nullptr, {}, [&] { return now.load(); }, {}});
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 20; ++i) {
      // A distinct time for each job makes "oldest" and "newest first" well defined; jobs started
      // within the same tick could not be told apart.
      now = 1000 + i;
      jobs.push_back(m.start("scan", [](const Context&, Job&) { return RunOutcome{}; }).value());
      waitEnded(*jobs.back());
    }
    now = 2000;
    auto last = m.start("scan", [](const Context&, Job&) { return RunOutcome{}; }).value();
    waitEnded(*last);
    EXPECT_FALSE(m.Get(jobs[0]->ID()));  // the oldest ended job
    EXPECT_TRUE(m.Get(jobs[1]->ID()));
    const auto list = m.List();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().ID, last->ID());  // newest first
    // Listed states come without log and result, even for ended jobs; those are read from the
    // single job.
    for (const JobState& s : list) {
      EXPECT_TRUE(s.Log.empty());
      EXPECT_EQ(ToJSON(s).find("\"result\""), std::string::npos);
    }
  }
  {
    Manager m(Manager::Options{nullptr, nullptr, {}, [&] { return now.load(); }, {}});
    Gate g;
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 25; ++i) {
      now = 3000 + i;
      // The running jobs are the five oldest, so pruning by age alone would remove them first.
      const bool running = i < 5;
      jobs.push_back(m.start("scan", running ? g.run() : Manager::Run([](const Context&, Job&) { return RunOutcome{}; })).value());
      if (!running) waitEnded(*jobs.back());
    }
    // Five running and twenty ended jobs: the newest twenty are the ended
    // ones, and the running ones are never removed.
    EXPECT_EQ(m.List().size(), 25u);
    g.open = true;
  }
}

TEST(ImportJobs, StopEndsRunningJobs) {
  Gate g;
  std::shared_ptr<Job> j;
  {
    Manager m(Manager::Options{});
    j = m.start("scan", g.run()).value();
    // The gate stays closed, so only the cancelled context can end the run. The state is read
    // without waiting, which requires Stop to return only after the job has its final state.
    m.Stop();
    EXPECT_EQ(j->Snapshot(0).Status, "cancelled");
  }
}

// What keeps website imports out while a bundle replaces the content.
TEST(ImportJobs, HeldStartsAndRunningImportsExcludeEachOther) {
  const Error refusal = Error::Plain("content being replaced");
  Manager m(Manager::Options{});
  ASSERT_TRUE(m.HoldStarts("import", refusal));
  // The hold names "import" as the kind that must not be running, yet while it lasts a scan is
  // refused as well, with the holder's error as the reason.
  auto refused = m.start("scan", [](const Context&, Job&) { return RunOutcome{}; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsStartRefused(refused.error()));
  EXPECT_EQ(refused.error().Message(), "content being replaced");
  EXPECT_TRUE(m.List().empty());
  m.ReleaseStarts();

  // A running scan does not stand in the way; a running import does.
  for (const std::string kind : {"scan", "import"}) {
    SCOPED_TRACE(kind);
    Gate g;
    auto job = m.start(kind, g.run());
    ASSERT_TRUE(job);
    const bool held = m.HoldStarts("import", refusal);
    EXPECT_EQ(held, kind == "scan");
    if (held) m.ReleaseStarts();
    g.open = true;
    waitEnded(**job);
  }

  // At the same moment: never both.
  for (int round = 0; round < 200; ++round) {
    Gate g;
    // The latch releases both threads together, so either call may come first. The closed gate
    // keeps a started import running until both have returned; if it could finish early, a later
    // hold would rightly succeed too and the check below would fail.
    std::latch go(2);
    bool held = false;
    Result<std::shared_ptr<Job>> job = Fail(Error::Plain("not started"));
    std::thread holder([&] {
      go.arrive_and_wait();
      held = m.HoldStarts("import", refusal);
    });
    std::thread starter([&] {
      go.arrive_and_wait();
      job = m.start("import", g.run());
    });
    holder.join();
    starter.join();
    ASSERT_FALSE(held && job) << "round " << round;
    // Exactly one side has to win: refusing both would also keep them apart, but would block the
    // work for no reason.
    ASSERT_TRUE(held || job) << "round " << round;
    if (held) m.ReleaseStarts();
    g.open = true;
    // The run still reads this round's Gate, so it has to end before the Gate goes out of scope.
    if (job) waitEnded(**job);
  }
}

}  // namespace
}  // namespace kr::importer
