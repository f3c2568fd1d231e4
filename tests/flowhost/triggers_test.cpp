// The triggers: HTTP inputs, template calls, collection events, schedules.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>

#include "api/apply.h"
#include "api/events.h"
#include "delivery/sitemap_sources.h"
#include "flowhost/flow_fixture.h"
#include "render/renderer.h"
#include "store/flownodes.h"

namespace kr::flowhost {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Echoes what the flow saw.
std::string echo(const std::string& name) {
  // The name is pasted unescaped between single quotes, so it must hold no quote itself. Returning
  // req and payload side by side lets a case check both with plain substring searches over one
  // body.
  return "msg.payload = {wf: '" + name + "', req: msg.req, payload: msg.payload}; return msg;";
}

// The letter at the start of each flow name fixes the name order, which decides the winner when
// two inputs match one path. Cases tell the flows apart by the wf value in the answer.
class HookTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // Both this input and the next match orders/new. A sorts before B, so a request for that path
    // must answer with wf A and id "new", although B spells the path out literally.
    addFlow("A", scriptInput("orders/{id}", echo("A")));
    addFlow("B", scriptInput("orders/new", echo("B")));
    addFlow("C pub", scriptInput("pub", echo("C"), true, "POST"));
    addFlow("D any", scriptInput("any", echo("D"), true, "ANY"));
    addFlow("E priv", scriptInput("priv", echo("E"), false, "ANY"));
    addFlow("F secure", scriptInput("secure", echo("F"), false, "POST"));
    // The input is public so that an anonymous caller and a signed-in one can both reach the
    // failure. The table then compares what each is told: the anonymous one must not see "boom",
    // the signed-in one must.
    addFlow("G fail", chain({node("n0", "http-in", R"({"path":"fail","public":true})"),
                             node("n1", "function", R"x({"code":"throw new Error('boom')"})x")}));
    // With no node after the input the run succeeds without making a response, which must give 204
    // and not an error.
    addFlow("H none", chain({node("n0", "http-in", R"({"path":"none","public":true})")}));
    // The last argument stores the flow disabled, so its path must answer 404 just like a path
    // that no flow has.
    addFlow("I off", scriptInput("off", echo("I")), false);
  }
};

