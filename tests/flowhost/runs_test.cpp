// Runs and their hooks: in-process calls, nesting, outgoing requests, run
// records, the key-value store, the hop rule and the refusals that keep a
// flow from doing what its caller chose.
#include <boost/json/parse.hpp>

#include "api/events.h"
#include "flowhost/flow_fixture.h"
#include "flowhost/internal/redirects.h"
#include "store/activity.h"
#include "store/assets.h"
#include "store/flownodes.h"

namespace kr::flowhost {
namespace {

// Stores small workflows with addFlow and checks what a run does, either through a whole request
// with serve and serveBody or by calling wfFetch, runFlow, noteDelivery and redirectHop directly.
// A request starts the flow's input node, the script or node may call back into the server or out
// to a local Peer, and the result is read from the answer, the stored run records or what the Peer
// saw. Where an internal detail has to be watched, FlowTestAccess swaps the handler or the clock.
// Handlers of a Peer share their notes with the test body under a mutex. The hop test needs no
// server and stands outside the fixture.
class RunsTest : public FlowTest {};

TEST_F(RunsTest, InProcessCallsNestThreeLevelsAndTheFourthIsRefused) {
  // Each level calls the same input again, at one more depth.
  addFlow("nest", scriptInput("nest",
                              "try { const r = fetch('/api/v1/flows/nest'); msg.payload = 'in:' + r.body; }"
                              " catch (e) { msg.payload = 'err:' + e.message; } return msg;"));
  // The visitor's request is depth 0, so the flow runs at depths 0, 1, 2 and 3, and it is the
  // fetch made at depth 3 that is refused.
  Answer a = serve("GET", "/api/v1/flows/nest");
  EXPECT_EQ(a.status, 200);
  // The answer is built from the inside out: the run at depth 3 catches the refusal and returns
  // "err:...", then the runs at depths 2, 1 and 0 each put one "in:" in front. A different limit
  // would change the number of prefixes.
  EXPECT_EQ(a.body, "in:in:in:err:fetch /api/v1/flows/nest: nested too deeply (does the workflow call itself?)");
}

TEST_F(RunsTest, InProcessCallsAreTheWorkflowCallerAndCarryNoCookieOrAuthorization) {
  // A write-guarded route lets the synthetic write caller past its guard.
  addFlow("tok", scriptInput("tok",
                             "const r = fetch('/api/v1/webhooks', {headers: {Cookie: 'kr_session=stolen',"
                             " Authorization: 'Bearer nope'}}); msg.payload = String(r.status); return msg;"));
  // Each entry is the Cookie and the Authorization header of one in-process request, joined by a
  // bar, so a request with neither leaves just the bar.
  std::vector<std::string> seenCookies;
  auto& ctx = FlowTestAccess::context(flows());
  auto real = ctx.ServeHTTP;
  // The wrapper captures real and seenCookies by reference. It therefore has to be taken out again
  // before this function ends, or a later request would call through dead locals.
  ctx.ServeHTTP = [&](http::ResponseWriter& w, http::Request& r) {
    // Only requests made by a flow have a depth above 0; the filter keeps the visitor's own
    // request out of the list.
    if (api::InternalDepth(r.Ctx()) > 0) {
      seenCookies.emplace_back(std::string(r.Header().Get("Cookie")) + "|" +
                               std::string(r.Header().Get("Authorization")));
    }
    real(w, r);
  };
  Answer a = serve("GET", "/api/v1/flows/tok");
  ctx.ServeHTTP = real;
  EXPECT_EQ(a.body, "200");
  // One fetch must give exactly one in-process request. The check is an ASSERT because the next
  // line reads the first element.
  ASSERT_EQ(seenCookies.size(), 1u);
  EXPECT_EQ(seenCookies[0], "|");
  // A header cannot make a request look in-process.
  Answer forged = serve("GET", "/api/v1/webhooks", {{"X-KR-Internal-Depth", "1"}, {"X-KR-Webhook-Hop", "1"}});
  // The depth is read from the request's context, not from its headers, so this anonymous request
  // stays an outside request and the guard turns it away.
  EXPECT_EQ(forged.status, 401);
}

TEST_F(RunsTest, AnAnonymousInputWritesAsTheWorkflowTokenAndTheWriteIsLogged) {
  // The flow's own code chooses the write; its author is the workflow caller,
  // never the anonymous visitor or a session.
  addFlow("make", scriptInput("make",
                              "const s = kr.api('post', 'snippets', {name: 'made', content: 'x'});"
                              " msg.payload = s.name; return msg;"));
  // The visitor sends a session cookie on purpose. If the write were credited to the session of
  // whoever triggered the flow, the log entry below would carry a different author.
  Answer a = serve("GET", "/api/v1/flows/make", {cookie()});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "made");
  store::ActivityFilter f;
  f.Kind = "snippet";
  auto log = store::ListActivity(*store_, f);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  // The escapes are the low opening and high closing quotation marks around the token's name, as
  // the activity log stores them.
  EXPECT_EQ((*log)[0].Author, "Token \u201EWorkflow\u201C");
}

// The four strings are near misses: "//x" starts with a slash but names a host, "ftp:" and
// "mailto:" are other schemes, and "http//x" lacks the colon. A fetch that went through would push
// "ok", which does not contain the expected message.
TEST_F(RunsTest, FetchRefusesWhatIsNeitherAPathNorHTTP) {
  addFlow("urls", scriptInput("urls",
                              "const out = []; for (const u of ['//x', 'ftp://x/y', 'mailto:a@b', 'http//x']) {"
                              " try { fetch(u); out.push('ok'); } catch (e) { out.push(e.message); } }"
                              " msg.payload = out; return msg;"));
  Answer a = serve("GET", "/api/v1/flows/urls");
  auto v = boost::json::parse(a.body);
  ASSERT_TRUE(v.is_array()) << a.body;
  for (const auto& e : v.get_array()) {
    EXPECT_NE(std::string(e.get_string()).find("only http(s) URLs or paths starting with / are allowed"),
              std::string::npos)
        << e;
  }
}

// What browsers and curl take goes out percent-encoded; a URL that is still
// refused says why.
TEST_F(RunsTest, FetchEncodesWhatBrowsersAcceptAndNamesWhatIsWrong) {
  // The peer answers with the request target exactly as it arrived, so the body shows what was
  // sent over the wire.
  Peer peer([&](http::ResponseWriter& w, http::Request& r) { w.Write(std::string(r.Target())); });
  // The bar becomes %7C, a blank %20, and the two UTF-8 bytes of the umlaut one escape each. The
  // last row guards against double encoding: %41 is already an escape and must not turn into
  // %2541, nor be decoded to A.
  struct Case {
    std::string url, want;
  } cases[] = {
      {peer.URL("/x?a=a|b"), "/x?a=a%7Cb"},
      {peer.URL("/K\xC3\xB6ln?q=Dom Platz"), "/K%C3%B6ln?q=Dom%20Platz"},
      {peer.URL("/ok?a=%41"), "/ok?a=%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = flows().wfFetch(Context::Background(), "GET", c.url, {}, "");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Body, c.want);
  }
  // A blank in the path or query can be encoded, but one in the host cannot, so the URL is refused
  // and the message quotes the host part.
  auto bad = flows().wfFetch(Context::Background(), "GET", "http://ex ample.org/x", {}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid URL: the host or port \"ex ample.org\" is not valid");
}

TEST_F(RunsTest, AnswersUpToTenMiBArriveAndOneByteMoreFails) {
  // 10 shifted left by 20 is 10,485,760 bytes, the largest body accepted. The error message calls
  // the same limit 10 MB.
  constexpr size_t kLimit = size_t(10) << 20;
  // The test counts bytes, so the stylesheet has to come back at the length it was stored with.
  // The minifier is pointed at a path that does not exist.
  restart([](api::StartOptions& o) { o.Minifier = "/nonexistent-minifier"; });
  store::Asset big;
  big.Name = "big";
  big.Kind = "css";
  big.Content = std::string(kLimit, 'a');
  ASSERT_TRUE(store::CreateAsset(*store_, big));
  // Copied only after big was stored, then given its own name and one more byte. The URLs below
  // need the ID of each asset, so both have to be created before the table is built.
  store::Asset over = big;
  over.Name = "over";
  over.Content += "a";
  ASSERT_TRUE(store::CreateAsset(*store_, over));
  Peer peer([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    // The peer sends the limit exactly, or one byte more for "/over", to mirror the two assets.
    w.Write(std::string(kLimit + (r.Path() == "/over" ? 1 : 0), 'b'));
  });
  // The first two URLs are paths and are served in-process, the other two go over the network.
  // Both ways must stop at the same byte with the same message.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"/_assets/css/" + std::to_string(big.ID) + ".css", true},
      {"/_assets/css/" + std::to_string(over.ID) + ".css", false},
      {peer.URL("/exact"), true},
      {peer.URL("/over"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = flows().wfFetch(Context::Background(), "GET", c.url, {}, "");
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Status, 200);
      EXPECT_EQ(res->Body.size(), kLimit);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), "response larger than 10 MB");
    }
  }
}

