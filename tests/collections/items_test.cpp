// The entry routes: publication on create, reading rights, entry data
// checks, the bulk create and its limits, singletons, optimistic updates,
// reorder and delete.
#include <gtest/gtest.h>

#include "collections_fixture.h"
#include "http/reply.h"
#include "store/collections.h"
#include "util/time.h"

namespace kr::collections {
namespace {

// Each test sets up its collections through the fixture, sends requests to the entry routes and
// compares the answers with what the store then holds. The two helpers serve the ends of that
// path: one builds large bulk bodies, the other reads entries straight from the store, so a
// refused request can be shown to have left nothing behind. Most tests run a table of cases
// against one store, so a case may depend on what an earlier one wrote, and reordering a table can
// change its results.
class ItemsAPITest : public CollectionsTest {
 protected:
  // Passes false for the flag that the list test sets for anonymous callers, so drafts are
  // included. A failed read is recorded as a test failure and returned as an empty vector, which
  // lets the caller go on to its own checks.
  std::vector<store::Item> stored(int64_t collectionID) {
    auto items = store::ListItems(*store_, collectionID, false);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<store::Item>{};
  }
  // A bulk body of `n` entries with the title t0, t1, ...
  static std::string titles(size_t n) {
    std::string body = "[";
    // The comma goes before every entry but the first: titles(2) gives
    // [{"data":{"title":"t0"}},{"data":{"title":"t1"}}] and titles(0) gives []. The std::string in
    // the middle makes the plus signs join text instead of moving a pointer.
    for (size_t i = 0; i < n; ++i) body += (i ? "," : "") + std::string(R"({"data":{"title":"t)") + std::to_string(i) + "\"}}";
    return body + "]";
  }
};

TEST_F(ItemsAPITest, ACreateIsPublishedUnlessHeldBackByItsBodyOrAFutureDate) {
  collection("news", "[]");
  // Read once for the whole table. The dates lie an hour ahead or ten seconds back, so the time
  // the requests take cannot push a case over to the other side.
  const int64_t now = NowUnix();
  const std::string hour = std::to_string(now + 3600), twoHours = std::to_string(now + 7200);
  struct Case {
    std::string body;
    int status;
    std::string published;
    bool pending;  // publish_at kept
  };
  // A future publish_at wins even over an explicit "published":true, while a date already past
  // publishes at once. An unpublish_at that comes before publish_at is refused, and so is a string
  // where a boolean belongs.
  const Case cases[] = {
      {"{}", 201, "true", false},
      {R"({"published":false})", 201, "false", false},
      {R"({"publish_at":)" + hour + "}", 201, "false", true},
      {R"({"published":true,"publish_at":)" + hour + "}", 201, "false", true},
      {R"({"publish_at":)" + std::to_string(now - 10) + "}", 201, "true", false},
      {R"({"publish_at":)" + twoHours + R"(,"unpublish_at":)" + hour + "}", 400, "", false},
      {R"({"published":"yes"})", 400, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/collections/news/items", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A refusal carries no entry, so there is nothing more to compare.
    if (c.status != 201) continue;
    EXPECT_EQ(member(a.body, "published"), c.published);
    // A publish_at that is no longer pending comes back as 0: the case ten seconds in the past
    // expects the date to be dropped, not echoed.
    EXPECT_EQ(num(a.body, "publish_at") != 0, c.pending);
  }
}

// The list is written a chunk of entries at a time: over several chunks,
// drafts among them, its bytes are those of the whole list encoded at once.
TEST_F(ItemsAPITest, TheListOfEveryEntryIsTheWholeListEncoded) {
  // The collection has to be public, or the anonymous round below would get a 404 instead of a
  // list.
  const int64_t c = collection("many", "[]", R"(,"public_api":true)");
  // With no entries the answer is an empty array, not null; only a singleton answers null.
  EXPECT_EQ(serve("GET", "/api/v1/collections/many/items").body, "[]\n");
  std::vector<store::Item> batch(600);
  for (size_t i = 0; i < batch.size(); ++i) {
    // The title holds a JSON escape and HTML characters, so a difference in how the two encoders
    // treat stored text shows up in the byte comparison.
    batch[i].Data = R"({"title":"t)" + std::to_string(i) + R"( \u00e9 <b>","n":)" + std::to_string(i) + "}";
    // Entries 3, 10, 17 and so on up to 598 are drafts, 86 of the 600. They are spread over the
    // whole list, so the anonymous round has to skip entries all the way through.
    batch[i].Published = i % 7 != 3;
  }
  ASSERT_TRUE(store::CreateItems(*store_, c, batch));
  std::vector<int64_t> order;
  // The IDs are read back from batch, so this relies on CreateItems having written them there.
  // Reversing them makes the sort order run against the ID order, and a list that continued from
  // chunk to chunk by ID alone would come out wrong.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) order.push_back(it->ID);
  ASSERT_TRUE(store::ReorderItems(*store_, c, order));
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "signed in");
    // The flag asks for published entries only, which is what an anonymous caller should get. The
    // expected list comes from the store and not from the route.
    auto all = store::ListItems(*store_, c, anonymous);
    ASSERT_TRUE(all);
    Answer a = anonymous ? serve("GET", "/api/v1/collections/many/items")
                         : serve("GET", "/api/v1/collections/many/items", {bearer(readToken_)});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
    // Value encodes the list in one go; the served body has one newline more.
    EXPECT_EQ(a.body, http::Reply::Value(200, *all).Body + "\n");
  }
}

TEST_F(ItemsAPITest, AnonymousCallersSeeOnlyPublishedEntriesOfPublicCollections) {
  collection("pub", "[]", R"(,"public_api":true)");
  collection("priv", "[]");
  const int64_t live = entry("pub", "{}"), draft = entry("pub", R"({"published":false})");
  const int64_t hidden = entry("priv", "{}");
  // A body that does not parse gives an empty list, so the comparison fails with a readable
  // difference.
  auto ids = [](const std::string& body) {
    std::vector<int64_t> out;
    auto doc = JSONDoc::Parse(body);
    if (!doc) return out;
    for (size_t i = 0; i < doc->Root().Size(); ++i) out.push_back(doc->Root().Item(i).Find("id")->AsInt());
    return out;
  };
  // The draft is left out without any hint that it exists; the same request with a token lists
  // both in the order they were created.
  EXPECT_EQ(ids(serve("GET", "/api/v1/collections/pub/items").body), std::vector<int64_t>{live});
  EXPECT_EQ(ids(serve("GET", "/api/v1/collections/pub/items", {bearer(readToken_)}).body),
            (std::vector<int64_t>{live, draft}));
  // Every answer about a public collection, a refused entry too, carries
  // the CORS header.
  struct Case {
    std::string target;
    bool anonymous;
    int status;
    std::string cors;
  };
  // A draft or a private collection answers an anonymous caller with 404, so the status does not
  // tell a hidden entry from a missing one. The entry of "priv" is a 404 under "pub" even with a
  // token, because an ID counts only within the collection named in the path. The private
  // collection's answers carry no CORS header, which reads as "" here.
  const Case cases[] = {
      {"/api/v1/collections/pub/items/" + std::to_string(live), true, 200, "*"},
      {"/api/v1/collections/pub/items/" + std::to_string(draft), true, 404, "*"},
      {"/api/v1/collections/pub/items/" + std::to_string(draft), false, 200, "*"},
      {"/api/v1/collections/priv/items", true, 404, ""},
      {"/api/v1/collections/priv/items/" + std::to_string(hidden), true, 404, ""},
      {"/api/v1/collections/pub/items/" + std::to_string(hidden), false, 404, "*"},
      {"/api/v1/collections/pub/items/abc", false, 400, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = c.anonymous ? serve("GET", c.target) : serve("GET", c.target, {bearer(readToken_)});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), c.cors);
  }
  // The table looks only at status and header; this checks the code that goes with a malformed ID.
  EXPECT_TRUE(refused(call("GET", "/api/v1/collections/pub/items/abc"), 400, "common.invalidParam"));
}

