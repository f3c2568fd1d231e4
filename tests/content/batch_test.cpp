// The batch endpoint over real HTTP: all-or-nothing application, references,
// the version pre-check, idempotent replays, the formal checks, and the
// request hash and data resolution as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server.h"
#include "content/batch.h"
#include "content/batch_hash.h"
#include "content/content_family.h"
#include "content/batch_api.h"
#include "content/errors.h"
#include "api/errors.h"
#include "store/errors.h"
#include "store/batchlog.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/pages.h"
#include "support/raw_client.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::content {
namespace {

// Two bodies count as the same batch when their canonical texts agree. Key order, white space and
// the spelling of escapes do not matter, but numbers are compared as written, so 1, 1.0 and 1e0
// all differ. The idempotency_key is left out, though only at the top level and only in that exact
// spelling.
TEST(BatchHash, KeepsLiteralsAndIgnoresKeyOrderWhiteSpaceAndTheKey) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"key order at every level", R"({"a":1,"b":{"y":[1,2],"x":true}})", R"({"b":{"x":true,"y":[1,2]},"a":1})", true},
      {"white space", R"({"a":[1,2],"b":null})", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\":null } ", true},
      {"1 against 1.0", R"({"a":1})", R"({"a":1.0})", false},
      {"1 against 1e0", R"({"a":1})", R"({"a":1e0})", false},
      {"1.0 against 1e0", R"({"a":1.0})", R"({"a":1e0})", false},
      {"1e0 against 1E0", R"({"a":1e0})", R"({"a":1E0})", false},
      {"the key is removed", R"({"idempotency_key":"k1","ops":[]})", R"({"ops":[],"idempotency_key":"k2"})", true},
      {"only at the top level", R"({"ops":[{"idempotency_key":"k"}]})", R"({"ops":[{}]})", false},
      {"only exactly that key", R"({"Idempotency_Key":"k","ops":[]})", R"({"ops":[]})", false},
      {"the last of repeated keys counts", R"({"a":1,"a":2})", R"({"a":2})", true},
      {"escapes are read", R"({"a":"\u0041\/\u00e9"})", "{\"a\":\"A/\xC3\xA9\"}", true},
      {"a surrogate pair is one character", R"({"a":"\ud83d\ude00"})", "{\"a\":\"\xF0\x9F\x98\x80\"}", true},
      {"any other value differs", R"({"on_behalf_of":"a","ops":[]})", R"({"on_behalf_of":"b","ops":[]})", false},
      {"no object is the empty object", "[1,2]", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content::batchHash(c.a) == content::batchHash(c.b), c.same);
    auto read = content::ParseLiteral(c.a);  // the request as the endpoint has read it
    ASSERT_TRUE(read);
    // The hash of the parsed request must equal the hash of its text. The two overloads are
    // interchangeable only if parsing keeps each number's spelling.
    EXPECT_EQ(content::batchHash(*read), content::batchHash(c.a));
  }
  // The canonical text itself: sorted keys, literal numbers and the escapes.
  const std::string body = "{\"z\":[1.50,-0,2E+3],\"idempotency_key\":\"k\",\"a\":\"<&>\\b\\f\\u0001\\u2028\\\"\\\\\xff\"}";
  const std::string canon = R"({"a":"\u003c\u0026\u003e\b\f\u0001\u2028\"\\\ufffd","z":[1.50,-0,2E+3]})";
  EXPECT_EQ(content::batchHash(body), Sha256Hex(canon));
  EXPECT_EQ(content::batchHash(body).size(), 64u);
}

