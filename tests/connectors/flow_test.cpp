// The database service in workflows (the korvanedb node, the kdb script
// object) and in the sitemap sources of catch-all pages, against the fake.
#include <boost/json/parse.hpp>

#include "connectors/conn_fixture.h"
#include "flowhost/workflows_api.h"
#include "workflows/graph.h"

namespace kr::connectors {
namespace {

// Runs the korvanedb node and the kdb object inside real flows. Each test gets a new fixture and
// so a new fake, but the cases within one test share its records.
class FlowTest : public ConnTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since connectFake() sends its request to the server that this
    // starts.
    ConnTest::SetUp();
    connectFake(fake_);
    fake_.records["10"] = json::parse(R"([{"id":1,"name":"Ann","age":30,"active":true,"city":"A"},
        {"id":2,"name":"Bob","age":40,"active":false,"city":"B"},
        {"id":3,"name":"Cy","age":50,"active":true,"city":"A"}])").as_array();
  }
  // POSTs `payload` to a flow http-in -> korvanedb(config) -> http-response.
  Answer runNode(const std::string& config, const std::string& payload) {
    // The counter gives each flow its own path ("kdb/0", "kdb/1"), as a test stores many flows in
    // the same store.
    const std::string path = "kdb/" + std::to_string(flows_++);
    addFlow(path, chain({node("n0", "http-in", R"({"path":")" + path + R"(","method":"POST","public":true})"),
                         node("n1", "korvanedb", config), node("n2", "http-response", "{}")}));
    return serveBody("POST", "/api/v1/flows/" + path, payload,
                     {{"Content-Type", "application/json"}, bearer(writeToken_)});
  }
  // Runs `expr` in a function node; its value as JSON, "undefined" or "throw:<message>".
  Answer runScript(const std::string& expr) {
    const std::string path = "script/" + std::to_string(flows_++);
    // JSON.stringify would give no text for undefined, so it is replaced by a word, and a thrown
    // error becomes its message. Both therefore arrive as an ordinary 200 answer that a case can
    // compare.
    const std::string code = "let out; try { out = " + expr +
                             "; if (out === undefined) out = 'undefined'; } catch (e) { out = 'throw:' + e.message; }"
                             " msg.payload = JSON.stringify(out); return msg;";
    addFlow(path, chain({node("n0", "http-in", R"({"path":")" + path + R"(","public":true})"),
                         node("n1", "function", "{\"code\":" + testflows::js(code) + "}"),
                         node("n2", "http-response", "{}")}));
    return serve("GET", "/api/v1/flows/" + path);
  }
  // Gives "" both when the last query had no filter and when no records were requested at all.
  std::string lastWhere() {
    auto q = fake_.lastQuery(records_);
    return q.count("where") ? q["where"] : "";
  }

  FakeKDB fake_;
  int flows_ = 0;
  const std::string records_ = "/api/v1/tables/10/records";
};

