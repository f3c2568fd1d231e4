// The server's objects in flows: the script object `kr` and the `collection`
// and `event` node types. The entries routes answer through a stand-in of
// their REST contract here (the in-process handler is swapped), so what the
// flow sends and how it reads the answers is pinned whatever the entries API
// of this build can do; one test runs against the real entries API once it
// is built.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/events.h"
#include "flowhost/flow_fixture.h"
#include "http/json_answer.h"

namespace kr::flowhost {
namespace {

// Checks how flows talk to the entries routes, from the script object and from the collection
// node. A test stores a flow, requests it, and the flow's in-process calls pass through the
// handler that ObjectsTest puts in place of the real one. That handler notes each entries request
// in seen_ and gives a canned answer, while other paths go on to the real handler. Each row then
// compares both ends: the request that was sent and what the flow made of the answer. The list is
// cleared before each request, so it holds one row's calls.
struct Seen {
  std::string method, target, body;
};

class ObjectsTest : public FlowTest {
 protected:
  // The base has to be set up first, since flows() and its context exist only after that. The
  // replaced handler is kept in real_, both to pass other paths on and to put it back.
  void SetUp() override {
    FlowTest::SetUp();
    auto& ctx = FlowTestAccess::context(flows());
    real_ = ctx.ServeHTTP;
    ctx.ServeHTTP = [this](http::ResponseWriter& w, http::Request& r) {
      // The trailing slash matters: "/api/v1/collections" itself is not caught and reaches the
      // real route.
      if (!r.Path().starts_with("/api/v1/collections/") && !r.Path().starts_with("/api/v1/data/")) {
        return real_(w, r);
      }
      // Reading uses up the request's body, so the text is handed to entries as an argument. At
      // most 1 MiB is read, and a failed read counts as an empty body.
      auto body = r.ReadAll(1 << 20);
      seen_.push_back({r.Method(), r.Target(), body ? *body : ""});
      entries(w, r, body ? *body : "");
    };
  }
  void TearDown() override {
    // Put back before the base takes the server down, because the replacement points into this
    // fixture.
    FlowTestAccess::context(flows()).ServeHTTP = real_;
    FlowTest::TearDown();
  }

  // The entries API of collection "news" as its REST contract answers.
  static void entries(http::ResponseWriter& w, http::Request& r, const std::string& body) {
    // The raw path keeps its escapes. An ID such as "x%2Fy" stays one segment here and would look
    // like two after decoding.
    const std::string& p = r.RawPath();
    auto json = [&](int status, const std::string& text) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(status);
      w.Write(text);
    };
    if (p.starts_with("/api/v1/data/")) return json(200, R"({"ok":true})");
    // The list is mixed on purpose: a published and an unpublished entry, a plain string, and one
    // whose published is the text "true". A filter on published must cope with all four.
    if (r.Method() == "GET" && p.ends_with("/items")) {
      return json(200, R"([{"id":1,"published":true},{"id":2,"published":false},"x",{"id":3,"published":"true"}])");
    }
    if (r.Method() == "GET" && p.ends_with("/items/7")) {
      return json(200, R"({"id":7,"collection_id":1,"data":{"title":"T"},"published":true})");
    }
    // Create and update send the request body back, so the flow's result shows what it had sent.
    if (r.Method() == "POST" && p.ends_with("/items")) return json(201, body);
    if (r.Method() == "PUT") return json(200, body);
    // Entry 9 stands for one that does not exist: its deletion falls through to the 404 below, as
    // does a GET for any entry other than 7.
    if (r.Method() == "DELETE" && !p.ends_with("/9")) {
      w.WriteHeader(204);
      return;
    }
    http::writeCode(w, 404, "common.notFound", "not found");
  }