TEST_F(RunsTest, OutgoingRequestsCarryTheHopAboveZeroAndTheNodesUserAgent) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  Peer peer([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(r.Header().Get("X-KR-Webhook-Hop")), std::string(r.Header().Get("User-Agent")));
    w.WriteHeader(204);
  });
  // Hop 0 sends no hop header at all, and hop 2 goes out as "2", not raised on the way. The last
  // row gives the agent in lower case: header names ignore case, so it has to replace the default.
  struct Case {
    int hop;
    std::map<std::string, std::string> headers;
    std::string wantHop, wantAgent;
  } cases[] = {
      {0, {}, "", "KorvaneCMS-Workflow/1.0"},
      {2, {}, "2", "KorvaneCMS-Workflow/1.0"},
      {0, {{"user-agent", "mine/2"}}, "", "mine/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hop);
    Context ctx = c.hop ? api::WithWebhookHop(Context::Background(), c.hop) : Context::Background();
    auto res = flows().wfFetch(ctx, "GET", peer.URL(), c.headers, "");
    ASSERT_TRUE(res) << res.error().Message();
    // Taken only after wfFetch has returned. Holding the lock during the request would block the
    // peer's handler, which needs it to answer.
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // The list grows over all rows, so the last entry is the one that belongs to this row.
    EXPECT_EQ(seen.back().first, c.wantHop);
    EXPECT_EQ(seen.back().second, c.wantAgent);
  }
}

