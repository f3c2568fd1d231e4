// Function nodes and the script globals, run in real flows: start -> function.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "client_fetch.h"
#include "http/server.h"
#include "run_fixture.h"
#include "support/resident.h"
#include "workflows/script.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::M;
using test::NodeOf;

// An in-memory store with the limits a host would set.
class MemKV : public KV {
 public:
  Result<void> Delete(std::string_view key) override {
    data.erase(std::string(key));
    return {};
  }
  // A missing key is a successful empty result, which keeps it apart from a store that failed.
  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto it = data.find(std::string(key));
    if (it == data.end()) return std::nullopt;
    return it->second;
  }
  // The map keeps its keys sorted, so scripts see them in a fixed order that the tests can
  // compare.
  Result<std::vector<std::string>> Keys() override {
    std::vector<std::string> out;
    for (const auto& [k, v] : data) out.push_back(k);
    return out;
  }
  Result<void> Set(std::string_view key, std::string_view value) override {
    // Refused before the map is touched, so an earlier value under the key stays.
    if (value.size() > 100) return Fail(Error::Plain("value too large (max. 100 bytes)"));
    data[std::string(key)] = std::string(value);
    return {};
  }
  // Open to the tests, so that one can plant text that store.set would not have written.
  std::map<std::string, std::string> data;
};

struct Outcome {
  RunResult run;
  std::string error;             // the function node's error
  std::vector<std::string> out;  // its output previews
  std::string logs;              // "level:message" lines
};

// Runs start -> one function node per code (wired in a chain) with `msg`.
Outcome runCode(std::vector<std::string> codes, int outputs = 1, const char* msg = R"({"payload":1})",
                RunOptions o = {}) {
  // Shared by all calls, since building the types once is enough; state of a script lives in the
  // run and not here.
  static const Engine e = New({}, "");
  Graph g;
  g.Nodes.push_back(NodeOf("inject", "", "{}"));
  g.Nodes[0].ID = "s";
  for (size_t i = 0; i < codes.size(); ++i) {
    Node n = NodeOf("function", "", "{}");
    n.ID = "f" + std::to_string(i);
    n.Config["code"] = codes[i];
    n.Config["outputs"] = outputs;
    // The wire has to be added before the node: back() is still the previous node then, which
    // gives s to f0, f0 to f1 and so on.
    g.Wires.push_back({g.Nodes.back().ID, 0, n.ID});
    g.Nodes.push_back(std::move(n));
  }
  // A test that sets no limit gets ten seconds, so a script that does not end fails the test
  // rather than hanging it.
  if (o.Timeout == Duration::zero()) o.Timeout = 10s;
  Outcome res{e.Execute(Context::Background(), g, g.Nodes[0], M(msg), o), {}, {}, {}};
  // Entry 0 belongs to the start node. The last entry is that of the last function node that ran,
  // so in a chain that breaks off it holds the failing node's error.
  if (res.run.Trace.size() >= 2) {
    const Trace& t = res.run.Trace.back();
    res.error = t.Error;
    // A node that failed has no output list, and the previews then stay empty.
    if (t.Out) res.out = *t.Out;
  }
  for (const Log& l : res.run.Logs) res.logs += l.Level + ":" + l.Message + "\n";
  return res;
}

