// HTTP request, HTTP response and mail nodes: requests go to a loopback
// server of our own through a Fetch hook built on the platform client;
// mails go to a recording hook.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <future>

#include "client_fetch.h"
#include "http/client.h"
#include "http/server.h"
#include "run_fixture.h"
#include "workflows/nodes.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::M;
using test::NodeOf;

using test::clientFetch;

// Every test gets its own server on the loopback address, stopped again in TearDown. A test calls
// run(), which sends one message through a three-node graph; the node under test reaches serve()
// through the client, and serve() picks a canned answer by path. Tests then compare the run result
// and the message that came out at the far end.
class HTTPNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions o;
    // Port 0 lets the system choose a free port, so the real number is known only after Start()
    // and base must be built after it.
    o.Addr = "127.0.0.1:0";
    // The handler captures this, so the fixture has to outlive all request handling; TearDown
    // shuts the server down before the members go away.
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv = std::make_unique<http::Server>(o);
    ASSERT_TRUE(srv->Start());
    base = "http://127.0.0.1:" + std::to_string(srv->Port());
  }
  void TearDown() override {
    // The gate is opened before Shutdown. A /slow handler may still be parked on it, and would
    // otherwise stay there for up to 10 s, longer than the 5 s granted to the shutdown.
    release.set_value();
    (void)srv->Shutdown(std::chrono::steady_clock::now() + 5s);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string p = r.Path();
    // An empty type sends no Content-Type at all. The header is set before WriteHeader and the
    // body follows it, the order in which an HTTP answer goes out.
    auto answer = [&](int status, std::string_view type, std::string_view body) {
      if (!type.empty()) w.Header().Set("Content-Type", type);
      w.WriteHeader(status);
      w.Write(body);
    };
    if (p == "/json") return answer(200, "application/json", R"({"a":1})");
    if (p == "/problem") return answer(400, "application/problem+json", R"({"title":"bad"})");
    // The type announces JSON but the body does not parse; AnswersByContentTypeAndStatus expects
    // it to arrive as plain text.
    if (p == "/problem-bad") return answer(400, "application/problem+json", "{oops");
    if (p == "/html") return answer(200, "text/html; charset=utf-8", "<p>hi</p>");
    if (p == "/404") return answer(404, "text/plain", "nope");
    // 400 bytes are more than the 300 that a failure text keeps, so this path shows the cut.
    if (p == "/503") return answer(503, "text/plain", std::string(400, 'x'));
    if (p == "/429") return answer(429, "", "");
    if (p == "/redirect") {
      w.Header().Set("Location", "/json");
      return answer(302, "", "");
    }
    if (p == "/slow") {
      // Returns when TearDown opens the gate or after 10 s, whichever comes first, so the handler
      // ends in either case.
      gate.wait_for(10s);
      return answer(200, "text/plain", "late");
    }
    if (p == "/echo") {
      // Reads at most 1 MiB. A failed read is echoed as "?" so that it cannot pass for an empty
      // body.
      auto body = r.ReadAll(1 << 20);
      // "types" counts the Content-Type lines received, which reveals a doubled header that Get
      // alone would not show.
      boost::json::object o{{"method", r.Method()},
                            {"type", r.Header().Get("Content-Type")},
                            {"types", r.Header().Values("Content-Type").size()},
                            {"body", body ? *body : "?"}};
      // Two lines of the same name: RequestBodies expects them joined as "a, b" under the
      // lower-case key.
      w.Header().Add("X-Two", "a");
      w.Header().Add("X-Two", "b");
      return answer(200, "application/json", CompactJSON(boost::json::value(o)).value_or(""));
    }
    // A path without a canned answer comes back as 500 with its name, so a wrongly built URL is
    // visible in the test output.
    answer(500, "text/plain", "unexpected " + p);
  }

  // Runs start -> node -> pass and gives the result and the message the
  // pass node received (empty when none).
  std::pair<RunResult, Message> run(const char* type, std::string config, const char* msg, RunOptions o = {}) {
    // The loop ends because base itself never contains "$BASE".
    size_t at;
    while ((at = config.find("$BASE")) != std::string::npos) config.replace(at, 5, base);
    Graph g;
    g.Nodes = {NodeOf("inject", "", "{}"), NodeOf(type, "", config), NodeOf("pass", "", "{}")};
    g.Nodes[0].ID = "s";
    g.Nodes[1].ID = "n";
    g.Nodes[2].ID = "p";
    g.Wires = {{"s", 0, "n"}, {"n", 0, "p"}};
    // Zero counts as "not set" and becomes 10 s; a test that passes its own limit keeps it.
    if (o.Timeout == Duration::zero()) o.Timeout = 10s;
    // With fetch set to false and no hook from the caller the option stays empty, which is how a
    // run without HTTP access is produced.
    if (!o.Fetch && fetch) o.Fetch = clientFetch(client);
    RunResult r = engine.Execute(Context::Background(), g, g.Nodes[0], M(msg), o);
    Message got;
    // The trace holds one entry per executed node, so three entries mean that the pass node ran.
    // When the node fails or has no output, only two exist and got stays empty.
    if (r.Trace.size() == 3) got = boost::json::parse(r.Trace[2].In).as_object();
    return {std::move(r), std::move(got)};
  }

  Engine engine = test::testEngine();
  std::unique_ptr<http::Server> srv;
  std::string base;
  // Can be fulfilled only once; TearDown does that.
  std::promise<void> release;
  // Made from release, so it must be declared after it: members are initialised in declaration
  // order. Being shared, the future can be waited on by several /slow requests.
  std::shared_future<void> gate = release.get_future().share();
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  // Read by run() on each call, so a test can switch the hook off and on between two runs.
  bool fetch = true;
};