  std::vector<Seen> seen_;
  std::function<void(http::ResponseWriter&, http::Request&)> real_;
};

TEST_F(ObjectsTest, KrMethodsSendTheirRequestsAndReadTheAnswers) {
  // Without a response node this flow answers 204 with no body, which kr.api must turn into null.
  // The flow "text" is its counterpart with a plain text answer.
  addFlow("empty", chain({node("n0", "http-in", R"({"path":"empty","public":true})")}));
  addFlow("text", chain({node("n0", "http-in", R"({"path":"text","public":true})"),
                         node("n1", "function", R"({"code":"msg.payload = 'hi'; return msg;"})"),
                         node("n2", "http-response", "{}")}));
  // Extra or missing slashes in front of a path are evened out, and the method may be in lower
  // case. A published of null is left out of the body, but missing fields are sent as data null.
  // Query parameters are sorted by name, and large or small numbers take the exponent form:
  // 1000000 becomes 1e+06, its plus sign escaped as %2B, while 123456 stays as it is. An empty
  // parameter object adds no question mark.
  struct Case {
    std::string expr;
    std::string want;                  // the script's result as JSON
    std::string method, target, body;  // the entries request; empty: none
  } cases[] = {
      {"kr.api('post', '//collections/news/items', {a: 1})", R"({"a":1})", "POST", "/api/v1/collections/news/items",
       R"({"a":1})"},
      {"kr.items('news').length", "4", "GET", "/api/v1/collections/news/items", ""},
      {"kr.item('news')", R"("throw:GET /collections/news/items/undefined: 404 not found")", "GET",
       "/api/v1/collections/news/items/undefined", ""},
      {"kr.item('a b', 'x/y')", R"("throw:GET /collections/a%20b/items/x%2Fy: 404 not found")", "GET",
       "/api/v1/collections/a%20b/items/x%2Fy", ""},
      {"kr.createItem('news', {t: 1})", R"({"data":{"t":1}})", "POST", "/api/v1/collections/news/items",
       R"({"data":{"t":1}})"},
      {"kr.createItem('news', {t: 1}, {published: null})", R"({"data":{"t":1}})", "POST",
       "/api/v1/collections/news/items", R"({"data":{"t":1}})"},
      {"kr.createItem('news', {t: 1}, {published: true})", R"({"data":{"t":1},"published":true})", "POST",
       "/api/v1/collections/news/items", R"({"data":{"t":1},"published":true})"},
      {"kr.createItem('news')", R"({"data":null})", "POST", "/api/v1/collections/news/items", R"({"data":null})"},
      {"kr.updateItem('news', 7, {t: 2}, {published: false})", R"({"data":{"t":2},"published":false})", "PUT",
       "/api/v1/collections/news/items/7", R"({"data":{"t":2},"published":false})"},
      {"kr.deleteItem('news', 7)", R"("undefined")", "DELETE", "/api/v1/collections/news/items/7", ""},
      {"kr.deleteItem('news', 9)", R"("throw:DELETE /collections/news/items/9: 404 not found")", "DELETE",
       "/api/v1/collections/news/items/9", ""},
      {"kr.data('blog', {q: 'a b', page: 2})", R"({"ok":true})", "GET", "/api/v1/data/blog?page=2&q=a+b", ""},
      {"kr.data('blog', {n: 1000000, s: 0.00001, m: 123456, f: 0.5, b: true})", R"({"ok":true})", "GET",
       "/api/v1/data/blog?b=true&f=0.5&m=123456&n=1e%2B06&s=1e-05", ""},
      {"kr.data('blog', {})", R"({"ok":true})", "GET", "/api/v1/data/blog", ""},
      {"kr.api('GET', '/flows/empty')", "null", "", "", ""},
      {"kr.api('GET', 'flows/text')", R"("hi")", "", "", ""},
      {"kr.api('GET', '/flows/none')", R"("throw:GET /flows/none: 404 not found")", "", "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string path = "kr/" + std::to_string(i++);
    // The script turns each outcome into text: JSON.stringify gives no text for undefined, so that
    // is replaced by the word, and an exception becomes "throw:" with its message. The run thus
    // ends with 200 in every row.
    addFlow(path, scriptInput(path, "let out; try { out = " + c.expr +
                                        "; if (out === undefined) out = 'undefined'; } catch (e) { out = 'throw:' +"
                                        " e.message; } msg.payload = JSON.stringify(out); return msg;"));
    seen_.clear();
    Answer a = serve("GET", "/api/v1/flows/" + path);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, c.want);
    // Rows without a method call other flows. Those paths go to the real handler and must leave no
    // entries request behind.
    if (c.method.empty()) {
      EXPECT_TRUE(seen_.empty());
      continue;
    }
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, c.method);
    EXPECT_EQ(seen_[0].target, c.target);
    EXPECT_EQ(seen_[0].body, c.body);
  }
}

