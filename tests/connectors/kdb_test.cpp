// The database-service client against the loopback fake: the one call and
// its answers, the cache, tables and their resolution, listings, grouping,
// escaping and redirects.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <thread>

#include "connectors/conn_fixture.h"
#include "safenet/safenet.h"

namespace kr::connectors {
namespace {

// Each test starts with its own fake service already saved as the connection that conn() returns.
// The client under test is either the fixture's kdb() or, where the deadline matters, one built by
// clientWith.
class KDBTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    connectFake(fake_);
  }
  // A client of its own with a shorter deadline.
  std::unique_ptr<KDBClient> clientWith(std::chrono::milliseconds deadline) {
    // The HTTP client lives in the fixture, not in a local, so it is still there when the returned
    // KDBClient makes its calls. A second call to this helper replaces it, so use one client from
    // here at a time.
    guarded_ = std::make_unique<http::Client>(safenet::Transport());
    // The clock passed in is the test's now_, which moves only when a test adds to it. The
    // deadline is measured in real time, so a stalled call ends even though now_ stands still.
    return std::make_unique<KDBClient>(KDBClient::Deps{*store_, keeper_, *guarded_},
                                       KDBClient::Options{deadline, [this] { return now_; }});
  }
  FakeKDB fake_;
  std::unique_ptr<http::Client> guarded_;
};

TEST_F(KDBTest, OneCallAnswersAsTheServiceSaid) {
  // 10485760 bytes are 10 MiB. Two are left for the quotation marks around the text, so the body
  // in "exactly 10 MiB" just meets the limit and one more x goes over it.
  const std::string big(10485760 - 2, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    // The first characters choose the check below: a brace or a quotation mark means JSON,
    // "korvanedb." means an error code, and other text means the exact message of an error without
    // a code. Messages start with a capital K, so they can't be taken for codes.
    std::string want;  // the value as JSON, "none", or the error's code or text
    // Checked for each failing case, so a 400, 403 or 500 must not pass for "not found". The texts
    // also differ by the form of the answer: an error object with a message gives that message
    // alone, while an error given as plain text, or with a null message, keeps "HTTP" and the
    // status in front.
    bool notFound = false;
  } cases[] = {
      {"blank", 200, "", "none"},
      {"white space", 200, " \n ", "none"},
      {"a value", 200, R"({"a":[1,"b"]})", R"({"a":[1,"b"]})"},
      {"not JSON at 200", 200, "<html>" + std::string(200, 'y'), "korvanedb.notJSON"},
      {"not JSON at 500", 500, "  oops" + std::string(400, 'z'), "KorvaneDB: HTTP 500 oops" + std::string(296, 'z') + " \xE2\x80\xA6"},
      {"error object", 404, R"({"error":{"message":"gone"}})", "KorvaneDB: gone", true},
      {"error text", 403, R"({"error":"denied"})", "KorvaneDB: HTTP 403 denied"},
      {"error message null", 400, R"({"error":{"message":null}})", R"(KorvaneDB: HTTP 400 {"error":{"message":null}})"},
      {"exactly 10 MiB", 200, "\"" + big + "\"", "\"" + big + "\""},
      {"one byte more", 200, "\"" + big + "x\"", "korvanedb.responseTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returning true means the interceptor has answered. With false the fake goes on to its own
    // answer, which the redirect test relies on.
    fake_.intercept = [&c](http::ResponseWriter& w, http::Request&) {
      writeJSONText(w, c.status, c.body);
      return true;
    };
    auto got = kdb().kdbDo(Context::Background(), conn(), "GET", "/probe", {}, std::nullopt);
    if (c.want == "none") {
      ASSERT_TRUE(got) << got.error().Message();
      // A blank body is a success without a value, which is not the same as a failure. That is why
      // the result is unwrapped twice below: once for the error, once for the optional.
      EXPECT_FALSE(got->has_value());
    } else if (c.want.starts_with("{") || c.want.starts_with("\"")) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, json::parse(c.want));
    } else {
      ASSERT_FALSE(got);
      if (c.want.starts_with("korvanedb.")) {
        EXPECT_EQ(got.error().Code(), c.want) << got.error().Message();
      } else {
        // For "not JSON at 500" the leading spaces go first and the cut comes after: "oops" and
        // 296 z make 300 bytes, then a space and the ellipsis.
        EXPECT_EQ(got.error().Message(), c.want);
        EXPECT_FALSE(got.error().Coded());
      }
      EXPECT_EQ(kdbNotFound(got.error()), c.notFound);
    }
  }
  // The cut body of a non-JSON answer: 120 bytes and the ellipsis.
  fake_.intercept = [](http::ResponseWriter& w, http::Request&) {
    writeJSONText(w, 200, std::string(300, 'q'));
    return true;
  };
  auto got = kdb().kdbDo(Context::Background(), conn(), "GET", "/probe", {}, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().ParamsMap().at("body"), ParamText(std::string(120, 'q') + " \xE2\x80\xA6"));
}