// Each case fetches one path and checks what the next node receives. An HTTP error status alone
// does not fail the node: 400 and 404 arrive as ordinary messages with their statusCode.
TEST_F(HTTPNodes, AnswersByContentTypeAndStatus) {
  struct Case {
    const char* name;
    const char* config;
    const char* payload;  // compact JSON of the payload the next node gets; "" when the node failed
    int status;
  };
  // JSON and problem+json bodies become values, other types become text. With "ret":"text" even
  // {"a":1} stays a string, hence the escaped quotes in the expected payload. The redirect case
  // reports 200, the status of the target and not the 302.
  const Case cases[] = {
      {"JSON answer", R"({"url":"$BASE/json"})", R"({"a":1})", 200},
      {"problem+json answer", R"({"url":"$BASE/problem"})", R"({"title":"bad"})", 400},
      {"invalid problem+json stays text", R"({"url":"$BASE/problem-bad"})", R"("{oops")", 400},
      {"HTML answer", R"({"url":"$BASE/html"})", R"("\u003cp\u003ehi\u003c/p\u003e")", 200},
      {"ret text keeps JSON as text", R"({"url":"$BASE/json","ret":"text"})", R"("{\"a\":1}")", 200},
      {"404 flows on without failOnError", R"({"url":"$BASE/404"})", R"("nope")", 404},
      {"redirect is followed", R"({"url":"$BASE/redirect"})", R"({"a":1})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, got] = run("http-request", c.config, R"({"payload":"in"})");
    EXPECT_EQ(r.Status, "ok") << r.Error;
    EXPECT_EQ(CompactJSON(got["payload"]), c.payload);
    EXPECT_EQ(got["statusCode"], c.status);
  }
}

// Each case must produce exactly one failure. Its text is compared with addresses filled in, then
// its retry mark, the message kept with it and the absence of credentials are checked.
TEST_F(HTTPNodes, FailuresAndRetryMarks) {
  struct Case {
    const char* name;
    const char* config;
    // Compared as a prefix, so wording that follows it may vary; nullptr selects the exact check
    // of the cut 503 text.
    const char* error;  // $BASE stands for the server's address
    bool retryable;
  };
  const Case cases[] = {
      {"404 with failOnError", R"({"url":"$BASE/404","failOnError":true})", "GET $BASE/404: HTTP 404 nope", false},
      {"503 with failOnError, body cut", R"({"url":"$BASE/503?k=secret","failOnError":true})", nullptr, true},
      {"429 with failOnError", R"({"url":"$BASE/429","failOnError":true,"method":"post"})", "POST $BASE/429: HTTP 429 ",
       true},
      {"ret json on HTML, URL redacted", R"({"url":"http://u:pw@127.0.0.1:PORT/html?token=t#f","ret":"json"})",
       "response from http://127.0.0.1:PORT/html is not JSON: ", false},
      {"transport error, URL redacted", R"({"url":"http://u:pw@127.0.0.1:1/x?token=t"})",
       "GET http://127.0.0.1:1/x: ", true},
      {"header value from the message with a line break",
       R"({"url":"$BASE/json","headers":[{"name":"X-A","value":"{{ msg.payload }}"}]})",
       "invalid header \"X-A\": names are tokens, values hold no line breaks or NUL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // The last colon is the one before the port; the first belongs to "http:".
    std::string port = base.substr(base.rfind(':') + 1);
    for (size_t at; (at = config.find("PORT")) != std::string::npos;) config.replace(at, 4, port);
    // All cases share this message, but only the header case places the payload with its line
    // break into a header value.
    auto [r, got] = run("http-request", config, R"({"payload":"a\r\nX-Injected: 1"})");
    ASSERT_EQ(r.Failures.size(), 1u) << r.Error;
    const Failure& f = r.Failures[0];
    std::string want = c.error ? c.error : "";
    for (size_t at; (at = want.find("$BASE")) != std::string::npos;) want.replace(at, 5, base);
    for (size_t at; (at = want.find("PORT")) != std::string::npos;) want.replace(at, 4, port);
    if (c.error) {
      EXPECT_EQ(f.Error.substr(0, want.size()), want);
    } else {
      // The body is cut after 300 of its 400 bytes and marked with a space and an ellipsis. The
      // query "?k=secret" is missing from the address.
      EXPECT_EQ(f.Error, "GET " + base + "/503: HTTP 503 " + std::string(300, 'x') + " \xE2\x80\xA6");
    }
    EXPECT_EQ(f.Retryable, c.retryable);
    // The failure carries its message exactly when it is retryable.
    EXPECT_EQ(f.Msg.has_value(), c.retryable);
    // Checked for every case: neither a query value nor a password may show up in the error text.
    EXPECT_EQ(f.Error.find("secret"), std::string::npos);
    EXPECT_EQ(f.Error.find("pw"), std::string::npos);
  }
}

// Covers two ways to get no answer: no hook at all, which is a permanent failure of the node, and
// a server slower than the run's time limit.
TEST_F(HTTPNodes, WithoutFetchHookAndSlowAnswer) {
  fetch = false;
  auto [r, got] = run("http-request", R"({"url":"$BASE/json"})", "{}");
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Error, "GET " + base + "/json: HTTP requests are not available");
  EXPECT_FALSE(r.Failures[0].Retryable);

  fetch = true;
  RunOptions o;
  o.Timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto [slow, none] = run("http-request", R"({"url":"$BASE/slow"})", "{}", o);
  // The gate opens only in TearDown, so the server would hold this request for 10 s. Finishing in
  // less than 5 s shows that the 200 ms limit broke off the waiting request.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(slow.Error, "time limit exceeded (200ms)");
  // The entries are the start node and the request node; the pass node never ran.
  ASSERT_EQ(slow.Trace.size(), 2u);
  EXPECT_FALSE(slow.Trace[1].Error.empty());
  // Running out of time ends the run as a whole and is not listed as a failure of the node.
  EXPECT_TRUE(slow.Failures.empty());
}

// Sends to /echo, which reports method, body and Content-Type as they arrived, so the checks see
// the real request and not the node's idea of it.
TEST_F(HTTPNodes, RequestBodies) {
  struct Case {
    const char* name;
    const char* config;
    const char* msg;
    const char* method;
    const char* body;  // what the server received
    // An empty string demands that no type was sent, while nullptr skips the check.
    const char* type;  // its Content-Type; nullptr where the node sets none
  };
  // A custom template is escaped to suit its format. With the form type configured, "a b&c"
  // becomes "a+b%26c"; the template that starts with a brace after a blank gets JSON escaping
  // without any configured type, and its leading blank is kept.
  const Case cases[] = {
      {"POST sends the payload as JSON", R"({"url":"$BASE/echo","method":"post"})", R"({"payload":{"a":1}})", "POST",
       R"({"a":1})", "application/json"},
      {"GET sends no body", R"({"url":"$BASE/echo"})", R"({"payload":{"a":1}})", "GET", "", ""},
      {"configured Content-Type is not doubled",
       R"({"url":"$BASE/echo","method":"PUT","headers":[{"name":"content-type","value":"text/plain"}]})",
       R"({"payload":{"a":1}})", "PUT", R"({"a":1})", "text/plain"},
      {"a text payload is sent unchanged", R"({"url":"$BASE/echo","method":"POST"})", R"({"payload":"raw"})", "POST",
       "raw", nullptr},
      {"mode none", R"({"url":"$BASE/echo","method":"POST","body":"none"})", R"({"payload":"raw"})", "POST", "",
       nullptr},
      {"custom JSON template escapes the value",
       R"({"url":"$BASE/echo","method":"POST","body":"custom","bodyTemplate":" {\"name\":\"{{ msg.payload.name }}\"}"})",
       R"({"payload":{"name":"a \"q\" b"}})", "POST", R"( {"name":"a \"q\" b"})", nullptr},
      {"custom form template escapes for the query",
       R"({"url":"$BASE/echo","method":"POST","body":"custom","bodyTemplate":"name={{ msg.payload.name }}",
          "headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}]})",
       R"({"payload":{"name":"a b&c"}})", "POST", "name=a+b%26c", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, got] = run("http-request", c.config, c.msg);
    ASSERT_EQ(r.Status, "ok") << r.Error;
    auto& echo = got["payload"].as_object();
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.body);
    if (c.type) {
      EXPECT_EQ(echo["type"], c.type);
    }
    // A configured "content-type" in lower case has to replace the node's own application/json,
    // not join it. to_number accepts whichever number kind the parser chose.
    EXPECT_LE(echo["types"].to_number<double>(), 1);
    EXPECT_EQ(got["headers"].as_object()["x-two"], "a, b");
  }
}