TEST(FunctionNode, ReturnValuesAndErrors) {
  const char* dash = "\xE2\x80\x93";
  struct Case {
    const char* code;
    int outputs;
    // One preview per output, with an empty string for an output that sent nothing. The list
    // itself is empty when the node fails.
    std::vector<std::string> out;
    std::string error;
  } cases[] = {
      {"msg.payload += 1; return msg", 1, {R"({"payload":2})"}, ""},
      {"return null", 1, {""}, ""},
      {"return undefined", 1, {""}, ""},
      {"msg.x = 1", 1, {""}, ""},
      {"return [null, msg]", 2, {"", R"({"payload":1})"}, ""},
      {"return [[msg, {a: 1}]]", 1, {R"([{"payload":1},{"a":1}])"}, ""},
      {"return [msg, msg, msg]", 2, {},
       std::string("returns 3 outputs, the node has 2 ") + dash + " increase the number of outputs in the settings"},
      {"return 42", 1, {}, std::string("must return msg (an object), an array with one msg per output, or null ") + dash + " not a number"},
      {"return 'x'", 1, {}, std::string("must return msg (an object), an array with one msg per output, or null ") + dash + " not text"},
      {"return true", 1, {}, std::string("must return msg (an object), an array with one msg per output, or null ") + dash + " not true/false"},
      {"return [[1]]", 1, {}, std::string("must return msg (an object), an array with one msg per output, or null ") + dash + " not a number"},
      {"throw new Error('boom')", 1, {}, "Error: boom (line 1, column 35)"},
      {"let a = 1;\nlet b = 2;\n  throw new Error('boom')", 1, {}, "Error: boom (line 3, column 9)"},
      {"throw 'plain'", 1, {}, "plain (line 1, column 29)"},
      {"return (", 1, {}, "SyntaxError: expected expression, got '}' (line 2, column 1)"},
      {"class A { constructor(x) { this.x = x } }\nconst f = (m) => `${m.payload}!`;\n"
       "return {payload: f(msg), n: new A(2).x}",
       1, {R"({"n":2,"payload":"1!"})"}, ""},
      {"return function() {}", 1, {""}, ""},
      {"const o = {}; o.o = o; return o", 1, {}, "TypeError: cyclic object value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Outcome r = runCode({c.code}, c.outputs);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.run.Status, c.error.empty() ? "ok" : "error");
  }
}

TEST(FunctionNode, CompiledOncePerRunInAFreshGlobal) {
  // A global set by one node is seen by the next node of the run, and not by
  // the next run; a node compiled once keeps its state across messages.
  Outcome first = runCode({"globalThis.seen = (globalThis.seen || 0) + 1; return msg",
                           "return {payload: typeof seen === 'number' ? seen : 'none'}"});
  // The first node sets the global to 1 and the second one reads it, so the number proves that
  // both ran in the same global object.
  EXPECT_EQ(first.out, (std::vector<std::string>{R"({"payload":1})"}));
  Outcome second = runCode({"return {payload: typeof seen}"});
  EXPECT_EQ(second.out, (std::vector<std::string>{R"({"payload":"undefined"})"}));

  // Code that closes the wrapper early fails every message of the node.
  static const Engine e = New({}, "");
  // The code ends the wrapper's function and opens an object literal, so the whole text is valid
  // but its value is an object. Two wires to the same node deliver two messages.
  auto g = Parse(R"({"nodes":[{"id":"s","type":"inject"},{"id":"f","type":"function",
      "config":{"code":"}); 5; ({"}}],"wires":[{"from":"s","out":0,"to":"f"},{"from":"s","out":0,"to":"f"}]})");
  ASSERT_TRUE(g);
  RunOptions o;
  o.Timeout = 10s;
  RunResult r = e.Execute(Context::Background(), *g, g->Nodes[0], {}, o);
  // One entry for the start node and one for each of the two messages.
  ASSERT_EQ(r.Trace.size(), 3u);
  EXPECT_EQ(r.Trace[1].Error, "the script does not evaluate to a function");
  EXPECT_EQ(r.Trace[2].Error, "the script does not evaluate to a function");
}

TEST(FunctionNode, Validation) {
  Engine e = New({}, "");
  // Both ends of the allowed range and the first value outside each: 1 and 10 pass, 0 and 11 do
  // not.
  for (auto [outputs, ok] : {std::pair{"1", true}, {"10", true}, {"0", false}, {"11", false}}) {
    SCOPED_TRACE(outputs);
    Node n = NodeOf("function", "F", std::string(R"({"outputs":)") + outputs + "}");
    auto r = e.Type("function")->Validate(e, n);
    EXPECT_EQ(bool(r), ok);
    if (!r) {
      // The literal is split before the F because F is a hex digit and would otherwise be read as
      // part of the escape in front of it.
      EXPECT_EQ(r.error().Message(), "node \xE2\x80\x9C" "F\xE2\x80\x9D: 1 to 10 outputs");
    }
  }
}


