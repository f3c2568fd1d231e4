// The collection routes: references, reading rights, the definition rules,
// merge updates and the delete into the recycle bin.
#include <gtest/gtest.h>

#include "collections_fixture.h"
#include "store/trash.h"

namespace kr::collections {
namespace {

// Sends requests to the collection routes and checks the status, the JSON body or error code, and
// what was stored, announced or moved to the trash. Most tests build their collections with the
// fixture's helpers, then run a table of cases in which one expected text is a part of the body on
// success and the error code on refusal. Requests go through call, or through serve where the
// caller's rights matter, since serve without a bearer header is the anonymous caller. Refusals
// are often followed by a GET that has to answer 404, which shows that nothing was stored.
TEST_F(CollectionsTest, AReferenceIsAnIdWhenItParsesAsAnIntegerElseASlug) {
  const std::string id = std::to_string(collection("blog", "[]"));
  struct Case {
    std::string ref;
    int status;
  };
  // "+" and leading zeros still parse as the same integer. "999" parses too, so it is tried as an
  // id and finds nothing, while "+blog" does not parse and is looked up as a slug, sign included.
  const Case cases[] = {{id, 200}, {"blog", 200}, {"+" + id, 200}, {"00" + id, 200}, {"999", 404}, {"+blog", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Answer a = call("GET", "/api/v1/collections/" + c.ref);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // The slug shows that each spelling reached this collection and not merely some collection.
      EXPECT_EQ(member(a.body, "slug"), R"("blog")");
    }
  }
}

TEST_F(CollectionsTest, AnonymousCallersReadOnlyPublicCollectionsAndEveryCallerOfOneGetsCORS) {
  collection("priv", "[]");
  collection("pub", "[]", R"(,"public_api":true)");
  // The body for a slug that does not exist, fetched anonymously. The private collection has to
  // answer with the same bytes, so the error text must not depend on the slug or on whether it
  // exists.
  const std::string missing = serve("GET", "/api/v1/collections/nope").body;
  struct Case {
    std::string ref;
    bool anonymous;
    int status;
    std::string cors;
  };
  // The CORS header follows the collection and not the caller: "pub" sends it with and without a
  // token, "priv" sends it to neither.
  const Case cases[] = {
      {"priv", true, 404, ""}, {"pub", true, 200, "*"}, {"pub", false, 200, "*"}, {"priv", false, 200, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + (c.anonymous ? " anonymous" : " token"));
    Answer a = c.anonymous ? serve("GET", "/api/v1/collections/" + c.ref)
                           : serve("GET", "/api/v1/collections/" + c.ref, {bearer(readToken_)});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), c.cors);
    if (c.status == 404) {
      EXPECT_EQ(a.body, missing) << "a hidden collection reads as a missing one";
    }
  }
}