TEST_F(HookTest, InputsAnswerByTable) {
  // One byte past the limit: 10 << 20 is 10485760, so the body holds 10485761 bytes and must be
  // refused with 413.
  const std::string big((size_t(10) << 20) + 1, 'x');
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
    int status;
    std::vector<std::string> has;     // parts of the body
    std::vector<std::string> hasNot;  // parts the body must not hold
    // Left empty, the error code is not compared. The bad JSON case uses hasNot instead, to demand
    // that the body has no code at all.
    std::string code = "";
  } cases[] = {
      {"first match by name order",
       "GET",
       "/api/v1/flows/orders/new",
       {},
       "",
       200,
       {R"("wf":"A")", R"("id":"new")"},
       {}},
      {"other method on a matched path",
       "POST",
       "/api/v1/flows/orders/5",
       {},
       "",
       405,
       {},
       {},
       "common.methodNotAllowed"},
      {"no input", "GET", "/api/v1/flows/nothing/here", {}, "", 404, {}, {}, "common.notFound"},
      {"disabled workflow", "GET", "/api/v1/flows/off", {}, "", 404, {}, {}, "common.notFound"},
      {"HEAD runs the GET input", "HEAD", "/api/v1/flows/orders/5", {}, "", 200, {R"("method":"HEAD")"}, {}},
      {"token and credentials kept out",
       "GET",
       "/api/v1/flows/orders/5?token=abc&q=1&q=2",
       {{"Authorization", "Bearer x"}, {"Cookie", "kr_session=y"}, {"X-Two", "a"}, {"X-Two", "b"}},
       "",
       200,
       {R"("query":{"q":"1"})", R"("payload":{"q":"1"})", R"("x-two":"a, b")"},
       {"token", "authorization", "cookie", "abc"}},
      {"+json payload",
       "POST",
       "/api/v1/flows/pub",
       {{"Content-Type", "application/vnd.x+json; charset=utf-8"}},
       R"({"a":1})",
       200,
       {R"("payload":{"a":1})"},
       {}},
      {"text payload",
       "POST",
       "/api/v1/flows/pub",
       {{"Content-Type", "text/plain"}},
       "hello",
       200,
       {R"("payload":"hello")", R"("body":"hello")"},
       {}},
      {"bad JSON",
       "POST",
       "/api/v1/flows/pub",
       {{"Content-Type", "application/json"}},
       "{",
       400,
       {R"({"error":"invalid JSON"})"},
       {"code"}},
      {"form with a repeated field",
       "POST",
       "/api/v1/flows/pub",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1&a=2&b=",
       200,
       {R"("payload":{"a":"1","b":""})"},
       {}},
      {"body over 10 MiB",
       "POST",
       "/api/v1/flows/pub",
       {{"Content-Type", "text/plain"}},
       big,
       413,
       {},
       {},
       "common.bodyTooLarge"},
      {"preflight of a public POST", "OPTIONS", "/api/v1/flows/pub", {}, "", 204, {}, {}},
      {"preflight of a public ANY", "OPTIONS", "/api/v1/flows/any", {}, "", 204, {}, {}},
      {"OPTIONS without a public input",
       "OPTIONS",
       "/api/v1/flows/secure",
       {},
       "",
       405,
       {},
       {},
       "common.methodNotAllowed"},
      {"OPTIONS runs a private ANY input",
       "OPTIONS",
       "/api/v1/flows/priv",
       {{"Authorization", "Bearer WRITE"}},
       "",
       200,
       {R"("wf":"E")"},
       {}},
      {"anonymous on a private input", "POST", "/api/v1/flows/secure", {}, "", 401, {}, {}, "auth.required"},
      {"read token writes",
       "POST",
       "/api/v1/flows/secure",
       {{"Authorization", "Bearer READ"}},
       "",
       403,
       {},
       {},
       "auth.tokenReadOnly"},
      {"write token needs no CSRF",
       "POST",
       "/api/v1/flows/secure",
       {{"Authorization", "Bearer WRITE"}},
       "",
       200,
       {R"("wf":"F")"},
       {}},
      {"session write without CSRF",
       "POST",
       "/api/v1/flows/secure",
       {{"Cookie", "SESSION"}},
       "",
       403,
       {},
       {},
       "auth.csrfMissing"},
      {"session write with CSRF",
       "POST",
       "/api/v1/flows/secure",
       {{"Cookie", "SESSION"}, {"X-KR-CSRF", "1"}},
       "",
       200,
       {R"("wf":"F")"},
       {}},
      {"session read from another site",
       "GET",
       "/api/v1/flows/priv",
       {{"Cookie", "SESSION"}, {"Sec-Fetch-Site", "cross-site"}},
       "",
       403,
       {},
       {},
       "auth.csrfMissing"},
      {"session read from this site",
       "GET",
       "/api/v1/flows/priv",
       {{"Cookie", "SESSION"}, {"Sec-Fetch-Site", "same-origin"}},
       "",
       200,
       {R"("wf":"E")"},
       {}},
      {"no response, success", "GET", "/api/v1/flows/none", {}, "", 204, {}, {}},
      {"failure to an anonymous caller", "GET", "/api/v1/flows/fail", {}, "", 500, {}, {"boom"}, "workflow.failed"},
      {"failure to a signed-in caller",
       "GET",
       "/api/v1/flows/fail",
       {{"Authorization", "Bearer WRITE"}},
       "",
       500,
       {"workflow \xE2\x80\x9CG fail\xE2\x80\x9D: ", "boom"},
       {"code"}},
  };
  // The loop takes each case by non-const reference because the headers hold placeholders, which
  // are replaced in place by the fixture's real tokens and session before the request is sent.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [k, v] : c.headers) {
      // Only a value equal to the whole placeholder is replaced. "Bearer x" and "kr_session=y"
      // from the credentials case go out as written, since there the point is only that they never
      // reach the flow.
      if (v == "Bearer WRITE") v = "Bearer " + writeToken_;
      if (v == "Bearer READ") v = "Bearer " + readToken_;
      if (v == "SESSION") v = "kr_session=" + session_;
    }
    Answer a = serveBody(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    for (const auto& part : c.has) EXPECT_NE(a.body.find(part), std::string::npos) << part << " in " << a.body;
    // The search covers the whole body, so in the credentials case "token" and "abc" may turn up
    // neither in the request the flow saw nor in its payload.
    for (const auto& part : c.hasNot) EXPECT_EQ(a.body.find(part), std::string::npos) << part << " in " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code);
    }
  }
  // The table compares only status, body and code, so the CORS headers of a preflight are checked
  // here. An input with one method names just that method.
  Answer pre = serve("OPTIONS", "/api/v1/flows/pub");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.header.Get("Access-Control-Max-Age"), "600");
  // An ANY input lists five methods. HEAD and OPTIONS are not among them, although the table shows
  // a GET input answering HEAD and a private ANY input running for OPTIONS.
  EXPECT_EQ(serve("OPTIONS", "/api/v1/flows/any").header.Get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE");
  // The header must be on the real answer too, not just on the preflight. Without it a browser
  // keeps the response from a script of another origin.
  EXPECT_EQ(serve("GET", "/api/v1/flows/orders/1").header.Get("Access-Control-Allow-Origin"), "*");
}