TEST_F(KDBTest, TheRequestCarriesHeadersQueryAndBody) {
  // The query is given as b, a and the body as z, a, yet both arrive sorted by key, so equal calls
  // give equal text on the wire.
  auto got = kdb().kdbDo(Context::Background(), conn(), "POST", "/tables/10/records", {{"b", "x y"}, {"a", "1&2"}},
                         json::value(json::object{{"z", 1}, {"a", "<"}}));
  ASSERT_TRUE(got) << got.error().Message();
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The client puts /api/v1 in front itself; callers pass the path after it.
  EXPECT_EQ(seen[0].path, "/api/v1/tables/10/records");
  // In the value "1&2" the ampersand becomes %26, giving 1%262, so it can't split the query. The
  // space in "x y" becomes a plus sign.
  EXPECT_EQ(seen[0].query, "a=1%262&b=x+y");
  EXPECT_EQ(seen[0].body, R"({"a":"\u003c","z":1})");
  EXPECT_EQ(seen[0].auth, "Bearer kdb-secret");
}

TEST_F(KDBTest, AStallEndsAtTheDeadlineAndADeadPortIsUnreachable) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The handler holds its answer until the test releases it. The ten seconds are only a backstop,
  // far beyond the client's 200 ms, so the client gives up first.
  fake_.intercept = [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    writeJSONText(w, 200, "{}");
    return true;
  };
  auto client = clientWith(std::chrono::milliseconds(200));
  auto got = client->kdbDo(Context::Background(), conn(), "GET", "/version", {}, std::nullopt);
  {
    // The release comes before the assertions because a failed ASSERT returns at once, which would
    // leave the handler waiting out its ten seconds. The flag is set under the lock so that the
    // waiting thread can't miss it.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "korvanedb.unreachable");
  // Parameters are kept as JSON text, hence the quotation marks inside the expected name.
  EXPECT_EQ(got.error().ParamsMap().at("name"), "\"main\"");

  // This connection is built by hand and not saved: kdbDo works from the struct it is given. A
  // refused connection and a missed deadline end in the same code.
  KDBConn dead{"dead", "http://127.0.0.1:1", "", ""};
  auto down = client->kdbDo(Context::Background(), dead, "GET", "/version", {}, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code(), "korvanedb.unreachable");
  // The literal is split before "dead" because d, e and a are hex digits and would otherwise be
  // read as part of the \x9C escape.
  EXPECT_TRUE(down.error().Message().starts_with("KorvaneDB \xE2\x80\x9C" "dead\xE2\x80\x9D not reachable: "));
}