TEST_F(ItemsAPITest, EntryDataIsCheckedByFieldType) {
  collection("prices", R"([{"name":"price","type":"number"},{"name":"title","type":"text","required":true}])");
  struct Case {
    std::string price;
    int status;
    std::string expect;  // the stored data, or the code
  };
  // A number may arrive as a string with spaces around it and is stored as a number: " 12.5 "
  // becomes 12.5. A decimal comma is refused, and so are NaN, hexadecimal and Infinity, which C's
  // strtod would accept. A boolean is not turned into 1 or 0.
  const Case cases[] = {
      {R"(" 12.5 ")", 201, R"({"price":12.5,"title":"x"})"},
      {R"("12,5")", 400, "item.fieldNumber"},
      {R"("NaN")", 400, "item.fieldNumber"},
      {R"("0x1p3")", 400, "item.fieldNumber"},
      {R"("Infinity")", 400, "item.fieldNumber"},
      {"true", 400, "item.fieldNumber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    // "extra" is not a declared field. The expected data lacks it, so an unknown key is dropped
    // without an error.
    Answer a = call("POST", "/api/v1/collections/prices/items", R"({"data":{"title":"x","extra":1,"price":)" + c.price + "}}");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(c.status == 201 ? member(a.body, "data") : a.code(), c.expect);
  }
  // The missing field is named in the parameters of the refusal, so a client can point at it.
  EXPECT_TRUE(refused(call("POST", "/api/v1/collections/prices/items", R"({"data":{"price":1}})"), 400,
                      "item.fieldRequired", R"("field":"title")"));
  EXPECT_EQ(call("POST", "/api/v1/collections/nope/items", "{}").status, 404);
}

TEST_F(ItemsAPITest, ABulkCreateTakesOneToAThousandEntriesAllOrNothing) {
  const int64_t id = collection("bulk", R"([{"name":"title","type":"text","required":true}])");
  // One entry is stored beforehand. It makes "nothing stored" a count of 1 below, and it shows
  // that the bulk entries are sorted after what is already there.
  entry("bulk", R"({"data":{"title":"first"}})");
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message = "";
  };
  // 1001 is one above the limit. The position in the message counts from zero: in the third case
  // the entry without a title is the third one, hence "item 2", and the two good entries ahead of
  // it must not be kept. In the last case the array is never closed, and only the start of the
  // parser's text is compared.
  const Case cases[] = {
      {titles(1001), 400, "item.batchTooLarge", R"("max":1000)"},
      {"[]", 400, "item.emptyBatch"},
      {R"([{"data":{"title":"a"}},{"data":{"title":"b"}},{"data":{}}])", 400, "item.fieldRequired",
       R"("error":"item 2: field \"title\" is required")"},
      {R"([{"data":{"title":"a"}},7])", 400, "common.invalidJSON",
       R"("error":"item 1: invalid JSON: expected an object","params":{"error":"expected an object"})"},
      {R"([{"data":{"title":"a"}})", 400, "common.invalidJSON", R"("params":{"error":")"},
  };
  for (const Case& c : cases) {
    // Only the start of the body goes into the trace, since the first one holds 1001 entries.
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer got = call("POST", "/api/v1/collections/bulk/items", c.body);
    EXPECT_TRUE(refused(got, c.status, c.code, c.message)) << got.body;
    EXPECT_EQ(stored(id).size(), 1u) << "nothing stored";
  }

  // Forgets the event of the entry created above, so the count below covers the bulk create alone.
  clearEvents();
  // Exactly the limit is accepted. The spaces in front check that a bulk body is recognised by its
  // first character after white space.
  Answer a = call("POST", "/api/v1/collections/bulk/items", "  " + titles(1000));
  // The checks below index into the stored entries and the events, so the test stops here if the
  // create failed.
  ASSERT_EQ(a.status, 201) << a.body.substr(0, 200);
  auto items = stored(id);
  ASSERT_EQ(items.size(), 1001u);
  // The first entry has sort 0, so the thousand new ones take 1 to 1000 without gaps.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].Sort, int64_t(i)) << "consecutive, after the first";
  EXPECT_NE(items[1].Data.find(R"("t0")"), std::string::npos);
  // events_ is read directly here, hence the lock; it is taken only after the last request of the
  // test.
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 1u) << "one content event for the whole batch";
  EXPECT_EQ(events_[0].Changes.size(), 1000u);
  // The changes follow the order of the body: the first one belongs to the entry titled t0, at
  // index 1 of the stored list.
  EXPECT_EQ(events_[0].Changes[0].ID, items[1].ID);
}

