// The entry apply operations: publication defaults and schedules on create,
// the singleton guard, field errors, merge updates with the optimistic lock,
// and deletes through the trash with translation groups pruned.
#include <gtest/gtest.h>

#include "collections/items_apply.h"
#include "api/errors.h"
#include "content/items_family.h"
#include "store/languages.h"
#include "store/trash.h"
#include "util/time.h"

namespace kr::collections {
namespace {

// Sends JSON bodies through the create, update and delete operations, then checks the stored rows,
// the trash and the recorded events and changes. The helpers run an operation inside tx and hand
// its error back, so a test sees the same refusal that errAnswer turns into a status and code.
// Tests that compare events after some setup call clearFx first, because the setup's own create is
// recorded too.
class ItemsApplyTest : public content::ItemsTest {
 protected:
  // The body is parsed before the transaction starts, so bad input never opens one. The updated
  // entry is copied to out because the lambda itself returns no value. base is the UpdatedAt the
  // caller last saw; left at 0, the update goes through whatever the stored time is.
  Result<store::Item> update(const store::Collection& c, int64_t id, std::string_view body, int64_t base = 0) {
    auto in = input(body);
    if (!in) return Fail(in.error());
    store::Item out;
    auto r = tx([&](api::ApplyCtx& a) -> Result<void> {
      auto it = applyUpdateItem(a, c, id, *in, base);
      if (!it) return Fail(it.error());
      out = *it;
      return Ok();
    });
    if (!r) return Fail(r.error());
    return out;
  }
  Result<void> remove(const store::Collection& c, int64_t id) {
    return tx([&](api::ApplyCtx& a) { return applyDeleteItem(a, c, id); });
  }
  // member yields the code as JSON text, so the expected strings hold the quotes too, as in 409
  // "item.singletonHasItem".
  static std::string answerCode(const Error& e) {
    api::ErrAnswer a = api::errAnswer(e);
    return std::to_string(a.Status) + " " + member(a.Body(), "code");
  }
  // A failed listing gives -1, so it cannot pass for an empty collection.
  int64_t count(const store::Collection& c) {
    auto items = store::ListItems(*store_, c.ID, false);
    return items ? int64_t(items->size()) : -1;
  }
};

TEST_F(ItemsApplyTest, CreateSettlesPublicationAndSchedule) {
  auto c = collection("news", {"title:text"});
  // The clock is read once and the times lie at least an hour away from it, so the seconds the
  // test takes cannot turn a future time into a past one.
  const int64_t now = NowUnix();
  const std::string fut = std::to_string(now + 3600), later = std::to_string(now + 7200),
                    past = std::to_string(now - 3600);
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // "status code" of a refusal, else ""
    bool published;
    int64_t publishAt, unpublishAt;
  };
  // A past time takes effect at once and is stored as 0, while a future one is kept. A future
  // publish time holds the entry back even against published true. Equal times are refused just
  // like reversed ones, since the entry would have no time online.
  const Case cases[] = {
      {"neither published nor times", R"({"data":{"title":"a"}})", "", true, 0, 0},
      {"published false", R"({"published":false})", "", false, 0, 0},
      {"future publish holds it back", R"({"publish_at":)" + fut + "}", "", false, now + 3600, 0},
      {"even when published is true", R"({"published":true,"publish_at":)" + fut + "}", "", false, now + 3600, 0},
      {"past publish publishes and clears", R"({"publish_at":)" + past + "}", "", true, 0, 0},
      {"past unpublish unpublishes and clears", R"({"unpublish_at":)" + past + "}", "", false, 0, 0},
      {"future unpublish stays", R"({"unpublish_at":)" + fut + "}", "", true, 0, now + 3600},
      {"negative times become 0", R"({"publish_at":-5,"unpublish_at":-1})", "", true, 0, 0},
      {"publish after unpublish", R"({"publish_at":)" + later + R"(,"unpublish_at":)" + fut + "}",
       R"(400 "schedule.unpublishBeforePublish")", false, 0, 0},
      {"publish equal to unpublish", R"({"publish_at":)" + fut + R"(,"unpublish_at":)" + fut + "}",
       R"(400 "schedule.unpublishBeforePublish")", false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The rows share one collection and earlier entries stay in it, so a refusal is checked
    // against the count just before it, not against zero.
    const int64_t before = count(c);
    auto it = create(c, k.body);
    if (!k.err.empty()) {
      ASSERT_FALSE(it);
      EXPECT_EQ(answerCode(it.error()), k.err);
      EXPECT_EQ(count(c), before);
      continue;
    }
    ASSERT_TRUE(it) << it.error().Message();
    // The entry is read again, so the checks cover what was stored and not just what create
    // returned.
    auto stored = store::GetItem(*store_, c.ID, it->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Published, k.published);
    EXPECT_EQ(stored->PublishAt, k.publishAt);
    EXPECT_EQ(stored->UnpublishAt, k.unpublishAt);
  }
}

TEST_F(ItemsApplyTest, CreateCleansDataAndAnnouncesTheEntry) {
  auto c = collection("news", {"title:text", "n:number", "on:boolean"});
  auto it = create(c, R"({"data":{"title":"","n":" 12.5 ","extra":1}})");
  ASSERT_TRUE(it) << it.error().Message();
  // The empty title becomes null, the number text is trimmed and stored as 12.5, the boolean that
  // was not sent becomes false, and the key outside the schema is dropped.
  EXPECT_EQ(store::GetItem(*store_, c.ID, it->ID)->Data, R"({"n":12.5,"on":false,"title":null})");
  const std::string id = std::to_string(it->ID);
  EXPECT_EQ(itemEvents(), std::vector<std::string>{"news created #" + id});
  EXPECT_EQ(changes(), std::vector<std::string>{"item created news #" + id});
}

TEST_F(ItemsApplyTest, FieldErrorsAreRefusedWithTheirCodes) {
  auto c = collection("docs", {"title:text!", "n:number", "body:blocks"});
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // The later rows send a title, so the required field cannot be what refuses them. "12,5" is no
  // number here, although the CSV import takes a decimal comma.
  const Case cases[] = {
      {"required field missing", R"({"data":{}})", R"(400 "item.fieldRequired")"},
      {"number that is none", R"({"data":{"title":"t","n":"12,5"}})", R"(400 "item.fieldNumber")"},
      {"blocks that are no list", R"({"data":{"title":"t","body":{"a":1}}})", R"(400 "block.fieldInvalid")"},
      {"a block without a type", R"({"data":{"title":"t","body":[{"id":"b1"}]}})", R"(400 "block.typeMissing")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto it = create(c, k.body);
    ASSERT_FALSE(it);
    EXPECT_EQ(answerCode(it.error()), k.want) << it.error().Message();
  }
  // A refusal must leave neither a row nor an announcement behind.
  EXPECT_EQ(count(c), 0);
  EXPECT_TRUE(itemEvents().empty());
  EXPECT_TRUE(changes().empty());
}

TEST_F(ItemsApplyTest, ASingletonTakesOneEntry) {
  // The last argument makes the collection a singleton.
  auto c = collection("about", {"title:text"}, true);
  ASSERT_TRUE(create(c, R"({"data":{"title":"one"}})"));
  auto second = create(c, R"({"data":{"title":"two"}})");
  ASSERT_FALSE(second);
  EXPECT_EQ(answerCode(second.error()), R"(409 "item.singletonHasItem")");
  EXPECT_EQ(count(c), 1);
}

TEST_F(ItemsApplyTest, UpdateMergesGivenFieldsAndChecksTheBase) {
  auto c = collection("news", {"title:text", "tag:text"});
  auto it = create(c, R"({"data":{"title":"a","tag":"x"}})");
  ASSERT_TRUE(it);
  clearFx();

  // The base equals the stored time, so the update passes. Only tag is sent; title has to survive
  // the merge.
  auto up = update(c, it->ID, R"({"data":{"tag":"y"}})", it->UpdatedAt);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(store::GetItem(*store_, c.ID, it->ID)->Data, R"({"tag":"y","title":"a"})");
  const std::string id = std::to_string(it->ID);
  EXPECT_EQ(itemEvents(), std::vector<std::string>{"news updated #" + id});
  EXPECT_EQ(changes(), std::vector<std::string>{"item updated news #" + id});

  // One less than the current time can never equal it, even if create and update fell within the
  // same second.
  auto stale = update(c, it->ID, R"({"data":{"tag":"z"}})", up->UpdatedAt - 1);
  ASSERT_FALSE(stale);
  api::ErrAnswer a = api::errAnswer(stale.error());
  EXPECT_EQ(a.Status, 409);
  // The refusal carries the stored time, which tells the caller which state it ran into.
  EXPECT_EQ(num(a.Body(), "updated_at"), up->UpdatedAt);
  EXPECT_EQ(store::GetItem(*store_, c.ID, it->ID)->Data, R"({"tag":"y","title":"a"})");

  // The entry exists, but an id is looked up within the given collection, so the answer is the
  // same as for an unknown one.
  auto other = collection("other", {"title:text"});
  auto missing = update(other, it->ID, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(answerCode(missing.error()), R"(404 "common.notFound")");
}

TEST_F(ItemsApplyTest, UpdateWithoutDataTouchesOnlyPublication) {
  auto c = collection("news", {"title:text!"});
  // The future time leaves the entry unpublished with a pending schedule, which the update below
  // has to clear as well as publish.
  auto it = create(c, R"({"data":{"title":"a"},"publish_at":)" + std::to_string(NowUnix() + 3600) + "}");
  ASSERT_TRUE(it);
  // A field the schema no longer has, and a required one left empty since:
  // neither is looked at when the update sends no data.
  exec("UPDATE collection_items SET data = '{\"gone\":1,\"title\":null}'");
  auto up = update(c, it->ID, R"({"published":true})");
  ASSERT_TRUE(up) << up.error().Message();
  auto stored = store::GetItem(*store_, c.ID, it->ID);
  EXPECT_TRUE(stored->Published);
  EXPECT_EQ(stored->PublishAt, 0);
  EXPECT_EQ(stored->Data, R"({"gone":1,"title":null})");
  // With data the whole entry is checked again and stray keys dropped.
  auto bad = update(c, it->ID, R"({"data":{"gone":2}})");
  // The title is still null after the merge, so the required check fails although the body does
  // not mention it.
  ASSERT_FALSE(bad);
  EXPECT_EQ(answerCode(bad.error()), R"(400 "item.fieldRequired")");
  ASSERT_TRUE(update(c, it->ID, R"({"data":{"title":"b"}})"));
  EXPECT_EQ(store::GetItem(*store_, c.ID, it->ID)->Data, R"({"title":"b"})");
}

TEST_F(ItemsApplyTest, DeleteTrashesTheEntryOnlyThroughItsOwnCollection) {
  auto c = collection("news", {"title:text"});
  auto other = collection("other", {"title:text"});
  auto it = create(c, R"({"data":{"title":"a"}})");
  ASSERT_TRUE(it);
  clearFx();

  // The wrong collection must be noticed before anything moves: the trash stays empty and the
  // entry remains.
  auto wrong = remove(other, it->ID);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(answerCode(wrong.error()), R"(404 "common.notFound")");
  EXPECT_TRUE(store::ListTrash(*store_)->empty());
  EXPECT_EQ(count(c), 1);

  ASSERT_TRUE(remove(c, it->ID));
  EXPECT_EQ(count(c), 0);
  auto trash = store::ListTrash(*store_);
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].Kind, "item");
  EXPECT_EQ((*trash)[0].ObjectID, std::to_string(it->ID));
  EXPECT_EQ((*trash)[0].Author, "Tester");
  const std::string id = std::to_string(it->ID);
  EXPECT_EQ(itemEvents(), std::vector<std::string>{"news deleted #" + id});
  EXPECT_EQ(changes(), std::vector<std::string>{"item deleted news #" + id});
  // The entry has left its table, so a second delete finds nothing.
  EXPECT_EQ(answerCode(remove(c, it->ID).error()), R"(404 "common.notFound")");
}

TEST_F(ItemsApplyTest, DeleteDissolvesGroupsAndSurvivesAFailedPrune) {
  auto c = collection("news", {"title:text"});
  auto en = collection("news-en", {"title:text"});
  auto a = create(c, "{}"), b = create(en, "{}");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store::SetItemGroups(*store_, "grp", {a->ID, b->ID}));
  // Removing one of two members leaves a group of one, which no longer links anything, so the
  // other entry's group is emptied.
  ASSERT_TRUE(remove(c, a->ID));
  EXPECT_EQ(store::GetItem(*store_, en.ID, b->ID)->TranslationGroup, "");