// Order matters here: the create case adds record 4, the update renames record 1 and the delete
// removes record 3, so cases that expect the original rows come before them. The fake doesn't
// filter, which is why looking up age 40 still answers Ann, the first row; the filter itself is
// proved by `where`.
TEST_F(FlowTest, TheNodeDoesEveryActionAsItsSettingsSay) {
  // The filter cases show values being shaped by the column's type. "4,5" becomes 4.5 for the
  // bigint column age but stays text for the varchar column city. "1, 2,,3" becomes [1,2,3], with
  // the blank entry dropped. " Ja " and "off" become true and false, while a word that isn't
  // recognised is passed on as text. A rule with a blank column is left out, and so is one with a
  // blank value, unless keepEmpty is set.
  struct Case {
    std::string name, config, payload;
    // "-" leaves the answer unchecked, for cases that are only about the query sent.
    std::string want;   // the answer as JSON, or "error:<part of the run error>"
    std::string where;  // the filter sent ("-": not checked, "": none)
    // Empty means not checked. The offset follows from the corrected limit: 5000 is cut to 1000,
    // so page 3 starts at (3 - 1) * 1000 = 2000. A limit of -1 falls back to 100 and page 2.9
    // counts as 2, giving 100. 1e300 for both ends at 999999999999000, the start of page
    // 1000000000000 with 1000 rows each.
    std::string limit = "", offset = "";
  } cases[] = {
      {"no filter", R"({"action":"list","connection":"Main","table":"people"})", "{}",
       R"([{"id":1,"name":"Ann","age":30,"active":true,"city":"A"},{"id":2,"name":"Bob","age":40,"active":false,"city":"B"},{"id":3,"name":"Cy","age":50,"active":true,"city":"A"}])",
       "", "100", "0"},
      {"blank values send no filter",
       R"({"action":"list","connection":"main","table":"people","rules":[{"col":"name","op":"eq","val":"{{ msg.payload.q }}"}],"output":"first"})",
       "{}", R"({"id":1,"name":"Ann","age":30,"active":true,"city":"A"})", ""},
      {"number column", R"({"action":"list","connection":"main","table":"people","rules":[{"col":"age","op":"lt","val":"{{ msg.payload.v }}"}],"output":"first"})",
       R"({"v":"4,5"})", "-", R"({"and":[{"col":"age","op":"lt","val":4.5}]})"},
      {"text column", R"({"action":"list","connection":"main","table":"people","rules":[{"col":"city","op":"lt","val":"{{ msg.payload.v }}"}],"output":"first"})",
       R"({"v":"4,5"})", "-", R"({"and":[{"col":"city","op":"lt","val":"4,5"}]})"},
      {"in list, or", R"({"action":"list","connection":"main","table":"people","match":"or","rules":[{"col":"age","op":"in","val":"1, 2,,3"},{"col":"city","op":"not_in","val":"a, b"}],"output":"first"})",
       "{}", "-", R"({"or":[{"col":"age","op":"in","val":[1,2,3]},{"col":"city","op":"not_in","val":["a","b"]}]})"},
      {"is_null without value", R"({"action":"list","connection":"main","table":"people","rules":[{"col":"city","op":"is_null"},{"col":" ","op":"eq","val":"x"}],"output":"first"})",
       "{}", "-", R"({"and":[{"col":"city","op":"is_null"}]})"},
      {"boolean words", R"({"action":"list","connection":"main","table":"people","rules":[{"col":"active","op":"eq","val":" Ja "},{"col":"active","op":"neq","val":"off"},{"col":"active","op":"eq","val":"vielleicht"}],"output":"first"})",
       "{}", "-", R"({"and":[{"col":"active","op":"eq","val":true},{"col":"active","op":"neq","val":false},{"col":"active","op":"eq","val":"vielleicht"}]})"},
      {"keepEmpty", R"({"action":"list","connection":"main","table":"people","keepEmpty":true,"rules":[{"col":"name","op":"eq","val":""}],"output":"first"})",
       "{}", "-", R"({"and":[{"col":"name","op":"eq","val":""}]})"},
      {"where with placeholders", R"({"action":"list","connection":"main","table":"people","where":"{\"col\":\"name\",\"op\":\"eq\",\"val\":\"{{ msg.payload.n }}\"}","output":"first"})",
       R"({"n":"A\"b"})", "-", R"({"col":"name","op":"eq","val":"A\"b"})"},
      {"where broken by its values", R"({"action":"list","connection":"main","table":"people","where":"[{{ msg.payload.n }}"})",
       R"({"n":"x"})", "error:filter (JSON) invalid after inserting values", "-"},
      {"limit 5000, page 3", R"({"action":"list","connection":"main","table":"people","limit":"5000","page":"3"})", "{}", "[]",
       "", "1000", "2000"},
      {"negative limit, page 2.9", R"({"action":"list","connection":"main","table":"people","limit":"-1","page":"2.9"})", "{}",
       "[]", "", "100", "100"},
      {"huge numbers stay in range", R"({"action":"list","connection":"main","table":"people","limit":"1e300","page":"1e300"})",
       "{}", "[]", "", "1000", "999999999999000"},
      {"limit from a placeholder, page not a number", R"({"action":"list","connection":"main","table":"people","limit":"{{ msg.payload.l }}","page":"x"})",
       R"({"l":2})", "-", "", "2", "0"},
      {"groups need a column", R"({"action":"list","connection":"main","table":"people","output":"groups"})", "{}",
       "error:output \xE2\x80\x9CGroups\xE2\x80\x9D needs at least one grouping column", "-"},
      {"groups", R"({"action":"list","connection":"main","table":"people","output":"groups","group":[{"col":"city"}],"fields":"id, ,name"})", "{}",
       R"([{"column":"city","value":"A","count":2,"records":[{"id":1,"name":"Ann","age":30,"active":true,"city":"A"},{"id":3,"name":"Cy","age":50,"active":true,"city":"A"}]},{"column":"city","value":"B","count":1,"records":[{"id":2,"name":"Bob","age":40,"active":false,"city":"B"}]}])",
       "-"},
      {"first of nothing", R"({"action":"list","connection":"main","table":"21","output":"first"})", "{}", "null",
       "-"},
      {"first of nothing, failing", R"({"action":"list","connection":"main","table":"21","output":"first","failOnMissing":true})", "{}",
       "error:no matching record", "-"},
      {"full", R"({"action":"list","connection":"main","table":"21","output":"full","summary":[{"col":"id","fn":"count"}]})", "{}",
       R"({"records":[],"total":0,"limit":100,"offset":0,"has_more":false,"page":1,"pages":0,"summary":{"n":0}})", "-"},
      {"get by column", R"({"action":"get","connection":"main","table":"people","field":"age","value":"{{ msg.payload.v }}"})",
       R"({"v":"40"})", R"({"id":1,"name":"Ann","age":30,"active":true,"city":"A"})", R"({"col":"age","op":"eq","val":40})", "1"},
      {"get by column, blank value", R"({"action":"get","connection":"main","table":"people","field":"age"})", "{}", "null", "-"},
      {"get by column, blank value, failing", R"({"action":"get","connection":"main","table":"people","field":"age","failOnMissing":true})",
       "{}", "error:no value for the column \xE2\x80\x9C" "age\xE2\x80\x9D", "-"},
      {"get by key", R"({"action":"get","connection":"main","table":"people"})", R"({"id":2})",
       R"({"id":2,"name":"Bob","age":40,"active":false,"city":"B"})", "-"},
      {"get by key, 404", R"({"action":"get","connection":"main","table":"people","pk":"a/b"})", "{}", "null", "-"},
      {"get by key, 404, failing", R"({"action":"get","connection":"main","table":"people","pk":"a/b","failOnMissing":true})", "{}",
       "error:no record a/b", "-"},
      {"get without a key", R"({"action":"get","connection":"main","table":"people"})", "{}", "null", "-"},
      {"create", R"({"action":"create","connection":"main","table":"people"})", R"({"name":"Dee"})",
       R"({"name":"Dee","id":4})", "-"},
      {"create from text", R"({"action":"create","connection":"main","table":"people"})", R"("Dee")",
       "error:msg.payload must be an object with the columns of the record", "-"},
      {"update", R"({"action":"update","connection":"main","table":"people"})", R"({"id":1,"name":"Zed"})",
       R"({"id":1,"name":"Zed","age":30,"active":true,"city":"A"})", "-"},
      {"update without a key", R"({"action":"update","connection":"main","table":"people"})", R"({"name":"Zed"})",
       "error:no primary key (field \xE2\x80\x9CRecord\xE2\x80\x9D, default {{ msg.payload.id }})", "-"},
      {"delete", R"({"action":"delete","connection":"main","table":"people"})", R"({"id":3})", R"({"deleted":"3"})", "-"},
      {"delete refused", R"({"action":"delete","connection":"main","table":"people","pk":"17"})", "{}",
       "error:KorvaneDB: record not found", "-"},
      {"schema", R"({"action":"schema","connection":"main","table":"21"})", "{}",
       R"({"id":21,"columns":[{"name":"id","ui_type":"text"}]})", "-"},
      {"unknown connection", R"({"action":"tables","connection":"{{ msg.payload.c }}"})", R"({"c":"x"})",
       "error:KorvaneDB: no connection \xE2\x80\x9Cx\xE2\x80\x9D", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so that the checks below can't pick up a query from an earlier case. The
    // records are left as they are.
    fake_.clear();
    Answer a = runNode(c.config, c.payload);
    // A failed run answers 500 with the reason in its body; substr(6) drops the "error:" marker.
    // Missing records are no failure by default: the node answers null, and the same settings with
    // failOnMissing produce the error.
    if (c.want.starts_with("error:")) {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(a.body.find(c.want.substr(6)), std::string::npos) << a.body;
    } else if (c.want != "-") {
      ASSERT_EQ(a.status, 200) << a.body;
      // The HTTP answer of a null payload has no body.
      EXPECT_EQ(a.body.empty() ? json::value(nullptr) : parsedBody(a.body), json::parse(c.want)) << a.body;
    }
    // An empty `where` is a real check: it demands that no filter was sent.
    if (c.where != "-") {
      EXPECT_EQ(lastWhere(), c.where);
    }
    if (!c.limit.empty()) {
      // A member missing from the query reads as "" here, so it fails the comparison instead of
      // throwing.
      EXPECT_EQ(fake_.lastQuery(records_)["limit"], c.limit);
    }
    if (!c.offset.empty()) {
      EXPECT_EQ(fake_.lastQuery(records_)["offset"], c.offset);
    }
  }
  // The record key travels as one path segment.
  fake_.clear();
  // The answer doesn't matter, only the request that was logged. The fake has no such record and
  // replies 404.
  runNode(R"({"action":"get","connection":"main","table":"people","pk":"a/b"})", "{}");
  // Guards back(), which must not be called on an empty list.
  ASSERT_FALSE(fake_.seen().empty());
  // The log keeps the raw path, so the escaped slash can be seen. Sent unescaped, the key would
  // split into two segments and address another route.
  EXPECT_EQ(fake_.seen().back().path, "/api/v1/tables/10/records/a%2Fb");
  // "tables" always reads the service.
  fake_.clear();
  Answer t = runNode(R"({"action":"tables","connection":"main"})", "{}");
  ASSERT_EQ(t.status, 200);
  // The fake holds five tables; the junction table `links` is left out.
  EXPECT_EQ(json::parse(t.body).as_array().size(), 4u);
  // One request for the list of sources and one for the tables of each of the two sources. A list
  // remembered from the cases above would have given 0.
  EXPECT_EQ(fake_.hits("/api/v1/datasources"), 3);
}

