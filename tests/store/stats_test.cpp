/*
 * Checks how visits are counted and reported per day and website. Events enter through AddStats in
 * batches and end up as counters in stats_pages, stats_downloads and stats_dims, while stats_seen
 * remembers which hashes have been met. A stats_pages row with an empty path holds the website's
 * own total. Stats and StatsExport read the counters back, and raw SQL checks the tables beneath
 * them. Expected numbers depend on the hash, since a repeated hash adds a view but no visitor on
 * the same level and day.
 */
#include <gtest/gtest.h>

#include "store/records_accounts.h"
#include "store/search.h"
#include "store/stats.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

// Fills the five dimensions with fixed values, so the first view of a new visitor makes one row
// each for referrer, browser, os, device and country.
StatEvent view(const std::string& day, int64_t root, const std::string& path, const std::string& hash,
               const std::string& country = "DE") {
  StatEvent e;
  e.Day = day;
  e.RootID = root;
  e.Path = path;
  e.Hash = hash;
  e.Referrer = "example.org";
  e.Browser = "Firefox";
  e.OS = "Linux";
  e.Device = "desktop";
  e.Country = country;
  return e;
}

// Keeps the dimension values of a view, so a test can show that a download does not count them.
StatEvent download(const std::string& day, int64_t root, const std::string& path, const std::string& hash) {
  StatEvent e = view(day, root, path, hash);
  e.Download = true;
  return e;
}

class StatsTest : public StoreTest {
 protected:
  // "views/visitors" of a stats_pages row; "-" when there is none.
  std::string page(const char* day, int64_t root, const char* path) {
    // An empty path selects the website's own row; "3/1" there means three views by one visitor
    // over its pages.
    std::string out = "-";
    (void)Q().QueryRow("SELECT views, visitors FROM stats_pages WHERE day = ? AND root_id = ? AND path = ?",
                       {day, root, path},
                       [&](const Row& r) { out = std::to_string(r.Int(0)) + "/" + std::to_string(r.Int(1)); });
    return out;
  }
  int64_t dimRows() { return *Q().QueryInt("SELECT COUNT(*) FROM stats_dims"); }
  // Adds up over days and websites. COALESCE turns the NULL sum of a value without rows into 0.
  int64_t dim(const char* kind, const char* name) {
    return *Q().QueryInt("SELECT COALESCE(SUM(visitors), 0) FROM stats_dims WHERE kind = ? AND name = ?", {kind, name});
  }
};