// Checks the response a run hands back: how status, type and body are derived, what happens when
// two nodes respond, and that a broken header prevents the response.
TEST_F(HTTPNodes, ResponseNode) {
  struct Case {
    const char* config;
    const char* msg;
    int status;
    const char* type;  // the Content-Type answered, "" for none
    const char* body;
  };
  // The configured status comes first, then the message's statusCode, then 200. So 404 beats 201,
  // while a configured 700 counts as 0 and lets 302 through, and a statusCode of 99 falls back to
  // 200. Text and objects get a default type; a null or missing payload gives an empty body
  // without one.
  const Case cases[] = {
      {"{}", R"({"statusCode":"201","payload":"ok"})", 201, "text/plain; charset=utf-8", "ok"},
      {"{}", R"({"statusCode":99,"payload":{"b":1,"a":"<"}})", 200, "application/json; charset=utf-8",
       R"({"a":"\u003c","b":1})"},
      {"{}", R"({"payload":null})", 200, "", ""},
      {R"({"status":"404","headers":[{"name":"content-type","value":"text/html"},{"name":" ","value":"x"}]})",
       R"({"statusCode":201,"payload":"<b>"})", 404, "text/html", "<b>"},
      {R"({"status":700})", R"({"statusCode":302})", 302, "", ""},  // skipped validation: as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.msg);
    auto [r, got] = run("http-response", c.config, c.msg);
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->Status, c.status);
    // Looks for the node's default spelling first, then for the lower-case name that one case
    // configures.
    auto it = r.Response->Headers.find("Content-Type");
    if (it == r.Response->Headers.end()) it = r.Response->Headers.find("content-type");
    EXPECT_EQ(it == r.Response->Headers.end() ? "" : it->second, c.type);
    EXPECT_EQ(r.Response->Body, c.body);
    // A header with a blank name is dropped without failing the node.
    EXPECT_EQ(r.Response->Headers.count(" "), 0u);
  }

  // Two responses: the first wins, the second warns.
  auto g = Parse(R"({"nodes":[{"id":"s","type":"inject"},{"id":"a","type":"http-response","config":{"status":201}},
      {"id":"b","type":"http-response","config":{"status":500}}],
      "wires":[{"from":"s","out":0,"to":"a"},{"from":"s","out":0,"to":"b"}]})");
  RunOptions o;
  o.Timeout = 10s;
  // Both response nodes hang on the same output, and the wire to "a" comes first, so "a" runs
  // first and its 201 stands.
  RunResult r = engine.Execute(Context::Background(), *g, g->Nodes[0], M(R"({"payload":"ok"})"), o);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Summary(), "HTTP 201\nok");
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Node, "b");
  EXPECT_EQ(r.Logs[0].Level, "warn");
  EXPECT_EQ(r.Logs[0].Message, "response was already sent in this run \xE2\x80\x93 ignored");

  // A header value filled from the message may not break the header block.
  auto [bad, none] = run("http-response", R"({"headers":[{"name":"X-A","value":"{{ msg.v }}"}]})",
                         R"({"v":"a\nSet-Cookie: x=1"})");
  // The value is only known once the placeholder is filled in, so this is caught during the run:
  // it ends in error and no response is set.
  EXPECT_FALSE(bad.Response);
  EXPECT_EQ(bad.Status, "error");
}