// Payload and configuration together decide the request. An entry-shaped payload is reduced to its
// data for a create, so the old id and collection_id are not sent; any other object is taken as
// the data itself. Published "yes" and "no" send true and false, "keep" or nothing leaves the
// field out. The onlyPublished filter accepts only the boolean true, so of the four listed entries
// just entry 1 remains.
TEST_F(ObjectsTest, TheCollectionNodeDoesItsFiveActions) {
  struct Case {
    std::string config, payload;
    std::string want;  // the answer body, or the run error's tail
    std::string method, target, body;
  } cases[] = {
      {R"({"action":"list","collection":"news","onlyPublished":true})", "{}", R"([{"id":1,"published":true}])", "GET",
       "/api/v1/collections/news/items", ""},
      {R"({"action":"list","collection":"news"})", "{}",
       R"([{"id":1,"published":true},{"id":2,"published":false},"x",{"id":3,"published":"true"}])", "GET",
       "/api/v1/collections/news/items", ""},
      {R"({"action":"get","collection":"news"})", R"({"id":7})",
       R"({"collection_id":1,"data":{"title":"T"},"id":7,"published":true})", "GET", "/api/v1/collections/news/items/7",
       ""},
      {R"({"action":"get","collection":"news","id":" "})", "{}",
       "no item ID (field \xE2\x80\x9CID\xE2\x80\x9D, default {{ msg.payload.id }})", "", "", ""},
      {R"({"action":"get","collection":"news"})", R"({"id":"missing"})",
       "GET /collections/news/items/missing: 404 not found", "GET", "/api/v1/collections/news/items/missing", ""},
      {R"({"action":"create","collection":"news"})", R"({"id":7,"collection_id":1,"data":{"title":"T"}})",
       R"({"data":{"title":"T"}})", "POST", "/api/v1/collections/news/items", R"({"data":{"title":"T"}})"},
      {R"({"action":"create","collection":"news","published":"yes"})", R"({"title":"x"})",
       R"({"data":{"title":"x"},"published":true})", "POST", "/api/v1/collections/news/items",
       R"({"data":{"title":"x"},"published":true})"},
      {R"({"action":"create","collection":"news","published":"keep"})", R"({"title":"x"})", R"({"data":{"title":"x"}})",
       "POST", "/api/v1/collections/news/items", R"({"data":{"title":"x"}})"},
      {R"({"action":"create","collection":"news"})", R"("text")",
       "msg.payload must be an object with the fields of the item", "", "", ""},
      {R"({"action":"update","collection":"news","id":"{{ msg.payload.key }}","published":"no"})",
       R"({"key":"a/b","title":"z"})", R"({"data":{"key":"a/b","title":"z"},"published":false})", "PUT",
       "/api/v1/collections/news/items/a%2Fb", R"({"data":{"key":"a/b","title":"z"},"published":false})"},
      {R"({"action":"delete","collection":"news"})", R"({"id":7})", R"({"deleted":"7"})", "DELETE",
       "/api/v1/collections/news/items/7", ""},
      {R"({"action":"delete","collection":"news"})", R"({"id":"a/b"})", R"({"deleted":"a%2Fb"})", "DELETE",
       "/api/v1/collections/news/items/a%2Fb", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.payload);
    std::string path = "col/" + std::to_string(i++);
    // The path is spliced in between two raw strings, so it must not contain characters that JSON
    // would need to escape.
    addFlow(path, chain({node("n0", "http-in", R"({"path":")" + path + R"(","method":"POST","public":true})"),
                         node("n1", "collection", c.config), node("n2", "http-response", "{}")}));
    seen_.clear();
    Answer a = serveBody("POST", "/api/v1/flows/" + path, c.payload,
                         {{"Content-Type", "application/json"}, bearer(writeToken_)});
    // The first character of want tells the two kinds of row apart: JSON for a successful run,
    // plain text for the error that the 500 answer must contain.
    if (c.want.starts_with("{") || c.want.starts_with("[")) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, c.want);
    } else {
      EXPECT_EQ(a.status, 500);
      EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    }
    // A blank ID or a payload that is not an object must fail before anything is sent.
    if (c.method.empty()) {
      EXPECT_TRUE(seen_.empty());
      continue;
    }
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, c.method);
    EXPECT_EQ(seen_[0].target, c.target);
    EXPECT_EQ(seen_[0].body, c.body);
  }
}