TEST_F(KDBTest, ARedirectToAnotherOriginArrivesWithoutTheToken) {
  std::mutex mu;
  // The start value tells a server that was never reached from one that was reached without the
  // header, which leaves an empty string. The lock is needed because the handler runs on the
  // server's thread.
  std::string otherAuth = "<none>";
  connectors::Loopback other([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      otherAuth = std::string(r.Header().Get("Authorization"));
    }
    writeJSONText(w, 200, R"({"moved":true})");
  });
  // Only the two redirecting paths are answered here. The request that follows /near reaches
  // /api/v1/version, gets false and so receives the fake's own version answer.
  fake_.intercept = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/api/v1/away") {
      w.Header().Set("Location", other.base() + "/api/v1/there");
      w.WriteHeader(302);
      return true;
    }
    if (r.Path() == "/api/v1/near") {
      w.Header().Set("Location", "/api/v1/version");
      w.WriteHeader(302);
      return true;
    }
    return false;
  };
  auto away = kdb().kdbDo(Context::Background(), conn(), "GET", "/away", {}, std::nullopt);
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_EQ(**away, json::parse(R"({"moved":true})"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(otherAuth, "");
  }
  // On its own origin the token goes along.
  auto near = kdb().kdbDo(Context::Background(), conn(), "GET", "/near", {}, std::nullopt);
  ASSERT_TRUE(near) << near.error().Message();
  EXPECT_EQ(**near, json::parse(R"({"version":"2.4.1"})"));
}

TEST(KDBStateTest, ExpiresAndDropsEverythingWhenFull) {
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The clock captures t by reference, so adding to t below moves the time that the state sees.
  KDBState s([&t] { return t; });
  s.put<json::value>("a", json::value(1), std::chrono::seconds(60));
  t += std::chrono::seconds(60);
  // The lifetime includes its last moment: at exactly 60 seconds the entry is still found, at 61
  // it is gone.
  EXPECT_NE(s.get<json::value>("a"), nullptr);
  EXPECT_EQ(s.get<std::string>("a"), nullptr);  // another type is a miss
  t += std::chrono::seconds(1);
  EXPECT_EQ(s.get<json::value>("a"), nullptr);
  s.reset();
  // 500 entries fit. The next put doesn't push out a single old entry but clears the whole store
  // and then adds its own, which leaves a size of 1.
  for (int i = 0; i < 500; ++i) s.put<json::value>("k" + std::to_string(i), json::value(i), std::chrono::hours(1));
  EXPECT_EQ(s.size(), 500u);
  s.put<json::value>("new", json::value(0), std::chrono::hours(1));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_NE(s.get<json::value>("new"), nullptr);
  EXPECT_EQ(s.get<json::value>("k0"), nullptr);
}

TEST_F(KDBTest, TablesCarryRefsAndResolveAsPeopleWriteThem) {
  auto tables = kdb().kdbTables(Context::Background(), conn(), false);
  ASSERT_TRUE(tables) << tables.error().Message();
  std::vector<std::string> refs;
  for (const auto& t : **tables) refs.push_back(t.Source + ":" + t.Ref);
  // A ref is the bare name while that is enough to find the table. "orders" exists in both
  // sources, differing only in case, so those two get the source in front. A slash within a name,
  // as in a/b, doesn't by itself call for the longer form.
  EXPECT_EQ(refs, (std::vector<std::string>{"Main:Main/Orders", "Main:people", "Shop:a/b", "Shop:Shop/orders"}));

  // A table named like another's id: the id wins.
  fake_.tables.push_back({"30", "20", "public", "1"});
  struct Case {
    // An empty wantCode means success, and "404" stands for a not-found error, which is told by
    // kdbNotFound and not by a code. A ref may be an id, a name, schema.name or source/name, with
    // case and outer spaces ignored. Plain "orders" fits two tables and is refused, while
    // "shop/ORDERS" and "sales.orders" each settle on 20.
    std::string ref, wantID, wantCode;
  } cases[] = {
      {"10", "10", ""},
      {" People ", "10", ""},
      {"public.people", "10", ""},
      {"shop/ORDERS", "20", ""},
      {"sales.orders", "20", ""},
      {"orders", "", "korvanedb.tableAmbiguous"},
      {"", "", "korvanedb.tableRequired"},
      {"20", "20", ""},
      {"/people", "", "404"},
      {"Nowhere/people", "", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto t = kdb().kdbResolveTable(Context::Background(), conn(), c.ref);
    if (c.wantCode.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->ID, c.wantID);
    } else if (c.wantCode == "404") {
      ASSERT_FALSE(t);
      EXPECT_TRUE(kdbNotFound(t.error()));
      EXPECT_EQ(t.error().Message(), "KorvaneDB: table \xE2\x80\x9C" + c.ref + "\xE2\x80\x9D not found (or no read access)");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Code(), c.wantCode);
    }
  }
  // A table made after the list was cached is found by one fresh read.
  fake_.tables.push_back({"40", "invoices", "public", "2"});
  // Clears the recorded requests so the counts below start at zero; the tables of the fake stay.
  fake_.clear();
  auto fresh = kdb().kdbResolveTable(Context::Background(), conn(), "invoices");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->ID, "40");
  EXPECT_EQ(fake_.hits("/api/v1/datasources"), 3);  // the list and its two sources, once
  auto again = kdb().kdbResolveTable(Context::Background(), conn(), "invoices");
  ASSERT_TRUE(again);
  // Still 3: the fresh read replaced the cached list, so the second lookup finds the new table
  // there.
  EXPECT_EQ(fake_.hits("/api/v1/datasources"), 3);
  // The list lives for 60 seconds.
  now_ += std::chrono::seconds(61);
  ASSERT_TRUE(kdb().kdbTables(Context::Background(), conn(), false));
  EXPECT_EQ(fake_.hits("/api/v1/datasources"), 6);
}

