// The background loops' pacing: a stop reaches a loop at once, also while
// its step is busy with long work.
#include "api/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace kr::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LoopTest, BusyLoopEndsPromptlyWhenTheStopArrives) {
  Context bg = Context::Background().WithCancel();
  std::latch busy(1);
  std::atomic<int> steps{0};
  std::atomic<bool> workCut{false};
  std::thread loop([&] {
    api::RunEvery(bg, 1h, [&](const Context& ctx) {
      ++steps;
      busy.count_down();
      // A long operation (a download, a rebuild) that follows the token.
      workCut = !api::StopWait(ctx).Sleep(1h);
    });
  });
  busy.wait();
  auto t0 = Clock::now();
  bg.Cancel();
  loop.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(workCut);
  EXPECT_EQ(steps, 1);
}

TEST(LoopTest, RunsEveryIntervalAndNotAfterTheStop) {
  Context bg = Context::Background().WithCancel();
  std::atomic<int> steps{0};
  std::thread loop([&] { api::RunEvery(bg, 5ms, [&](const Context&) { ++steps; }); });
  while (steps < 3) std::this_thread::sleep_for(1ms);
  bg.Cancel();
  loop.join();
  const int seen = steps;
  EXPECT_GE(seen, 3);

  // Stopped before it starts: the step never runs, and every later wait
  // ends at once.
  int ran = 0;
  api::RunEvery(bg, 1h, [&](const Context&) { ++ran; });
  EXPECT_EQ(ran, 0);
  api::StopWait after(bg);
  auto t0 = Clock::now();
  EXPECT_FALSE(after.Sleep(1h));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(api::StopWait(Context::Background()).Sleep(1ms));
}

}  // namespace
}  // namespace kr::api