// Checks configurations without running anything; an empty code stands for a valid one.
TEST(HTTPNodeChecks, Validation) {
  Engine e = New({}, "");
  struct Case {
    const char* type;
    const char* config;
    const char* code;
  };
  // Status 0 is allowed while 99 and 600 are not, and "99" as text is judged like the number.
  // Values with placeholders pass because their content is known only during a run.
  const Case cases[] = {
      {"http-request", R"({"url":" "})", "flowNode.urlMissing"},
      {"http-request", R"({"url":"x","headers":[{"name":"Bad Name","value":"v"}]})", "flowNode.headerInvalid"},
      {"http-request", R"({"url":"x","headers":[{"name":"X","value":"{{ msg.a }}"}]})", ""},
      {"http-response", R"({"status":600})", "flowNode.statusInvalid"},
      {"http-response", R"({"status":"99"})", "flowNode.statusInvalid"},
      {"http-response", R"({"status":0})", ""},
      {"http-response", R"({"headers":[{"name":"X","value":"a\r\nb"}]})", "flowNode.headerInvalid"},
      {"http-response", R"({"headers":[{"name":"X:Y","value":"a"}]})", "flowNode.headerInvalid"},
      {"mail", R"({"to":"  "})", "flowNode.recipientMissing"},
      {"mail", R"({"to":"{{ msg.to }}"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    // The lambda builds the node in place because NodeOf takes no ID and the graph needs a node
    // with one.
    auto r = e.Validate(Graph{{[&] {
                                 Node n = NodeOf(c.type, "", c.config);
                                 n.ID = "n";
                                 return n;
                               }()},
                               {}});
    EXPECT_EQ(r ? "" : r.error().Code(), c.code);
  }
  Node n = NodeOf("http-response", "", R"({"status":600})");
  // Calls the check directly to see the full message and its parameters, where the rejected status
  // appears as the text "600".
  EXPECT_EQ(validateHTTPResponse(e, n).error().Message(),
            "node \xE2\x80\x9CHTTP response\xE2\x80\x9D: invalid status 600");
  EXPECT_EQ(validateHTTPResponse(e, n).error().ParamsMap().at("status"), "600");
}

// The hook either records the mail or fails in one of two ways, so the test sees both what the
// node composes and how it classifies errors.
TEST(MailNode, SendsThroughTheHook) {
  Engine e = test::testEngine();
  struct Case {
    const char* name;
    const char* config;
    const char* msg;
    const char* hookError;  // "" sends; "permanent" and "temporary" fail
    // nullptr expects a failure without comparing its text.
    const char* want;       // To|ReplyTo|Subject|Body|html, or the node's error
    bool retryable;
  };
  const Case cases[] = {
      {"blank body sends the payload", R"({"to":"a@x.org","subject":"Hi {{ msg.n }}","body":" "})",
       R"({"n":"Ann","payload":{"k":"<v>"}})", "", "a@x.org||Hi Ann|{\"k\":\"\\u003cv\\u003e\"}|0", false},
      {"html body: triple braces raw, double escaped",
       R"({"to":"{{ msg.to }}","replyTo":"r@x.org","html":true,"body":"{{{ msg.h }}} {{ msg.h }}"})",
       R"({"to":"b@x.org","h":"<i>"})", "", "b@x.org|r@x.org||<i> &lt;i&gt;|1", false},
      {"several recipients from a placeholder", R"({"to":"{{ msg.to }}"})", R"({"to":"a@x.org, b@x.org"})", "",
       nullptr, false},
      {"temporary hook error is retryable", R"({"to":"a@x.org"})", "{}", "temporary", "smtp down", true},
      {"permanent hook error stays permanent", R"({"to":"a@x.org"})", "{}", "permanent", "mailbox unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Mail> sent;
    RunOptions o;
    o.Timeout = 10s;
    std::string hookError = c.hookError;
    // The hook refers to locals of this iteration, which is fine because Execute returns before
    // they end.
    o.Mail = [&](const Context&, const Mail& m) -> Result<void> {
      // A plain error leaves the failure retryable; wrapping it in Permanent takes that away. The
      // text reaches the failure unchanged.
      if (hookError == "temporary") return Fail(Error::Plain("smtp down"));
      if (hookError == "permanent") return Fail(Permanent(Error::Plain("mailbox unknown")));
      sent.push_back(m);
      return Ok();
    };
    Graph g{{NodeOf("mail", "", c.config)}, {}};
    g.Nodes[0].ID = "m";
    RunResult r = e.Execute(Context::Background(), g, g.Nodes[0], M(c.msg), o);
    // For the case without want the hook would have succeeded, so an empty list proves that the
    // node refused the two recipients before calling it.
    if (*c.hookError || !c.want) {
      ASSERT_EQ(r.Failures.size(), 1u);
      if (c.want) {
        EXPECT_EQ(r.Failures[0].Error, c.want);
      }
      EXPECT_EQ(r.Failures[0].Retryable, c.retryable);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << r.Error;
    const Mail& m = sent[0];
    EXPECT_EQ(m.To + "|" + m.ReplyTo + "|" + m.Subject + "|" + m.Body + "|" + (m.HTML ? "1" : "0"), c.want);
  }

  Graph g{{NodeOf("mail", "", R"({"to":"a@x.org"})")}, {}};
  RunOptions none;
  none.Timeout = 10s;
  // Without a mail hook the node itself reports the error, found in the trace of the only node.
  RunResult r = e.Execute(Context::Background(), g, g.Nodes[0], {}, none);
  EXPECT_EQ(r.Trace[0].Error, "sending email is not available");
}

}  // namespace
}  // namespace kr::workflows
