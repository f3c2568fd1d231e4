/*
 * Checks the INSERT, UPDATE and UPSERT statements that RecordWrite builds from a record's field
 * table. Note and Tally each pair a struct with a static table of column names, members and flags.
 * The first test compares only the SQL text, while the other two run the statements through Q()
 * and read the rows back. The fixture creates the notes table before each test, and the upsert
 * test makes its own tallies table.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "store/internal/writes.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

// A record with every write option, on a table of its own.
struct Note {
  int64_t ID = 0;
  int64_t Owner = 0;
  std::string Slug;
  std::string Body;
  std::vector<std::string> Tags;
  int64_t Hits = 0;
  int64_t CreatedAt = 0;
  std::string Group;  // named "order": a keyword
  static const FieldTable<Note>& Fields();
};
const FieldTable<Note>& Note::Fields() {
  // The flags decide where a column appears: kRowID only in the update's WHERE, kKey in the insert
  // and the WHERE, kNoUpdate only in the insert, kNoWrite in neither. Row order here is also
  // column and placeholder order, so moving a row changes the expected SQL below.
  static const FieldTable<Note> t{
      {"id", &Note::ID, kRowID},
      {"owner", &Note::Owner, kKey},
      {"slug", &Note::Slug},
      {"body", &Note::Body, kRaw},
      {"tags", &Note::Tags},
      {"hits", &Note::Hits, kNoWrite},
      {"created_at", &Note::CreatedAt, kNoUpdate},
      {"order", &Note::Group},
  };
  return t;
}

// A record named by its key alone.
struct Tally {
  std::string Name;
  int64_t Count = 0;
  int64_t UpdatedAt = 0;
  static const FieldTable<Tally>& Fields();
};
const FieldTable<Tally>& Tally::Fields() {
  // With no kRowID column, the kKey column is what the upsert names as its conflict target.
  static const FieldTable<Tally> t{
      {"name", &Tally::Name, kKey},
      {"count", &Tally::Count},
      {"updated_at", &Tally::UpdatedAt},
  };
  return t;
}

class WritesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The default of 5 for hits differs from the 99 and 1 the test puts in the record, so a
    // statement that wrote hits by mistake would show up.
    ASSERT_TRUE(Q().ExecScript(
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, slug TEXT NOT NULL, body TEXT NOT NULL,"
        " tags TEXT NOT NULL, hits INTEGER NOT NULL DEFAULT 5, created_at INTEGER NOT NULL, \"order\" TEXT NOT NULL,"
        " secret TEXT NOT NULL DEFAULT '', UNIQUE (owner, slug))"));
  }
  // The stored columns of note `id` but its id.
  std::tuple<int64_t, std::string, std::string, std::string, int64_t, int64_t, std::string, std::string> Row(
      int64_t id) {
    std::tuple<int64_t, std::string, std::string, std::string, int64_t, int64_t, std::string, std::string> out;
    // The select order must match both the tuple's types and the indexes 0 to 7 read below.
    auto r = Q().QueryRow("SELECT owner, slug, body, tags, hits, created_at, \"order\", secret FROM notes WHERE id = ?",
                          {id}, [&](const store::Row& row) {
                            out = {row.Int(0),  row.Text(1), row.Text(2), row.Text(3),
                                   row.Int(4),  row.Int(5),  row.Text(6), row.Text(7)};
                          });
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }
};

TEST_F(WritesTest, StatementsFollowTheFieldTable) {
  // "secret" is no field of Note, so it is passed as an extra column and lands after the table's
  // own.
  EXPECT_EQ(RecordWrite<Note>::Insert("notes", {"secret"}).SQL(),
            R"(INSERT INTO notes ("owner", "slug", "body", "tags", "created_at", "order", "secret"))"
            R"( VALUES (?, ?, ?, ?, ?, ?, ?))");
  // Values bind as slug, body, tags, order, secret, then id and owner for the WHERE.
  EXPECT_EQ(RecordWrite<Note>::Update("notes", {"secret"}).SQL(),
            R"(UPDATE notes SET "slug" = ?, "body" = ?, "tags" = ?, "order" = ?, "secret" = ?)"
            R"( WHERE "id" = ? AND "owner" = ?)");
  EXPECT_EQ(RecordWrite<Tally>::Upsert("tallies").SQL(),
            R"(INSERT INTO tallies ("name", "count", "updated_at") VALUES (?, ?, ?))"
            R"( ON CONFLICT ("name") DO UPDATE SET "count" = excluded."count", "updated_at" = excluded."updated_at")");
}

TEST_F(WritesTest, WritesBindTheRecordThenExtrasThenKeys) {
  static const auto insert = RecordWrite<Note>::Insert("notes", {"secret"});
  static const auto update = RecordWrite<Note>::Update("notes", {"secret"});
  Note n;
  n.Owner = 3;
  n.Slug = "a";
  n.Body = R"({"x":1})";
  n.Tags = {"t"};
  n.Hits = 99;  // left to the database
  n.CreatedAt = 100;
  n.Group = "g";
  auto r = insert.Exec(Q(), n, {"s1"});
  ASSERT_TRUE(r) << r.error().Message();
  const int64_t id = r->lastInsertId;
  // Tags come back as a JSON array, while the kRaw body is stored exactly as given.
  EXPECT_EQ(Row(id), std::make_tuple(3, "a", R"({"x":1})", R"(["t"])", 5, 100, "g", "s1"));

  // The update names its row by the keys and leaves the insert-only and
  // owned columns alone.
  n.ID = id;
  n.Slug = "b";
  // An empty list is stored as "[]", not as NULL or empty text.
  n.Tags.clear();
  n.CreatedAt = 200;
  n.Hits = 1;
  n.Group = "h";
  auto u = update.Exec(Q(), n, {"s2"});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->changes, 1);
  EXPECT_EQ(Row(id), std::make_tuple(3, "b", R"({"x":1})", "[]", 5, 100, "h", "s2"));

  // Owner is part of the WHERE, so 4 matches no row while the stored owner is 3. Exec still
  // succeeds, and only a change count of 0 tells that nothing was written.
  n.Owner = 4;
  u = update.Exec(Q(), n, {"s3"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->changes, 0);
}

TEST_F(WritesTest, UpsertSetsTheUpdatedColumnsOfTheRowWithItsKey) {
  ASSERT_TRUE(Q().ExecScript(
      "CREATE TABLE tallies (name TEXT PRIMARY KEY, count INTEGER NOT NULL, updated_at INTEGER NOT NULL)"));
  static const auto upsert = RecordWrite<Tally>::Upsert("tallies");
  // The third entry repeats key "a", so it turns (1, 10) into (3, 30) and two rows remain.
  for (auto [name, count, at] : {std::tuple{"a", 1, 10}, std::tuple{"b", 2, 20}, std::tuple{"a", 3, 30}}) {
    Tally t{name, count, at};
    auto r = upsert.Exec(Q(), t);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  ASSERT_TRUE(Q().Query("SELECT name, count, updated_at FROM tallies ORDER BY name", {},
                        [&](const store::Row& row) { rows.emplace_back(row.Text(0), row.Int(1), row.Int(2)); }));
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"a", 3, 30}, {"b", 2, 20}}));
}

}  // namespace
}  // namespace kr::store