TEST(FunctionNode, LimitsEndTheNodeAndLeaveTheThreadHealthy) {
  RunOptions quick;
  quick.Timeout = 200ms;
  Outcome loop = runCode({"while (true) {}"}, 1, R"({"payload":1})", quick);
  // The node only learns that it was cancelled; the reason, with the limit, is in the error of the
  // run.
  EXPECT_EQ(loop.error, "cancelled");
  EXPECT_EQ(loop.run.Error, "time limit exceeded (200ms)");

  Outcome deep = runCode({"const f = (n) => f(n + 1); return f(0)"});
  // A search backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the position text open.
  EXPECT_EQ(deep.error.rfind("InternalError: too much recursion", 0), 0u) << deep.error;

  RunOptions small;
  small.ScriptMemory = 32 << 20;
  // Created right before the run, so that the growth it reports is that of the script below.
  kr::test::PeakGrowth grown;
  // Each round doubles the array, so the request that passes the limit is about as large as what
  // is already held.
  Outcome big = runCode({"let a = [msg]; while (true) a = a.concat(a)"}, 1, R"({"payload":1})", small);
  EXPECT_EQ(big.error, "script memory limit of 32 MB exceeded");
  // The doubling that would pass the cap is refused as it is allocated.
  EXPECT_LT(grown.Bytes(), size_t(48) << 20);

  // Runs on the same thread as the three runs that were cut off, and shows that none of them left
  // something behind that spoils the next.
  Outcome after = runCode({"return msg"});
  EXPECT_EQ(after.out, (std::vector<std::string>{R"({"payload":1})"}));
}

// A message of 4 MB (100,000 strings, a third of them unique) crosses in and,
// as one long string, back out within the default script memory, which
// counts what the run holds rather than the interpreter's widest reservation.
TEST(FunctionNode, LargeMessageCrossesWithinTheDefaultCap) {
  std::string msg = R"({"payload":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i) msg += ',';
    // Every third string has 104 letters and a six-digit number, 110 characters that differ each
    // time. That makes 33,334 long strings of 113 bytes with quotes and comma and 66,666 short
    // ones of 7, about 4.2 MB.
    msg += i % 3 == 0 ? "\"" + std::string(104, 's') + std::to_string(100000 + i) + "\"" : std::string("\"open\"");
  }
  msg += "]}";
  Outcome r = runCode({"msg.text = JSON.stringify(msg.payload); msg.payload = msg.payload.length; return msg"}, 1,
                      msg.c_str());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.run.Status, "ok");
  ASSERT_EQ(r.out.size(), 1u);
  // The text is JSON inside a JSON string, so its quotes are escaped. Only the start is compared,
  // which is enough to see the count and the first element.
  EXPECT_EQ(r.out[0].substr(0, 32), R"({"payload":100000,"text":"[\"sss)");
}

