// The apply layer: merge decoding through PUT, body limits, the optimistic
// lock, effects dropped on failure, and the error mapping.
#include <gtest/gtest.h>

#include "api/apply.h"
#include "api/errors.h"
#include "api/body.h"
#include "content/content_family.h"
#include "store/db.h"
#include "store/assets.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "util/log.h"

namespace kr::content {
namespace {

// Adds nothing to the fixture and only gives these tests a suite name. They work on its store_ and
// apply_, send requests with call() or serveBody(), and read the collected events with
// announced().
class ApplyTest : public ContentFamilyTest {};

TEST_F(ApplyTest, PutMergesOnlyTheGivenKeys) {
  int64_t root = site();
  store::Asset css;
  css.Name = "a";
  css.Kind = "css";
  ASSERT_TRUE(store::CreateAsset(*store_, css));
  // The answer's form of an asset link. The request names only asset_id and inherit; name and kind
  // are filled in from the asset, so the expected text has to be built from its stored id.
  const std::string links = "[{\"asset_id\":" + std::to_string(css.ID) + ",\"inherit\":true,\"name\":\"a\",\"kind\":\"css\"}]";
  // Each case is one PUT against a freshly made page and one member of the answer. The text
  // <absent> stands for a member that the answer does not have.
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* key;    // member of the answer checked
    std::string want;   // its JSON text
  };
  // The null rows differ by field: a text and the asset list keep their value, while a raw field
  // such as sitemap_source is cleared. To empty the asset list a client sends [] instead. Keys
  // match in other letter case, and a body that is no object, or has a value of the wrong type, is
  // refused as a whole.
  const Case cases[] = {
      {"title only keeps the html", R"({"title":"New"})", 200, "html", R"("\u003cp\u003ex\u003c/p\u003e")"},
      {"title only keeps the assets", R"({"title":"New"})", 200, "assets", links},
      {"an empty assets list empties them", R"({"assets":[]})", 200, "assets", "<absent>"},
      {"null keeps a text", R"({"title":null})", 200, "title", R"("p")"},
      {"null on the asset list keeps it", R"({"assets":null})", 200, "assets", links},
      {"null clears a raw field", R"({"sitemap_source":null})", 200, "sitemap_source", "<absent>"},
      {"keys in other letter case", R"({"Title":"Cased","HTML":"<b>"})", 200, "html", R"("\u003cb\u003e")"},
      {"an empty object changes nothing", R"({})", 200, "title", R"("p")"},
      {"an array is refused", R"([1,2])", 400, "code", R"("common.invalidJSON")"},
      {"a number is refused", R"(7)", 400, "code", R"("common.invalidJSON")"},
      {"a wrong type is refused", R"({"title":5})", 400, "code", R"("common.invalidJSON")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is spliced into the create body after the fixed members, hence its
    // leading comma. It sets html, an asset and a sitemap_source, so there is something to lose in
    // each field the cases look at.
    int64_t id = page(root, "p", R"(,"html":"<p>x</p>","assets":[{"asset_id":)" + std::to_string(css.ID) +
                                     R"(,"inherit":true}],"sitemap_source":{"type":"workflow","path":"/x"})");
    Answer a = call("PUT", "/api/v1/pages/" + std::to_string(id), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(member(a.body, c.key), c.want) << a.body;
    // Removes the page but keeps the website, which has no parent. The slug p is free again for
    // the next round.
    exec("DELETE FROM pages WHERE parent_id IS NOT NULL");
  }
}

// Decodes several bodies one after the other into the same snippet, so each step starts from what
// the last one left. A schema object is merged into the existing one: only the label changes,
// while description and slot stay. Null resets the optional schema, and a body that is a list maps
// to status 400.
TEST_F(ApplyTest, SnippetSchemaMergesKeyByKeyAndNullRemovesIt) {
  store::Snippet s;
  s.Name = "card";
  s.Schema = store::BlockSchema{true, "Card", "d", "", "", {}, {store::BlockSlot{"default", "Inhalt", {}, 0}}};
  auto into = [&](std::string body) { return api::Body::Parse(std::move(body))->Into(s); };
  ASSERT_TRUE(into(R"({"schema":{"label":"Karte"}})"));
  ASSERT_TRUE(s.Schema.has_value());
  EXPECT_EQ(s.Schema->Label, "Karte");
  EXPECT_EQ(s.Schema->Description, "d");
  EXPECT_EQ(s.Schema->Slots.size(), 1u);
  ASSERT_TRUE(into(R"({"schema":null})"));
  EXPECT_FALSE(s.Schema.has_value());
  auto bad = into(R"([1])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(api::errAnswer(bad.error()).Status, 400);
}

// The two codes tell the stages apart. An empty body is read but is no JSON (common.invalidJSON);
// one byte more than 16 MiB fails in reading (common.invalidBody), before its content matters.
TEST_F(ApplyTest, BodiesThatCannotBeReadOrParsedAreRefused) {
  int64_t id = page(site(), "p");
  const std::string target = "/api/v1/pages/" + std::to_string(id);
  Answer empty = call("PUT", target, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.code(), "common.invalidJSON");
  Answer big = call("PUT", target, std::string(16 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.code(), "common.invalidBody");
}

TEST_F(ApplyTest, OptimisticLockRefusesOnlyAnOtherBase) {
  int64_t id = page(site(), "p");
  const std::string target = "/api/v1/pages/" + std::to_string(id);
  exec("UPDATE pages SET updated_at = 1000 WHERE id = " + std::to_string(id));
  struct Case {
    const char* base;
    int status;
  };
  // The lock compares for equality with the stored 1000. Base 999 is refused, and a base of 0
  // counts as none given, just like leaving the member out.
  const Case cases[] = {{R"(,"base_updated_at":1000)", 200}, {R"(,"base_updated_at":999)", 409},
                        {R"(,"base_updated_at":0)", 200}, {"", 200}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // Sets the row back before each case, because a PUT that succeeds moves updated_at away from
    // 1000 and would turn the next matching base into a conflict.
    exec("UPDATE pages SET updated_at = 1000, title = 'before' WHERE id = " + std::to_string(id));
    Answer a = call("PUT", target, "{\"title\":\"T" + std::to_string(++n) + "\"" + c.base + "}");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 409) {
      // The refusal carries the stored updated_at, so the client learns which state it would have
      // to load.
      EXPECT_EQ(a.body, R"({"code":"common.conflict","conflict":true,)"
                        R"("error":"changed by someone else since it was loaded","updated_at":1000})" "\n");
      EXPECT_EQ(store::GetPage(*store_, id)->Title, "before");
    }
  }
}

TEST_F(ApplyTest, AFailedTransactionAnnouncesAndKeepsNothing) {
  int64_t root = site();
  page(root, "taken");
  int64_t id = page(root, "p");
  // Drops the events of the set-up, so that what announced() returns can only come from the
  // requests below.
  clearEvents();
  // The revision is saved before the write that then fails on the slug.
  exec("UPDATE pages SET title = 'changed' WHERE id = " + std::to_string(id));
  Answer a = call("PUT", "/api/v1/pages/" + std::to_string(id), R"({"slug":"taken"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "page.slugTaken");
  EXPECT_TRUE(announced().empty());
  // The revision was written in the same transaction as the failing update and has to vanish with
  // it.
  EXPECT_TRUE(store::ListRevisions(*store_, "page", id)->empty());

  // An operation that recorded changes and then fails announces none.
  int calls = 0;
  // Records a change and asks for a reload before it fails. Both are kept in the context until the
  // commit, so neither may get out; the call count of 1 shows that the failed operation is not run
  // a second time.
  auto r = apply_->runTx(Context::Background(), "t", [&](api::ApplyCtx& ax) -> Result<void> {
    ax.content("page", "updated", id);
    ax.Fx.ReloadPrivate = true;
    ++calls;
    return Fail(Error::Plain("boom"));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(announced().empty());
}

TEST_F(ApplyTest, AClientThatWentAwayDoesNotAbortTheWrite) {
  int64_t id = page(site(), "p");
  // The context is cancelled before the request is even served, the earliest moment a client can
  // go away. The write must still run to its end and be stored.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  Answer a = serveBody("PUT", "/api/v1/pages/" + std::to_string(id), R"({"title":"kept"})", {bearer(writeToken_)}, gone);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(store::GetPage(*store_, id)->Title, "kept");
}

TEST_F(ApplyTest, EffectsRunAfterCommitInTheirOrder) {
  std::vector<std::string> order;
  // Each hook only notes its name, with the event or the number of changes, so the final list
  // shows the order and also how calls were grouped.
  api::Applier::Hooks h;
  h.ReloadPrivate = [&] { order.push_back("private"); };
  h.CollectionEvent = [&](const Context&, const api::ItemEvent& ev) { order.push_back("item " + ev.Event + " " + ev.Slug); };
  h.NotifyContent = [&](const Context&, std::vector<api::Change> c) { order.push_back("content " + std::to_string(c.size())); };
  h.NotifySchema = [&](const Context&, std::vector<api::Change> c) { order.push_back("schema " + std::to_string(c.size())); };
  // A second Applier on the same store, because the one in the fixture has hooks of its own.
  api::Applier apply(*store_, h);
  auto r = apply.runTx(Context::Background(), "t", [&](api::ApplyCtx& a) -> Result<void> {
    // The schema change is recorded first and yet announced last. The order is fixed by the kind
    // of effect: the private reload, then the item events one by one, then one call for both
    // content changes, then one for the schema change.
    a.schema(api::Change{"block_type", "created", 1, {}, {}, "b"});
    a.content("item", "created", 1);
    a.Fx.Events.push_back({"news", "created", {}});
    a.content("item", "created", 2);
    a.Fx.Events.push_back({"news", "updated", {}});
    a.Fx.ReloadPrivate = true;
    EXPECT_TRUE(order.empty()) << "nothing runs before the commit";
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(order, (std::vector<std::string>{"private", "item created news", "item updated news", "content 2", "schema 1"}));
}

// The sink is a free function without captures, so the line goes to a variable outside the test.
// Only the latest line is kept, and it is copied because the view may not outlive the call.
std::string lastLog;
void captureApplyLog(std::string_view line) { lastLog = std::string(line); }

TEST(ApplyErrors, EachErrorHasItsAnswer) {
  struct Case {
    const char* name;
    Error err;
    int status;
    const char* body;
  };
  // Covers how much of an error reaches the client. A kinded error shows its text with the
  // wrapping, as in "apply: taken", while a wrapped ErrNotFound answers plain "not found". A
  // unique violation hides the table and column, a body given with WithBody is sent as it stands,
  // and an unknown error becomes a general 500.
  const Case cases[] = {
      {"conflict", api::conflictError(42), 409,
       R"({"code":"common.conflict","conflict":true,"error":"changed by someone else since it was loaded","updated_at":42})"},
      {"wrapped kinded error",
       Error::Kinded(Error::New("site.domainTaken", "taken", {{"domain", ParamText("a.de")}}), Kind::Conflict).Wrap("apply"),
       409, R"({"code":"site.domainTaken","error":"apply: taken","params":{"domain":"a.de"}})"},
      {"kind given to a store error", Error::Kinded(store::ErrUnpublishBeforePublish, Kind::Invalid), 400,
       R"({"code":"schedule.unpublishBeforePublish","error":"unpublish_at must be later than publish_at"})"},
      {"not found", store::ErrNotFound.Wrap("get page"), 404, R"({"code":"common.notFound","error":"not found"})"},
      {"slug taken", store::ErrSlugTaken, 409, R"({"code":"page.slugTaken","error":"slug already used by a sibling page"})"},
      {"cycle", store::ErrPageCycle, 400, R"({"code":"page.cycle","error":"page cannot be moved into its own subtree"})"},
      {"root page", store::ErrRootPage, 400,
       R"({"code":"page.rootPage","error":"the root page cannot be deleted or moved"})"},
      {"unique", Error::WithCause("UNIQUE constraint failed: snippets.name", store::ErrConstraintUnique), 409,
       R"({"code":"common.nameOrSlugTaken","error":"name or slug already exists"})"},
      {"refusal with a body of its own", Error::WithBody(store::ErrSlugTaken, R"({"code":"page.slugTaken","taken_by":7})"), 409,
       R"({"code":"page.slugTaken","taken_by":7})"},
      {"an internal failure whose text the caller may see", Error::Kinded(Error::Plain("flow failed"), Kind::Internal),
       500, R"({"error":"flow failed"})"},
      {"anything else", Error::Plain("disk I/O error"), 500, R"({"code":"common.internalError","error":"internal error"})"},
  };
  log::SetSink(captureApplyLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or a line logged by an earlier one would be taken for this one's.
    lastLog.clear();
    api::ErrAnswer a = api::errAnswer(c.err);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body(), c.body);
    // The status alone does not decide. "flow failed" is a 500 too, but its text reaches the
    // caller, so nothing is logged; only where the answer hides the cause must the log hold it.
    if (c.status == 500 && c.body == std::string_view(R"({"code":"common.internalError","error":"internal error"})")) {
      EXPECT_NE(lastLog.find("internal error: disk I/O error"), std::string::npos);
    } else {
      EXPECT_EQ(lastLog, "");
    }
  }
  // The sink is global to the process, so the capture is taken out again before other tests log.
  log::SetSink(nullptr);
}

TEST_F(ApplyTest, AuthorLabelOfATokenNamesWhomItActsFor) {
  struct Case {
    const char* header;
    const char* want;
  };
  // The name is trimmed, runs of white space become one blank, and percent escapes are decoded,
  // which allows names outside ASCII in a header. "50%" has no complete escape and stays as sent.
  const Case cases[] = {
      {"  Editor \t  Two ", "Token \xE2\x80\x9Ewriter\xE2\x80\x9C \xE2\x80\x93 im Auftrag von Editor Two"},
      {"Team%20Gr%C3%BCn", "Token \xE2\x80\x9Ewriter\xE2\x80\x9C \xE2\x80\x93 im Auftrag von Team Gr\xC3\xBCn"},
      {"50%", "Token \xE2\x80\x9Ewriter\xE2\x80\x9C \xE2\x80\x93 im Auftrag von 50%"},
      {"", "Token \xE2\x80\x9Ewriter\xE2\x80\x9C"},
  };
  int64_t id = page(site(), "p");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // With the old revisions gone, the single one found below is from this round's PUT, and its
    // author belongs to this header.
    exec("DELETE FROM revisions");
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.header) h.push_back({"X-KR-On-Behalf-Of", c.header});
    // The counter gives each PUT a new title, t1 to t4, so each round changes the page.
    Answer a = call("PUT", "/api/v1/pages/" + std::to_string(id), "{\"title\":\"t" + std::to_string(++n) + "\"}", h);
    ASSERT_EQ(a.status, 200) << a.body;
    auto revs = store::ListRevisions(*store_, "page", id);
    ASSERT_TRUE(revs);
    ASSERT_EQ(revs->size(), 1u);
    EXPECT_EQ((*revs)[0].Author, c.want);
  }
  // A session's label is its user name; the header is ignored.
  exec("DELETE FROM revisions");
  // Signs in with cookie and CSRF token instead of the bearer token that call() sends.
  Answer a = serveBody("PUT", "/api/v1/pages/" + std::to_string(id), R"({"title":"by admin"})",
                       {cookie(), csrf(), {"X-KR-On-Behalf-Of", "Someone"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ((*store::ListRevisions(*store_, "page", id))[0].Author, "admin");
}

}  // namespace
}  // namespace kr::content