// The same hop header is sent to two flows with the same script, one private and one public. The
// private one, called with a write token, passes hop 2 on. The public one passes it on only when
// X-KR-Delivery names a delivery noted beforehand; otherwise its outgoing request must carry no
// hop.
TEST_F(HookTest, APrivateInputTakesTheHopHeaderAndAPublicOneOnlyFromAKnownDelivery) {
  // The flow reports the hop its outgoing request carries.
  std::string seen;
  std::mutex mu;
  Peer peer([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    seen = std::string(r.Header().Get("X-KR-Webhook-Hop"));
    w.WriteHeader(204);
  });
  // The check reads what the peer saw as soon as the flow has answered, so it counts on the fetch
  // having reached the peer by the time the script returns.
  std::string code = "fetch('" + peer.URL() + "'); return msg;";
  addFlow("hop pub", scriptInput("hop/pub", code));
  addFlow("hop priv", scriptInput("hop/priv", code, false));
  // This is the one id made known, so "dlv-other" below stands for a delivery that a caller made
  // up, and its hop must be dropped.
  flows().noteDelivery("dlv-1");
  struct Case {
    std::string path;
    Headers headers;
    std::string want;
  } cases[] = {
      {"hop/priv", {{"Authorization", "Bearer " + writeToken_}, {"X-KR-Webhook-Hop", "2"}}, "2"},
      {"hop/pub", {{"X-KR-Webhook-Hop", "2"}}, ""},
      {"hop/pub", {{"X-KR-Webhook-Hop", "2"}, {"X-KR-Delivery", "dlv-other"}}, ""},
      {"hop/pub", {{"X-KR-Webhook-Hop", "2"}, {"X-KR-Delivery", "dlv-1"}}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.want);
    // The marker tells a fetch that never arrived from one that arrived without the header. Two
    // cases expect an empty string and would pass on a leftover empty value if the flow had sent
    // nothing.
    seen = "unset";
    Answer a = serve("GET", "/api/v1/flows/" + c.path, c.headers);
    ASSERT_EQ(a.status, 200) << a.body;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want);
  }
}

class TemplateTest : public FlowTest {
 protected:
  // An input answering `body` as `type`.
  void answering(const std::string& name, const std::string& path, const std::string& type, const std::string& body,
                 const std::string& method = "GET") {
    // The content type is set by the flow's own response node, as it is what decides how a
    // template call decodes the answer. It is built as a JSON object and serialized, so the type
    // needs no escaping by hand.
    boost::json::object cfg{
        {"headers", boost::json::array{boost::json::object{{"name", "Content-Type"}, {"value", type}}}}};
    // The body is a JavaScript expression, not text: "'42'" yields the string 42, and
    // "String(Math.random())" a new string on each run. Path and method are pasted raw into JSON
    // and must hold no quotes or backslashes.
    addFlow(name, chain({node("n0", "http-in", R"({"path":")" + path + R"(","method":")" + method + R"("})"),
                         node("n1", "function", "{\"code\":" + js("msg.payload = " + body + "; return msg;") + "}"),
                         node("n2", "http-response", boost::json::serialize(cfg))}));
  }
};