TEST_F(ObjectsTest, ServerNodesAreValidatedWithTheirCodes) {
  // With an empty configuration both action and collection are missing, and the action is reported
  // first. Collection is looked at only once the action is a known one.
  struct Case {
    std::string type, config, code;  // empty code: valid
  } cases[] = {
      {"collection", "{}", "flowNode.actionUnknown"},
      {"collection", R"({"action":"move","collection":"news"})", "flowNode.actionUnknown"},
      {"collection", R"({"action":"list"})", "flowNode.collectionMissing"},
      {"collection", R"({"action":"delete","collection":"news"})", ""},
      {"event", "{}", "flowNode.collectionMissing"},
      {"event", R"({"collection":"news"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto g = workflows::Parse(chain({node("n0", c.type, c.config)}));
    // Parsing accepts these configurations even when they are incomplete; the codes come from
    // Validate alone.
    ASSERT_TRUE(g);
    auto v = flows().Engine().Validate(*g);
    if (c.code.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Code(), c.code);
    }
  }
  // The type is enough for both questions, so the nodes need no configuration. An event node can
  // start a flow, a collection node can only be part of one.
  workflows::Node event, collection;
  event.Type = "event";
  collection.Type = "collection";
  EXPECT_EQ(flows().Engine().Label(event), "Collection event");
  EXPECT_TRUE(flows().Engine().IsTrigger(event));
  EXPECT_FALSE(flows().Engine().IsTrigger(collection));
}

// Against the real entries API: it waits for the collections subsystem, and
// is skipped while its routes answer 501.
TEST_F(FlowTest, KrWritesAndReadsRealEntries) {
  Answer made = serveBody("POST", "/api/v1/collections",
                          R"({"name":"News","slug":"news","fields":[{"name":"title","type":"text"}]})",
                          {bearer(kMaster), {"Content-Type", "application/json"}});
  if (made.status == 501) GTEST_SKIP() << "the entries API is not built yet";
  ASSERT_LT(made.status, 300) << made.body;
  // The order of the steps gives the expected answer. The list is taken while both entries exist,
  // so its length is 2 and includes the unpublished one. The single entry is read before the
  // update and still has the title "A". The last read comes after the deletion and must throw with
  // a 404.
  addFlow("real", scriptInput("real",
                              "const a = kr.createItem('news', {title: 'A'}, {published: true});"
                              "kr.createItem('news', {title: 'B'}, {published: false});"
                              "const all = kr.items('news');"
                              "const one = kr.item('news', a.id);"
                              "kr.updateItem('news', a.id, {title: 'A2'});"
                              "kr.deleteItem('news', a.id);"
                              "let gone; try { kr.item('news', a.id); } catch (e) { gone = e.message; }"
                              "msg.payload = [all.length, one.data.title, gone.indexOf(': 404 ') > 0]; return msg;"));
  Answer a = serve("GET", "/api/v1/flows/real");
  EXPECT_EQ(a.body, R"([2,"A",true])");
}

}  // namespace
}  // namespace kr::flowhost