  // The pruning fails: the delete still commits, and the pruning leaves
  // nothing half-done behind (f's lone group would have been cleared).
  auto d = create(c, "{}"), e = create(en, "{}"), f = create(en, "{}");
  ASSERT_TRUE(d && e && f);
  ASSERT_TRUE(store::SetItemGroups(*store_, "g2", {d->ID, e->ID}));
  // Set directly in the table to get a group with a single member, which a completed pruning would
  // clear.
  exec("UPDATE collection_items SET translation_group = 'g3' WHERE id = " + std::to_string(f->ID));
  // The trigger refuses the change for e's row alone. In SQLite, RAISE(ABORT) undoes just the
  // failing statement and keeps the transaction open, so the delete can still commit, but other
  // changes made by the pruning have to be rolled back separately.
  exec("CREATE TRIGGER no_prune BEFORE UPDATE OF translation_group ON collection_items"
       " WHEN NEW.id = " + std::to_string(e->ID) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(remove(c, d->ID));
  EXPECT_EQ(count(c), 0);
  EXPECT_EQ(store::GetItem(*store_, en.ID, e->ID)->TranslationGroup, "g2");
  EXPECT_EQ(store::GetItem(*store_, en.ID, f->ID)->TranslationGroup, "g3");
  // Both deleted entries, a and d, are in the trash.
  EXPECT_EQ(store::ListTrash(*store_)->size(), 2u);
}

}  // namespace
}  // namespace kr::collections