// Promise jobs run before the node's result is taken, within the run's
// limits; a returned promise is the node's result once it settles.
TEST(FunctionNode, PromisesSettleInsideTheRunsLimits) {
  // The cases cover jobs that finish, fail, stay pending and never end. A rejection fails the node
  // only when its promise is the returned value; one that nobody listens to does not. In the
  // growing queue each job takes one place and adds two, so the queue gains one entry per job
  // until memory runs out.
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> out;
    // The run's own error is compared only where a case gives one.
    std::string error, runError;
    // Short only for the case that has to run into it; the others never come near their limit.
    Duration timeout = 10s;
  } cases[] = {
      {"resolved then", "Promise.resolve().then(() => 1); return msg", {R"({"payload":1})"}, "", ""},
      {"chain of then", "Promise.resolve(msg).then((m) => m.payload + 1).then((n) => { msg.payload = n }); return msg",
       {R"({"payload":2})"}, "", ""},
      {"async IIFE with await", "(async () => { await null; msg.payload = await 5 })(); return msg",
       {R"({"payload":5})"}, "", ""},
      {"rejected, unhandled", "Promise.reject(new Error('nobody listens')); return msg", {R"({"payload":1})"}, "", ""},
      {"returned async function", "return (async () => { await null; msg.payload = 'later'; return msg })()",
       {R"({"payload":"later"})"}, "", ""},
      {"returned rejection", "return (async () => {\n  await null;\n  throw new Error('late')\n})()", {},
       "Error: late (line 3, column 9)", ""},
      {"pending at the end", "new Promise(() => {}).then(() => { msg.never = 1 }); return msg", {R"({"payload":1})"},
       "", ""},
      {"job loop that never ends", "const f = () => Promise.resolve().then(f); f(); return msg", {}, "cancelled",
       "time limit exceeded (200ms)", 200ms},
      {"await at the top of the body", "const v = await Promise.resolve(41); msg.payload = v + 1; return msg",
       {R"({"payload":42})"}, "", ""},
      {"await as a plain name", "const await = 3; msg.payload = await; return msg", {R"({"payload":3})"}, "", ""},
      {"job queue that grows", "const f = () => { Promise.resolve().then(f); Promise.resolve().then(f) }; f()", {},
       "script memory limit of 32 MB exceeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.Timeout = c.timeout;
    // A small cap for all cases, so that the growing queue reaches it well before the time limit.
    o.ScriptMemory = 32 << 20;
    Outcome r = runCode({c.code}, 1, R"({"payload":1})", o);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.run.Status, c.error.empty() ? "ok" : "error");
    if (!c.runError.empty()) {
      EXPECT_EQ(r.run.Error, c.runError);
    }
  }
  // What a node left pending is not run by the next node of the run.
  Outcome two = runCode({"globalThis.late = 0; new Promise(() => {}).then(() => { late = 1 }); return msg",
                         "Promise.resolve().then(() => { msg.payload = late }); return msg"});
  // The first node's promise never settles, so its callback must not have run by the time the
  // second node reads the global, which is still 0.
  EXPECT_EQ(two.out, (std::vector<std::string>{R"({"payload":0})"}));
}

TEST(FunctionNode, NestedRunEndsAtItsOwnDeadline) {
  // Each run's script starts the next run through a host function; the
  // innermost (depth 3) loops until its own 200 ms deadline, and every outer
  // run goes on with that run's result.
  static const Engine e = New({}, "");
  // Captured by reference because the function hands itself to the inner runs; a copy taken here
  // would be made before it has a value. It has to outlive the runs that use it, which the local
  // variable does.
  std::function<void(workflows::Run&)> setup = [&](workflows::Run& r) {
    auto vm = r.VM();
    ASSERT_TRUE(vm);
    (*vm)->DefineFunction("nest", [&](js::Args& a) {
      // The script passes a number and the host reads it as text: nest(1) starts a run whose code
      // calls nest(2), and that one's code calls nest(3), which loops.
      int depth = std::stoi(a.Text(0).value_or("0"));
      Graph g;
      g.Nodes = {NodeOf("function", "", "{}")};
      g.Nodes[0].ID = "f";
      g.Nodes[0].Config["code"] = depth < 3 ? "return {payload: nest(" + std::to_string(depth + 1) + ")}"
                                            : std::string("while (true) {}");
      RunOptions o;
      // Only the innermost run gets the short limit. The outer ones have ten seconds, so an end
      // after 200 ms can come only from the inner deadline.
      o.Timeout = depth < 3 ? 10s : 200ms;
      o.Setup = setup;
      RunResult inner = e.Execute(Context::Background(), g, g.Nodes[0], {}, o);
      // A run that was cut off has no output, so its reply consists of depth, status and error
      // alone.
      std::string out = inner.Trace.empty() || !inner.Trace[0].Out ? "" : inner.Trace[0].Out->at(0);
      return js::Reply::String(std::to_string(depth) + ":" + inner.Status + ":" + inner.Error + out);
    });
  };
  RunOptions o;
  o.Setup = setup;
  Outcome r = runCode({"return {payload: nest(1)}"}, 1, "{}", o);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.out.size(), 1u);
  // The innermost reply is passed up as a plain string through each level, so its text can be
  // found in the outermost output.
  EXPECT_NE(r.out[0].find(R"(3:error:time limit exceeded (200ms))"), std::string::npos) << r.out[0];
  // Both outer runs ended with ok although the run inside them failed. Each level puts the reply
  // below it into JSON again, hence the escaped quotes.
  EXPECT_EQ(r.out[0].rfind(R"({"payload":"1:ok:{\"payload\":\"2:ok:)", 0), 0u) << r.out[0];
}