// The flows stats and num both answer the text 42, and only the content type differs: text/plain
// stays a string, application/json becomes a number. A JSON answer that does not parse falls back
// to its text, and a flow without a response gives null.
TEST_F(TemplateTest, CallsFindGETInputsAndDecodeTheAnswerByType) {
  answering("stats", "stats", "text/plain", "'42'");
  answering("num", "num", "application/json", "'42'");
  answering("bad", "bad", "application/json", "'nope'");
  // The path exists, but for POST only. Template calls look for GET inputs, so the error must read
  // as if there were no such workflow.
  answering("post", "postonly", "application/json", "'1'", "POST");
  addFlow("nothing", chain({node("n0", "http-in", R"({"path":"nothing"})")}));
  addFlow("boom", chain({node("n0", "http-in", R"({"path":"boom"})"),
                         node("n1", "function", R"x({"code":"throw new Error('no')"})x")}));
  struct Case {
    // The first three cases spell one path in three ways: bare, with outer slashes, and with the
    // full API prefix. All of them must reach the same input.
    std::string path;
    // Comparing serialized JSON keeps the types apart: the string 42 is written with quotes, the
    // number without.
    std::string want;  // compact JSON, or the error text
    bool ok = true;
  } cases[] = {
      {"stats", R"("42")"},
      {"/stats/", R"("42")"},
      {"/api/v1/flows/stats", R"("42")"},
      {"num", "42"},
      {"bad", R"("nope")"},
      {"nothing", "null"},
      {"postonly", "workflow(\"postonly\"): no active workflow with HTTP input GET /api/v1/flows/postonly", false},
      {"boom", "workflow(\"boom\"): ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto v = flows().templateWorkflow(Context::Background(), c.path, {}, false);
    if (c.ok) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(boost::json::serialize(*v), c.want);
    } else {
      ASSERT_FALSE(v);
      // Only the start is compared, because the message of a failed run goes on after the prefix
      // with the cause, which the "boom" case leaves open.
      EXPECT_TRUE(v.error().Message().starts_with(c.want)) << v.error().Message();
    }
  }
  // The same call succeeded above without the depth mark, so at depth 3 only the nesting can be
  // what refuses it. The limit stops a page and a workflow that call each other from recursing
  // without end.
  auto deep = flows().templateWorkflow(api::WithInternalDepth(Context::Background(), 3), "stats", {}, false);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "workflow(\"stats\"): nested too deeply (does the workflow call this page?)");

  // The seams the family fills, made as the server makes them: the
  // renderer's hook and the sitemap loader.
  render::Request req;
  // The answer is the number 42, so the page must show it bare, without JSON quotes.
  auto html = renderer_->RenderString(req, "{{ workflow(\"num\") }}");
  ASSERT_TRUE(html) << html.error().Message();
  EXPECT_EQ(*html, "42");
  auto loaded = sitemapLoaders().Workflow(Context::Background(), "num", {{"sitemap", "1"}});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(boost::json::serialize(*loaded), "42");
}

