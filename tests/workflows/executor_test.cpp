// The executor: delivery order, copies, delays, the step and time limits,
// log and trace bounds, failures and the result.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "run_fixture.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::M;

// Runs small flows through Engine::Execute and checks the RunResult: status, error text, trace
// order, logs and failures. The table test parses a flow, puts a JumpClock into the options and
// starts at the first node, so times come out exact. Two further tests use the real clock, for a
// blocked node that has to be interrupted and for a caller who cancels. The rest check the text
// and JSON forms without an engine.
struct ExecCase {
  const char* name;
  const char* flow;
  Duration timeout;
  const char* status;
  const char* error;
  const char* trace;  // ids of the traced steps in order
  std::function<void(const RunResult&)> check;
};

// Step 1 is s, after which a takes the even steps and b the odd ones. Step 300 is therefore a, the
// last one traced, and step 1001 would be b, the one named in the error.
const char* kLoop = R"({"nodes":[{"id":"s","type":"inject"},{"id":"a","type":"pass","name":"A"},
  {"id":"b","type":"pass","name":"B"}],
  "wires":[{"from":"s","out":0,"to":"a"},{"from":"a","out":0,"to":"b"},{"from":"b","out":0,"to":"a"}]})";

TEST(Execute, FlowsAsATable) {
  // A null trace leaves the order unchecked, and a null check adds no further assertions. In the
  // row with invalid wires only one wire into the join is usable, so it waits for a single message
  // and passes on [1].
  const ExecCase cases[] = {
      {"one start node", R"({"nodes":[{"id":"s","type":"inject"}]})", 30s, "ok", "", "s",
       [](const RunResult& r) {
         ASSERT_TRUE(r.Trace[0].Out);
         // Out has one string per output. A single message is written as a bare object, several as
         // an array, as the next case shows.
         EXPECT_EQ(*r.Trace[0].Out, std::vector<std::string>{R"({"payload":1})"});
         EXPECT_EQ(r.Trace[0].In, R"({"payload":1})");
         EXPECT_TRUE(r.Logs.empty());
         EXPECT_TRUE(r.Failures.empty());
         EXPECT_EQ(r.Summary(), "");
       }},
      {"two wires and two messages in queue order, each with its own copy",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"e","type":"emit","config":{"payloads":["m1","m2"]}},
          {"id":"a","type":"mark"},{"id":"b","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"e"},{"from":"e","out":0,"to":"a"},{"from":"e","out":0,"to":"b"}]})",
       30s, "ok", "", "s,e,a,b,a,b",
       [](const RunResult& r) {
         EXPECT_EQ((*r.Trace[1].Out)[0], R"([{"payload":"m1"},{"payload":"m2"}])");
         // The queue runs breadth first: m1 goes to a and b before m2 goes to either, which puts
         // the four deliveries at indexes 2 to 5.
         EXPECT_EQ(r.Trace[2].In, R"({"payload":"m1"})");
         EXPECT_EQ((*r.Trace[2].Out)[0], R"({"payload":{"seen":"a"}})");
         EXPECT_EQ(r.Trace[3].In, R"({"payload":"m1"})");  // a's change is not seen
         EXPECT_EQ(r.Trace[5].In, R"({"payload":"m2"})");
       }},
      {"a delay branch runs after the branch without delay",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"d","type":"delay","config":{"seconds":2}},
          {"id":"x","type":"pass"},{"id":"y","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"d"},{"from":"d","out":0,"to":"x"},{"from":"s","out":0,"to":"y"}]})",
       30s, "ok", "", "s,d,y,x",
       [](const RunResult& r) {
         // Indexes 1, 2 and 3 are d, y and x. The delay node itself finishes at once and only its
         // delivery to x is held back by 2000 ms, so y runs at the same time as d.
         EXPECT_EQ(r.Trace[3].Time - r.Trace[1].Time, 2000);
         EXPECT_EQ(r.Trace[2].Time, r.Trace[1].Time);
       }},
      {"the time limit cuts a delay",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"d","type":"delay","config":{"seconds":"2,5"}},
          {"id":"x","type":"pass"},{"id":"y","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"d"},{"from":"d","out":0,"to":"x"},{"from":"s","out":0,"to":"y"}]})",
       1500ms, "error", "time limit exceeded (1.5s)", "s,d,y",
       [](const RunResult& r) {
         // "2,5" is read as 2.5 seconds, beyond the 1.5 second limit. The run ends exactly at the
         // limit instead of waiting for the delivery, and the timeout is not counted as a node's
         // failure.
         EXPECT_EQ(r.Duration, 1500ms);
         EXPECT_TRUE(r.Failures.empty());
       }},
      {"a loop stops at 1000 steps with 300 traced", kLoop, 30s, "error",
       "\xE2\x80\x9C" "B\xE2\x80\x9D: more than 1000 steps \xE2\x80\x93 loop in the flow?", nullptr,
       [](const RunResult& r) {
         // Tracing stops at 300 entries while the step count goes on to 1000.
         EXPECT_EQ(r.Trace.size(), 300u);
         EXPECT_EQ(r.Trace[299].Node, "a");
         ASSERT_EQ(r.Logs.size(), 1u);
         EXPECT_EQ(r.Logs[0].Level, "error");
         EXPECT_EQ(r.Logs[0].Node, "b");
         EXPECT_EQ(r.Logs[0].Label, "B");
       }},
      {"600 log calls keep 500 lines and a warning",
       R"({"nodes":[{"id":"s","type":"logger","config":{"times":600}}]})", 30s, "ok", "", "s",
       [](const RunResult& r) {
         // The 500 lines that were kept, plus one warning that belongs to no node.
         ASSERT_EQ(r.Logs.size(), 501u);
         EXPECT_EQ(r.Logs[499].Node, "s");
         EXPECT_EQ(r.Logs[500].Level, "warn");
         EXPECT_EQ(r.Logs[500].Node, "");
         EXPECT_EQ(r.Logs[500].Message, "\xE2\x80\xA6 further output discarded (max. 500)");
       }},
      {"a 5000-byte log line is cut at 4000 bytes",
       R"({"nodes":[{"id":"s","type":"logger","config":{"bytes":5000}}]})", 30s, "ok", "", "s",
       [](const RunResult& r) {
         ASSERT_EQ(r.Logs.size(), 1u);
         // The cut mark comes on top of the 4000 bytes, so the stored text is slightly longer than
         // the limit.
         EXPECT_EQ(r.Logs[0].Message, std::string(4000, 'x') + " \xE2\x80\xA6");
         EXPECT_EQ(r.Logs[0].Label, "Logger");
       }},
      {"Timeout 0 ends the run before the first delivery", R"({"nodes":[{"id":"s","type":"inject"}]})", 0s,
       "error", "time limit exceeded (0s)", "", nullptr},
      {"two failing nodes", R"({"nodes":[{"id":"s","type":"inject"},
          {"id":"f1","type":"fail","name":"F1","config":{"error":"e1","retry":true}},
          {"id":"f2","type":"fail","config":{"error":"e2"}},{"id":"after","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"f1"},{"from":"s","out":0,"to":"f2"},{"from":"f1","out":0,"to":"after"}]})",
       30s, "error", "\xE2\x80\x9C" "F1\xE2\x80\x9D: e1 (and 1 more errors)", "s,f1,f2",
       [](const RunResult& r) {
         // A failed node has no Out at all, as opposed to an empty one, and sends nothing on. That
         // is why "after" is missing from the trace.
         EXPECT_FALSE(r.Trace[1].Out);
         EXPECT_EQ(r.Trace[1].Error, "e1");
         ASSERT_EQ(r.Failures.size(), 2u);
         // The message is included only for the retryable failure; the entry for f2 leaves it out.
         EXPECT_EQ(FailuresJSON(r.Failures),
                   R"([{"node":"f1","error":"e1","retryable":true,"msg":{"payload":1}},)"
                   R"({"node":"f2","error":"e2","retryable":false}])");
       }},
      {"a throwing node type fails that node only",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"t","type":"throw"},{"id":"p","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"t"},{"from":"s","out":0,"to":"p"}]})",
       30s, "error", "\xE2\x80\x9CThrow\xE2\x80\x9D: node type \"throw\" failed: boom", "s,t,p",
       [](const RunResult& r) { EXPECT_FALSE(r.Failures[0].Retryable); }},
      {"unknown type at run time", R"({"nodes":[{"id":"s","type":"inject"},{"id":"u","type":"nope"}],
          "wires":[{"from":"s","out":0,"to":"u"}]})",
       30s, "error", "\xE2\x80\x9C\xE2\x80\x9D: unknown node type \"nope\"", "s,u", nullptr},
      {"wires that skipped validation are ignored and not counted",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"j","type":"join"},{"id":"p","type":"pass"}],
          "wires":[{"from":"s","out":0,"to":"j"},{"from":"s","out":3,"to":"j"},{"from":"s","out":-1,"to":"j"},
            {"from":"s","out":0,"to":"zz"},{"from":"zz","out":0,"to":"j"},{"from":"j","out":0,"to":"p"}]})",
       30s, "ok", "", "s,j,p",
       [](const RunResult& r) { EXPECT_EQ(r.Trace[2].In, R"({"payload":[1]})"); }},
      {"an incomplete join warns at the end",
       R"({"nodes":[{"id":"s","type":"inject"},{"id":"j","type":"join","config":{"count":3}}],
          "wires":[{"from":"s","out":0,"to":"j"},{"from":"s","out":0,"to":"j"}]})",
       30s, "ok", "", "s,j,j",
       [](const RunResult& r) {
         // The configured count of 3 overrides the two wires that lead into the join. An
         // incomplete join is only a warning, so the status stays "ok".
         ASSERT_EQ(r.Logs.size(), 1u);
         EXPECT_EQ(r.Logs[0].Level, "warn");
         EXPECT_EQ(r.Logs[0].Message, "only 2 of 3 messages arrived \xE2\x80\x93 nothing passed on");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Parse(c.flow);
    ASSERT_TRUE(g) << g.error().Message();
    // Engine and clock are new for each row, so no registration or elapsed time carries over.
    Engine e = test::testEngine();
    test::JumpClock clock;
    RunOptions o;
    o.Timeout = c.timeout;
    clock.install(o);
    RunResult r = e.Execute(Context::Background(), *g, g->Nodes[0], M(R"({"payload":1})"), o);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    if (c.trace) {
      EXPECT_EQ(test::traceNodes(r), c.trace);
    }
    // A failed ASSERT inside the callback leaves only the callback, and the loop goes on with the
    // next row.
    if (c.check) c.check(r);
  }
}