TEST_F(RunsTest, MetadataAddressesAreRefusedDirectlyAndBehindARedirect) {
  std::atomic<int> hits = 0;
  Peer peer([&](http::ResponseWriter& w, http::Request&) {
    ++hits;
    w.Header().Set("Location", "http://169.254.169.254/latest/meta-data/");
    w.WriteHeader(302);
  });
  // The first URL names the address itself; the second reaches it only through the peer's 302. The
  // check has to run again for each redirect target, not just for the URL the flow gave.
  for (const std::string& url : {std::string("http://169.254.169.254/latest/meta-data/"), peer.URL("/go")}) {
    SCOPED_TRACE(url);
    auto res = flows().wfFetch(Context::Background(), "GET", url, {}, "");
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find("link-local/metadata"), std::string::npos) << res.error().Message();
  }
  // One hit in total: the direct URL never involves the peer, and the second one asks the peer
  // once before its redirect is refused.
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(RunsTest, RedirectsKeepCredentialsOnTheOriginAndNeverDowngrade) {
  // An origin is scheme, host and port, so going from http to https or to port 8443 counts as new
  // although the host stays. Going from https to http is refused, as is ftp. A relative location
  // keeps the origin and loses its fragment, and "//b.example/z" takes over the scheme of the page
  // it came from. In refused rows newOrigin is not looked at.
  struct Case {
    std::string from, location;
    std::string wantURL;  // empty: refused
    bool newOrigin;
  } cases[] = {
      {"https://a.example/x", "http://a.example/y", "", false},
      {"https://a.example/x", "/y#frag", "https://a.example/y", false},
      {"http://a.example/x", "https://a.example/y", "https://a.example/y", true},
      {"https://a.example/x", "https://b.example/y", "https://b.example/y", true},
      {"https://a.example/x", "https://a.example:8443/y", "https://a.example:8443/y", true},
      {"http://a.example/x", "ftp://a.example/y", "", false},
      {"http://a.example/x", "//b.example/z", "http://b.example/z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto hop = redirectHop(c.from, c.location);
    if (c.wantURL.empty()) {
      EXPECT_FALSE(hop);
      continue;
    }
    ASSERT_TRUE(hop) << hop.error().Message();
    EXPECT_EQ(hop->URL, c.wantURL);
    EXPECT_EQ(hop->NewOrigin, c.newOrigin);
  }
  // Across origins the caller's Authorization stays behind.
  std::mutex mu;
  std::vector<std::string> auth;
  std::unique_ptr<Peer> second = std::make_unique<Peer>([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    auth.emplace_back(r.Header().Get("Authorization"));
    w.WriteHeader(204);
  });
  // 127.0.0.1 and localhost are different origins of the same peer.
  std::string target = second->URL("/end");
  target.replace(target.find("127.0.0.1"), 9, "localhost");
  Peer first([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      auth.emplace_back(r.Header().Get("Authorization"));
    }
    w.Header().Set("Location", target);
    w.WriteHeader(307);
  });
  auto res = flows().wfFetch(Context::Background(), "GET", first.URL("/start"), {{"Authorization", "Bearer s3"}}, "");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 204);
  std::lock_guard lock(mu);
  // The first peer got the header, the second an empty one. The order is fixed because the second
  // request is made only after the first has answered.
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer s3", ""}));
}