// The answers are random numbers, so an equal value proves that the memo answered and a different
// one that the flow ran. The run counts confirm both, and the clock is moved by hand so that
// nothing has to wait.
TEST_F(TemplateTest, TheMemoAnswersForThirtySecondsWithoutARunAndNeverRemembersAFailure) {
  // The clock is shared with the lambda by value, so it stays alive as long as the flows object
  // holds the lambda, even after this test body has returned.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  FlowTestAccess::setSteady(flows(), [now] { return *now; });
  answering("stats", "stats", "text/plain", "String(Math.random())");
  int64_t boom = addFlow("boom", chain({node("n0", "http-in", R"({"path":"boom"})"),
                                        node("n1", "function", R"x({"code":"throw new Error('no')"})x")}));
  // The lambda returns a value, so it cannot use ASSERT, which needs a void function. It records
  // the failure and returns an empty string instead of reading a missing result.
  auto call = [&](const std::map<std::string, std::string>& args = {}) {
    auto v = flows().templateWorkflow(Context::Background(), "stats", args, true);
    EXPECT_TRUE(v);
    return v ? boost::json::serialize(*v) : std::string();
  };
  std::string first = call();
  *now += std::chrono::seconds(29);
  // At 29 seconds the entry is still valid, so the value repeats and the run count stays at one.
  EXPECT_EQ(call(), first);
  EXPECT_EQ(runs(1).size(), 1u);
  EXPECT_NE(call({{"a", "1"}}), first);  // other arguments, another key
  *now += std::chrono::seconds(2);
  // The clock now stands at 29 + 2 = 31 seconds after the first call, past the thirty, so the flow
  // runs again.
  EXPECT_NE(call(), first);
  // Three runs in four calls: the first, the one with other arguments, and the one after expiry.
  // The call at 29 seconds added none.
  EXPECT_EQ(runs(1).size(), 3u);
  // Two failing calls at the same moment must make two runs. A remembered failure would leave just
  // one.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(flows().templateWorkflow(Context::Background(), "boom", {}, true));
  EXPECT_EQ(runs(boom).size(), 2u);

  // Five different keys are pushed through a memo limited to two entries, so it has to drop old
  // ones instead of growing with each new argument set.
  FlowTestAccess::setMemoMax(flows(), 2);
  for (int i = 0; i < 5; ++i) call({{"k", std::to_string(i)}});
  EXPECT_LE(FlowTestAccess::memoSize(flows()), 2u);
}

class EventTest : public FlowTest {
 protected:
  // An event trigger that keeps what it saw in its store.
  int64_t bound(const std::string& name, const std::string& config) {
    return addFlow(name, seenEventFlow(config));
  }
  // The hook is called directly and no entry is written, so a test picks slug, event, id and
  // nesting depth freely. The default id 7 comes back in the text that the flow stores.
  void fire(const Context& ctx, const std::string& slug, const std::string& event, int64_t id = 7) {
    apply_->hooks().CollectionEvent(ctx, api::ItemEvent{slug, event, eventItem(id)});
  }
  // A store error and a missing key both read as an empty string. The stored value is JSON text,
  // so a string comes back with its quotes.
  std::string seen(int64_t id) {
    auto v = store::GetWorkflowKV(*store_, id, "seen");
    return v && v->second ? v->first : "";
  }
};

TEST_F(EventTest, OnlyMatchingTriggersStartAndNoneFromTheThirdLevel) {
  int64_t match = bound("match", R"({"collection":"news","updated":true})");
  int64_t created = bound("created only", R"({"collection":"news","created":true})");
  int64_t other = bound("other", R"({"collection":"blog","updated":true})");
  int64_t truthy = bound("truthy", R"({"collection":"news","updated":"yes"})");
  fire(Context::Background(), "news", "updated");
  // Event runs go through the pool and finish later, so the store may be read only after this
  // wait.
  ASSERT_TRUE(waitRuns(match, 1));
  EXPECT_EQ(seen(match), "\"updated news 7 Hello\"");
  EXPECT_EQ(runs(match)[0].Trigger, "event");
  FlowTestAccess::pool(flows()).Close();  // nothing else was queued
  // Each of the three differs from the matching trigger in one point: "created only" does not ask
  // for updates, "other" names another collection, and "truthy" holds the text "yes" where only a
  // real true counts.
  for (int64_t id : {created, other, truthy}) EXPECT_TRUE(runs(id).empty());
}