TEST_F(ItemsAPITest, ASingletonHoldsOneEntry) {
  collection("about", "[]", R"(,"singleton":true)");
  collection("plain", "[]");
  // An empty singleton answers null, because its list route gives the entry itself and there is
  // none yet.
  EXPECT_EQ(call("GET", "/api/v1/collections/about/items").body, "null\n");
  struct Case {
    std::string method, target, body;
    int status;
    std::string code = "";
  };
  // The cases build on one another. The body with two entries is refused for its size while the
  // singleton is still empty, the next one fills it, and the two after that find it taken. The PUT
  // then changes the existing entry, hence 200, and leaves it unpublished for the check after the
  // loop.
  const Case cases[] = {
      {"POST", "/api/v1/collections/about/items", "[{},{}]", 409, "item.singletonOneItem"},
      {"POST", "/api/v1/collections/about/items", "[{}]", 201},
      {"POST", "/api/v1/collections/about/items", "[{}]", 409, "item.singletonHasItem"},
      {"POST", "/api/v1/collections/about/items", "{}", 409, "item.singletonHasItem"},
      {"PUT", "/api/v1/collections/about/item", R"({"published":false})", 200},
      {"PUT", "/api/v1/collections/plain/item", "{}", 400, "collection.notSingleton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A successful answer has no code, which matches the empty default of the table.
    EXPECT_EQ(a.code(), c.code);
  }
  Answer one = call("GET", "/api/v1/collections/about/items");
  EXPECT_EQ(member(one.body, "published"), "false") << "an object, not a list";

  // PUT on the singleton's item creates the entry if there is none and updates it otherwise: 201
  // the first time, 200 from then on.
  collection("empty", "[]", R"(,"singleton":true)");
  EXPECT_EQ(call("PUT", "/api/v1/collections/empty/item", "{}").status, 201);
  EXPECT_EQ(call("PUT", "/api/v1/collections/empty/item", "{}").status, 200);
}

TEST_F(ItemsAPITest, TwoBulkCreatesIntoAnEmptySingletonLeaveOneEntry) {
  const int64_t id = collection("solo", "[]", R"(,"singleton":true)");
  // Whichever of the four requests is served first takes the place. Each of the others must get a
  // 409, and the store has to agree with the answers, so checking for an entry and storing one
  // must act as a single step.
  auto answers = together(4, [&](size_t) { return call("POST", "/api/v1/collections/solo/items", "[{}]"); });
  EXPECT_EQ(countStatus(answers, 201), 1u);
  EXPECT_EQ(countStatus(answers, 409), 3u);
  EXPECT_EQ(stored(id).size(), 1u);
}

TEST_F(ItemsAPITest, AnUpdateMergesGivenDataAndChecksTheBase) {
  collection("docs", R"([{"name":"a","type":"text"},{"name":"b","type":"text"}])");
  const std::string item = "/api/v1/collections/docs/items/" + std::to_string(entry("docs", R"({"data":{"a":"1","b":"2"}})"));
  Answer before = call("GET", item);
  // This is what a client would have read before editing; it is sent back as the base of the
  // update.
  const int64_t base = num(before.body, "updated_at");
  // The stored updated_at must move past the base for the conflict to show.
  exec("UPDATE collection_items SET updated_at = updated_at - 10");
  Answer stale = call("PUT", item, R"({"base_updated_at":)" + std::to_string(base) + R"(,"data":{"a":"x"}})");
  // The stored stamp is now base - 10, lower than the base sent, and still a conflict: the two are
  // compared for being different, not for which is newer. The refusal names the stored value.
  EXPECT_TRUE(refused(stale, 409, "common.conflict", R"("updated_at":)" + std::to_string(base - 10))) << stale.body;
  // The base is the last such key in any letter case, and only a whole number counts.
  const std::string b = std::to_string(base);
  // The first case is refused and writes nothing, so the second still meets the stamp base - 10.
  // It goes through only because the last key holds 0, which turns the check off. A base given as
  // a string or with a fraction counts as none.
  const std::pair<std::string, int> bases[] = {
      {R"({"BASE_Updated_At":)" + b + "}", 409},
      {R"({"base_updated_at":)" + b + R"(,"Base_Updated_At":0})", 200},
      {R"({"base_updated_at":")" + b + R"("})", 200},
      {R"({"base_updated_at":)" + b + ".5}", 200},
  };
  for (const auto& [body, status] : bases) EXPECT_EQ(call("PUT", item, body).status, status) << body;

  // Takes field "b" out of the collection while the entry still holds a value for it.
  ASSERT_EQ(call("PUT", "/api/v1/collections/docs", R"({"fields":[{"name":"a","type":"text"}]})").status, 200);
  Answer unpublished = call("PUT", item, R"({"base_updated_at":0,"published":false})");
  // Only the published flag was sent, so the stored data stays as it was, the value of the removed
  // field included.
  EXPECT_EQ(member(unpublished.body, "data"), R"({"a":"1","b":"2"})") << "without data nothing is revalidated";
  Answer changed = call("PUT", item, R"({"data":{"a":"x"}})");
  // As soon as data is sent it is checked against the current fields, and "b" falls away.
  EXPECT_EQ(member(changed.body, "data"), R"({"a":"x"})") << "values of removed fields go with the next data";
  EXPECT_EQ(call("PUT", "/api/v1/collections/docs/items/99999", "{}").status, 404);
  EXPECT_TRUE(refused(call("PUT", item, "{nope"), 400, "common.invalidJSON"));
}

TEST_F(ItemsAPITest, AReorderSetsTheNamedEntriesInOrderAndAnnouncesOneChange) {
  const int64_t id = collection("list", "[]");
  const int64_t other = collection("other", "[]");
  // The three entries start with the sorts 0, 1 and 2 in the order of their creation.
  const int64_t a = entry("list", "{}"), b = entry("list", "{}"), c = entry("list", "{}");
  const int64_t foreign = entry("other", "{}");
  clearEvents();
  // The position in the array becomes the sort: c gets 0 and a gets 1. The third ID belongs to
  // another collection and is passed over without an error.
  Answer r = call("POST", "/api/v1/collections/list/items/reorder",
                  "[" + std::to_string(c) + "," + std::to_string(a) + "," + std::to_string(foreign) + "]");
  EXPECT_EQ(r.status, 204) << r.body;
  std::map<int64_t, int64_t> sort;
  for (const auto& it : stored(id)) sort[it.ID] = it.Sort;
  // b was not named and keeps its 1, so it now shares that value with a. A partial reorder does
  // not renumber the rest.
  EXPECT_EQ(sort, (std::map<int64_t, int64_t>{{a, 1}, {b, 1}, {c, 0}}));
  EXPECT_EQ(stored(other).at(0).Sort, 0) << "an entry of another collection stays";
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed items updated"});
  // An object around the list, a string among the numbers and a fraction all get the same refusal;
  // no ID in such a body is used.
  for (const std::string body : {R"({"ids":[1]})", R"([1,"2"])", "[1.5]"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(refused(call("POST", "/api/v1/collections/list/items/reorder", body), 400, "common.invalidJSON",
                        R"("params":{"error":"expected an array of ids"})"));
  }
}

// Every refusal of a body as JSON names what is wrong in params.error, and
// a body nested as deep as request bodies may be is read.
TEST_F(ItemsAPITest, JSONRefusalsSayWhatIsWrongAndDeepBodiesAreRead) {
  collection("deep", R"([{"name":"title","type":"text"}])");
  // Forty arrays around a 1. Inside "data" of a single entry that makes 42 levels, counting the
  // body and the data object.
  const std::string nested = std::string(40, '[') + "1" + std::string(40, ']');
  // In the first body the nesting sits in an unknown data field. In the second it sits in an
  // unknown key of the body, while the title holds the same brackets as plain text, which must not
  // count as nesting.
  for (const std::string& body : {R"({"data":{"title":"x","extra":)" + nested + "}}",
                                  R"({"data":{"title":")" + nested + R"("},"x":)" + nested + "}"}) {
    SCOPED_TRACE(body);
    Answer a = call("POST", "/api/v1/collections/deep/items", body);
    EXPECT_EQ(a.status, 201) << a.body;
  }
  // The array of a bulk body adds one more level, 43 in all.
  Answer bulk = call("POST", "/api/v1/collections/deep/items", R"([{"data":{"title":"y","extra":)" + nested + "}}]");
  EXPECT_EQ(bulk.status, 201) << bulk.body;
  struct Case {
    std::string body, error;
  } cases[] = {
      {"{nope", "syntax error"},
      {"", "unexpected end of JSON input"},
      {"7", "expected an object"},
      {R"({"data":[]})", "data must be an object"},
      {R"({"data":{},"published":1})", "published must be a boolean"},
  };
  // An empty body is told apart from broken JSON, and well-formed JSON of the wrong shape gets a
  // text about the shape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/collections/deep/items", c.body);
    // The closing quote and brace are part of the match, so the whole error text has to agree, not
    // just its beginning.
    EXPECT_TRUE(refused(a, 400, "common.invalidJSON", R"("params":{"error":")" + c.error + "\"}")) << a.body;
  }
}