// The read that keeps only the top of a body refuses exactly what the whole
// read refuses, however deep the fault, and locates what it does not keep.
TEST(BatchData, TheTopReadRefusesWhatTheWholeReadRefuses) {
  // Each fault sits inside data, below the level the top read keeps: a bad escape, half a
  // surrogate pair, a leading zero, a bare decimal point, a missing colon, a broken word and a raw
  // control character. The last two texts nest 300 and 250 lists, where both reads have to agree
  // about depth as well.
  const std::string texts[] = {
      R"({"ops":[{"data":{"a":[1.50,{"b":"\u00e9"}],"c":null}}]})",
      R"({"ops":[{"data":{"a":"\x"}}]})",
      R"({"ops":[{"data":{"a":"\ud800"}}]})",
      R"({"ops":[{"data":{"a":01}}]})",
      R"({"ops":[{"data":{"a":1.}}]})",
      R"({"ops":[{"data":{"a" 1}}]})",
      R"({"ops":[{"data":{"a":tru}}]})",
      "{\"ops\":[{\"data\":{\"a\":\"\x01\"}}]}",
      R"({"ops":[{"data":)" + std::string(300, '[') + std::string(300, ']') + "}]}",
      R"({"ops":[{"data":)" + std::string(250, '[') + std::string(250, ']') + "}]}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    auto whole = content::ParseLiteral(t);
    // The depth of 3 covers the body, the ops list and the operation. The value of data is the
    // first thing below that.
    auto top = content::ParseLiteralTop(t, 3);
    ASSERT_EQ(top.has_value(), whole.has_value());
    // Both reads have refused the text, so there is no data to compare.
    if (!top) continue;
    const content::LitValue* d = top->Find("ops")->Items[0].Find("data");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->K, whole->Find("ops")->Items[0].Find("data")->K);
    // Raw is the source text of the value. Since the top read leaves Members and Items empty, Raw
    // is what allows data to be parsed in full later.
    EXPECT_EQ(d->Raw, whole->Find("ops")->Items[0].Find("data")->Raw);
    EXPECT_TRUE(d->Members.empty() && d->Items.empty());
  }
}

// opData gives the text an operation's write receives. With nothing to replace it is the data as
// sent, only trimmed, with its key order intact. Once a reference or an extra key comes in, the
// object is written anew with sorted keys, yet 1.50 stays 1.50. A reference nobody defined, such
// as "@x", remains a text.
TEST(BatchData, RefsResolveAtTheTopLevelAndExtraKeysWin) {
  struct Case {
    const char* name;
    std::string data;
    content::RefMap refs;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string want;
  };
  const Case cases[] = {
      {"nothing to resolve: the text as sent", R"( {"b": 1.0, "a":[1e0]} )", {}, {}, R"({"b": 1.0, "a":[1e0]})"},
      {"absent data", "", {}, {}, "{}"},
      {"top level and list elements", R"({"parent_id":"@new","ids":["@new","@x",3],"n":1.50})", {{"new", 7}}, {},
       R"({"ids":[7,"@x",3],"n":1.50,"parent_id":7})"},
      {"nested texts stay", R"({"blocks":[{"p":{"id":"@new"}}],"t":"@new"})", {{"new", 7}}, {},
       R"({"blocks":[{"p":{"id":"@new"}}],"t":7})"},
      {"the top-level published wins", R"({"published":true,"title":"x"})", {}, {{"published", "false"}},
       R"({"published":false,"title":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content::BatchOp op;
    op.Data = c.data;
    EXPECT_EQ(content::opData(op, c.refs, c.extra), c.want);
    auto lit = content::ParseLiteral(c.data);  // the data as the endpoint has read it
    // Absent data is an empty text, which does not parse. That case exists only in the text form.
    if (!lit) continue;
    content::BatchOp read;
    // LitData points into lit and does not own it, so lit has to live as long as read is used.
    read.LitData = &*lit;
    EXPECT_EQ(content::opData(read, c.refs, c.extra), c.want) << "from the literal";
  }
}

// An operation's failure keeps the status its single write answers, also
// where the mapper's answer is a fixed body (not found, internal).
TEST(BatchErr, AnOperationsFailureKeepsItsStatusWithThePrefixedBody) {
  struct Case {
    const char* name;
    int64_t index;
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not found", 3, store::ErrNotFound, 404,
       R"({"code":"common.notFound","error":"op 3: not found","index":3,"params":{"index":3}})"},
      {"a fault of the store", 0, Error::Plain("disk I/O error"), 500,
       R"({"code":"common.internalError","error":"op 0: internal error","index":0,"params":{"index":0}})"},
      {"a page that fails to render", 1, api::renderFailure(Error::Plain("line 2: unknown tag")), 422,
       R"({"error":"op 1: line 2: unknown tag","index":1,"params":{"index":1}})"},
      {"a row with params of its own", 2, Error::Of(kLayoutUnknown, {{"id", ParamInt(9)}}), 400,
       R"({"code":"page.layoutUnknown","error":"op 2: layout_id is not a page layout","index":2,"params":{"id":9,"index":2}})"},
      {"the request as a whole", -1, Error::Of(kBatchEmpty), 400,
       R"j({"code":"batch.empty","error":"no operations (ops)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ErrAnswer a = api::errAnswer(BatchErr({c.index, c.err}));
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body(), c.body);
  }
}