TEST_F(KDBTest, ColumnTypesFollowTheDatabaseType) {
  KDBTable t;
  // The id alone is enough for reading a table's columns; the other members can stay empty.
  t.ID = "10";
  auto info = kdb().kdbTableInfo(Context::Background(), conn(), t);
  ASSERT_TRUE(info) << info.error().Message();
  // The service gives age the ui_type "text", as the table route in services_test.cpp shows, yet
  // here it counts as a number. Rules built on ui_type would compare it as text.
  EXPECT_EQ(kdbColumnTypes(**info), (std::map<std::string, std::string>{
                                        {"id", "number"}, {"age", "number"}, {"score", "decimal"},
                                        {"active", "boolean"}, {"city", "text"}}));
  t.ID = "99";
  auto none = kdb().kdbTableInfo(Context::Background(), conn(), t);
  ASSERT_FALSE(none);
  EXPECT_TRUE(kdbNotFound(none.error()));
  // An array is valid JSON, so kdbDo accepts it. The shape is checked one step later, by
  // kdbTableInfo, which answers with a plain message.
  fake_.intercept = [](http::ResponseWriter& w, http::Request&) {
    writeJSONText(w, 200, "[]");
    return true;
  };
  t.ID = "11";
  auto odd = kdb().kdbTableInfo(Context::Background(), conn(), t);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "KorvaneDB: unexpected response for the table");
}