// Arguments are joined with spaces: text stays as it is, objects become JSON with sorted keys, and
// undefined and null are written as words.
TEST(ScriptGlobals, ConsoleAndNodeLog) {
  Outcome r = runCode({"console.log('a', {b: 1, a: [2]}, 2, undefined, null); node.info('i');"
                       "console.warn('w'); node.error('e'); console.log('x'.repeat(5000)); return msg"});
  EXPECT_EQ(r.run.Status, "ok");
  // A line of 5,000 characters is cut to 4,000, and a space and an ellipsis mark the cut.
  std::string cut = "info:" + std::string(4000, 'x') + " \xE2\x80\xA6\n";
  EXPECT_EQ(r.logs, "info:a {\"a\":[2],\"b\":1} 2 undefined null\ninfo:i\nwarn:w\nerror:e\n" + cut);
  Outcome cyc = runCode({"const o = {}; o.o = o; console.log(o)"});
  // An object with no JSON form makes the log call throw, which ends the node unless the script
  // catches it.
  EXPECT_EQ(cyc.error, "TypeError: cyclic object value (line 1, column 60)");
}

TEST(ScriptGlobals, Store) {
  auto kv = std::make_shared<MemKV>();
  RunOptions o;
  o.Store = kv;
  // The cases share one store and run in order, so the keys n and o that later cases list were set
  // by earlier ones. The 70,000-byte value is refused by store.set itself: the message names 65536
  // bytes and not the 100 of the store behind it.
  struct Case {
    const char* code;
    const char* out;
  } cases[] = {
      {"store.set('n', 5); return {payload: store.get('n')}", R"({"payload":5})"},
      {"return {payload: [store.get('missing', 0), typeof store.get('missing')]}", R"({"payload":[0,"undefined"]})"},
      {"store.set('o', {a: [1]}); const v = store.get('o'); v.a.push(2); return {payload: [v, store.get('o')]}",
       R"({"payload":[{"a":[1,2]},{"a":[1]}]})"},
      {"store.delete(''); store.delete(); return {payload: store.keys()}", R"({"payload":["n","o"]})"},
      {"return {payload: store.set('u')}", R"({})"},
      {"try { store.set('big', 'x'.repeat(200)) } catch (e) { return {payload: String(e)} }",
       R"j({"payload":"store.set: value too large (max. 100 bytes)"})j"},
      {"try { store.set('huge', 'x'.repeat(70000)) } catch (e) { return {payload: e.message} }",
       R"({"payload":"store.set: value larger than 65536 bytes"})"},
      {"store.delete('u'); return {payload: store.keys()}", R"({"payload":["n","o"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Outcome r = runCode({c.code}, 1, "{}", o);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, (std::vector<std::string>{c.out}));
  }
  // Text that is not JSON reads as null and does not fail the node.
  kv->data["bad"] = "{oops";
  EXPECT_EQ(runCode({"return {payload: store.get('bad')}"}, 1, "{}", o).out,
            (std::vector<std::string>{R"({"payload":null})"}));
  // The same refusal as in the table, but not caught: the node's error then also carries the
  // position in the code.
  EXPECT_EQ(runCode({"store.set('big', 'x'.repeat(200))"}, 1, "{}", o).error,
            "store.set: value too large (max. 100 bytes) (line 1, column 35)");
  // Without a store in the options the global still exists, and using it gives this error.
  EXPECT_EQ(runCode({"store.keys()"}).error, "store is not available (line 1, column 35)");
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions o;
    // Port 0 lets the system pick a free one, so tests can run side by side; the real number is
    // known only after the start.
    o.Addr = "127.0.0.1:0";
    o.Handler = [](http::ResponseWriter& w, http::Request& r) {
      std::string p = r.Path();
      if (p == "/echo") {
        // Reads at most 1 MiB, and a body that cannot be read is echoed as a question mark.
        auto body = r.ReadAll(1 << 20);
        boost::json::object e{{"method", r.Method()}, {"type", r.Header().Get("Content-Type")},
                              {"x", r.Header().Get("X-N")}, {"body", body ? *body : "?"}};
        w.Header().Set("Content-Type", "application/json");
        // The header is sent twice on purpose: the script gets both values as one string, joined
        // with a comma and a space.
        w.Header().Add("X-Two", "a");
        w.Header().Add("X-Two", "b");
        w.WriteHeader(200);
        w.Write(CompactJSON(Value(e)).value_or(""));
        return;
      }
      // The type has to be set before WriteHeader, which sends the headers off.
      w.Header().Set("Content-Type", p == "/html" ? "text/html" : "text/plain");
      w.WriteHeader(p == "/404" ? 404 : 200);
      w.Write(p == "/html" ? "<p>hi</p>" : "nope");
    };
    srv = std::make_unique<http::Server>(o);
    ASSERT_TRUE(srv->Start());
    base = "http://127.0.0.1:" + std::to_string(srv->Port());
  }
  // Open connections get at most five seconds, so a stuck one cannot hold up the tests.
  void TearDown() override { (void)srv->Shutdown(std::chrono::steady_clock::now() + 5s); }

  Outcome run(std::string code) {
    size_t at;
    while ((at = code.find("$BASE")) != std::string::npos) code.replace(at, 5, base);
    RunOptions o;
    // A real client, so these requests go over a local socket to the server above.
    o.Fetch = test::clientFetch(std::make_shared<http::Client>());
    return runCode({code}, 1, "{}", o);
  }

  std::unique_ptr<http::Server> srv;
  std::string base;
};