// Runs the content server behind a real listener, so these tests also cover headers and the exact
// bytes of an answer. Events are collected in events_ under mu_, which a test has to hold when it
// reads them directly.
class BatchTest : public test::Loopback<ContentFamilyTest> {
 protected:
  // One request over its own connection, with the write token.
  http::testing::RawResponse send(const std::string& method, const std::string& path, const std::string& body = "") {
    // The port comes from the listener, and Connection: close ends the exchange after one answer,
    // so requests do not share any connection state.
    http::testing::RawConn c(listener_->Port());
    EXPECT_TRUE(c.Connected());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Authorization: Bearer " + writeToken_ + "\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    // The time limit makes a server that does not answer fail the test instead of blocking it.
    auto r = c.Read(false, std::chrono::seconds(60));
    EXPECT_TRUE(r) << path;
    // Without an answer an empty response is returned, so the caller can go on to its own checks
    // without touching a missing value.
    return r ? *r : http::testing::RawResponse{};
  }
  http::testing::RawResponse batch(const std::string& body) { return send("POST", "/api/v1/batch", body); }

  // Wraps the raw text in an Answer to reuse its reading of the code member; the other fields stay
  // unset.
  static std::string code(const std::string& body) {
    Answer a;
    a.body = body;
    return a.code();
  }
  // Returns -1 when the query fails, a value no real count has. The table name goes into the SQL
  // unquoted, so it has to be a literal from a test.
  int64_t count(const std::string& table) {
    auto n = store::StoreTestAccess::db(*store_).QueryInt("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // Copies the names while holding mu_, so the caller can look through them without the lock.
  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const api::Event& e : events_) out.push_back(e.Name);
    return out;
  }

};

