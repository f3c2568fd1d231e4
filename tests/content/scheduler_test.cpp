// Scheduled publishing: due pages and entries switched through ordinary
// updates under "Schedule", the activity entries and the one purge of a
// pass, failing records logged once, and the loop's first pass at start.
//
// Due times are written into the rows directly: a time that "came due" is
// one that lies in the past of the clock the update itself reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "collections/items_apply.h"
#include "content/activity.h"
#include "content/items_family.h"
#include "content/scheduler.h"
#include "store/activity.h"
#include "store/pages.h"
#include "store/revisions.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::content {
namespace {

using namespace std::chrono_literals;

// These live outside the fixture because keepLine is a free function with no fixture to reach. The
// lock is needed since the loop test runs the scheduler on a second thread while the test thread
// may read the lines.
std::mutex schedLogMu;
std::vector<std::string> schedLogLines;
void keepLine(std::string_view line) {
  std::lock_guard lock(schedLogMu);
  schedLogLines.emplace_back(line);
}

class SchedulerTest : public ItemsTest {
 protected:
  // The base runs first because store_ and hooked_ are dereferenced right after it.
  void SetUp() override {
    ItemsTest::SetUp();
    log::SetSink(keepLine);
    activity_ = std::make_unique<content::ActivityLog>(*store_, access::TrustedProxies::Default());
    // The scheduler gets its effects as callbacks: activity goes to the real log, while a purge
    // merely raises a counter. The clock passed here serves the loop, with 5 ms between passes;
    // tests that call pass() hand over the real time instead.
    sched_ = std::make_unique<content::ScheduledPublishing>(
        content::ScheduledPublishing::Deps{*hooked_, [this](store::Activity a) { activity_->logActivity(std::move(a)); },
                                  [this] { ++purges_; }},
        content::ScheduledPublishing::Options{[this] { return clock_.load(); }, 5ms});
  }
  void TearDown() override {
    // The sink is removed before the lines are cleared, so no late line slips in. The buffer
    // outlives the fixture, and without the clearing one test's lines would show up in the next.
    log::SetSink(nullptr);
    {
      std::lock_guard lock(schedLogMu);
      schedLogLines.clear();
    }
    ItemsTest::TearDown();
  }

  // Runs one pass on the test's own thread and returns how many records were switched; a record
  // whose update failed is not counted.
  int pass() { return sched_->runSchedules(Context::Background(), NowUnix()); }
  // Returns the scheduler's lines from "schedule:" onwards, which drops whatever the logger puts
  // in front, and cuts trailing newlines so that tests can compare whole strings. Other log lines
  // are ignored.
  std::vector<std::string> logged() {
    std::lock_guard lock(schedLogMu);
    std::vector<std::string> out;
    for (const std::string& l : schedLogLines)
      if (auto at = l.find("schedule:"); at != std::string::npos) {
        std::string line = l.substr(at);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        out.push_back(line);
      }
    return out;
  }
  // The scheduler's activity entries, oldest first, as "author action kind
  // id title site collection".
  std::vector<std::string> activity() {
    // Filtering by author leaves out the entries that the setup requests produce under other
    // names.
    store::ActivityFilter f;
    f.Author = "Schedule";
    auto list = store::ListActivity(*store_, f);
    std::vector<std::string> out;
    // The store lists the newest entry first, so walking backwards gives the order in which things
    // happened.
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      out.push_back(it->Author + " " + it->Action + " " + it->Kind + " " + it->ObjectID + " " + it->Title + " " +
                    std::to_string(it->SiteID) + " " + it->Collection);
    return out;
  }
  store::Page pageRow(int64_t id) { return *store::GetPage(*store_, id); }
  store::Item itemRow(const store::Collection& c, int64_t id) { return *store::GetItem(*store_, c.ID, id); }
  static std::string s(int64_t n) { return std::to_string(n); }