// The triggers are kept until a write changes the workflows: after writes of
// other data a look-up takes no turn at the connection (every entry write
// asks), and a workflow saved, disabled or deleted is seen by the next one.
TEST_F(EventTest, TriggersAreKeptUntilAWorkflowChanges) {
  // The lambda returns a value, so the check is an EXPECT, and the test of t guards the loop when
  // the look-up has failed.
  auto names = [&] {
    std::vector<std::string> out;
    auto t = FlowTestAccess::triggers(flows(), "event");
    EXPECT_TRUE(t);
    if (t) for (const Trigger& x : *t) out.push_back(x.WF.Name);
    return out;
  };
  int64_t first = bound("first", R"({"collection":"news","updated":true})");
  EXPECT_EQ(names(), std::vector<std::string>{"first"});
  ASSERT_TRUE(store::SetWorkflowKV(*store_, first, "k", "\"v\""));  // a write of another table
  {
    // While this holds the connection, a look-up that needs it would block. The look-up therefore
    // runs in its own thread, and a wrong one shows as a failed check after ten seconds instead of
    // a test that hangs.
    store::HeldConnection held(*store_);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      EXPECT_EQ(names(), std::vector<std::string>{"first"});
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // This must stay an EXPECT: an ASSERT would return here with the thread still joinable, and
    // destroying such a thread ends the whole program.
    EXPECT_TRUE(done);
    // The connection is released before the join. A reader stuck waiting for it could otherwise
    // never finish, and the join would wait forever.
    held.Release();
    reader.join();
  }
  bound("second", R"({"collection":"news","updated":true})");
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "second"}));
  auto wf = store::GetWorkflow(*store_, first);
  ASSERT_TRUE(wf);
  // The workflow is disabled through the store itself, not through the flows object, so the kept
  // list has to notice the write on its own.
  wf->Enabled = false;
  ASSERT_TRUE(store::UpdateWorkflow(*store_, *wf));
  EXPECT_EQ(names(), std::vector<std::string>{"second"});
}

// The two calls pin the limit from both sides: depth 3 is skipped with a log line, depth 2 still
// starts. The single run counted at the end must be the one from depth 2.
TEST_F(EventTest, AnEventAtTheThirdNestingLevelIsSkippedAndLogged) {
  int64_t match = bound("match", R"({"collection":"news","updated":true})");
  LogCapture logs;
  fire(api::WithInternalDepth(Context::Background(), 3), "news", "updated");
  EXPECT_TRUE(logs.Has("workflow \"match\": event news/updated skipped (nested too deeply)"));
  fire(api::WithInternalDepth(Context::Background(), 2), "news", "updated");
  ASSERT_TRUE(waitRuns(match, 1));
  FlowTestAccess::pool(flows()).Close();
  EXPECT_EQ(runs(match).size(), 1u);
}

TEST_F(EventTest, EventsPastTheQueueAreDroppedAndLogged) {
  // Worker count and queue size are start options, so the restart has to come before the flow is
  // added and the events are fired.
  restart([](api::StartOptions& o) {
    o.WorkflowWorkers = 1;
    o.WorkflowQueue = 2;
  });
  bound("bulk", R"({"collection":"news","created":true})");
  LogCapture logs;
  // Fifty events fired in a tight loop outrun one worker with two waiting places. How many are
  // dropped depends on the worker's speed, so only the log line is checked, not a count.
  for (int i = 0; i < 50; ++i) fire(Context::Background(), "news", "created", i + 1);
  FlowTestAccess::pool(flows()).Close();
  EXPECT_TRUE(logs.Has("workflow \"bulk\": event news/created dropped (too many runs waiting)"));
}

class ScheduleTest : public FlowTest {
 protected:
  static std::chrono::system_clock::time_point at(int64_t unix) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  }
};