// One batch with six operations on five kinds. It checks the references between operations, the
// order and form of the results, what ends up in the store, and that the whole batch announces its
// content changes once.
TEST_F(BatchTest, MixedBatchIsAnsweredInOrderWithOneContentEventAndOneBatchEvent) {
  const int64_t root = site();
  store::Collection news;
  news.Slug = "news";
  news.Name = "News";
  news.Fields = {{"title", "Title", "text", true, {}, 0, false}};
  ASSERT_TRUE(store::CreateCollection(*store_, news));
  store::Folder folder;
  folder.Name = "Bilder";
  ASSERT_TRUE(store::CreateFolder(*store_, folder));
  store::File file;
  file.Name = "a.jpg";
  file.Path = "2026/01/a-0badc0de.jpg";
  file.Mime = "image/jpeg";
  // The file starts inside a folder, so that folder_id null later has a visible effect.
  file.FolderID = folder.ID;
  ASSERT_TRUE(store::CreateFile(*store_, file));
  // The objects made above may have announced events of their own; the counts below are to cover
  // the batch alone.
  clearEvents();

  const std::string r = std::to_string(root);
  // The second operation uses "@p", the ref the first one gives its new page, and sets published
  // beside data instead of inside it. The snippet declares a slot named main that its content "x"
  // does not use, which is allowed but brings a warning.
  auto a = batch(R"({"idempotency_key":"mixed-1","ops":[)"
                 R"({"op":"create","kind":"page","ref":"p","data":{"parent_id":)" + r +
                 R"(,"slug":"neu","title":"Neu"}},)"
                 R"({"op":"update","kind":"page","id":"@p","data":{"title":"Neu 2"},"published":false},)"
                 R"({"op":"create","kind":"item","collection":"news","data":{"title":"Hallo"}},)"
                 R"({"op":"create","kind":"global_block","data":{"name":"Footer","blocks":[]}},)"
                 R"({"op":"create","kind":"snippet","data":{"name":"w","content":"x",)"
                 R"("schema":{"block":true,"slots":[{"name":"main"}]}}},)"
                 R"({"op":"update","kind":"file","id":)" + std::to_string(file.ID) +
                 R"(,"data":{"alt":"Ein Bild","folder_id":null}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // A first run does not carry the header that marks a replay.
  EXPECT_EQ(a.headers.Get("Idempotent-Replay"), "");
  auto doc = JSONDoc::Parse(a.body);
  ASSERT_TRUE(doc);
  JSONView results = *doc->Root().Find("results");
  ASSERT_EQ(results.Size(), 6u);
  const char* kinds[] = {"page", "page", "item", "global_block", "snippet", "file"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results.Item(i).Find("index")->AsInt(), int64_t(i));
    EXPECT_EQ(results.Item(i).Find("kind")->AsString(), kinds[i]);
  }
  // This name hides the fixture's page() helper for the rest of the test.
  const int64_t page = results.Item(0).Find("id")->AsInt();
  // The update of "@p" reports the id the create has just been given.
  EXPECT_EQ(results.Item(1).Find("id")->AsInt(), page);
  EXPECT_EQ(results.Item(0).Find("ref")->AsString(), "p");
  EXPECT_EQ(results.Item(2).Find("collection")->AsString(), "news");
  EXPECT_EQ(results.Item(4).Find("warnings")->Item(0).Find("code")->AsString(), "block.slotNotInContent");
  // A file's result has no updated_at.
  EXPECT_FALSE(results.Item(5).Find("updated_at"));
  // The order of the members is part of the answer's format, so the start is compared as text.
  EXPECT_TRUE(a.body.starts_with(R"({"idempotency_key":"mixed-1","results":[{"index":0,"op":"create","kind":"page",)"));

  auto stored = store::GetPage(*store_, page);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Neu 2");
  EXPECT_FALSE(stored->Published);  // the operation's own published
  EXPECT_EQ(stored->ParentID, root);
  auto f = store::GetFile(*store_, file.ID);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Alt, "Ein Bild");
  EXPECT_FALSE(f->FolderID.has_value());  // folder_id null: to the top level

  std::vector<std::string> names = eventNames();
  // Several operations changed content, yet there is one event for them together.
  EXPECT_EQ(std::count(names.begin(), names.end(), "content.changed"), 1);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "batch.applied");
  // Taken only after eventNames() has returned, because that helper locks mu_ itself.
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_.back().IdempotencyKey, "mixed-1");
  EXPECT_EQ(events_.back().Results.size(), 6u);
}

TEST_F(BatchTest, AFailingOperationInTheMiddleLeavesNothingStored) {
  const int64_t root = site();
  // The counts are taken after site(), which adds rows of its own. They are compared with
  // themselves later, so their actual values do not matter.
  const int64_t pages = count("pages"), snippets = count("snippets"), revisions = count("revisions");
  clearEvents();
  // Operation 3 updates a snippet that does not exist. Three operations come before it, among them
  // an update of the website, and one after it. The earlier ones have to be undone.
  auto a = batch(R"({"idempotency_key":"fails","ops":[)"
                 R"({"op":"create","kind":"page","data":{"parent_id":)" + std::to_string(root) +
                 R"(,"slug":"a","title":"A"}},)"
                 R"({"op":"update","kind":"page","id":)" + std::to_string(root) + R"(,"data":{"title":"Neu"}},)"
                 R"({"op":"create","kind":"snippet","data":{"name":"s","content":"x"}},)"
                 R"({"op":"update","kind":"snippet","id":999999,"data":{"content":"y"}},)"
                 R"({"op":"create","kind":"page","data":{"parent_id":)" + std::to_string(root) +
                 R"(,"slug":"b","title":"B"}}]})");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.body, R"({"code":"common.notFound","error":"op 3: not found","index":3,"params":{"index":3}})"
                    "\n");
  EXPECT_EQ(count("pages"), pages);
  EXPECT_EQ(count("snippets"), snippets);
  EXPECT_EQ(count("revisions"), revisions);
  // The failed batch leaves no answer under its key, so a later batch with this key has no stored
  // result to meet.
  EXPECT_EQ(count("batch_log"), 0);
  EXPECT_TRUE(eventNames().empty());
  EXPECT_EQ(store::GetPage(*store_, root)->Title, "Site");

  // An operation's own validation failure keeps its status, code and params.
  auto bad = batch(R"({"ops":[{"op":"create","kind":"global_block","data":{"name":"  "}}]})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_TRUE(bad.body.find(R"("error":"op 0: )") != std::string::npos) << bad.body;
  EXPECT_TRUE(bad.body.find(R"("index":0,"params":{)") != std::string::npos) << bad.body;
}

