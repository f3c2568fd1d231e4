/*
 * Checks the store's activity log: merging of repeated updates, filters and paging, facets,
 * pruning and the form of stored details. The fixture's helpers build a record, write it through
 * AddActivity and read it back through ListActivity, so a test states just the fields it varies.
 * Listings come newest first, so an older row sits at a higher index. Tests run SQL on the same
 * store where they need bulk rows, a clean table or the raw column.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/activity.h"
#include "store/records_library.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class ActivityTest : public StoreTest {
 protected:
  Activity rec(int64_t at, std::string author = "ann", std::string action = "updated", std::string obj = "7",
               std::string details = "") {
    Activity a;
    a.At = at;
    a.Author = std::move(author);
    a.Action = std::move(action);
    a.Kind = "page";
    a.ObjectID = std::move(obj);
    a.Title = "Home";
    a.Details = std::move(details);
    return a;
  }
  // Takes the record by value and returns the copy that AddActivity filled in. An ID still at 0
  // tells the caller that the record was merged into an earlier row instead of inserted.
  Activity add(Activity a) {
    auto r = store::AddActivity(*store_, a);
    EXPECT_TRUE(r) << r.error().Message();
    return a;
  }
  template <class Set>
  static ActivityFilter filter(Set set) {
    ActivityFilter f;
    set(f);
    return f;
  }
  std::vector<Activity> list(ActivityFilter f = {}) {
    auto r = store::ListActivity(*store_, f);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Activity>{};
  }
};

TEST_F(ActivityTest, UpdatesWithinWindowMerge) {
  Activity first = add(rec(1000, "ann", "updated", "7", R"({"fields":["title"],"x":1})"));
  EXPECT_GT(first.ID, 0);
  add(rec(1000, "ann", "published", "7"));  // in between: does not stop the merge
  // Exactly 120 s after the first record still merges, so the window includes its end. The blank
  // title set below must not replace "Home".
  Activity second = rec(1120, "ann", "updated", "7", R"({"fields":["body","title"],"x":2})");
  second.Title = "";
  second = add(second);
  EXPECT_EQ(second.ID, 0);
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  // The merged row keeps its ID and so its place behind the later "published" row, although its
  // time has moved on to 1120.
  const Activity& merged = rows[1];
  EXPECT_EQ(merged.Count, 2);
  EXPECT_EQ(merged.At, 1120);
  EXPECT_EQ(merged.Title, "Home");
  // The field lists are united in order of first appearance: ["title"] and ["body","title"] give
  // ["title","body"]. Another key, here x, takes the later value.
  EXPECT_EQ(merged.Details, R"({"fields":["title","body"],"x":2})");

  add(rec(1241));  // 121 s after the merged row's time
  EXPECT_EQ(list().size(), 3u);
}

// The merge test and the write of a repeat take one turn at the
// connection: a statement that queued behind the merge test sees the merged
// row (it used to run between the two).
TEST_F(ActivityTest, MergeTakesOneTurnAtTheConnection) {
  const Activity first = add(rec(1000));
  std::thread merging, reader;
  int64_t countSeen = 0;
  {
    HeldConnection held(*store_);
    merging = StartQueued([&] { add(rec(1010)); });
    reader = StartQueued([&] { countSeen = *Q().QueryInt("SELECT count FROM activity_log WHERE id = ?", {first.ID}); });
  }
  // Joining has to wait until the scope above has ended and released the connection, since both
  // threads queue for it.
  merging.join();
  reader.join();
  EXPECT_EQ(countSeen, 2);
}

TEST_F(ActivityTest, SeparateRowsCases) {
  struct Case {
    const char* name;
    Activity second;
  };
  Case cases[] = {
      {"other author", rec(1010, "bob")},
      {"created then updated", rec(1010)},
      {"no object id", rec(1010, "ann", "updated", "")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Q().Exec("DELETE FROM activity_log"));
    // The first record copies the second's object id, so in the "no object id" case both are empty
    // and still must not merge.
    Activity first = std::string_view(c.name) == "created then updated"
                         ? rec(1000, "ann", "created")
                         : rec(1000, "ann", "updated", c.second.ObjectID);
    add(first);
    add(c.second);
    auto rows = list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Count, 1);
  }
}

TEST_F(ActivityTest, FiltersPagingAndLimits) {
  for (auto action : {"login", "login_failed", "logout", "created"}) add(rec(1, "ann", action, ""));
  Activity pct = rec(2, "bob", "created", "x");
  pct.Title = "up 50% now";
  add(pct);
  // Would also match the query 50% if the percent sign acted as a wildcard; "axb" below does the
  // same job for the underscore in A_B.
  Activity near = rec(2, "bob", "created", "y");
  near.Title = "up 500 now";
  add(near);
  Activity under = rec(2, "bob", "created", "z");
  under.Title = "a_b";
  add(under);
  Activity noUnder = rec(2, "bob", "created", "w");
  noUnder.Title = "axb";
  add(noUnder);

  // "logins" is a group, not a stored action: it finds login, login_failed and logout but not
  // created.
  EXPECT_EQ(list(filter([&](ActivityFilter& f) { f.Action = "logins"; })).size(), 3u);
  auto found = list(filter([&](ActivityFilter& f) { f.Query = " 50% "; }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "up 50% now");
  found = list(filter([&](ActivityFilter& f) { f.Query = "A_B"; }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "a_b");
  EXPECT_EQ(list(filter([&](ActivityFilter& f) {
              f.Author = "bob";
              f.Kind = "page";
            })).size(),
            4u);

  auto page = list(filter([&](ActivityFilter& f) { f.Limit = 3; }));
  ASSERT_EQ(page.size(), 3u);
  auto next = list(filter([&](ActivityFilter& f) {
    // Before is exclusive, so passing the last ID of one page starts the next page just below it.
    f.Before = page.back().ID;
    f.Limit = 3;
  }));
  ASSERT_EQ(next.size(), 3u);
  EXPECT_LT(next[0].ID, page.back().ID);

  for (int i = 0; i < 120; ++i) add(rec(3, "c", "created", ""));
  // Limits outside 1 to 500 fall back to 100. The log now holds 8 + 120 = 128 rows, enough to tell
  // the fallback from the full listing at 500.
  for (int64_t limit : {0, -1, 501})
    EXPECT_EQ(list(filter([&](ActivityFilter& f) { f.Limit = limit; })).size(), 100u) << limit;
  EXPECT_EQ(list(filter([&](ActivityFilter& f) { f.Limit = 500; })).size(), 128u);
}

TEST_F(ActivityTest, FacetsAndEmptyLog) {
  EXPECT_TRUE(list().empty());
  auto f = store::ActivityFacets(*store_);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->first.empty());
  EXPECT_TRUE(f->second.empty());
  for (auto author : {"bob", "Ann", "", "carl", "bob"}) add(rec(1, author, "created"));
  f = store::ActivityFacets(*store_);
  ASSERT_TRUE(f);
  // Five entries give three names: the repeated "bob" counts once and the empty author is left
  // out.
  EXPECT_EQ(f->first, (std::vector<std::string>{"Ann", "bob", "carl"}));
  EXPECT_EQ(f->second, std::vector<std::string>{"page"});
}

TEST_F(ActivityTest, PruneByAgeAndSize) {
  ASSERT_TRUE(
      Q().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20005) "
               "INSERT INTO activity_log (at, author, action) SELECT 5000 + i, 'a', 'created' FROM n"));
  // No row is older than 100, so the size cap alone acts: 20005 rows shrink to 20000 and the
  // oldest five, 5001 to 5005, go.
  auto r = store::PruneActivity(*store_, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(*Q().QueryInt("SELECT MIN(at) FROM activity_log"), 5006);
  // The cutoff itself survives: 5006 to 5009 are removed and 5010 stays.
  r = store::PruneActivity(*store_, 5010);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
}

TEST_F(ActivityTest, DetailsJSON) {
  Activity a = add(rec(1, "ann", "created", "1", R"({"b":1,"a":[true]})"));
  // Details are stored with sorted keys, so "a" precedes "b" whatever the input order. This must
  // run while the table has one row.
  EXPECT_EQ(*Q().QueryInt(R"(SELECT details = '{"a":[true],"b":1}' FROM activity_log)"), 1);
  add(rec(1, "ann", "created", "2", "{}"));
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  // Empty details are dropped from the JSON, while others are embedded as an object, not as a
  // quoted string.
  EXPECT_EQ(ToJSON(rows[0]).find("details"), std::string::npos);
  EXPECT_NE(ToJSON(rows[1]).find(R"("details":{"a":[true],"b":1})"), std::string::npos);
}

}  // namespace
}  // namespace kr::store