TEST_F(CollectionsTest, FieldDefinitionsAreCheckedAndNormalised) {
  // A real target, because a reference field is accepted only if it links to an existing
  // collection; 99999 below is the id that does not exist.
  const int64_t linked = collection("linked", "[]");
  struct Case {
    std::string fields;
    int status;
    std::string expect;  // a part of the stored fields, or the code
    std::string params = "";
  };
  // Names are compared with case: "id" is refused but "ID" passes, and "title" may stand beside
  // "Title". A text field drops a stray "collection" and takes its name as label. Select options
  // stay as written, while colour options are trimmed, lowercased, widened to six digits, stripped
  // of blanks and merged: "#FFF", " #ffffff " and "" leave one "#ffffff".
  const Case cases[] = {
      {R"([{"name":"id","type":"text"}])", 400, "collection.fieldNameInvalid", R"("name":"id")"},
      {R"([{"name":"ID","type":"text"},{"name":"_id","type":"text"}])", 201, R"("name":"ID")"},
      {R"([{"name":"title","type":"text"},{"name":"Title","type":"text"}])", 201, R"("name":"Title")"},
      {R"([{"name":"title","type":"text"},{"name":"title","type":"text"}])", 400, "collection.fieldNameInvalid"},
      {R"([{"name":"9x","type":"text"}])", 400, "collection.fieldNameInvalid"},
      {R"([{"name":"t","type":"bogus"}])", 400, "collection.fieldUnknownType", R"("type":"bogus")"},
      {R"([{"name":"t","type":"text","collection":5}])", 201,
       R"([{"name":"t","label":"t","type":"text","required":false}])"},
      {R"([{"name":"r","type":"reference"}])", 400, "collection.fieldLinkMissing", R"("field":"r")"},
      {R"([{"name":"r","type":"references","collection":99999}])", 400, "collection.fieldLinkMissing"},
      {R"([{"name":"r","type":"reference","collection":)" + std::to_string(linked) + "}]", 201,
       R"("collection":)" + std::to_string(linked)},
      {R"([{"name":"s","type":"select","options":["a"," a"]}])", 201, R"("options":["a"," a"])"},
      {R"([{"name":"c","type":"color","options":["#FFF"," #ffffff ",""]}])", 201, R"("options":["#ffffff"])"},
      {R"([{"name":"c","type":"color","options":["#fff","blue"]}])", 400, "collection.fieldColorOption",
       R"("value":"blue")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Each case gets its own slug (c0, c1 and so on), so an earlier case cannot cause a conflict
    // and the 404 after a refusal speaks for this case alone.
    const std::string slug = "c" + std::to_string(n++);
    Answer a = call("POST", "/api/v1/collections",
                    R"({"name":"x","slug":")" + slug + R"(","fields":)" + c.fields + "}");
    if (c.status == 201) {
      EXPECT_EQ(a.status, 201) << a.body;
      EXPECT_NE(a.body.find(c.expect), std::string::npos) << a.body;
      EXPECT_EQ(call("GET", "/api/v1/collections/" + slug).body, a.body) << "answered as stored";
    } else {
      EXPECT_TRUE(refused(a, c.status, c.expect, c.params)) << a.body;
      EXPECT_EQ(call("GET", "/api/v1/collections/" + slug).status, 404) << "nothing stored";
    }
  }
}

TEST_F(CollectionsTest, TheDetailPageNeedsAPageAndAFieldOfItsEntries) {
  const int64_t detail = page(site(), "news");
  // A piece of JSON with its leading comma, ready to be put behind the fields member.
  const std::string at = R"(,"detail_page_id":)" + std::to_string(detail);
  struct Case {
    std::string fields, extra;
    int status;
    std::string expect;
  };
  // Without a detail_field the name "slug" is assumed, so the first case fails for want of such a
  // field and the second passes. A given name is trimmed before it is matched. With no detail page
  // the detail field is stored empty, even if the body names one.
  const Case cases[] = {
      {R"([{"name":"title","type":"text"}])", at, 400, "collection.detailFieldUnknown"},
      {R"([{"name":"slug","type":"text"}])", at, 201, R"("detail_field":"slug")"},
      {R"([{"name":"title","type":"text"}])", at + R"(,"detail_field":" title ")", 201, R"("detail_field":"title")"},
      {R"([{"name":"title","type":"text"}])", R"(,"detail_field":"title")", 201, R"("detail_field":"")"},
      {"[]", R"(,"detail_page_id":99999)", 400, "collection.detailPageNotFound"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields + c.extra);
    Answer a = call("POST", "/api/v1/collections",
                    R"({"name":"x","slug":"d)" + std::to_string(n++) + R"(","fields":)" + c.fields + c.extra + "}");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(c.status == 201 ? a.body.find(c.expect) != std::string::npos : a.code() == c.expect) << a.body;
  }
}

TEST_F(CollectionsTest, ABadDefinitionIsRefusedWithItsCode) {
  collection("taken", "[]");
  // Collections and sources share one space of slugs, so this source blocks "feed" for
  // collections.
  ASSERT_EQ(call("POST", "/api/v1/sources", R"({"name":"Feed","slug":"feed","url":"http://127.0.0.1/x"})").status, 201);
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The cases that fail for something other than their slug use "ok", a valid and free one. The
  // lookup at the end therefore shows that none of them left a collection behind.
  const Case cases[] = {
      {R"({"name":"x","slug":"feed"})", 409, "collection.slugUsedBySource"},
      {R"({"name":"x","slug":"taken"})", 409, "common.nameOrSlugTaken"},
      {R"({"name":" ","slug":"ok"})", 400, "collection.nameSlugRequired"},
      {R"({"name":"x","slug":"Bad"})", 400, "collection.nameSlugRequired"},
      {R"({"name":"x","slug":"1a"})", 400, "collection.nameSlugRequired"},
      {R"({"name":"x","slug":"ok","lang":"not a tag"})", 400, "translation.langInvalid"},
      {R"({"name":"x","slug":"ok","fields":"no list"})", 400, "common.invalidJSON"},
      {R"({"name":"x","slug":"ok","feed":{"enabled":true}})", 400, "collection.feedNeedsDetailPage"},
      {R"([1])", 400, "common.invalidJSON"},
      {"{", 400, "common.invalidJSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(refused(call("POST", "/api/v1/collections", c.body), c.status, c.code));
  }
  // A rename has to pass the same check against sources as a create.
  EXPECT_TRUE(refused(call("PUT", "/api/v1/collections/taken", R"({"slug":"feed"})"), 409,
                      "collection.slugUsedBySource"));
  EXPECT_EQ(call("GET", "/api/v1/collections/ok").status, 404);
}

TEST_F(CollectionsTest, SwitchingToSingletonNeedsAtMostOneEntry) {
  collection("one", "[]");
  entry("one", "{}");
  const int64_t second = entry("one", "{}");
  // The refusal carries the number of entries found, here 2.
  EXPECT_TRUE(refused(call("PUT", "/api/v1/collections/one", R"({"singleton":true})"), 409,
                      "collection.singletonTooMany", R"("count":2)"));
  // One remaining entry is the most a singleton may have, so the same update now passes.
  ASSERT_EQ(call("DELETE", "/api/v1/collections/one/items/" + std::to_string(second)).status, 204);
  Answer a = call("PUT", "/api/v1/collections/one", R"({"singleton":true})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "singleton"), "true");
}

TEST_F(CollectionsTest, AnUpdateKeepsWhatItsBodyLeavesOut) {
  const int64_t id = collection("news", R"([{"name":"title","type":"text","required":true}])", R"(,"folder":"Blog")");
  // The id in the body is ignored; the collection is the one named in the path.
  Answer renamed = call("PUT", "/api/v1/collections/" + std::to_string(id), R"({"name":"Neues","id":555})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(num(renamed.body, "id"), id);
  EXPECT_EQ(member(renamed.body, "name"), R"("Neues")");
  EXPECT_EQ(member(renamed.body, "folder"), R"("Blog")");
  EXPECT_EQ(member(renamed.body, "fields"), R"([{"name":"title","label":"title","type":"text","required":true}])");
  // A given fields member replaces the whole list and is not merged by name: "title" is gone and
  // only "body" is left.
  Answer replaced = call("PUT", "/api/v1/collections/news", R"({"fields":[{"name":"body","type":"markdown"}]})");
  EXPECT_EQ(member(replaced.body, "fields"), R"([{"name":"body","label":"body","type":"markdown","required":false}])");
  // The body is broken JSON, yet the answer is 404 and not 400, so the collection has to be looked
  // up before the body is parsed.
  EXPECT_EQ(call("PUT", "/api/v1/collections/missing", "{broken").status, 404) << "the reference comes first";
}

TEST_F(CollectionsTest, ADeleteMovesTheCollectionAndItsEntriesToOneTrashEntryAndAnnouncesOnlyTheSchema) {
  collection("gone", R"([{"name":"title","type":"text"}])");
  entry("gone", R"({"data":{"title":"a"}})");
  entry("gone", R"({"data":{"title":"b"}})");
  // Drops the events of the setup, so that the comparison below sees only those of the delete.
  clearEvents();
  EXPECT_EQ(call("DELETE", "/api/v1/collections/gone").status, 204);
  // The two entries go along without an event of their own.
  EXPECT_EQ(announced(), std::vector<std::string>{"schema.changed collection deleted"});
  auto trash = store::ListTrash(*store_);
  ASSERT_TRUE(trash);
  // One trash entry stands for the collection and both its entries, not three.
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].Kind, "collection");
  EXPECT_EQ(call("GET", "/api/v1/collections/gone").status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/collections/gone").status, 404);
  // The second delete finds nothing and must not add another trash entry.
  EXPECT_EQ(store::ListTrash(*store_)->size(), 1u);
}

TEST_F(CollectionsTest, EveryCollectionWriteAnnouncesOneSchemaChange) {
  const int64_t id = collection("a", "[]");
  call("PUT", "/api/v1/collections/a", R"({"slug":"b"})");
  // events_ is read under mu_, which is taken only after both requests have returned.
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 2u);
  for (const api::Event& e : events_) {
    EXPECT_EQ(e.Name, api::kSchemaChanged);
    ASSERT_EQ(e.Changes.size(), 1u);
    // The id stays the same across the rename; only the slug in the event differs.
    EXPECT_EQ(e.Changes[0].ID, id);
  }
  EXPECT_EQ(events_[0].Changes[0].Slug, "a");
  EXPECT_EQ(events_[1].Changes[0].Slug, "b") << "the new slug";
}

}  // namespace
}  // namespace kr::collections