TEST(KDBValues, RuleValuesByColumnType) {
  // For "in" and "not_in" the comma separates values and blank items are dropped, so "2,5" gives 2
  // and 5. For the single-value operators a comma in a numeric column is a decimal comma, so "2,5"
  // gives 2.5. An empty type is treated as text, and a value that doesn't fit its column type
  // stays text instead of failing.
  struct Case {
    const char* op;
    const char* value;
    const char* type;
    const char* want;  // JSON
  } cases[] = {
      {"in", "1, ,2", "number", "[1,2]"},
      {"in", "a, b,,c", "", R"(["a","b","c"])"},
      {"not_in", "2,5", "decimal", "[2,5]"},
      {"eq", " 2,5 ", "decimal", "2.5"},
      {"lt", "4,5", "number", "4.5"},
      {"lt", "4,5", "text", R"("4,5")"},
      {"eq", "12", "", R"("12")"},
      {"eq", "x12", "number", R"("x12")"},
      {"eq", " Ja ", "boolean", "true"},
      {"eq", "off", "boolean", "false"},
      {"eq", "maybe", "boolean", R"("maybe")"},
      // Never Inf or NaN to the service: such a value stays text.
      {"eq", "inf", "number", R"("inf")"},
      {"eq", "NaN", "decimal", R"("NaN")"},
      {"eq", "1e999", "number", R"("1e999")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.value + " " + c.type);
    // Boost.JSON holds an integer and a double to be unequal, so "[1,2]" also demands that whole
    // numbers stay integers.
    EXPECT_EQ(kdbRuleValue(c.op, c.value, c.type), json::parse(c.want));
  }
}

TEST_F(KDBTest, ListingsPageAndAllStopsAtMaxExactly) {
  fake_.fill("10", 2500);
  KDBTable t;
  t.ID = "10";
  struct Case {
    std::string name;
    KDBQuery q;
    // What the last request carried, which can differ from what the listing reports: with All the
    // client asks for pages of 1000 while the result still says limit 100.
    std::string sentLimit, sentOffset;
    size_t records;
    int64_t limit, offset, page, pages;  // page/pages -1: absent
    bool hasMore;
    int requests;
  };
  // Limit 0 becomes 100, 5000 is cut to 1000 and a negative offset becomes 0. Page is offset /
  // limit + 1, so 250 / 100 gives page 3; pages round up, so 2500 records at 1000 make 3. With All
  // and a maximum of 1500, two pages bring 2000 records, the result is cut to 1500, and has_more
  // is true because records remain.
  auto query = [](int64_t limit, int64_t offset, bool all = false, int64_t max = 0) {
    KDBQuery q;
    q.Limit = limit;
    q.Offset = offset;
    q.All = all;
    q.Max = max;
    return q;
  };
  Case cases[] = {
      {"limit 0", query(0, 0), "100", "0", 100, 100, 0, 1, 25, true, 1},
      {"limit 5000", query(5000, 0), "1000", "0", 1000, 1000, 0, 1, 3, true, 1},
      {"negative offset", query(100, -5), "100", "0", 100, 100, 0, 1, 25, true, 1},
      {"page 3", query(100, 250), "100", "250", 100, 100, 250, 3, 25, true, 1},
      {"all", query(0, 0, true), "1000", "2000", 2500, 100, 0, -1, -1, false, 3},
      {"all, max 5", query(0, 0, true, 5), "1000", "0", 5, 100, 0, -1, -1, true, 1},
      {"all, max 1500", query(0, 0, true, 1500), "1000", "1000", 1500, 100, 0, -1, -1, true, 2},
  };
  const std::string path = "/api/v1/tables/10/records";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the request count would include the cases before.
    fake_.clear();
    auto got = kdb().kdbList(Context::Background(), conn(), t, c.q);
    ASSERT_TRUE(got) << got.error().Message();
    const auto& o = got->as_object();
    EXPECT_EQ(o.at("records").as_array().size(), c.records);
    EXPECT_EQ(o.at("total"), json::value(2500));
    EXPECT_EQ(o.at("limit"), json::value(c.limit));
    EXPECT_EQ(o.at("offset"), json::value(c.offset));
    EXPECT_EQ(o.at("has_more"), json::value(c.hasMore));
    EXPECT_EQ(o.contains("page") ? o.at("page").as_int64() : -1, c.page);
    EXPECT_EQ(o.contains("pages") ? o.at("pages").as_int64() : -1, c.pages);
    EXPECT_EQ(fake_.hits(path), c.requests);
    auto q = fake_.lastQuery(path);
    EXPECT_EQ(q["limit"], c.sentLimit);
    EXPECT_EQ(q["offset"], c.sentOffset);
  }
  // No records at all: no pages.
  t.ID = "11";
  auto empty = kdb().kdbList(Context::Background(), conn(), t, query(100, 0));
  ASSERT_TRUE(empty);
  // Zero pages are still reported as a member; only the All listings leave page and pages out.
  EXPECT_EQ(empty->as_object().at("pages"), json::value(0));
  EXPECT_EQ(empty->as_object().at("records"), json::array());
}