// The bases are checked for the whole batch before any operation runs, and each one that does not
// match is reported, not just the first.
TEST_F(BatchTest, StaleOperationsAreListedInOneConflictAgainstTheStateBeforeTheBatch) {
  const int64_t root = site();
  const int64_t p1 = page(root, "eins"), p2 = page(root, "zwei");
  // The right base for the second page is read from the store, since the time of its creation is
  // not known in advance.
  const int64_t at2 = store::GetPage(*store_, p2)->UpdatedAt;
  const std::string s1 = std::to_string(p1), s2 = std::to_string(p2);
  // Operations 0 and 3 carry wrong bases. Operation 1 has the right one and writes its id as a
  // text. Operation 2 names a reference that does not exist; this check passes over it, so the
  // answer is the conflict and not an unknown reference.
  auto a = batch(R"({"ops":[)"
                 R"({"op":"update","kind":"page","id":)" + s1 + R"(,"base_updated_at":1,"data":{}},)"
                 R"({"op":"update","kind":"page","id":")" + s2 + R"(","base_updated_at":)" + std::to_string(at2) +
                 R"(,"data":{}},)"
                 R"({"op":"update","kind":"page","id":"@later","base_updated_at":1},)"
                 R"({"op":"delete","kind":"page","id":" )" + s2 + R"( ","base_updated_at":2}]})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(code(a.body), "batch.conflict");
  // Reading the time after the refusal is fine, because a refused batch has not touched the page.
  const std::string at1 = std::to_string(store::GetPage(*store_, p1)->UpdatedAt);
  EXPECT_NE(a.body.find("\"error\":\"2 object(s) changed since they were loaded – batch rejected\""),
            std::string::npos)
      << a.body;
  // Ids come back as numbers even where the request wrote " 12 " as a text. The index is the place
  // in ops, so the list jumps from 0 to 3 while the count is 2.
  EXPECT_NE(a.body.find(R"("params":{"conflicts":[{"index":0,"kind":"page","id":)" + s1 + R"(,"updated_at":)" + at1 +
                        R"(},{"index":3,"kind":"page","id":)" + s2 + R"(,"updated_at":)" + std::to_string(at2) +
                        R"(}],"count":2})"),
            std::string::npos)
      << a.body;

  // The same base twice is right even after the first operation changed it.
  auto ok = batch(R"({"ops":[)"
                  R"({"op":"update","kind":"page","id":)" + s2 + R"(,"base_updated_at":)" + std::to_string(at2) +
                  R"(,"data":{"title":"x"}},)"
                  R"({"op":"update","kind":"page","id":)" + s2 + R"(,"base_updated_at":)" + std::to_string(at2) +
                  R"(,"data":{"title":"y"}}]})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Both updates were applied in their order, so the second title is the one that stays.
  EXPECT_EQ(store::GetPage(*store_, p2)->Title, "y");
}

TEST_F(BatchTest, AReplayIsTheStoredAnswerByteForByteAndAnotherBodyIsRefused) {
  const int64_t root = site();
  const std::string r = std::to_string(root);
  // The member x with the value 1.0 is there for the hash: below, the same body with a plain 1 has
  // to count as another batch.
  const std::string body = R"({"idempotency_key":"once","ops":[{"op":"create","kind":"page","data":{"parent_id":)" +
                           r + R"(,"slug":"neu","title":"Neu","x":1.0}}]})";
  auto first = batch(body);
  ASSERT_EQ(first.status, 200) << first.body;
  // Counted after the first run, so an equal count later means that the replay created no second
  // page.
  const int64_t pages = count("pages");
  clearEvents();

  // Other key order and white space: the same batch.
  auto again = batch(R"( { "ops" : [ { "data" : { "title":"Neu", "x":1.0, "slug":"neu", "parent_id":)" + r +
                     R"( }, "kind":"page", "op":"create" } ], "idempotency_key":"once" } )");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers.Get("Idempotent-Replay"), "true");
  // Compared as whole texts: the answer is stored and sent again, so even applied_at is that of
  // the first run.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(count("pages"), pages);
  EXPECT_TRUE(eventNames().empty());

  struct Case {
    const char* name;
    std::string body;
  };
  // Both bodies use the key again with a small difference, a number spelled another way and an
  // added on_behalf_of. Returning the old answer would hide that this batch was not applied, so
  // each is refused.
  const Case refused[] = {
      {"another value", R"({"idempotency_key":"once","ops":[{"op":"create","kind":"page","data":{"parent_id":)" + r +
                            R"(,"slug":"neu","title":"Neu","x":1}}]})"},
      {"only on_behalf_of differs", R"({"idempotency_key":"once","on_behalf_of":"Eva","ops":[{"op":"create",)"
                                    R"("kind":"page","data":{"parent_id":)" + r +
                                        R"(,"slug":"neu","title":"Neu","x":1.0}}]})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = batch(c.body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, R"({"code":"batch.keyReused","error":"idempotency_key was already used for a different batch",)"
                      R"("params":{"key":"once"}})"
                      "\n");
  }

  // The stored results can be read back; a batch without a key is never stored.
  auto got = send("GET", "/api/v1/batch/once");
  EXPECT_EQ(got.status, 200);
  // Cuts the results list out of the first answer, from its opening [{ to the last ], and takes
  // the closing bracket along. It is compared as text, so the read-back has to return the same
  // bytes.
  const std::string results = first.body.substr(first.body.find("[{"), first.body.rfind("],") + 1 - first.body.find("[{"));
  EXPECT_EQ(got.body, "{\"applied\":true,\"applied_at\":" + std::to_string(num(first.body, "applied_at")) +
                          ",\"idempotency_key\":\"once\",\"results\":" + results + "}\n");
  // The update has no data and still succeeds. It only serves as a batch without a key, after
  // which the log still holds its one entry.
  ASSERT_EQ(batch(R"({"ops":[{"op":"update","kind":"page","id":)" + r + "}]}").status, 200);
  EXPECT_EQ(count("batch_log"), 1);
  EXPECT_EQ(send("GET", "/api/v1/batch/other").status, 404);
}

// Each request breaks a rule that can be seen from the body alone, apart from the one marked as
// passing. The number of pages must be the same at the end, even where valid creates come before
// the faulty operation.
TEST_F(BatchTest, FormalErrorsAreRefusedBeforeAnyWrite) {
  const int64_t root = site();
  const std::string r = std::to_string(root);
  // An update without data changes no field, so it can be repeated as often as the size tests
  // need.
  const std::string upd = R"({"op":"update","kind":"page","id":)" + r + "}";
  const std::string create = R"({"op":"create","kind":"page","data":{"parent_id":)" + r + R"(,"slug":"x","title":"x"}})";
  auto ops = [](std::vector<std::string> list) {
    std::string s = R"({"ops":[)";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
    return s + "]}";
  };
  std::string umlauts;
  // Each character takes two bytes, so the key has 200 characters in 400 bytes. It passes because
  // the limit counts characters.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  // One more than the largest batch allowed; the last lines of the test show that 500 still pass.
  std::vector<std::string> many(501, upd);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string part;  // a part of the answer
  };
  // In the row with the unknown op at index 3, the three creates before it share the slug x and
  // would collide if they ran. The answer is still about the op, which shows that the form of all
  // operations is checked first. The last row shows that a reference has to come from an earlier
  // operation.
  const Case cases[] = {
      {"no operations", R"({"ops":[]})", 400, "batch.empty", R"j("error":"no operations (ops)")j"},
      {"ops absent", "{}", 400, "batch.empty", ""},
      {"501 operations", ops(many), 400, "batch.tooManyOps", R"("params":{"max":500})"},
      {"201-character key", R"({"idempotency_key":")" + std::string(201, 'k') + R"(","ops":[)" + upd + "]}", 400,
       "batch.keyInvalid", "\"error\":\"idempotency_key: 1–200 characters\""},
      {"blank key", R"({"idempotency_key":"   ","ops":[)" + upd + "]}", 400, "batch.keyInvalid", ""},
      {"200 multi-byte characters pass", R"({"idempotency_key":")" + umlauts + R"(","ops":[)" + upd + "]}", 200, "", ""},
      {"on_behalf_of of 101", R"({"on_behalf_of":")" + std::string(101, 'x') + R"(","ops":[)" + upd + "]}", 400,
       "batch.onBehalfTooLong", R"("params":{"max":100})"},
      {"unknown op at index 3", ops({create, create, create, R"({"op":"merge","kind":"page"})"}), 400,
       "batch.opUnknown", R"j("error":"op 3: unknown op \"merge\" (create, update, delete)","index":3,)j"
                          R"("params":{"index":3,"op":"merge"})"},
      {"unknown kind", ops({R"({"op":"create","kind":"Page"})"}), 400, "batch.kindUnknown", ""},
      {"file create", ops({R"({"op":"create","kind":"file"})"}), 400, "batch.opNotSupported",
       R"("params":{"index":0,"kind":"file","op":"create"})"},
      {"entry without collection", ops({R"({"op":"create","kind":"item","collection":"  "})"}), 400,
       "batch.collectionRequired", ""},
      {"bad ref", ops({R"({"op":"create","kind":"page","ref":"a b"})"}), 400, "batch.refInvalid", ""},
      {"ref twice", ops({R"({"op":"create","kind":"page","ref":"a"})", R"({"op":"create","kind":"page","ref":"a"})"}),
       400, "batch.refDuplicate", R"("index":1,)"},
      {"id null", ops({R"({"op":"delete","kind":"page","id":null})"}), 400, "batch.idRequired",
       R"("error":"op 0: id required for delete")"},
      {"data a list", ops({R"({"op":"update","kind":"page","id":1,"data":[1]})"}), 400, "batch.dataInvalid", ""},
      {"ops not a list", R"({"ops":{}})", 400, "common.invalidJSON", ""},
      {"base not a number", ops({R"({"op":"update","kind":"page","id":1,"base_updated_at":"1"})"}), 400,
       "common.invalidJSON", ""},
      {"ref of a later create", ops({R"({"op":"update","kind":"page","id":"@later"})",
                                     R"({"op":"create","kind":"page","ref":"later"})"}),
       400, "batch.refUnknown", R"("params":{"index":0,"ref":"later"})"},
  };
  const int64_t pages = count("pages");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = batch(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(code(a.body), c.code);
    }
    // An empty part is found in every text, so rows without one check only status and code.
    EXPECT_NE(a.body.find(c.part), std::string::npos) << a.body;
  }
  EXPECT_EQ(count("pages"), pages);

  // Ids: numbers, numeric texts with blanks, and what is no id.
  struct IDCase {
    std::string id;
    int status;
  };
  // The ids are pieces of JSON and are spliced in as they stand. A text is accepted if it holds a
  // whole number above zero after trimming, so " 7 " would do, while 0, -4, 1.5 and an empty text
  // are refused.
  const IDCase ids[] = {{r, 200},   {"\"" + r + "\"", 200}, {"\" " + r + " \"", 200}, {"0", 400},
                        {"-4", 400}, {"1.5", 400},          {"\"abc\"", 400},         {"\"\"", 400}};
  for (const IDCase& c : ids) {
    SCOPED_TRACE(c.id);
    auto a = batch(R"({"ops":[{"op":"update","kind":"page","id":)" + c.id + "}]}");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(code(a.body), "batch.idInvalid");
    }
  }

  // 500 operations are accepted.
  std::vector<std::string> full(500, upd);
  EXPECT_EQ(batch(ops(full)).status, 200);
}