// Entry data is read as every body is, each decimal to its nearest double:
// a faster reading misses long decimals by a unit, and the entry would come
// back with another number than the one sent.
TEST_F(ItemsAPITest, DecimalsInEntryDataKeepTheirValue) {
  collection("nums", R"([{"name":"n","type":"number"}])");
  // The number goes through the single create and the bulk create, as both must read it alike.
  for (const std::string& body : {std::string(R"({"data":{"n":76.719194496731305}})"),
                                  std::string(R"([{"data":{"n":76.719194496731305}}])")}) {
    SCOPED_TRACE(body);
    Answer a = call("POST", "/api/v1/collections/nums/items", body);
    ASSERT_EQ(a.status, 201) << a.body;
    // The answer uses a shorter form, 5e-15 below the digits sent. Doubles of this size lie about
    // 1.4e-14 apart, so a reading that is off by one unit would print other digits.
    EXPECT_NE(a.body.find(R"("data":{"n":76.7191944967313})"), std::string::npos) << a.body;
  }
}

TEST_F(ItemsAPITest, ADeletedEntryIsGoneOnTheSecondDelete) {
  collection("del", "[]");
  const std::string item = "/api/v1/collections/del/items/" + std::to_string(entry("del", "{}"));
  // Drops the event of the create, so that only the deletes are counted.
  clearEvents();
  EXPECT_EQ(call("DELETE", item).status, 204);
  EXPECT_EQ(call("DELETE", item).status, 404);
  // Two requests but one event: the delete that found nothing announces nothing.
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed item deleted"});
  EXPECT_TRUE(refused(call("DELETE", "/api/v1/collections/del/items/x"), 400, "common.invalidParam"));
}

}  // namespace
}  // namespace kr::collections