TEST_F(KDBTest, ListingsSendTheirQueryMembers) {
  KDBTable t;
  // The slash in the id must be escaped, or it would split the path and address something else.
  t.ID = "a/b";
  KDBQuery q;
  q.Where = json::object{{"and", json::array{json::object{{"col", "x"}, {"op", "eq"}, {"val", 1}}}}};
  q.Sort = {"name", "-price"};
  q.GroupBy = {"city"};
  q.Fields = {"id", "name"};
  q.Summary = {{"price", "SUM"}, {"id", "COUNT"}};
  q.View = "v 1";
  ASSERT_TRUE(kdb().kdbList(Context::Background(), conn(), t, q));
  auto sent = fake_.lastQuery("/api/v1/tables/a%2Fb/records");
  // The whole map is compared, so an extra parameter fails the test as much as a missing one.
  // Limit and offset were not set and go out as 100 and 0.
  EXPECT_EQ(sent, (std::map<std::string, std::string>{{"fields", "id,name"},
                                                      {"group_by", "city"},
                                                      {"limit", "100"},
                                                      {"offset", "0"},
                                                      {"sort", "name,-price"},
                                                      {"summary", R"({"id":"COUNT","price":"SUM"})"},
                                                      {"view", "v 1"},
                                                      {"where", R"({"and":[{"col":"x","op":"eq","val":1}]})"}}));
  KDBTable odd;
  odd.ID = "x/y";
  // In a path the space becomes %20, not the plus sign used in queries. The result has no /api/v1,
  // since kdbDo adds that.
  EXPECT_EQ(kdbRecordPath(odd, "a/b c?"), "/tables/x%2Fy/records/a%2Fb%20c%3F");
}

TEST(KDBGroupsTest, NestsRecordsAndCountsThem) {
  const json::array records = json::parse(R"([
      {"id":1,"city":"A","kind":"x"},{"id":2,"city":"B","kind":"x"},{"id":3,"city":"A","kind":"y"},
      {"id":4,"city":"A","kind":"x"},{"id":5,"kind":"x"}])").as_array();
  // Without counts from the service, each group counts the records it was given. Groups stand in
  // order of first appearance and gather records that aren't neighbours, here 1 and 4. A record
  // without the column goes into a group with the value null, and only the innermost level carries
  // records.
  auto two = kdbGroups(records, {"city", "kind"}, nullptr);
  EXPECT_EQ(json::value(two), json::parse(R"([
      {"column":"city","value":"A","count":3,"groups":[
        {"column":"kind","value":"x","count":2,"records":[{"id":1,"city":"A","kind":"x"},{"id":4,"city":"A","kind":"x"}]},
        {"column":"kind","value":"y","count":1,"records":[{"id":3,"city":"A","kind":"y"}]}]},
      {"column":"city","value":"B","count":1,"groups":[
        {"column":"kind","value":"x","count":1,"records":[{"id":2,"city":"B","kind":"x"}]}]},
      {"column":"city","value":null,"count":1,"groups":[
        {"column":"kind","value":"x","count":1,"records":[{"id":5,"kind":"x"}]}]}])"));
  // These counts are finer than the grouping asked for, so rows that share the leading value are
  // added up: A gets 20 + 5 = 25, with the "5" accepted as text.
  const json::array counts = json::parse(R"([{"values":["A","x"],"count":20},{"values":["A","y"],"count":"5"},
      {"values":["B"],"count":7}])").as_array();
  auto counted = kdbGroups(records, {"city"}, &counts);
  std::vector<int64_t> got;
  for (const auto& g : counted) got.push_back(g.as_object().at("count").as_int64());
  // The null group has no row in the counts and gets 0, although it holds one record: once counts
  // are given, the records are no longer counted.
  EXPECT_EQ(got, (std::vector<int64_t>{25, 7, 0}));
}

}  // namespace
}  // namespace kr::connectors