  std::unique_ptr<content::ActivityLog> activity_;
  std::unique_ptr<content::ScheduledPublishing> sched_;
  // Atomic because the loop thread raises the counter and reads the clock while the test thread
  // reads the one and sets the other.
  std::atomic<int> purges_{0};
  // At 0 no record with a real due time is due, so a test that starts the loop has to set this
  // clock first.
  std::atomic<int64_t> clock_{0};
};

TEST_F(SchedulerTest, PublishesAPageOnceItsTimeHasComeAndPurgesOnce) {
  const int64_t root = site();
  // A publish time in the future makes the page start unpublished, although the request does not
  // say so.
  const int64_t id = page(root, "news", R"(,"publish_at":)" + s(NowUnix() + 30));
  ASSERT_FALSE(pageRow(id).Published);
  clearFx();

  // Nothing due yet: nothing changes, nothing is purged.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(purges_, 0);
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(activity().empty());

  // The time was 30 seconds ahead, so taking off 60 puts it about 30 seconds in the past.
  exec("UPDATE pages SET publish_at = publish_at - 60 WHERE id = " + s(id));
  EXPECT_EQ(pass(), 1);
  store::Page p = pageRow(id);
  EXPECT_TRUE(p.Published);
  // Zero means that no time is set. Clearing it together with the switch is what keeps the next
  // pass from picking the page up again.
  EXPECT_EQ(p.PublishAt, 0);
  EXPECT_EQ(purges_, 1);
  // The two spaces surround an empty collection name, since pages have none; the activity entry
  // below ends in a space for the same reason.
  EXPECT_EQ(changes(), std::vector<std::string>{"page updated  #" + s(id)});
  EXPECT_EQ(activity(), std::vector<std::string>{"Schedule published page " + s(id) + " news (/news) " + s(root) + " "});
  // The switch goes through an ordinary update, so it also stores a revision of the unpublished
  // state, under the scheduler's own name.
  auto revs = store::ListRevisions(*store_, "page", id);
  ASSERT_TRUE(revs);
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ((*revs)[0].Author, "Schedule");

  // Settled: the next pass has nothing to do.
  EXPECT_EQ(pass(), 0);
  // A pass that switches nothing does not purge either.
  EXPECT_EQ(purges_, 1);
}

TEST_F(SchedulerTest, RecordsThatCameDueWhileDownAreSwitchedInOnePass) {
  const int64_t now = NowUnix();
  const int64_t root = site();
  const int64_t pg = page(root, "both");
  // Both times have passed, publishing at now - 100 and unpublishing at now - 50. The later one
  // decides, so the page ends up unpublished.
  exec("UPDATE pages SET publish_at = " + s(now - 100) + ", unpublish_at = " + s(now - 50) + " WHERE id = " + s(pg));
  auto c = collection("news", {"title:text"});
  const int64_t off = create(c, R"({"data":{"title":"Old"}})")->ID;
  const int64_t on = create(c, R"({"data":{"title":"New"},"published":false})")->ID;
  exec("UPDATE collection_items SET unpublish_at = " + s(now - 10) + " WHERE id = " + s(off));
  exec("UPDATE collection_items SET publish_at = " + s(now - 10) + " WHERE id = " + s(on));
  clearFx();

  // One page and two entries. The page counts once although both of its times had come due, and it
  // gets a single activity entry below.
  EXPECT_EQ(pass(), 3);
  store::Page p = pageRow(pg);
  EXPECT_FALSE(p.Published);
  EXPECT_EQ(p.PublishAt, 0);
  EXPECT_EQ(p.UnpublishAt, 0);
  EXPECT_FALSE(itemRow(c, off).Published);
  EXPECT_EQ(itemRow(c, off).UnpublishAt, 0);
  EXPECT_TRUE(itemRow(c, on).Published);
  EXPECT_EQ(itemRow(c, on).PublishAt, 0);
  // Three records were switched, but the purge belongs to the pass and not to the record.
  EXPECT_EQ(purges_, 1);
  EXPECT_EQ(itemEvents(), (std::vector<std::string>{"news updated #" + s(off), "news updated #" + s(on)}));
  // Entries carry site 0 and the name of their collection, while pages carry their site and an
  // empty collection.
  EXPECT_EQ(activity(), (std::vector<std::string>{"Schedule unpublished page " + s(pg) + " both (/both) " + s(root) + " ",
                                                  "Schedule unpublished item " + s(off) + " Old 0 news",
                                                  "Schedule published item " + s(on) + " New 0 news"}));
}

TEST_F(SchedulerTest, AFailingRecordIsLoggedOnceAndRetriedEveryPass) {
  const int64_t root = site();
  // Created with a time an hour ahead so that both pages start unpublished; the times are then
  // moved into the past together.
  const int64_t bad = page(root, "bad", R"(,"publish_at":)" + s(NowUnix() + 3600));
  const int64_t good = page(root, "good", R"(,"publish_at":)" + s(NowUnix() + 3600));
  exec("UPDATE pages SET publish_at = " + s(NowUnix() - 5) + " WHERE id IN (" + s(bad) + "," + s(good) + ")");
  exec("UPDATE pages SET title = '' WHERE id = " + s(bad));  // an update now fails: title required
  const std::vector<std::string> once{"schedule: page " + s(bad) + ": title required"};

  EXPECT_EQ(pass(), 1);  // the good one still runs
  EXPECT_TRUE(pageRow(good).Published);
  EXPECT_EQ(logged(), once);
  // The good page is settled by now and the bad one fails again, so nothing is switched.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(logged(), once);  // tried again, silently
  // The failure left the due time in place, and that is what makes later passes try again.
  EXPECT_GT(pageRow(bad).PublishAt, 0);
  // The second pass switched nothing, so the count still stands at the one purge of the first
  // pass.
  EXPECT_EQ(purges_, 1);

  exec("UPDATE pages SET title = 'Bad' WHERE id = " + s(bad));
  EXPECT_EQ(pass(), 1);
  EXPECT_TRUE(pageRow(bad).Published);

  // Once it succeeded, a new failure is news again.
  exec("UPDATE pages SET title = '', published = 0, publish_at = " + s(NowUnix() - 1) + " WHERE id = " + s(bad));
  EXPECT_EQ(pass(), 0);
  // The text of the failure is the same as before, so this second line shows that the success in
  // between made the scheduler forget the earlier one.
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(SchedulerTest, AnEntryOfAVanishedCollectionFailsAlone) {
  auto c = collection("news", {"title:text"});
  const int64_t id = create(c, "{}")->ID;
  exec("UPDATE collection_items SET unpublish_at = " + s(NowUnix() - 5) + " WHERE id = " + s(id));
  // With foreign keys enforced, the delete could not leave the entry behind without its
  // collection, and that orphan is the case under test.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM collections WHERE id = " + s(c.ID));
  exec("PRAGMA foreign_keys = ON");
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(logged(), std::vector<std::string>{"schedule: item " + s(id) + ": not found"});
  // The only due record failed, so there was nothing to purge for.
  EXPECT_EQ(purges_, 0);
}

TEST_F(SchedulerTest, TheLoopPassesAtStartAndThenOnItsClock) {
  const int64_t root = site(), now = NowUnix();
  const int64_t id = page(root, "p", R"(,"publish_at":)" + s(now + 3600));
  const int64_t later = page(root, "q", R"(,"publish_at":)" + s(now + 3600));
  // On the loop's clock of now - 2000, a time of now - 3000 is due and one of now - 1000 still
  // lies ahead.
  exec("UPDATE pages SET publish_at = " + s(now - 3000) + " WHERE id = " + s(id));
  exec("UPDATE pages SET publish_at = " + s(now - 1000) + " WHERE id = " + s(later));
  // The clock stands between the two times: only the first page is due
  // until the clock moves on.
  clock_ = now - 2000;
  Context ctx = Context::Background().WithCancel();
  // The checks that follow use EXPECT rather than ASSERT for a reason: an early return would skip
  // ctx.Cancel(), and the destructor of the jthread would then wait for a loop that nothing had
  // told to end.
  std::jthread loop([&] { sched_->Scheduler(ctx); });
  // Polls the database for up to 500 times 10 ms, about five seconds, and returns as soon as the
  // page is published. The final read gives the answer in either case.
  auto waitFor = [&](int64_t pageID) {
    for (int i = 0; i < 500 && !pageRow(pageID).Published; ++i) std::this_thread::sleep_for(10ms);
    return pageRow(pageID).Published;
  };
  EXPECT_TRUE(waitFor(id));
  std::this_thread::sleep_for(30ms);  // several passes
  EXPECT_FALSE(pageRow(later).Published);
  // The real time is past now - 1000, so the second page becomes due on the next pass.
  clock_ = NowUnix();
  EXPECT_TRUE(waitFor(later));
  ctx.Cancel();
  loop.join();
  // Read after the join, when no pass can still be running. Many passes ran, but just two of them
  // switched a page.
  EXPECT_EQ(purges_, 2);
}

}  // namespace
}  // namespace kr::content