TEST_F(Fetch, ResponsesAndFailures) {
  // The script gives a lower-case method, a number as header value and an object as body. The
  // server sees POST, the text 5 and JSON with its content type.
  Outcome ok = run(R"(const r = fetch('$BASE/echo', {method: 'post', headers: {'X-N': 5}, body: {a: 1}});
    return {payload: [r.status, r.ok, r.json().body, r.json().type, r.json().method, r.json().x,
                      r.headers['x-two'], r.url === '$BASE/echo']})");
  EXPECT_EQ(ok.out, (std::vector<std::string>{
                        R"({"payload":[200,true,"{\"a\":1}","application/json","POST","5","a, b",true]})"}));
  // A status of 404 is a normal response with ok set to false; it does not throw.
  Outcome missing = run("const r = fetch('$BASE/404'); return {payload: [r.status, r.ok, r.text()]}");
  EXPECT_EQ(missing.out, (std::vector<std::string>{R"({"payload":[404,false,"nope"]})"}));
  Outcome html = run("try { fetch('$BASE/html').json() } catch (e) { return {payload: e.message} }");
  ASSERT_EQ(html.out.size(), 1u);
  EXPECT_NE(html.out[0].find("fetch " + base + "/html: no valid JSON response: "), std::string::npos) << html.out[0];
  // Calls runCode directly, so no fetch function is set and the call fails before a request is
  // made.
  Outcome none = runCode({"fetch('http://127.0.0.1:1/')"});
  EXPECT_EQ(none.error, "fetch http://127.0.0.1:1/: HTTP requests are not available (line 1, column 34)");
}

}  // namespace
}  // namespace kr::workflows