// The node blocks until the engine calls its interrupt callback at the 50 ms limit. Without that
// call it gives up after 10 seconds and reports "not interrupted", which the checks on time and
// trace would both catch.
TEST(Execute, DeadlineInterruptsARunningNode) {
  Engine e = test::testEngine();
  NodeType block = test::Type("Block");
  block.Run = [](workflows::Run& r, const Node&, Message) -> Result<OutputLists> {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    r.SetInterrupt([&] {
      // The flag is set under the mutex so that the waiter cannot miss the notification between
      // testing the flag and going to sleep.
      std::lock_guard l(mu);
      stop = true;
      cv.notify_all();
    });
    std::unique_lock l(mu);
    bool interrupted = cv.wait_for(l, 10s, [&] { return stop; });
    // Unlocks before calling into the engine, so a callback that is waiting for mu is not held up
    // by this thread.
    l.unlock();
    // The callback refers to mu, cv and stop, which end with this function, so it must be
    // withdrawn before returning.
    r.SetInterrupt(nullptr);
    return Fail(Error::Plain(interrupted ? "interrupted" : "not interrupted"));
  };
  e.Register("block", block);
  auto g = Parse(R"({"nodes":[{"id":"b","type":"block"}]})");
  RunOptions o;
  o.Timeout = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = e.Execute(Context::Background(), *g, g->Nodes[0], {}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.Error, "time limit exceeded (50ms)");
  ASSERT_EQ(r.Trace.size(), 1u);
  EXPECT_EQ(r.Trace[0].Error, "interrupted");
  EXPECT_TRUE(r.Failures.empty());  // a failure after the deadline is only traced
}

