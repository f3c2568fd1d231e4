/*
 * Checks when saving a revision stores a new copy of an object and when it leaves the history as
 * it is. A save compares the object's present state with what was stored before, then looks at
 * author and age, and finally trims the object's history to a hundred rows. The tests change
 * objects directly with SQL, so the revisions they count come from their own calls to
 * SaveRevision. Rows are also aged or overwritten with SQL to reach limits that would otherwise
 * need waiting.
 */
#include <gtest/gtest.h>

#include "store/pages.h"
#include "store/records_accounts.h"
#include "store/records_material.h"
#include "store/revisions.h"
#include "store/sites.h"
#include "store/snippets.h"
#include "store/workflows.h"
#include "support/store_fixture.h"
#include "util/time.h"

namespace kr::store {
namespace {

// Adds short helpers for snippets, the simplest kind of object here to create and change. Objects
// of other kinds go to SaveRevision directly.
class RevisionsTest : public StoreTest {
 protected:
  // Uses EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  int64_t snippet(const std::string& name) {
    Snippet s;
    s.Name = name;
    s.Content = "v0";
    auto r = store::CreateSnippet(*store_, s);
    EXPECT_TRUE(r) << r.error().Message();
    return s.ID;
  }
  // Appends a letter, so repeated calls never return to an earlier content and the next save has a
  // difference to find.
  void edit(int64_t id) { ASSERT_TRUE(Q().Exec("UPDATE snippets SET content = content || 'x' WHERE id = ?", {id})); }
  int64_t count(std::string_view kind, int64_t id) {
    return *Q().QueryInt("SELECT COUNT(*) FROM revisions WHERE kind = ? AND object_id = ?", {kind, id});
  }
  // With force the save skips the waiting time for one author, but an unchanged state is still not
  // stored.
  void save(int64_t id, std::string_view author, bool force = false) {
    auto r = store::SaveRevision(*store_, "snippet", id, author, force);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Ages the newest revision to `age` seconds and saves an edit by `author`;
  // repeats when the clock ticked in between, so the age is exact.
  int64_t savedAfter(int64_t id, int64_t age, std::string_view author) {
    // The newest row is looked up over all objects, so the snippet's own revision must be the last
    // one written when this is called. The result is the number of revisions added, 0 or 1.
    for (;;) {
      int64_t before = count("snippet", id);
      int64_t newest = *Q().QueryInt("SELECT MAX(id) FROM revisions");
      int64_t t0 = NowUnix();
      EXPECT_TRUE(Q().Exec("UPDATE revisions SET created_at = ? WHERE id = ?", {t0 - age, newest}));
      save(id, author);
      if (NowUnix() == t0) return count("snippet", id) - before;
      // Removes what the save may have added, so the next round starts from the same history and
      // the difference is not counted twice.
      EXPECT_TRUE(Q().Exec("DELETE FROM revisions WHERE id > ?", {newest}));  // the clock ticked: again
    }
  }
};

TEST_F(RevisionsTest, UnchangedStateIsNeverStoredTwice) {
  int64_t id = snippet("a");
  save(id, "ann");
  save(id, "bob", true);
  EXPECT_EQ(count("snippet", id), 1);
  // A change that only moves updated_at is no change.
  ASSERT_TRUE(Q().Exec("UPDATE snippets SET updated_at = updated_at + 500"));
  save(id, "bob", true);
  EXPECT_EQ(count("snippet", id), 1);
}

TEST_F(RevisionsTest, PageLocalModifiedAloneIsNoChange) {
  auto site = store::CreateSite(*store_, "Site", "");
  ASSERT_TRUE(site);
  ASSERT_TRUE(store::SaveRevision(*store_, "page", site->ID, "ann", true));
  auto before = store::GetPage(*store_, site->ID);
  // A different imported_hash flips LocalModified, which is derived and not part of the page's
  // content. The check that the flag did change keeps the test from passing for want of a
  // difference.
  ASSERT_TRUE(
      Q().Exec("UPDATE pages SET updated_at = updated_at + 9, imported_hash = 'other' WHERE id = ?", {site->ID}));
  auto after = store::GetPage(*store_, site->ID);
  ASSERT_TRUE(before && after);
  ASSERT_NE(before->LocalModified, after->LocalModified);
  ASSERT_TRUE(store::SaveRevision(*store_, "page", site->ID, "bob", true));
  EXPECT_EQ(count("page", site->ID), 1);
  ASSERT_TRUE(Q().Exec("UPDATE pages SET title = 'New' WHERE id = ?", {site->ID}));
  ASSERT_TRUE(store::SaveRevision(*store_, "page", site->ID, "bob", true));
  EXPECT_EQ(count("page", site->ID), 2);
}

TEST_F(RevisionsTest, BurstOfOneAuthorKeepsFirstState) {
  int64_t id = snippet("a");
  save(id, "ann");
  edit(id);
  // At 119 seconds the same author is still in one burst, so nothing is added and the older state
  // stays. That edit is therefore still unsaved when the second call comes, and at 120 seconds it
  // is stored.
  EXPECT_EQ(savedAfter(id, 119, "ann"), 0);
  EXPECT_EQ(savedAfter(id, 120, "ann"), 1);
  edit(id);
  save(id, "bob");  // another author at once
  EXPECT_EQ(count("snippet", id), 3);
  edit(id);
  // The same author again within the burst, so it is force that brings the fourth revision.
  save(id, "bob", true);
  EXPECT_EQ(count("snippet", id), 4);
}

TEST_F(RevisionsTest, WorkflowRunsAloneAreNoChange) {
  Workflow w;
  w.Name = "flow";
  ASSERT_TRUE(store::CreateWorkflow(*store_, w));
  ASSERT_TRUE(store::SaveRevision(*store_, "workflow", w.ID, "ann", false));
  WorkflowRun run;
  run.WorkflowID = w.ID;
  run.Status = "error";
  run.StartedAt = 123456789;
  ASSERT_TRUE(store::AddWorkflowRun(*store_, run));
  // Forced and by another author, so nothing but the comparison of states can hold this save back;
  // the added run must not count as a difference.
  ASSERT_TRUE(store::SaveRevision(*store_, "workflow", w.ID, "bob", true));
  EXPECT_EQ(count("workflow", w.ID), 1);
  auto rev = store::ListRevisions(*store_, "workflow", w.ID);
  ASSERT_TRUE(rev);
  auto full = store::GetRevision(*store_, (*rev)[0].ID);
  ASSERT_TRUE(full);
  EXPECT_NE(full->Data.find(R"("name":"flow")"), std::string::npos) << full->Data;
}

TEST_F(RevisionsTest, KeepsNewestHundredPerObject) {
  int64_t a = snippet("a"), b = snippet("b");
  // Fills the history to exactly 100 rows with differing data, so the save below makes 101 and the
  // lowest id has to go.
  ASSERT_TRUE(Q().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO revisions (kind, object_id, author, data, created_at) SELECT 'snippet', ?, 'x', '{\"n\":' || i || "
      "'}', 0 FROM n",
      {a}));
  // A second snippet with one equally old row shows that the limit is per object and not per kind.
  ASSERT_TRUE(
      Q().Exec("INSERT INTO revisions (kind, object_id, author, data, created_at) VALUES ('snippet', ?, "
               "'x', '{}', 0)",
               {b}));
  int64_t oldest = *Q().QueryInt("SELECT MIN(id) FROM revisions WHERE object_id = ?", {a});
  save(a, "ann");
  EXPECT_EQ(count("snippet", a), 100);
  EXPECT_GT(*Q().QueryInt("SELECT MIN(id) FROM revisions WHERE object_id = ?", {a}), oldest);
  EXPECT_EQ(count("snippet", b), 1);
}

TEST_F(RevisionsTest, ListGetSizesAndErrors) {
  int64_t id = snippet("a");
  auto none = store::ListRevisions(*store_, "snippet", id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(Q().Exec("UPDATE snippets SET content = 'Grüße' WHERE id = ?", {id}));
  save(id, "ann");
  auto list = store::ListRevisions(*store_, "snippet", id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Data.empty());
  auto full = store::GetRevision(*store_, (*list)[0].ID);
  ASSERT_TRUE(full);
  // The list leaves Data out, and its size is not the byte count that the full record gives. In
  // "Grüße" five characters take seven bytes, so a count of characters falls below a count of
  // bytes.
  EXPECT_LT((*list)[0].Size, full->Size);
  EXPECT_EQ(full->Size, static_cast<int64_t>(full->Data.size()));
  EXPECT_NE(full->Data.find("Grüße"), std::string::npos);
  EXPECT_EQ(full->Author, "ann");

  EXPECT_TRUE(store::GetRevision(*store_, 999).error().Is(ErrNotFound));
  // A missing object of a known kind gives ErrNotFound; an unknown kind is refused with a message
  // of its own, even though the id exists.
  EXPECT_TRUE(store::SaveRevision(*store_, "snippet", 999, "a", false).error().Is(ErrNotFound));
  auto bad = store::SaveRevision(*store_, "flow_node", id, "a", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(unknown revision kind "flow_node")");
}

TEST_F(RevisionsTest, StoredNonObjectNeverCountsAsEqual) {
  int64_t id = snippet("a");
  save(id, "ann");
  // The snippet itself is unchanged, so a second revision can only come from the stored array not
  // being taken as an equal state.
  ASSERT_TRUE(Q().Exec("UPDATE revisions SET data = '[1]'"));
  save(id, "bob");
  EXPECT_EQ(count("snippet", id), 2);
}

TEST_F(RevisionsTest, PruneRemovesOrphansOnly) {
  int64_t a = snippet("a"), b = snippet("b");
  save(a, "x");
  save(b, "x");
  // No object has this kind and id, but pruning leaves rows of a kind it does not know alone.
  ASSERT_TRUE(Q().Exec("INSERT INTO revisions (kind, object_id, data, created_at) VALUES ('other', 999, '{}', 0)"));
  ASSERT_TRUE(store::DeleteSnippet(*store_, a));
  ASSERT_TRUE(store::PruneRevisions(*store_));
  EXPECT_EQ(count("snippet", a), 0);
  EXPECT_EQ(count("snippet", b), 1);
  EXPECT_EQ(count("other", 999), 1);
}

}  // namespace
}  // namespace kr::store