// Hits on the fake show whether a result came from the memo or from the service, since the answers
// alone look the same.
TEST_F(FlowTest, TheMemoKeepsResultsForItsSecondsOnlyAndKeepsKeysApart) {
  const std::string list = R"({"action":"list","connection":"main","table":"people","cache":30})";
  ASSERT_EQ(runNode(list, "{}").status, 200);
  // runNode() stores a new flow under a new path, so the single hit shows that the memo is shared
  // between flows with the same settings rather than kept per flow.
  ASSERT_EQ(runNode(list, "{}").status, 200);
  EXPECT_EQ(fake_.hits(records_), 1);
  // Moves the clock the connectors read, so no real waiting is needed; 31 seconds is just past the
  // 30 in `cache`.
  now_ += std::chrono::seconds(31);
  ASSERT_EQ(runNode(list, "{}").status, 200);
  EXPECT_EQ(fake_.hits(records_), 2);

  // A failure is not kept.
  bool failOnce = true;
  // Captures `failOnce` by reference, so it must stay alive for as long as the fake may get
  // requests. Returning false hands the request on to the fake's normal routes.
  fake_.intercept = [&](http::ResponseWriter& w, http::Request& r) {
    if (!failOnce || r.Path() != "/api/v1/tables/10/records/5") return false;
    failOnce = false;
    writeJSONText(w, 500, R"({"error":"busy"})");
    return true;
  };
  const std::string get = R"({"action":"get","connection":"main","table":"people","pk":"5","cache":30})";
  EXPECT_EQ(runNode(get, "{}").status, 500);
  // The second request gets past the interceptor. Record 5 doesn't exist, so the fake answers 404,
  // which the node turns into null with status 200.
  EXPECT_EQ(runNode(get, "{}").status, 200);
  // Intercepted requests are logged as well, so two hits mean that the second run asked the
  // service again instead of reusing the failure.
  EXPECT_EQ(fake_.hits("/api/v1/tables/10/records/5"), 2);

  // Value "a|b" with field "c" and value "a" with field "b|c" are different
  // look-ups.
  fake_.clear();
  // A key made by joining the parts with "|" would be "a|b|c" for both look-ups, and the second
  // would wrongly get the first one's result.
  ASSERT_EQ(runNode(R"({"action":"get","connection":"main","table":"people","field":"name","value":"a|b","fields":"c","cache":30})", "{}").status, 200);
  ASSERT_EQ(runNode(R"({"action":"get","connection":"main","table":"people","field":"name","value":"a","fields":"b|c","cache":30})", "{}").status, 200);
  // The log was cleared just before, so two hits mean one for each look-up.
  EXPECT_EQ(fake_.hits(records_), 2);
}

