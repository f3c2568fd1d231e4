// The server's publishing loop: its first pass at start switches a due
// page through an ordinary update under "Schedule".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/content_fixture.h"
#include "store/activity.h"
#include "store/pages.h"
#include "util/time.h"

namespace kr::server {
namespace {

using namespace std::chrono_literals;

class SchedulerServerTest : public ContentAPITest {};

TEST_F(SchedulerServerTest, TheServersPublishingLoopRunsAPassAtStart) {
  const int64_t id = page(site(), "p", R"(,"publish_at":)" + std::to_string(NowUnix() + 3600));
  // Created an hour ahead, then moved by plain SQL to five seconds ago, so the page is already due
  // when the loop starts.
  exec("UPDATE pages SET publish_at = " + std::to_string(NowUnix() - 5) + " WHERE id = " + std::to_string(id));
  // Drops the events of the setup, so the exact match below sees just what the loop announced.
  clearEvents();
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { srv_->Scheduler(ctx); });
  bool published = false;
  // Polls up to 500 times, 10 ms apart: about five seconds before the test gives up.
  for (int i = 0; i < 500 && !published; ++i) {
    published = store::GetPage(*store_, id)->Published;
    if (!published) std::this_thread::sleep_for(10ms);
  }
  // The lambda takes no stop token, so the loop's signal to end is this context; cancel must come
  // before join.
  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(published);
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed page updated"});
  store::ActivityFilter f;
  f.Author = "Schedule";
  auto acts = store::ListActivity(*store_, f);
  ASSERT_TRUE(acts);
  ASSERT_EQ(acts->size(), 1u);
  EXPECT_EQ((*acts)[0].Action, "published");
}

}  // namespace
}  // namespace kr::server