// A path written in the node's configuration may be served in-process with the workflow caller's
// rights. Here the path comes from the visitor's JSON body through the placeholder, and it must
// fail instead of reaching the collections route with those rights.
TEST_F(RunsTest, APlaceholderURLIsNeverServedInProcess) {
  // http-in -> http-request with the URL taken wholly from the request.
  addFlow("relay", chain({node("n0", "http-in", R"({"path":"relay","method":"POST","public":true})"),
                          node("n1", "http-request", R"({"url":"{{ msg.payload.url }}","ret":"text"})"),
                          node("n2", "http-response", "{}")}));
  Answer a = serveBody("POST", "/api/v1/flows/relay", R"({"url":"/api/v1/collections"})",
                       {{"Content-Type", "application/json"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "workflow.failed");
  // The flow above is the first one in this test's store, so its ID is 1. The reason for the
  // failure is read from its run record.
  auto r = runs(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].Error.find("not a path of this server"), std::string::npos) << r[0].Error;
}

TEST_F(RunsTest, FlowAnswersSetNoCookieAndAreSandboxed) {
  // The four headers cover three outcomes: Set-Cookie is dropped, the policy is replaced by the
  // server's own "sandbox", and the content type and x-flow pass through. The nosniff header is
  // not set by the flow at all.
  addFlow("echo", chain({node("n0", "http-in", R"({"path":"echo","public":true})"),
                         node("n1", "http-response",
                              R"({"headers":[{"name":"Set-Cookie","value":"kr_session=evil"},)"
                              R"({"name":"content-type","value":"text/html"},)"
                              R"({"name":"Content-Security-Policy","value":"default-src *"},)"
                              R"({"name":"x-flow","value":"1"}]})")}));
  Answer a = serve("GET", "/api/v1/flows/echo?q=%3Cscript%3E");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.header.Has("Set-Cookie"));
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html");
  EXPECT_EQ(a.header.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header.Get("X-Flow"), "1");
}