TEST(Execute, RealClockWaitsForADelayAndCallerCancelStopsSilently) {
  Engine e = test::testEngine();
  auto g = Parse(R"({"nodes":[{"id":"s","type":"inject"},{"id":"d","type":"delay","config":{"seconds":0.02}},
      {"id":"x","type":"pass"}],"wires":[{"from":"s","out":0,"to":"d"},{"from":"d","out":0,"to":"x"}]})");
  RunOptions o;
  o.Timeout = 10s;
  RunResult r = e.Execute(Context::Background(), *g, g->Nodes[0], {}, o);
  EXPECT_EQ(test::traceNodes(r), "s,d,x");
  // The delay is 20 ms; the bound of 15 leaves room for rounding in the millisecond timestamps.
  EXPECT_GE(r.Trace[2].Time - r.Trace[1].Time, 15);

  Context caller = Context::Background().WithCancel();
  // Cancels from a second thread, because Execute keeps this one busy for the length of the 5
  // second delay.
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    caller.Cancel();
  });
  o.Timeout = 10s;
  auto slow = Parse(R"({"nodes":[{"id":"s","type":"inject"},{"id":"d","type":"delay","config":{"seconds":5}},
      {"id":"x","type":"pass"}],"wires":[{"from":"s","out":0,"to":"d"},{"from":"d","out":0,"to":"x"}]})");
  r = e.Execute(caller, *slow, slow->Nodes[0], {}, o);
  // Must come before the thread object goes out of scope, since destroying a joinable std::thread
  // ends the program.
  canceller.join();
  EXPECT_EQ(r.Status, "ok");  // cancellation adds no error
  EXPECT_EQ(test::traceNodes(r), "s,d");
  // Below the 5 second delay, so it holds only if cancelling cut the wait short.
  EXPECT_LT(r.Duration, 4s);
}