TEST_F(ScheduleTest, AScheduleEveryMinuteRunsOncePerMinuteAtFifteenSecondTicks) {
  // The TZ=UTC prefix keeps the machine's own time zone out of the result. The payload is JSON
  // text inside a JSON string, hence the escaped quotes, and must reach the flow as an object.
  addFlow("tick", chain({node("n0", "inject", R"({"cron":"TZ=UTC * * * * *","payload":"{\"a\":1}"})"),
                         node("n1", "function", "{\"code\":" + js("store.set('p', msg.payload); return msg;") + "}")}));
  addFlow("never", chain({node("n0", "inject", R"({"cron":"TZ=UTC 0 0 30 2 *"})")}));
  // 1800000000 divides evenly by 60, so t0 is 1800000005. The offset keeps the edges of the tick
  // windows off the full minute.
  const int64_t t0 = 1'800'000'000 - 1'800'000'000 % 60 + 5;  // 5 s past a minute
  // Over a long downtime the minute schedule runs once; the 30th of February never.
  EXPECT_EQ(flows().runDueWorkflows(Context::Background(), at(t0), at(t0 + 86400 * 400)),
            (std::vector<std::string>{"1/n0"}));
  // Done before the next minute comes due.
  auto finished = [&](size_t n) {
    // A recorded run is not enough: the schedule may still be marked as running for a moment, and
    // a minute coming due then would be skipped. So the mark is polled too, for up to 4000 times 5
    // ms, or 20 seconds.
    if (!waitRuns(1, n)) return false;
    for (int i = 0; i < 4000 && FlowTestAccess::scheduleRunning(flows(), "1/n0"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !FlowTestAccess::scheduleRunning(flows(), "1/n0");
  };
  ASSERT_TRUE(finished(1));
  std::vector<std::string> started;
  // Eight ticks of 15 seconds cover 120 seconds from second 5. Only the windows for i = 3 (second
  // 50 to second 5) and i = 7 cross a full minute, so exactly two starts are expected.
  for (int i = 0; i < 8; ++i) {
    for (auto& k : flows().runDueWorkflows(Context::Background(), at(t0 + 15 * i), at(t0 + 15 * (i + 1)))) {
      started.push_back(k);
      // The added one is the catch-up run from above, which is not in the started list.
      ASSERT_TRUE(finished(1 + started.size()));
    }
  }
  EXPECT_EQ(started, (std::vector<std::string>{"1/n0", "1/n0"}));
  FlowTestAccess::pool(flows()).Close();
  EXPECT_EQ(runs(1)[0].Trigger, "cron");
  auto p = store::GetWorkflowKV(*store_, 1, "p");
  ASSERT_TRUE(p && p->second);
  EXPECT_EQ(p->first, R"({"a":1})");
  EXPECT_TRUE(runs(2).empty());
}

// The clock given to the scheduler jumps a minute at once while the delay node waits 240 real
// seconds, so the first run is surely still going when the second time comes due.
TEST_F(ScheduleTest, ARunStillGoingSkipsTheNextTimeWithALogLine) {
  // A delay holds what it sends on, so it needs a receiver to keep the run going.
  addFlow("slow", chain({node("n0", "inject", R"({"cron":"TZ=UTC * * * * *"})"), node("n1", "delay", R"({"seconds":240})"),
                         node("n2", "function", "{\"code\":" + js("return msg;") + "}")}));
  const int64_t t0 = 1'800'000'000 - 1'800'000'000 % 60 + 5;
  LogCapture logs;
  // The window from second 5 to second 5 of the next minute holds one full minute, so one start is
  // due. The next window holds one as well, but must return nothing.
  EXPECT_EQ(flows().runDueWorkflows(Context::Background(), at(t0), at(t0 + 60)).size(), 1u);
  EXPECT_TRUE(flows().runDueWorkflows(Context::Background(), at(t0 + 60), at(t0 + 120)).empty()) << logs.Text();
  EXPECT_TRUE(logs.Has("workflow \"slow\": still running, schedule skipped"));
  FlowTestAccess::pool(flows()).Close();  // cancels the waiting run
}

// Text that parses as JSON becomes that value, with outer blanks ignored, and other text stays a
// string. Blank text and a missing payload both give an empty object, and a value that is not text
// passes through unchanged.
TEST(InjectPayload, TextJSONOrNothing) {
  struct Case {
    boost::json::value payload;
    std::string want;
  } cases[] = {{R"({"a":1})", R"({"a":1})"},
               {"hello", R"("hello")"},
               {"  ", "{}"},
               {nullptr, "{}"},
               {42, "42"},
               {" [1] ", "[1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    workflows::Node n;
    // For the null case the key is left out altogether, so it tests a node without a payload, not
    // one whose payload is null.
    if (!c.payload.is_null()) n.Config["payload"] = c.payload;
    EXPECT_EQ(boost::json::serialize(injectPayload(n)), c.want);
  }
}

}  // namespace
}  // namespace kr::flowhost