// Promises in a script: through an anonymous request to a public input and
// through the run route, the jobs run before the answer is taken and the
// server lives on.
TEST_F(RunsTest, ScriptPromisesSettleBeforeTheAnswer) {
  // A promise that the script returns is awaited and its value becomes the message, so its
  // rejection fails the run. A rejection nobody handles and nobody returns leaves the run alone.
  // In the second row 2 goes in, is multiplied by 3 and comes out as "got 6".
  struct Case {
    const char* name;
    std::string code;
    int status;
    std::string has;  // in the input's answer, and in the run route's
  } cases[] = {
      {"resolved then", "Promise.resolve().then(() => 1); msg.payload = 'plain'; return msg;", 200, "plain"},
      {"chain of then", "Promise.resolve(2).then((x) => x * 3).then((x) => { msg.payload = 'got ' + x }); return msg;",
       200, "got 6"},
      {"async IIFE with await", "(async () => { await null; msg.payload = 'awaited' })(); return msg;", 200, "awaited"},
      {"rejected, unhandled", "Promise.reject(new Error('nobody')); msg.payload = 'fine'; return msg;", 200, "fine"},
      {"returned async function", "return (async () => { await null; msg.payload = 'later'; return msg })();", 200,
       "later"},
      {"returned rejection", "return (async () => { await null; throw new Error('late boom') })();", 500, "late boom"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flows of earlier rows stay stored, so each row needs a path of its own.
    const std::string path = "promise" + std::to_string(i++);
    int64_t id = addFlow(path, scriptInput(path, c.code));
    Answer a = serve("GET", "/api/v1/flows/" + path);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_NE(a.body.find(c.has), std::string::npos) << a.body;
    } else {
      // Read before the run route is called below, so the only record so far is that of the GET.
      ASSERT_FALSE(runs(id).empty());
      EXPECT_NE(runs(id)[0].Error.find(c.has), std::string::npos) << runs(id)[0].Error;
    }
    Answer run = serveBody("POST", "/api/v1/workflows/" + std::to_string(id) + "/run", R"({"node":"n0"})",
                           {bearer(kMaster)});
    // The run route answers 200 even if the run itself failed; "late boom" is then found in the
    // body and not in the status.
    EXPECT_EQ(run.status, 200) << run.body;
    EXPECT_NE(run.body.find(c.has), std::string::npos) << run.body;
  }
}

TEST_F(RunsTest, RunRecordsKeepTheNewestFiftyWithEmptyLogsAsAList) {
  int64_t id = addFlow("quiet", chain({node("n0", "http-in", R"({"path":"quiet","public":true})")}));
  // 51 runs are one more than the store keeps. A flow without a response node answers 204.
  for (int i = 0; i < 51; ++i) ASSERT_EQ(serve("GET", "/api/v1/flows/quiet").status, 204);
  auto r = runs(id);
  ASSERT_EQ(r.size(), 50u);
  EXPECT_EQ(r[0].Trigger, "http");
  EXPECT_EQ(r[0].Status, "ok");
  EXPECT_EQ(r[0].Logs, "[]");
  EXPECT_EQ(r[0].Result, "");
  // 2 to the power of 40 is about 1.1 trillion. A present-day time in seconds is near 1.7 billion
  // and would fail, while the same time in milliseconds is near 1.7 trillion and passes.
  EXPECT_GT(r[0].StartedAt, int64_t(1) << 40);  // milliseconds
}

TEST_F(RunsTest, ARecordThatCannotBeStoredIsLoggedAndTheRunStillAnswers) {
  store::Workflow ghost;  // never stored: its run record has no workflow row
  ghost.ID = 999;
  ghost.Name = "ghost";
  auto g = workflows::Parse(chain({node("n0", "http-in", R"({"path":"g"})"), node("n1", "http-response", "{}")}));
  ASSERT_TRUE(g);
  auto graph = std::make_shared<const workflows::Graph>(std::move(*g));
  LogCapture logs;
  FlowResult res = flows().runFlow(Context::Background(), ghost, graph, graph->Nodes[0], {{"payload", "hi"}}, "manual",
                                   std::chrono::seconds(5));
  // The ID stays 0 because the record was not inserted. The outcome and the response below come
  // from the run itself and must not depend on that.
  EXPECT_EQ(res.Run.ID, 0);
  EXPECT_EQ(res.Result.Status, "ok");
  ASSERT_TRUE(res.Response);
  EXPECT_EQ(res.Response->Body, "hi");
  EXPECT_TRUE(logs.Has("workflows: "));
}

TEST_F(RunsTest, TheKeyValueStoreKeepsTheStoresLimits) {
  // Each pair sits right at a limit: 200 characters are the longest key, and 65534 the longest of
  // these strings. With its two JSON quotes that string takes 65536 bytes, and one more character
  // makes 65537.
  addFlow("kv", scriptInput("kv",
                            "const out = [];"
                            "const tries = [['k'.repeat(200), 1], ['k'.repeat(201), 1], ['v', 'x'.repeat(65534)],"
                            " ['w', 'x'.repeat(65535)]];"
                            "for (const [k, v] of tries) { try { store.set(k, v); out.push('ok'); }"
                            " catch (e) { out.push(e.message); } }"
                            "out.push(store.get('v').length); msg.payload = out; return msg;"));
  Answer a = serve("GET", "/api/v1/flows/kv");
  auto v = boost::json::parse(a.body);
  ASSERT_TRUE(v.is_array()) << a.body;
  const auto& out = v.get_array();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "ok");
  EXPECT_NE(std::string(out[1].get_string()).find("key is missing or longer than 200 characters"), std::string::npos);
  EXPECT_EQ(out[2], "ok");
  EXPECT_NE(std::string(out[3].get_string()).find("larger than"), std::string::npos);
  // The number may be held as an integer or a double after parsing; to_number accepts both. The
  // length shows that the value came back whole.
  EXPECT_EQ(out[4].to_number<double>(), 65534);
}