TEST_F(StatsTest, SaltIsMadeOncePerDayAndReplacesOlderOnes) {
  auto s1 = store::StatsSalt(*store_, "2024-05-01");
  ASSERT_TRUE(s1);
  // 64 lower-case hex digits, which is the text form of 32 bytes.
  EXPECT_EQ(s1->size(), 64u);
  EXPECT_EQ(s1->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asking again on the same day must give the stored salt; a new one would give a known visitor a
  // different hash.
  EXPECT_EQ(*store::StatsSalt(*store_, "2024-05-01"), *s1);
  auto s2 = store::StatsSalt(*store_, "2024-05-02");
  ASSERT_TRUE(s2);
  EXPECT_NE(*s2, *s1);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_salt"), 1);
}

TEST_F(StatsTest, VisitorsAreCountedOncePerLevelAndDay) {
  ASSERT_TRUE(store::AddStats(*store_, {view("2024-05-01", 1, "/a", "h1"), view("2024-05-01", 1, "/a", "h1")}));
  EXPECT_EQ(page("2024-05-01", 1, "/a"), "2/1");
  EXPECT_EQ(page("2024-05-01", 1, ""), "2/1");
  EXPECT_EQ(dimRows(), 5) << "one set of dimension rows";

  // A second page: a page visitor, but neither a website visitor nor dimensions.
  StatEvent other = view("2024-05-01", 1, "/b", "h1", "FR");
  // Browser and country differ from the first view on purpose: the dimensions are taken from a
  // visitor's first view on the website that day, so neither value may be counted.
  other.Browser = "Chrome";
  ASSERT_TRUE(store::AddStats(*store_, {other}));
  EXPECT_EQ(page("2024-05-01", 1, "/b"), "1/1");
  EXPECT_EQ(page("2024-05-01", 1, ""), "3/1");
  EXPECT_EQ(dimRows(), 5);
  EXPECT_EQ(dim("browser", "Chrome"), 0);

  // Another visitor without country and referrer.
  StatEvent anon = view("2024-05-01", 1, "/a", "h2", "");
  anon.Referrer = "";
  ASSERT_TRUE(store::AddStats(*store_, {anon}));
  // The fourth view brings the second hash, h2, after three views by h1.
  EXPECT_EQ(page("2024-05-01", 1, ""), "4/2");
  EXPECT_EQ(dim("country", "DE"), 1);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_dims WHERE kind = 'country'"), 1) << "no empty country row";
  EXPECT_EQ(dim("referrer", ""), 1) << "an empty referrer is still counted";
  EXPECT_EQ(dim("browser", "Firefox"), 2);

  // The next day the same hash is a new visitor, and yesterday's record goes.
  ASSERT_TRUE(store::AddStats(*store_, {view("2024-05-02", 1, "/a", "h1")}));
  EXPECT_EQ(page("2024-05-02", 1, "/a"), "1/1");
  EXPECT_EQ(page("2024-05-02", 1, ""), "1/1");
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_seen WHERE day < '2024-05-02'"), 0);
  // One view leaves two entries: one for the page and one for the website as a whole.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_seen"), 2);
}

TEST_F(StatsTest, DownloadsTouchOnlyTheirOwnCounters) {
  ASSERT_TRUE(store::AddStats(*store_, {download("2024-05-01", 1, "/media/a.pdf", "h1"),
                                download("2024-05-01", 1, "/media/a.pdf", "h1"),
                                download("2024-05-01", 1, "/media/a.pdf", "h2")}));
  // Packs two counters into one number: three downloads by the two visitors h1 and h2 give 3 * 10
  // + 2 = 32.
  EXPECT_EQ(*Q().QueryInt("SELECT downloads * 10 + visitors FROM stats_downloads"), 32);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_pages"), 0);
  EXPECT_EQ(dimRows(), 0);
  // Having downloaded a file does not make the first page view an old visitor.
  ASSERT_TRUE(store::AddStats(*store_, {view("2024-05-01", 1, "/media/a.pdf", "h1")}));
  EXPECT_EQ(page("2024-05-01", 1, "/media/a.pdf"), "1/1");
  EXPECT_EQ(dimRows(), 5);
}

TEST_F(StatsTest, BatchIsAllOrNothing) {
  // The trigger lets the first event through and refuses the second inside the database, so the
  // batch fails when part of it may already be written.
  ASSERT_TRUE(Q().Exec("CREATE TRIGGER no_bad BEFORE INSERT ON stats_pages WHEN NEW.path = '/bad'"
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(store::AddStats(*store_, {view("2024-05-01", 1, "/ok", "h1"), view("2024-05-01", 1, "/bad", "h1")}));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_pages"), 0);
  // The seen entries must go back together with the counters; otherwise a repeat of the batch
  // would take h1 for a known visitor and count none.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_seen"), 0);
  EXPECT_TRUE(store::AddStats(*store_, {}));
}

// A flush counts its batch in memory before it writes: the counters must come
// out as if every event had been written on its own.
TEST_F(StatsTest, OneBatchCountsLikeItsEventsOneByOne) {
  // The different remainders mix repeated visitors, websites, paths and downloads, and the day
  // changes at event 40 inside the batch. The empty path is included because it names the same row
  // as the website's total.
  std::vector<StatEvent> events;
  const char* paths[] = {"/", "/a", "", "/media/f.pdf"};
  for (int i = 0; i < 60; ++i) {
    std::string day = i < 40 ? "2024-05-01" : "2024-05-02";
    std::string hash = "h" + std::to_string(i % 7);
    const char* path = paths[i % 4];
    // Every fifth event is a download on website 1 or 2, the rest are views on websites 1 to 3.
    // Views on website 1 have no country, so the rule for empty countries is covered too.
    events.push_back(i % 5 == 4 ? download(day, 1 + i % 2, path, hash)
                                : view(day, 1 + i % 3, path, hash, i % 3 ? "DE" : ""));
  }
  // Returns the four tables as text in a fixed row order and then empties them. Each call
  // therefore ends a run, and the next run starts from zero; a result needed later has to be kept.
  auto dump = [&] {
    std::string out;
    for (const char* q : {"SELECT day, root_id, path, views, visitors FROM stats_pages ORDER BY 1, 2, 3",
                          "SELECT day, root_id, path, downloads, visitors FROM stats_downloads ORDER BY 1, 2, 3",
                          "SELECT day, root_id, kind, name, visitors FROM stats_dims ORDER BY 1, 2, 3, 4",
                          "SELECT day, root_id, hash, path FROM stats_seen ORDER BY 1, 2, 3, 4"}) {
      (void)Q().Query(q, {}, [&](const Row& r) {
        for (int c = 0; c < r.Columns(); ++c) out += r.Text(c) + "|";
        out += "\n";
      });
      out += "--\n";
    }
    for (const char* t : {"stats_pages", "stats_downloads", "stats_dims", "stats_seen"})
      (void)Q().Exec(std::string("DELETE FROM ") + t);
    return out;
  };
  // Writing the events one at a time gives the reference for the batch.
  for (const auto& e : events) ASSERT_TRUE(store::AddStats(*store_, {e}));
  std::string single = dump();
  ASSERT_TRUE(store::AddStats(*store_, events));
  EXPECT_EQ(dump(), single);
  // Guards against two equal but empty dumps. Event 45, for example, is a view of "/a" on website
  // 1 on the second day.
  EXPECT_NE(single.find("2024-05-02|1|/a|"), std::string::npos);

  // A run of identical events may come as one event with its count.
  std::vector<StatEvent> runs, expanded;
  for (size_t i = 0; i < events.size(); ++i) {
    StatEvent e = events[i];
    // The counts go 1, 2, 3 in turn, so the 60 events stand for 120 expanded ones. The dumps must
    // match: a count raises views or downloads but makes no extra visitors.
    e.Count = 1 + static_cast<int64_t>(i % 3);
    for (int64_t n = 0; n < e.Count; ++n) expanded.push_back(events[i]);
    runs.push_back(std::move(e));
  }
  ASSERT_TRUE(store::AddStats(*store_, expanded));
  const std::string unfolded = dump();
  ASSERT_TRUE(store::AddStats(*store_, runs));
  EXPECT_EQ(dump(), unfolded);
}

TEST_F(StatsTest, AggregatesPerDayAndWebsite) {
  ASSERT_TRUE(store::AddStats(*store_, {
      view("2024-05-01", 1, "/", "a"), view("2024-05-01", 1, "/x", "a"), view("2024-05-01", 1, "/x", "b"),
      view("2024-05-01", 2, "/x", "a"), view("2024-05-02", 1, "/", "a"), view("2024-05-02", 2, "/", "c"),
      download("2024-05-02", 1, "/f.zip", "a"), download("2024-05-02", 2, "/f.zip", "c"),
      download("2024-05-02", 2, "/f.zip", "d"),
      view("2024-05-09", 1, "/late", "z"),  // outside the range
  }));

  auto one = store::Stats(*store_, 1, "2024-05-01", "2024-05-02", 50);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Days.size(), 2u);
  EXPECT_EQ(one->Days[0].Day, "2024-05-01");
  // On the first day website 1 has three views by the hashes a and b, hence two visitors.
  EXPECT_EQ(one->Days[0].Views, 3);
  EXPECT_EQ(one->Days[0].Visitors, 2);
  EXPECT_EQ(one->Days[1].Views, 1);
  EXPECT_EQ(one->Views, 4);
  // Visitors are added up per day: 2 on the first and 1 on the second. Hash a counts on both days,
  // since a visitor is only recognised within one day.
  EXPECT_EQ(one->Visitors, 3);
  ASSERT_EQ(one->Pages.size(), 2u);
  EXPECT_EQ(one->Pages[0].Name, "/") << "ties by path";
  EXPECT_EQ(one->Pages[0].Views, 2);
  EXPECT_EQ(one->Pages[1].Name, "/x");
  EXPECT_EQ(one->DLTotal, 1);
  EXPECT_EQ(one->Dims["browser"].size(), 1u);
  EXPECT_EQ(one->Dims["browser"][0].Visitors, 3);
  EXPECT_TRUE(one->HasAnyDay);

  // Website 0 asks for all websites together: 4 views of website 1 and 2 of website 2.
  auto all = store::Stats(*store_, 0, "2024-05-01", "2024-05-02", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Views, 6);
  EXPECT_EQ(all->Days[0].Visitors, 3) << "the sum of the websites' own counts";
  ASSERT_EQ(all->Pages.size(), 4u);
  EXPECT_EQ(all->Pages[0].RootID, 1);
  EXPECT_EQ(all->Pages[0].Name, "/");
  // Equal paths of two websites stay apart.
  int xRows = 0;
  // Adds 1 for a row whose name is "/x" and 0 otherwise.
  for (const auto& p : all->Pages) xRows += p.Name == "/x";
  EXPECT_EQ(xRows, 2);
  ASSERT_EQ(all->Downloads.size(), 2u);
  // More downloads come first: website 2 has two and website 1 has one. A download row carries its
  // number of downloads in Views.
  EXPECT_EQ(all->Downloads[0].RootID, 2);
  EXPECT_EQ(all->Downloads[0].Views, 2);
  EXPECT_EQ(all->DLTotal, 3);
  auto limited = store::Stats(*store_, 0, "2024-05-01", "2024-05-02", 1);
  EXPECT_EQ(limited->Downloads.size(), 1u);
  EXPECT_EQ(limited->DLTotal, 3) << "the total counts every row";
  EXPECT_EQ(limited->Pages.size(), 1u);

  // A page row shows its website and views. In the dimension row below both are zero, and the JSON
  // leaves them out.
  EXPECT_EQ(ToJSON(one->Pages[0]), R"({"root_id":1,"name":"/","views":2,"visitors":2})");
  StatRow dimRow{0, "Linux", 0, 3};
  EXPECT_EQ(ToJSON(dimRow), R"({"name":"Linux","visitors":3})");
}

TEST_F(StatsTest, DimensionListsAreLimitedButCountries) {
  std::vector<StatEvent> events;
  // Sixty visitors with a browser and a country of their own exceed the limit of 50. Only the
  // browser list is cut; the shared OS stays one row.
  for (int i = 0; i < 60; ++i) {
    StatEvent e = view("2024-05-01", 1, "/", "h" + std::to_string(i), "C" + std::to_string(i));
    e.Browser = "B" + std::to_string(i);
    events.push_back(e);
  }
  ASSERT_TRUE(store::AddStats(*store_, events));
  auto s = store::Stats(*store_, 1, "2024-05-01", "2024-05-01", 50);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dims["browser"].size(), 50u);
  EXPECT_EQ(s->Dims["country"].size(), 60u);
  EXPECT_EQ(s->Dims["os"].size(), 1u);
}

TEST_F(StatsTest, DistinctDimensionValuesAreBoundedPerWebsiteAndDay) {
  // Taken from the store's constant, so the expected numbers follow when the bound changes.
  const int bound = static_cast<int>(kMaxStatDimValues);
  int visitor = 0;
  // Gives a fresh hash on each call. Only a new visitor of a website adds to the dimensions, so a
  // repeated hash would leave its referrer uncounted.
  auto visit = [&](const char* day, int64_t root, std::string referrer) {
    StatEvent e = view(day, root, "/", "v" + std::to_string(visitor++));
    e.Referrer = std::move(referrer);
    return e;
  };
  auto rows = [&](const char* day, int64_t root, const char* kind) {
    return *Q().QueryInt("SELECT COUNT(*) FROM stats_dims WHERE day = ? AND root_id = ? AND kind = ?", {day, root, kind});
  };
  auto visitors = [&](const char* day, int64_t root, const char* kind) {
    return *Q().QueryInt("SELECT SUM(visitors) FROM stats_dims WHERE day = ? AND root_id = ? AND kind = ?",
                         {day, root, kind});
  };
  // One batch past the bound: the value with most visitors takes a row
  // first although it sorts last; the remainder is counted as other.
  std::vector<StatEvent> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(visit("2024-05-01", 1, "zz.example"));
  // Together with zz.example this makes bound + 151 different values. That one takes a row first
  // and bound - 1 others follow, so 151 are left for "Andere", whose own row makes bound + 1.
  for (int i = 0; i < bound + 150; ++i) batch.push_back(visit("2024-05-01", 1, "r" + std::to_string(i) + ".example"));
  ASSERT_TRUE(store::AddStats(*store_, batch));
  EXPECT_EQ(rows("2024-05-01", 1, "referrer"), bound + 1);
  EXPECT_EQ(dim("referrer", "zz.example"), 3);
  EXPECT_EQ(dim("referrer", "Andere"), 151);
  // A later batch: a stored value keeps counting, a new one is other.
  ASSERT_TRUE(store::AddStats(*store_, {visit("2024-05-01", 1, "zz.example"), visit("2024-05-01", 1, "new.example")}));
  EXPECT_EQ(dim("referrer", "zz.example"), 4);
  EXPECT_EQ(dim("referrer", "new.example"), 0);
  EXPECT_EQ(dim("referrer", "Andere"), 152);
  EXPECT_EQ(rows("2024-05-01", 1, "referrer"), bound + 1);
  // Every visitor is still counted once per kind.
  EXPECT_EQ(page("2024-05-01", 1, ""), std::to_string(bound + 155) + "/" + std::to_string(bound + 155));
  // 3 + (bound + 150) + 2 visitors make bound + 155. The sum has to match for each kind, or
  // folding values into "Andere" would have lost or doubled someone.
  for (const char* kind : {"referrer", "browser", "os", "device", "country"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(visitors("2024-05-01", 1, kind), bound + 155);
  }
  EXPECT_EQ(rows("2024-05-01", 1, "browser"), 1);
  // Another website and another day have bounds of their own.
  ASSERT_TRUE(store::AddStats(*store_, {visit("2024-05-01", 2, "new.example"), visit("2024-05-02", 1, "new.example")}));
  // dim adds up over days and websites, so 2 means that both visits got a row of their own and
  // neither went to "Andere".
  EXPECT_EQ(dim("referrer", "new.example"), 2);
}

TEST_F(StatsTest, EmptyRangeHasEveryListAndNoData) {
  // A range without data is no error. The JSON still names the five dimension kinds with empty
  // lists and repeats the range asked for, so a reader need not test for missing keys.
  auto s = store::Stats(*store_, 0, "2030-01-01", "2030-01-31", 50);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasAnyDay);
  EXPECT_EQ(ToJSON(*s), R"({"views":0,"visitors":0,"days":[],"pages":[],)"
                        R"("dims":{"browser":[],"country":[],"device":[],"os":[],"referrer":[]},)"
                        R"("downloads":[],"downloads_total":0,"first_day":"2030-01-01","last_day":"2030-01-31",)"
                        R"("has_data":false})");
}

TEST_F(StatsTest, ExportRowsInOrder) {
  StatEvent e = view("2024-05-01", 1, "/a", "h1");
  ASSERT_TRUE(store::AddStats(*store_, {e, view("2024-05-01", 1, "/b", "h2"), view("2024-05-01", 1, "/b", "h3"),
                                download("2024-05-01", 1, "/f", "h1"), view("2024-05-01", 2, "/", "h1"),
                                view("2024-05-02", 1, "/a", "h1")}));
  // Limited to website 1 and the first day, which leaves out the last two events.
  auto rows = store::StatsExport(*store_, 1, "2024-05-01", "2024-05-01");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) {
    got.push_back(r.Day + " " + std::to_string(r.RootID) + " " + r.Kind + " " + r.Name + " " +
                  std::to_string(r.Views) + "/" + std::to_string(r.Visitors));
  }
  // Within a day and website the total comes first, then pages by falling views, the dimensions in
  // a fixed order, and downloads. The total has an empty name, hence the two spaces. Dimension
  // rows count visitors only, so their views are 0.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2024-05-01 1 total  3/3",
                     "2024-05-01 1 page /b 2/2",
                     "2024-05-01 1 page /a 1/1",
                     "2024-05-01 1 referrer example.org 0/3",
                     "2024-05-01 1 browser Firefox 0/3",
                     "2024-05-01 1 os Linux 0/3",
                     "2024-05-01 1 device desktop 0/3",
                     "2024-05-01 1 country DE 0/3",
                     "2024-05-01 1 download /f 1/1",
                 }));
  auto all = store::StatsExport(*store_, 0, "2024-05-01", "2024-05-02");
  ASSERT_TRUE(all);
  // The first group is the nine rows above. The other two have 7 each: a total, one page and five
  // dimensions.
  EXPECT_EQ(all->size(), 9u + 7u + 7u);
  EXPECT_EQ((*all)[9].RootID, 2) << "by day, then website";
  EXPECT_EQ(all->back().Day, "2024-05-02");
}

TEST_F(StatsTest, ClearStatsRemovesOneWebsite) {
  ASSERT_TRUE(store::AddStats(*store_, {view("2024-05-01", 1, "/", "a"), download("2024-05-01", 1, "/f", "a"),
                                view("2024-05-01", 2, "/", "a")}));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 1, "term", false));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 2, "term", false));
  // The salt belongs to a day and not to a website, so clearing one website must leave it for the
  // others.
  ASSERT_TRUE(store::StatsSalt(*store_, "2024-05-01"));
  ASSERT_TRUE(store::ClearStats(*store_, 1));
  for (const char* table : {"stats_pages", "stats_dims", "stats_seen", "stats_downloads", "stats_search"}) {
    SCOPED_TRACE(table);
    // A table name cannot be bound as a parameter, so it is joined into the SQL text from the
    // fixed list.
    EXPECT_EQ(*Q().QueryInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE root_id = 1"), 0);
  }
  // One view of website 2 made two rows: the page "/" and the website's total.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_pages WHERE root_id = 2"), 2);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_search WHERE root_id = 2"), 1);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_salt"), 1) << "the salt stays";
}

}  // namespace
}  // namespace kr::store
