/*
 * Exercises the collection and item functions of the store on the SQLite database that the fixture
 * supplies as store_, with Q() running raw SQL beside them. Tests write through the API, then read
 * back through it or look into the tables, and use raw SQL to plant values that the API would not
 * write itself. Create and import calls fill ids, sort positions and timestamps into the records
 * passed to them, so tests go on using those same objects. The fixture's helpers report a failure
 * with EXPECT and still return, so one failed create can be followed by further failures. The last
 * two tests are pure functions of their records and need no database.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/collections.h"
#include "store/records_library.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

class CollectionsTest : public StoreTest {
 protected:
  // The slug doubles as the name. Slugs are unique, so a test that wants two collections has to
  // pass two different ones; a second call with the default fails the EXPECT.
  int64_t collection(const std::string& slug = "news") {
    Collection c;
    c.Slug = slug;
    c.Name = slug;
    auto r = store::CreateCollection(*store_, c);
    EXPECT_TRUE(r) << r.error().Message();
    return c.ID;
  }
  // The default data is a JSON object because CreateItem refuses other JSON such as an array.
  // Entries are published unless the caller says otherwise.
  int64_t item(int64_t coll, std::string data = R"({"name":"x"})", bool published = true) {
    Item it;
    it.CollectionID = coll;
    it.Data = std::move(data);
    it.Published = published;
    auto r = store::CreateItem(*store_, it);
    EXPECT_TRUE(r) << r.error().Message();
    return it.ID;
  }
  // Pairs each id with its sort in the order ListItems gives, unpublished entries included, so
  // that one comparison checks both the order and the stored positions.
  std::vector<std::pair<int64_t, int64_t>> idsAndSorts(int64_t coll) {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto list = store::ListItems(*store_, coll, false);
    EXPECT_TRUE(list);
    for (const auto& it : *list) out.emplace_back(it.ID, it.Sort);
    return out;
  }
};

TEST_F(CollectionsTest, CreateReadRoundTripAndJSON) {
  Collection c;
  c.Slug = "team";
  c.Name = "Team";
  c.Folder = "  people \n";
  Field f;
  f.Name = "name";
  f.Label = "Name";
  f.Type = "text";
  c.Fields = {f};
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  // CreateCollection trims the folder in the caller's own record, so this holds before anything is
  // read back; the read below shows that the trimmed text was stored too.
  EXPECT_EQ(c.Folder, "people");
  EXPECT_GT(c.CreatedAt, 0);
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);

  auto got = store::GetCollectionBySlug(*store_, "team");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "people");
  ASSERT_EQ(got->Fields.size(), 1u);
  EXPECT_FALSE(got->Feed);
  // An absent feed is stored as an empty value. The JSON text null would have length 4 here and
  // would later read as a column that holds something.
  EXPECT_EQ(*Q().QueryInt("SELECT length(feed) FROM collections"), 0);
  item(c.ID);
  item(c.ID);
  // The entry count is filled in when the collection is read, so the record fetched before the two
  // inserts cannot show them and has to be read again.
  got = store::GetCollection(*store_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ItemCount, 2);
  std::string json = Collection::Table().ToJSON(*got);
  // "required" is written even when false, while options, collection and no_facet are left out
  // when unset. The full closing bracket in the search text proves that nothing follows
  // "required".
  EXPECT_NE(json.find(R"("fields":[{"name":"name","label":"Name","type":"text","required":false}])"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("feed":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("item_count":2)"), std::string::npos) << json;

  // "Team" is the name and differs from the slug "team" in case alone, so this shows both that
  // names are not searched and that slugs compare by exact case.
  EXPECT_TRUE(store::GetCollectionBySlug(*store_, "Team").error().Is(ErrNotFound));
  Collection dup;
  dup.Slug = "team";
  auto r = store::CreateCollection(*store_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUniqueViolation(r.error()));
}

TEST_F(CollectionsTest, FeedAndUnparseableColumns) {
  Collection c;
  c.Slug = "blog";
  c.Name = "Blog";
  c.Feed = CollectionFeed{};
  c.Feed->Enabled = true;
  c.Feed->TitleField = "title";
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  // The comparison runs inside SQL and so sees the exact stored text: the feed members left unset
  // are omitted, not written as empty values.
  EXPECT_EQ(*Q().QueryInt("SELECT feed = '{\"enabled\":true,\"title_field\":\"title\"}' FROM collections"), 1);
  auto got = store::GetCollection(*store_, c.ID);
  ASSERT_TRUE(got && got->Feed);
  EXPECT_EQ(got->Feed->TitleField, "title");

  // Neither text is valid JSON. Reading must still succeed: fields falls back to an empty list,
  // whereas a feed column that is not empty still counts as a feed, though nothing in it could be
  // parsed.
  ASSERT_TRUE(Q().Exec("UPDATE collections SET fields = 'nope', feed = '{bad'"));
  got = store::GetCollection(*store_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Fields.empty());
  ASSERT_TRUE(got->Feed);  // present, with zero values
  EXPECT_FALSE(got->Feed->Enabled);
}

TEST_F(CollectionsTest, UpdateAndDeleteMissingAnswerNotFound) {
  Collection c;
  c.ID = 999;
  c.Slug = "x";
  // No collection or entry was created in this test, so each statement matches no row. That must
  // come back as ErrNotFound, not as a success that changed nothing.
  EXPECT_TRUE(store::UpdateCollection(*store_, c).error().Is(ErrNotFound));
  EXPECT_TRUE(store::DeleteCollection(*store_, 999).error().Is(ErrNotFound));
  Item it;
  it.CollectionID = 1;
  it.ID = 5;
  EXPECT_TRUE(store::UpdateItem(*store_, it).error().Is(ErrNotFound));
  EXPECT_TRUE(store::DeleteItem(*store_, 1, 5).error().Is(ErrNotFound));
}

TEST_F(CollectionsTest, DeletingCollectionDeletesEntries) {
  int64_t c = collection();
  item(c);
  ASSERT_TRUE(store::DeleteCollection(*store_, c));
  // Counts the rows of the table itself. ListItems filters by collection, so a check through it
  // would say less about rows left behind.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM collection_items"), 0);
}

TEST_F(CollectionsTest, ItemsReadsAndPublishedFilter) {
  int64_t a = collection("a"), b = collection("b");
  int64_t pub = item(a);
  Item sched;
  sched.CollectionID = a;
  sched.PublishAt = 1;  // due long ago, still unpublished
  ASSERT_TRUE(store::CreateItem(*store_, sched));
  auto all = store::ListItems(*store_, a, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // The filter goes by the Published flag and not by PublishAt: the scheduled entry has a time
  // long past and is still left out, which leaves one of the two.
  auto published = store::ListItems(*store_, a, true);
  ASSERT_TRUE(published);
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ((*published)[0].ID, pub);

  // Listing an unknown collection gives an empty list and no error. A single read is stricter:
  // below, the entry exists, but under collection a, and asking for it through b is ErrNotFound.
  auto none = store::ListItems(*store_, 12345, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store::GetItem(*store_, b, pub).error().Is(ErrNotFound));

  // Stored text that does not parse is read as an empty object. ToJSON embeds Data as JSON and not
  // as a quoted string, so passing the broken text on would spoil the whole output.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET data = 'garbage' WHERE id = ?", {pub}));
  auto got = store::GetItem(*store_, a, pub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "{}");
  EXPECT_NE(ToJSON(*got).find(R"("data":{})"), std::string::npos);

  Item bad;
  bad.CollectionID = a;
  // Valid JSON, but an array: entry data has to be an object, so the create is refused.
  bad.Data = "[1]";
  EXPECT_FALSE(store::CreateItem(*store_, bad));
}

TEST_F(CollectionsTest, CreateItemAppendsAfterLargestSort) {
  int64_t c = collection();
  Item first;
  first.CollectionID = c;
  ASSERT_TRUE(store::CreateItem(*store_, first));
  EXPECT_EQ(first.Sort, 0);
  // Raising the single entry to 7 tells two rules apart: numbering by row count would give the
  // next entry 1, numbering after the largest sort gives 8.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET sort = 7"));
  Item next;
  next.CollectionID = c;
  ASSERT_TRUE(store::CreateItem(*store_, next));
  EXPECT_EQ(next.Sort, 8);
}

TEST_F(CollectionsTest, UpdateItemKeepsSortAndGroup) {
  int64_t c = collection();
  int64_t id = item(c);
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET sort = 4, translation_group = 'g'"));
  // Sort and TranslationGroup stay at their defaults here. If UpdateItem wrote them, the read
  // below would show those defaults in place of 4 and "g".
  Item it;
  it.ID = id;
  it.CollectionID = c;
  it.Data = R"({"name":"y"})";
  it.PublishAt = 50;
  ASSERT_TRUE(store::UpdateItem(*store_, it));
  auto got = store::GetItem(*store_, c, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sort, 4);
  EXPECT_EQ(got->TranslationGroup, "g");
  EXPECT_EQ(got->PublishAt, 50);
  // The entry was created published, and the unset flag in the update did overwrite that. An
  // update therefore needs the full record, apart from the sort and group it keeps.
  EXPECT_FALSE(got->Published);
  EXPECT_EQ(got->Data, R"({"name":"y"})");
}

TEST_F(CollectionsTest, ApplyImportNumbersInsertsAfterExisting) {
  int64_t c = collection();
  // The records are blank; CreateItems fills in the collection from its argument, the id, and
  // sorts 0, 1 and 2 in the order of the vector.
  std::vector<Item> ins(3);
  ASSERT_TRUE(store::CreateItems(*store_, c, ins));
  EXPECT_EQ(ins[0].Sort, 0);
  EXPECT_EQ(ins[2].Sort, 2);
  // Only the last entry moves, so the sorts are 0, 1 and 7. The next batch starts after the
  // largest, at 8 and 9, and not at the row count of 3.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET sort = 7 WHERE id = ?", {ins[2].ID}));
  std::vector<Item> more(2);
  ASSERT_TRUE(store::CreateItems(*store_, c, more));
  EXPECT_EQ(more[0].Sort, 8);
  EXPECT_EQ(more[1].Sort, 9);
  EXPECT_EQ(more[0].CollectionID, c);
  EXPECT_GT(more[1].ID, more[0].ID);
}

TEST_F(CollectionsTest, ApplyImportMissingUpdateChangesNothing) {
  int64_t c = collection();
  int64_t keep = item(c, R"({"v":1})");
  std::vector<Item> ins(1), upd(2);
  upd[0].ID = keep;
  upd[0].Data = R"({"v":2})";
  upd[1].ID = 9999;
  // Each part of this import would show on its own: the insert adds a row, the first update turns
  // v into 2, and the delete and the replace remove rows. The unknown id 9999 fails the call, and
  // all of it must be undone, leaving one entry with v at 1.
  auto r = store::ApplyImport(*store_, c, ins, upd, {keep}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  auto list = store::ListItems(*store_, c, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Data, R"({"v":1})");
}

TEST_F(CollectionsTest, ApplyImportReplaceKeepsWrittenEntries) {
  int64_t c = collection();
  int64_t updated = item(c), dropped = item(c), gone = item(c);
  std::vector<Item> ins(1), upd(1);
  upd[0].ID = updated;
  upd[0].Data = R"({"name":"new"})";
  upd[0].Published = true;
  // The id list names entries to delete, and 424242, which does not exist, is passed over without
  // an error. The replace flag also removes "dropped", which no argument mentions.
  ASSERT_TRUE(store::ApplyImport(*store_, c, ins, upd, {gone, 424242}, true));
  auto list = store::ListItems(*store_, c, false);
  ASSERT_TRUE(list);
  std::vector<int64_t> ids;
  for (const auto& it : *list) ids.push_back(it.ID);
  // The entry matched as an update survives the replace; the unmatched goes.
  EXPECT_EQ(ids, (std::vector<int64_t>{updated, ins[0].ID}));
  EXPECT_EQ(store::GetItem(*store_, c, updated)->Data, R"({"name":"new"})");
  EXPECT_TRUE(store::GetItem(*store_, c, dropped).error().Is(ErrNotFound));

  std::vector<Item> none, noUpd;
  // A replace with nothing to insert or update keeps nothing, so the collection ends up empty.
  ASSERT_TRUE(store::ApplyImport(*store_, c, none, noUpd, {}, true));
  EXPECT_TRUE(store::ListItems(*store_, c, false)->empty());
}

TEST_F(CollectionsTest, ApplyImportJoinsCallersTransaction) {
  int64_t c = collection();
  // The import succeeds inside the callback and the callback then fails. Had ApplyImport committed
  // by itself, its two entries would survive the rollback; it has to work within the transaction
  // already open on s.
  auto r = store_->WithTx(Context::Background(), [&](Store& s) -> Result<void> {
    std::vector<Item> ins(2), upd;
    if (auto a = store::ApplyImport(s, c, ins, upd, {}, false); !a) return a;
    return Fail(ErrNotFound);  // roll the whole transaction back
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(store::ListItems(*store_, c, false)->empty());
}

TEST_F(CollectionsTest, ReorderSetsListedPositionsOnly) {
  int64_t c = collection();
  int64_t a = item(c), b = item(c), d = item(c);  // sorts 0, 1, 2
  // Positions follow the list: d gets 0 and a gets 1, while the unknown 777 is ignored. The
  // unlisted b keeps its old sort of 1, so a and b now tie, and a, created first, comes first.
  ASSERT_TRUE(store::ReorderItems(*store_, c, {d, a, 777}));
  EXPECT_EQ(idsAndSorts(c), (std::vector<std::pair<int64_t, int64_t>>{{d, 0}, {a, 1}, {b, 1}}));
}

// The count a collection shows is kept by the database beside the entries,
// so it must follow every way entries come and go, including raw rows of
// the kind bundles and the trash write, and a unit that rolls back.
TEST_F(CollectionsTest, EntryCountFollowsEveryWriteOfEntries) {
  const int64_t a = collection("a"), b = collection("b");
  // Compares the count shown by both the list and the single read with a fresh COUNT(*) of the
  // rows. An ASSERT in here leaves just the lambda, so later steps still run; the trace tells
  // which step failed.
  auto expectCounts = [&](const char* step) {
    SCOPED_TRACE(step);
    auto all = store::ListCollections(*store_);
    ASSERT_TRUE(all);
    for (const auto& c : *all) {
      const int64_t truth = *Q().QueryInt("SELECT COUNT(*) FROM collection_items WHERE collection_id = ?", {c.ID});
      EXPECT_EQ(c.ItemCount, truth);
      auto got = store::GetCollection(*store_, c.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->ItemCount, truth);
    }
  };
  expectCounts("empty");
  const int64_t first = item(a);
  item(a);
  item(b, R"({"name":"y"})", false);
  expectCounts("created");
  std::vector<Item> ins(3), none;
  for (auto& it : ins) it.Data = "{}";
  // Three inserts and one delete in a single call take collection a from 2 entries to 4.
  ASSERT_TRUE(store::ApplyImport(*store_, a, ins, none, {first}, false));
  expectCounts("imported with a delete");
  std::vector<Item> one(1), missing(1);
  one[0].Data = "{}";
  missing[0].ID = 999999;
  missing[0].Data = "{}";
  // The update of the unknown id fails the call after an insert was also asked for. The count must
  // stay at 4, in step with the rows that were rolled back.
  EXPECT_FALSE(store::ApplyImport(*store_, a, one, missing, {}, false));
  expectCounts("rolled back");
  // The same record is submitted again and becomes the one entry of a. Its id, filled in by this
  // call, is what the DeleteItem further down relies on.
  ASSERT_TRUE(store::ApplyImport(*store_, a, one, none, {}, true));
  expectCounts("replaced");
  ASSERT_TRUE(Q().Exec("INSERT INTO collection_items (collection_id, data, sort, created_at, updated_at) "
                       "VALUES (?, 'not json', 9, 0, 0)",
                       {b}));
  // Sort 9 marks the raw row, as the other entry of b has sort 0. The move changes two counts at
  // once: b goes from 2 to 1 and a from 1 to 2.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET collection_id = ? WHERE collection_id = ? AND sort = 9", {a, b}));
  expectCounts("raw insert and move");
  ASSERT_TRUE(store::DeleteItem(*store_, a, one[0].ID));
  ASSERT_TRUE(store::DeleteCollection(*store_, b));
  expectCounts("collection deleted");
  // The loop in expectCounts visits existing collections and cannot see a count left over from the
  // deleted b. Summing the whole counter table does; COALESCE turns the NULL that SUM gives for no
  // rows into 0.
  EXPECT_EQ(*Q().QueryInt("SELECT COALESCE(SUM(n), 0) FROM collection_item_counts"),
            *Q().QueryInt("SELECT COUNT(*) FROM collection_items"));
}

// Schema fields that templates filter and sort by have an index while some
// collection names them; long texts and names a path cannot spell do not.
TEST_F(CollectionsTest, QueryableFieldsHaveAnIndexWhileASchemaNamesThem) {
  auto indexes = [&] {
    std::set<std::string> out;
    EXPECT_TRUE(Q().Query("SELECT name FROM sqlite_schema WHERE type = 'index' AND name LIKE 'items_field_%'", {},
                          [&](const Row& r) { out.insert(r.Text(0)); }));
    return out;
  };
  auto field = [](std::string name, std::string type) {
    Field f;
    f.Name = std::move(name);
    f.Type = std::move(type);
    return f;
  };
  Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  // Three kinds of field are told apart: slug, rank, on-top and Slug get an index, markdown is a
  // long text, and the dot rules out odd.name. SQLite compares index names without case, so Slug
  // cannot share the plain form with slug and is expected as "items_field_.slug".
  c.Fields = {field("slug", "text"), field("rank", "number"), field("body", "markdown"), field("odd.name", "text"),
              field("on-top", "boolean"), field("Slug", "text")};
  ASSERT_TRUE(store::CreateCollection(*store_, c));
  EXPECT_EQ(indexes(), (std::set<std::string>{"items_field_on-top", "items_field_rank", "items_field_slug",
                                              "items_field_.slug"}));
  // Entry writes stay possible whatever the data holds.
  item(c.ID, R"({"slug":["a"],"rank":{"x":1},"on-top":true})");
  // SQLite evaluates an index expression whenever it writes the row. One that raised an error on
  // this cut-off JSON would make the UPDATE fail.
  ASSERT_TRUE(Q().Exec("UPDATE collection_items SET data = '{\"slug\":' WHERE collection_id = ?", {c.ID}));

  Collection other;
  other.Slug = "other";
  other.Name = "Other";
  other.Fields = {field("rank", "number")};
  ASSERT_TRUE(store::CreateCollection(*store_, other));
  // Dropping fields from c removes their indexes, but rank is named by both collections and shares
  // one index. It outlives the deletion of c and goes with the last collection that names it.
  c.Fields = {field("rank", "number")};
  ASSERT_TRUE(store::UpdateCollection(*store_, c));
  EXPECT_EQ(indexes(), (std::set<std::string>{"items_field_rank"}));
  ASSERT_TRUE(store::DeleteCollection(*store_, c.ID));
  EXPECT_EQ(indexes(), (std::set<std::string>{"items_field_rank"}));
  ASSERT_TRUE(store::DeleteCollection(*store_, other.ID));
  EXPECT_TRUE(indexes().empty());
}

// The feed's own title wins. Without one, the name and the site are joined by an en dash, which is
// dropped along with an empty site; a feed with no title counts the same as no feed.
TEST(FeedTitle, Rules) {
  Collection c;
  c.Name = "News";
  EXPECT_EQ(FeedTitle(c, "Site"), "News \u2013 Site");
  EXPECT_EQ(FeedTitle(c, ""), "News");
  c.Feed = CollectionFeed{};
  EXPECT_EQ(FeedTitle(c, "Site"), "News \u2013 Site");
  c.Feed->Title = "Own";
  EXPECT_EQ(FeedTitle(c, "Site"), "Own");
}

TEST(FieldRecord, TypesAndReferences) {
  EXPECT_EQ(FieldTypes().size(), 17u);
  Field f;
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it are converted to that type.
  for (auto [type, ref] : {std::pair{"reference", true}, {"references", true}, {"text", false}}) {
    f.Type = type;
    EXPECT_EQ(f.IsReference(), ref) << type;
  }
  // Starts from a fresh record so that the type left by the loop does not show up in the JSON,
  // where the optional members appear because they are now set.
  f = Field{};
  f.Options = {"a"};
  f.Collection = 3;
  f.NoFacet = true;
  EXPECT_EQ(ToJSON(f),
            R"({"name":"","label":"","type":"","required":false,"options":["a"],"collection":3,"no_facet":true})");
}

}  // namespace
}  // namespace kr::store