namespace kr::workflows {
namespace {

// A message written into the script's heap is the value its compact JSON
// text parses to there: same keys in the same order, same values.
TEST(MessageArg, IsWhatItsJSONTextParsesTo) {
  // Wraps the number 1 in 600 nested arrays, to test depth rather than size.
  auto deep = [] {
    Value v = 1;
    for (int i = 0; i < 600; ++i) v = boost::json::array{v};
    Message m;
    m["deep"] = v;
    return m;
  };
  auto wide = [] {  // records of more keys than any template takes
    boost::json::array l;
    for (int r = 0; r < 3; ++r) {
      boost::json::object o;
      // The values differ by record and key, for example 239 for k39 of the third record, so a
      // value that lands in the wrong place shows.
      for (int k = 0; k < 40; ++k) o["k" + std::to_string(k)] = r * 100 + k;
      l.push_back(std::move(o));
    }
    Message m;
    m["l"] = std::move(l);
    return m;
  };
  Message odd;
  // Bytes that are not valid UTF-8, in a key as well as in a value.
  odd["bad \xff key"] = "bad \xfe\xff value";
  // This is 2^53 + 1, the first whole number that a double cannot hold, so both ways in have to
  // round it alike.
  odd["big"] = int64_t(9007199254740993);
  odd["huge"] = UINT64_MAX;
  odd["neg0"] = -0.0;
  // The zero byte is appended on its own, because within the literal it would end the string.
  odd["chars"] = std::string("\xE2\x80\xA8 \xF0\x9F\x98\x80 <&> \"\\") + std::string(1, '\0');
  const Message cases[] = {
      boost::json::parse(R"({"b":1,"a":[1,2.5,1e300,"x",[]],"c":{"z":null,"y":true,"x":{}}})").as_object(),
      boost::json::parse(R"({"__proto__":{"x":1},"10":"ten","2":"two","\u00e4":"\u00fc","":"empty"})").as_object(),
      // Objects of one shape and of others in turn: each member keeps its own key.
      boost::json::parse(R"({"l":[{"a":1,"b":2},{"a":3,"b":4},{"b":5,"c":6},{"a":7},{"a":{"a":8,"b":9},"c":10},{"b":11}]})")
          .as_object(),
      // Records of one list of keys, some nested in each other, some with
      // keys that are not kept in slots (an index, __proto__, a repeat).
      boost::json::parse(R"({"l":[{"a":1,"b":"x","c":[1]},{"a":2,"b":"y","c":[2]},)"
                         R"({"a":3,"b":"z","c":{"a":4,"b":"w","c":{"a":5,"b":null,"c":true}}},{"b":6,"c":7}]})")
          .as_object(),
      // Records whose keys come in other orders, or are fewer or more.
      boost::json::parse(R"({"l":[{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":7},{"b":8,"a":9,"c":0},{"b":1,"a":2}]})")
          .as_object(),
      boost::json::parse(R"({"l":[{"1":"a","x":1},{"1":"b","x":2},{"1":"c","x":3}],)"
                         R"("p":[{"__proto__":1,"a":2},{"__proto__":{"a":3},"a":4},{"__proto__":5,"a":6}]})")
          .as_object(),
      wide(),
      odd,
      deep(),
  };
  // One VM serves all cases, so whatever an earlier message left in it is present when a later one
  // is written.
  auto vm = js::VM::New();
  ASSERT_TRUE(vm);
  // A change to one record shows in no other.
  auto f = (*vm)->Compile("probe", "(function(x){ const l = x.l || []; if (l[0]) l[0].a = 'changed'; "
                                    "return [JSON.stringify(x), Object.keys(x).join(','), "
                                    "Object.getPrototypeOf(x) === Object.prototype] })");
  ASSERT_TRUE(f);
  for (const Message& m : cases) {
    SCOPED_TRACE(CompactJSON(m).value_or("(no JSON form)"));
    // The same message goes in twice, first as JSON text for the VM to parse and then as a value
    // written straight into the heap.
    js::Arg text{CompactJSON(m).value_or("{}"), nullptr};
    auto viaText = (*vm)->Call(*f, std::span(&text, 1), 1 << 20);
    js::Arg written = MessageArg(m);
    auto viaHeap = (*vm)->Call(*f, std::span(&written, 1), 1 << 20);
    ASSERT_TRUE(viaText && viaHeap);
    // The reply holds the JSON text, the order of the keys and a check of the prototype, so a
    // difference in any of them fails the case.
    EXPECT_EQ(*viaHeap, *viaText);
  }
}

}  // namespace
}  // namespace kr::workflows