TEST_F(RunsTest, CustomNodesComeFromTheStoreAndAMissingOneFailsTheNode) {
  store::FlowNode def;
  def.Key = "shout";
  def.Name = "Shout";
  def.Inputs = 1;
  // One output without a label; the node passes its message on through it.
  def.Outputs = {""};
  def.Params = "[]";
  def.Code = "msg.payload = 'HEY'; return msg;";
  ASSERT_TRUE(store::CreateFlowNode(*store_, def));
  // Both flows can be stored, though no node with the key "gone" exists. The key is looked up when
  // the node runs, so the error appears only in the answer to the request.
  for (const std::string& key : {std::string("shout"), std::string("gone")}) {
    addFlow("c-" + key,
            chain({node("n0", "http-in", R"({"path":"c/)" + key + R"(","public":true})"),
                   node("n1", "custom", R"({"node":")" + key + R"("})"), node("n2", "http-response", "{}")}));
  }
  EXPECT_EQ(serve("GET", "/api/v1/flows/c/shout").body, "HEY");
  Answer gone = serve("GET", "/api/v1/flows/c/gone", {bearer(writeToken_)});
  EXPECT_EQ(gone.status, 500);
  // The quotes around the key are expected with a backslash, since the message stands inside a
  // JSON string.
  EXPECT_NE(gone.body.find("custom node \\\"gone\\\" does not exist (anymore)"), std::string::npos) << gone.body;
}

TEST_F(RunsTest, MailFailsUntilEmailDeliveryIsSetUp) {
  // This input is not marked public, so the request below has to bring a token.
  addFlow("mail", chain({node("n0", "http-in", R"({"path":"mail"})"),
                         node("n1", "mail", R"({"to":"a@example.com","subject":"s"})")}));
  Answer a = serve("GET", "/api/v1/flows/mail", {bearer(writeToken_)});
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("no email delivery set up"), std::string::npos) << a.body;
}

TEST(Hop, HeaderRaisesTheHopCappedAtThreeAndNeverLowersIt) {
  // Values above 3 are cut to 3, blanks around a number are ignored, and text, negative numbers
  // and an empty header count as 0. The larger of start and header wins: start 2 with "1" stays 2,
  // start 1 with "2" becomes 2.
  struct Case {
    int start;
    const char* header;
    int want;
  } cases[] = {{0, "7", 3}, {0, "2", 2}, {0, " 1 ", 1}, {0, "0", 0}, {0, "-2", 0},
               {0, "x", 0}, {0, "", 0},  {2, "1", 2},   {1, "2", 2}, {3, "9", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Context ctx = c.start ? api::WithWebhookHop(Context::Background(), c.start) : Context::Background();
    EXPECT_EQ(api::WebhookHop(withWebhookHop(ctx, c.header)), c.want);
  }
}

TEST_F(RunsTest, DeliveriesAreForgottenAfterTenMinutes) {
  // The clock is shared with the lambda by value of the pointer, so it stays valid if the family
  // asks for the time after the test body has ended. It must be set before the first delivery is
  // noted, or d1 would get a real time stamp.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  FlowTestAccess::setSteady(flows(), [now] { return *now; });
  flows().noteDelivery("d1");
  *now += std::chrono::minutes(11);
  // Eleven minutes later d1 is still known, because looking it up does not clear anything. Old
  // entries are removed when the next delivery is noted, which is why d1 is gone only after d2.
  EXPECT_TRUE(flows().knownDelivery("d1"));
  flows().noteDelivery("d2");
  EXPECT_FALSE(flows().knownDelivery("d1"));
  EXPECT_TRUE(flows().knownDelivery("d2"));
}

}  // namespace
}  // namespace kr::flowhost