// The graphs are validated but not run, so the connection "c" and the table "t" needn't exist.
TEST_F(FlowTest, TheNodeIsValidatedWithItsCodes) {
  struct Case {
    // Cases build on each other: a missing action is reported before the missing connection, and
    // that before the missing table. A rule without an operator counts as an unknown one. A
    // `where` holding a placeholder passes although it isn't JSON yet, since its value is known
    // only at run time; without a placeholder it must parse.
    std::string config, code;  // empty code: valid
  } cases[] = {
      {"{}", "flowNode.actionUnknown"},
      {R"({"action":"tables"})", "flowNode.connectionMissing"},
      {R"({"action":"tables","connection":" c "})", ""},
      {R"({"action":"list","connection":"c"})", "flowNode.tableMissing"},
      {R"({"action":"get","connection":"c","table":"t","rules":[{"col":"a"}]})", "flowNode.operatorUnknown"},
      {R"({"action":"get","connection":"c","table":"t","summary":[{"col":"a","fn":"median"}]})", "flowNode.aggregateUnknown"},
      {R"({"action":"list","connection":"c","table":"t","summary":[{"col":"a","fn":"avg"}]})", ""},
      {R"({"action":"list","connection":"c","table":"t","where":"{not json"})", "flowNode.filterInvalidJSON"},
      {R"({"action":"list","connection":"c","table":"t","where":"{\"v\": {{ msg.x }} }"})", ""},
      {R"({"action":"list","connection":"c","table":"t","output":"all"})", "flowNode.outputUnknown"},
  };
  const auto& engine = family<flowhost::WorkflowsAPI>().Engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Parsing has to succeed first, so that a code found below comes from the node's own check and
    // not from reading the graph.
    auto g = workflows::Parse(chain({node("n0", "korvanedb", c.config)}));
    ASSERT_TRUE(g) << g.error().Message();
    auto v = engine.Validate(*g);
    if (c.code.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      // Must hold before error() is read; the assertion ends the test otherwise.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Code(), c.code) << v.error().Message();
      // The message starts with the node's label in curly quotes, spelled as UTF-8 bytes, so that
      // a user can tell which node is meant.
      EXPECT_TRUE(v.error().Message().starts_with("node \xE2\x80\x9CKorvaneDB\xE2\x80\x9D: ")) << v.error().Message();
    }
  }
}