TEST(Execute, SummaryAndJSONForms) {
  RunResult r;
  EXPECT_EQ(r.Summary(), "");
  r.Response = Response{201, {}, "ok"};
  EXPECT_EQ(r.Summary(), "HTTP 201\nok");
  r.Response->Body = std::string(70000, 'b');
  // The limit covers the whole text: 9 bytes of status line and 70000 of body are cut to 65536,
  // and the 4 extra bytes are the length of a space plus an ellipsis in UTF-8.
  EXPECT_EQ(r.Summary().size(), 65536u + 4);

  std::vector<Trace> trace{{"a", 5, 1, "{}", std::nullopt, "bad <x>"}, {"b", 6, 0, "{}", {{"", "{}"}}, ""}};
  // A missing Out becomes null, and an empty error leaves its field out altogether.
  EXPECT_EQ(TraceJSON(trace), R"([{"node":"a","time":5,"ms":1,"in":"{}","out":null,"error":"bad \u003cx\u003e"},)"
                              R"({"node":"b","time":6,"ms":0,"in":"{}","out":["","{}"]}])");
  EXPECT_EQ(LogsJSON({{"info", "n", "N", "hi", 7}}),
            R"([{"level":"info","node":"n","label":"N","message":"hi","time":7}])");
}

TEST(Execute, DurationTextInGoForm) {
  // Duration counts nanoseconds, so Duration(1500) is 1.5 microseconds. From a minute up, the
  // smaller units are written even when zero, as in 2h0m0s; below a second a single unit with a
  // fraction is used.
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},          {500ms, "500ms"},       {90s, "1m30s"},     {5min, "5m0s"},
      {10s, "10s"},        {1500ms, "1.5s"},       {2h, "2h0m0s"},     {1500us, "1.5ms"},
      {Duration(7), "7ns"}, {Duration(1500), "1.5\xC2\xB5s"}, {-30s, "-30s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text);
}

}  // namespace
}  // namespace kr::workflows