// An entry's data nests as deep as a request body may.
TEST_F(BatchTest, EntryDataNestsAsDeepAsABody) {
  store::Collection news;
  news.Slug = "news";
  news.Name = "News";
  news.Fields = {{"title", "Title", "text", false, {}, 0, false}};
  ASSERT_TRUE(store::CreateCollection(*store_, news));
  // The 40 lists sit below the body, ops, the operation and data, so the innermost value is more
  // than 40 levels deep. The member extra is not a field of the collection, and the entry is
  // accepted all the same.
  const std::string nested = std::string(40, '[') + "1" + std::string(40, ']');
  auto a = batch(R"({"ops":[{"op":"create","kind":"item","collection":"news","data":{"title":"x","extra":)" + nested +
                 "}}]}");
  EXPECT_EQ(a.status, 200) << a.body;
}

// An entry made by a batch reads its decimals as an entry made alone does,
// each to its nearest double; a faster reading misses long ones by a unit.
TEST_F(BatchTest, EntryDataKeepsItsDecimals) {
  store::Collection nums;
  nums.Slug = "nums";
  nums.Name = "Nums";
  nums.Fields = {{"n", "N", "number", false, {}, 0, false}};
  ASSERT_TRUE(store::CreateCollection(*store_, nums));
  auto a = batch(R"({"ops":[{"op":"create","kind":"item","collection":"nums","data":{"n":76.719194496731305}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto items = store::ListItems(*store_, nums.ID, false);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // The stored text has fewer digits than the one sent because it is the shortest that reads back
  // as the same double. The neighbouring double would print other digits, so an error of one unit
  // shows up here.
  EXPECT_EQ(items->front().Data, R"({"n":76.7191944967313})");
}

TEST_F(BatchTest, TheLogKeepsItsBoundsByDroppingTheOldestAnswers) {
  // Lowers the bounds of the server's own BatchAPI to two entries before any batch is sent, so
  // that the third key pushes out the first.
  ServerTestAccess::limits(family<BatchAPI>()) = {2, 1 << 20};
  const std::string r = std::to_string(site());
  // The key also serves as the slug, which keeps the three pages from colliding.
  for (const char* k : {"k1", "k2", "k3"}) {
    auto a = batch(std::string(R"({"idempotency_key":")") + k +
                   R"(","ops":[{"op":"create","kind":"page","data":{"parent_id":)" + r + R"(,"slug":")" + k +
                   R"(","title":"T"}}]})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  EXPECT_EQ(count("batch_log"), 2);
  // An answer that was dropped is reported exactly like a key that was never used.
  EXPECT_EQ(send("GET", "/api/v1/batch/k1").status, 404);
  EXPECT_EQ(send("GET", "/api/v1/batch/k2").status, 200);
  EXPECT_EQ(send("GET", "/api/v1/batch/k3").status, 200);
}

TEST_F(BatchTest, TheNightlyRetentionRemovesEntriesOlderThanThirtyDays) {
  const int64_t now = NowUnix();
  // The entries are written straight to the store because their age cannot be reached through the
  // endpoint: 31 and 29 days, one on each side of the limit. The 64 letters only fill the place of
  // the hash and have the length of a real one.
  store::BatchLog old{"old", std::string(64, 'a'), 200, "{}", now - 31 * 86400};
  store::BatchLog young{"young", std::string(64, 'b'), 200, "{}", now - 29 * 86400};
  ASSERT_TRUE(store::SaveBatchLog(*store_, old));
  ASSERT_TRUE(store::SaveBatchLog(*store_, young));
  // This BatchAPI is separate from the one the server uses, but it works on the same store, so
  // what it removes is gone for the requests below.
  content::BatchAPI history(*apply_, {});
  ASSERT_TRUE(history.batchLogNightly(now));
  EXPECT_EQ(send("GET", "/api/v1/batch/old").status, 404);
  EXPECT_EQ(send("GET", "/api/v1/batch/young").status, 200);
}

}  // namespace
}  // namespace kr::content