// As with the node, the cases share the fake's records and run in order: creating gives id 4
// because three records are there at that point, and deleting record 3 comes after the cases that
// count them.
TEST_F(FlowTest, ScriptsReachTheServiceThroughKdb) {
  // Page and limit turn into an offset as in the node: limit 20 with page 3 gives (3 - 1) * 20 =
  // 40. A limit of 0 or 'x' falls back to 100, and an offset of -1e300 becomes 0. Sort and fields
  // may be text or a list; both travel joined by commas. In the table list, `orders` carries its
  // source because the name occurs in both sources when case is ignored, while `people` stands
  // alone.
  struct Case {
    std::string expr, want;                        // want: the script's value as JSON
    std::map<std::string, std::string> sent = {};  // members of the last records query
  } cases[] = {
      {"kdb.records()", R"("throw:KorvaneDB: no connection selected")"},
      {"kdb.records(null, 'people')", R"("throw:KorvaneDB: no connection selected")"},
      {"kdb.records('main')", R"("throw:KorvaneDB: no table specified")"},
      {"kdb.records('main', 'people').records.length", "3", {{"limit", "100"}, {"offset", "0"}}},
      {"kdb.records('main', 'people', {limit: 20, page: 3}).offset", "40", {{"limit", "20"}, {"offset", "40"}}},
      {"kdb.records('main', 'people', {offset: 5}).offset", "5", {{"offset", "5"}}},
      {"kdb.records('main', 'people', {limit: 0}).limit", "100", {{"limit", "100"}}},
      {"kdb.records('main', 'people', {limit: 'x'}).limit", "100", {{"limit", "100"}}},
      {"kdb.records('main', 'people', {limit: 1e300, page: 1e300}).offset", "999999999999000",
       {{"limit", "1000"}, {"offset", "999999999999000"}}},
      {"kdb.records('main', 'people', {offset: -1e300}).offset", "0", {{"offset", "0"}}},
      {"kdb.records('main', 'people', {sort: 'name, -price', fields: ['id', 'name']}).total", "3",
       {{"sort", "name,-price"}, {"fields", "id,name"}}},
      {"kdb.records('main', 'people', {sort: ['name', '-price'], summary: {id: 'count'}}).summary.n", "3",
       {{"sort", "name,-price"}, {"summary", R"({"id":"COUNT"})"}}},
      {"kdb.records('main', 'people', {where: {or: [{col: 'a', op: 'eq', val: 1}]}, group_by: 'city'}).groups.length",
       "2", {{"where", R"({"or":[{"col":"a","op":"eq","val":1}]})"}, {"group_by", "city"}}},
      {"kdb.record('main', 'people', 2).name", R"("Bob")"},
      {"kdb.record('main', 'people', 99)", "null"},
      {"kdb.record('main', 'nothing', 1)",
       R"J("throw:KorvaneDB: table \u201cnothing\u201d not found (or no read access)")J"},
      {"kdb.find('main', 'people', 'age')", R"({"id":1,"name":"Ann","age":30,"active":true,"city":"A"})",
       {{"where", R"({"col":"age","op":"eq","val":null})"}, {"limit", "1"}}},
      {"kdb.find('main', '21', 'id', 1)", "null"},
      {"kdb.create('main', 'people', {name: 'E'}).id", "4"},
      {"kdb.update('main', 'people', 1, {name: 'Z'}).name", R"("Z")"},
      {"kdb.delete('main', 'people', 3)", R"("undefined")"},
      {"kdb.delete('main', 'people', 99)", R"("throw:KorvaneDB: record not found")"},
      {"kdb.api('main', 'get', '///version').version", R"("2.4.1")"},
      {"kdb.api('main', 'GET /x HTTP/1.1\\r\\nX-A: 1\\r\\n\\r\\nGET', '/version')",
       R"J("throw:KorvaneDB: invalid method \"GET /X HTTP/1.1\\r\\nX-A: 1\\r\\n\\r\\nGET\"")J"},
      {"kdb.api('main', 'post', 'tables/10/records', {name: 'F'}).name", R"("F")"},
      {"kdb.schema('main', 'people').columns.length", "5"},
      {"kdb.tables('main').map(t => t.ref).join()", R"("Main/Orders,people,a/b,Shop/orders")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    fake_.clear();
    Answer a = runScript(c.expr);
    // Holds for cases that throw too, since the script catches its own errors; another status
    // means the flow itself failed.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parsedBody(a.body), json::parse(c.want)) << a.body;
    // Picks the records path of the table the expression names. A case without `sent` skips the
    // loop below, so it makes no difference there that no records may have been requested.
    auto q = fake_.lastQuery(c.expr.find("'21'") != std::string::npos ? "/api/v1/tables/21/records" : records_);
    for (const auto& [k, v] : c.sent) EXPECT_EQ(q[k], v) << k;
  }
  // tables reads past the cached list.
  fake_.tables.push_back({"40", "invoices", "public", "2"});
  // The cases above resolved tables by name and the clock hasn't moved since. The new table makes
  // six, five without the junction table; a remembered list would still give 4.
  EXPECT_EQ(runScript("kdb.tables('main').length").body, "5");
}

TEST_F(FlowTest, ACatchAllPageListsTheRecordsOfATable) {
  const int64_t home = site("Home", "home.test");
  // The page takes any path below /people, so its sitemap entries have to come from a source, here
  // the rows of a table.
  const int64_t people = page(home, "people", R"(,"catch_all":true)");
  Answer a = call("POST", "/api/v1/pages/" + std::to_string(people) + "/sitemap-preview",
                  R"({"sitemap_source":{"type":"korvanedb","connection":"main","table":"people","column":"name",)"
                  R"("rules":[{"col":"age","op":"gte","val":"35"}]}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::parse(a.body).as_object();
  // Three although Ann, aged 30, doesn't match the rule: the fake returns its rows unfiltered, and
  // the filter is checked in the query below.
  EXPECT_EQ(v.at("count"), json::value(3));
  // The entry's path is the page's own path plus the value of the chosen column, here that of the
  // second record.
  EXPECT_EQ(v.at("sample").as_array().at(1).as_object().at("path"), json::value("/people/Bob"));
  auto q = fake_.lastQuery(records_);
  // The rule's text "35" is sent as a number because age is a bigint column, the same shaping as
  // in the node.
  EXPECT_EQ(q["where"], R"({"and":[{"col":"age","op":"gte","val":35}]})");
  EXPECT_EQ(q["limit"], "1000");
  // Asks for just the column that the paths are made from.
  EXPECT_EQ(q["fields"], "name");
}

}  // namespace
}  // namespace kr::connectors
