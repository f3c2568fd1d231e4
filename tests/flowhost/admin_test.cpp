// The administration routes of workflows and custom node types over a real
// Server: saves and their checks, next runs, manual runs, the key-value
// store, deletes through the recycle bin, restores, usage and tests of
// custom nodes, masking for read-only tokens and concurrent saves.
#include <boost/json.hpp>
#include <thread>

#include "flow_fixture.h"
#include "store/flownodes.h"
#include "store/revisions.h"
#include "store/trash.h"

namespace kr::flowhost {
namespace {

namespace json = boost::json;

class AdminTest : public FlowTest {
 protected:
  // Sends each request with the master token, so rights play no part unless a test calls serve()
  // with a token of its own.
  Answer call(std::string_view method, std::string_view path, const std::string& body = "") {
    return serveBody(method, path, body, {bearer(kMaster)});
  }
  // Throws on a body that isn't JSON, which ends the test as a failure at that point.
  json::value parse(const Answer& a) { return json::parse(a.body); }
  // Returns the new id, or 0 when the save was refused. The check is not fatal, so the test goes
  // on, and requests for workflow 0 then fail as well.
  int64_t create(const std::string& body) {
    auto a = call("POST", "/api/v1/workflows", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? parse(a).at("id").as_int64() : 0;
  }
  // The path and method are pasted into the JSON as they are, so they must not hold quotes or
  // backslashes.
  std::string hook(const std::string& id, const std::string& path, const std::string& method) {
    return node(id, "http-in", R"({"path":")" + path + R"(","method":")" + method + R"("})");
  }
};

TEST_F(AdminTest, SavesAndTheirChecks) {
  // Takes every method on "orders/{no}" and is the workflow that the cases below clash with.
  int64_t anyOrders = create(R"({"name":"Orders","flow":)" + chain({hook("n0", "orders/{no}", "ANY")}) + "}");
  // The cases run in order against one store, and the ones answered with 201 stay there for the
  // checks after the loop. A parameter's name makes no difference to a clash: "orders/{id}" for
  // GET meets "orders/{no}" for ANY. The literal "orders/new" is a path of its own, and a disabled
  // workflow claims nothing yet.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"a name only", "POST", "/api/v1/workflows", R"({"name":"  Plain  "})", 201, ""},
      {"blank name", "POST", "/api/v1/workflows", R"({"name":"   "})", 400, "common.nameRequired"},
      {"junk flow", "POST", "/api/v1/workflows", R"({"name":"J","flow":{"nodes":7}})", 400,
       "workflow.flowInvalidJSON"},
      {"missing custom node", "POST", "/api/v1/workflows",
       R"({"name":"C","flow":)" + chain({node("n0", "inject", "{}"), node("n1", "custom", R"({"node":"nope"})")}) + "}",
       400, "flowNode.customMissing"},
      {"GET input against ANY", "POST", "/api/v1/workflows",
       R"({"name":"Clash","flow":)" + chain({hook("n0", "orders/{id}", "GET")}) + "}", 409, "workflow.hookTaken"},
      {"disabled clash is fine", "POST", "/api/v1/workflows",
       R"({"name":"Later","enabled":false,"flow":)" + chain({hook("n0", "orders/{id}", "GET")}) + "}", 201, ""},
      {"GET orders/new is another path", "POST", "/api/v1/workflows",
       R"({"name":"New","flow":)" + chain({hook("n0", "orders/new", "GET")}) + "}", 201, ""},
      {"malformed id", "GET", "/api/v1/workflows/x", "", 400, "common.invalidParam"},
      {"unknown id", "GET", "/api/v1/workflows/999", "", 404, "common.notFound"},
      {"stale base", "PUT", "/api/v1/workflows/" + std::to_string(anyOrders), R"({"base_updated_at":1})", 409,
       "common.conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An answer without an error has an empty code, so successful cases are compared here too.
    EXPECT_EQ(a.code(), c.code) << a.body;
  }
  // The list comes sorted by name and not by creation. "Plain" was sent with blanks around it, so
  // its name here shows that they were trimmed. The indexes 0 and 3 used below rest on this order.
  auto all = parse(call("GET", "/api/v1/workflows")).as_array();
  std::vector<std::string> names;
  for (auto& w : all) names.emplace_back(w.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Later", "New", "Orders", "Plain"}));
  auto plain = all[3].as_object();
  EXPECT_TRUE(plain.at("enabled").as_bool());
  // A save with only a name gets an enabled workflow with an empty flow, and without a schedule
  // next_run is 0.
  EXPECT_EQ(json::serialize(plain.at("flow")), R"({"nodes":[],"wires":[]})");
  EXPECT_EQ(plain.at("next_run").as_int64(), 0);

  // Enabling the parked one now clashes and names the other workflow.
  const std::string later = std::to_string(all[0].at("id").as_int64());
  auto a = call("PUT", "/api/v1/workflows/" + later, R"({"enabled":true})");
  EXPECT_EQ(a.status, 409);
  // The path in the answer is spelled as in the workflow being saved, with "{id}", and not as in
  // the one that holds it, with "{no}".
  EXPECT_EQ(parse(a).at("params"), (json::object{{"path", "/api/v1/flows/orders/{id}"}, {"workflow", "Orders"}}));
  // A PUT of `enabled` only keeps the rest.
  a = call("PUT", "/api/v1/workflows/" + std::to_string(anyOrders), R"({"enabled":false,"description":"d"})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = call("PUT", "/api/v1/workflows/" + std::to_string(anyOrders), R"({"enabled":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto o = parse(a).as_object();
  EXPECT_EQ(o.at("name").as_string(), "Orders");
  EXPECT_EQ(o.at("description").as_string(), "d");
  EXPECT_NE(json::serialize(o.at("flow")).find("orders/{no}"), std::string::npos);
}

TEST_F(AdminTest, NextRunIsTheEarliestComingSchedule) {
  auto sched = [](const std::string& id, const std::string& cron) {
    return node(id, "inject", R"({"cron":")" + cron + R"("})");
  };
  // `zero` marks the cases without a coming run. A date that never occurs, like the 30th of
  // February, can still be saved and simply has no next run, just like a disabled workflow.
  struct Case {
    std::string name, flow;
    bool enabled;
    bool zero;
  } cases[] = {
      {"two schedules",
       R"({"nodes":[)" + sched("n0", "0 3 * * *") + "," + sched("n1", "*/5 * * * *") + R"(],"wires":[]})", true, false},
      {"disabled", chain({sched("n0", "*/5 * * * *")}), false, true},
      {"30th of February", chain({sched("n0", "0 0 30 2 *")}), true, true},
  };
  // A multiple of five minutes: the next five-minute mark is 300 s away in
  // every zone.
  const int64_t now = 1800000000;
  FlowTestAccess::setNow(flows(), [now] { return now; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = create(R"({"name":")" + c.name + R"(","enabled":)" + (c.enabled ? "true" : "false") +
                        R"(,"flow":)" + c.flow + "}");
    int64_t next = parse(call("GET", "/api/v1/workflows/" + std::to_string(id))).at("next_run").as_int64();
    // The daily schedule at 3:00 also falls on a five-minute mark, so it can't come before now +
    // 300, and the result holds whatever the time zone.
    EXPECT_EQ(next, c.zero ? 0 : now + 300);
  }
}

TEST_F(AdminTest, ManualRuns) {
  // Puts what the start node delivered into the answer: the payload under "got" and the request
  // under "req", with null when the run has none.
  const std::string echo = node("n1", "function", R"({"code":"msg.payload = {got: msg.payload, req: msg.req || null}; return msg;"})");
  const std::string respond = node("n2", "http-response", "{}");
  auto flow = [&](const std::string& start) { return chain({start, echo, respond}); };
  int64_t inj = create(R"({"name":"Inj","enabled":false,"flow":)" +
                       flow(node("n0", "inject", R"({"payloadType":"json","payload":"{\"a\":1}"})")) + "}");
  int64_t web = create(R"({"name":"Web","flow":)" + flow(hook("n0", "hook/{x}", "POST")) + "}");
  struct Case {
    std::string name;
    int64_t id;
    std::string body;
    int status;
    std::string code, bodyHas;
  } cases[] = {
      {"inject of a disabled workflow", inj, "", 200, "", R"(\"got\":{\"a\":1})"},
      {"http-in needs node", web, "{}", 400, "workflow.noStartNode", ""},
      {"http-in by id", web, R"({"node":"n0","payload":{"k":"v"}})", 200, "",
       R"(\"req\":{\"body\":\"{\\\"k\\\":\\\"v\\\"}\",\"headers\":{},\"method\":\"POST\",\"params\":{},\"path\":\"/api/v1/flows/hook/{x}\",\"query\":{}})"},
      {"unsaved flow", inj, R"({"flow":)" + flow(node("n0", "inject", "{}")) + R"(,"payload":"given"})", 200, "",
       R"(\"got\":\"given\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = serveBody("POST", "/api/v1/workflows/" + std::to_string(c.id) + "/run", c.body, {bearer(kMaster)});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
    if (!c.bodyHas.empty()) {
      EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
    }
  }
  // The stored flow and the unsaved one each left a run under this workflow. The runs of "Web" are
  // not among them.
  EXPECT_EQ(runs(inj).size(), 2u);
  auto stored = parse(call("GET", "/api/v1/workflows/" + std::to_string(inj)));
  EXPECT_NE(json::serialize(stored.at("flow")).find("payloadType"), std::string::npos);  // unsaved flow not saved
  auto list = parse(call("GET", "/api/v1/workflows/" + std::to_string(inj) + "/runs")).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("trigger").as_string(), "manual");
  EXPECT_EQ(call("DELETE", "/api/v1/workflows/" + std::to_string(inj) + "/runs").status, 204);
  EXPECT_TRUE(runs(inj).empty());
}

TEST_F(AdminTest, StoreRoutesAndDeleteThroughTheRecycleBin) {
  int64_t id = create(R"({"name":"KV","flow":)" + chain({node("n0", "inject", "{}")}) + "}");
  const std::string base = "/api/v1/workflows/" + std::to_string(id);
  // Written directly to the store, so the routes below are tested on known keys.
  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(store::SetWorkflowKV(*store_, id, k, "1"));
  EXPECT_EQ(call("DELETE", base + "/store?key=b").status, 204);
  // Deleting a key that isn't there is answered like a real delete.
  EXPECT_EQ(call("DELETE", base + "/store?key=missing").status, 204);
  auto kv = parse(call("GET", base + "/store")).as_array();
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(kv[0].at("key").as_string(), "a");
  // Without a key the same route empties the whole store of the workflow.
  EXPECT_EQ(call("DELETE", base + "/store").status, 204);
  EXPECT_TRUE(parse(call("GET", base + "/store")).as_array().empty());
  EXPECT_EQ(call("GET", "/api/v1/workflows/999/store").status, 404);

  // Gives the workflow a stored value, a revision through the PUT and a run, so that the three
  // empty checks at the end show a removal and not something that never existed.
  ASSERT_TRUE(store::SetWorkflowKV(*store_, id, "kept", "in the bin"));
  ASSERT_EQ(call("PUT", base, R"({"description":"v2"})").status, 200);
  ASSERT_EQ(call("POST", base + "/run").status, 200);
  ASSERT_EQ(call("DELETE", base).status, 204);
  EXPECT_EQ(call("DELETE", base).status, 404);
  auto trash = store::ListTrash(*store_);
  ASSERT_TRUE(trash);
  // One entry stands for the whole delete: the second DELETE found nothing and added none.
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].Kind, "workflow");
  EXPECT_TRUE(runs(id).empty());
  EXPECT_TRUE(store::ListRevisions(*store_, "workflow", id)->empty());
  EXPECT_TRUE(store::WorkflowKV(*store_, id)->empty());
}

TEST_F(AdminTest, RestoreOfAnOlderRevision) {
  int64_t id = create(R"({"name":"First","flow":)" + chain({node("n0", "inject", "{}")}) + "}");
  const std::string base = "/api/v1/workflows/" + std::to_string(id);
  // The PUT files the state before it as a revision. Creating a workflow files none, so there is
  // exactly one and it holds "First".
  ASSERT_EQ(call("PUT", base, R"({"name":"Second"})").status, 200);
  auto revs = store::ListRevisions(*store_, "workflow", id);
  ASSERT_TRUE(revs);
  ASSERT_EQ(revs->size(), 1u);
  auto a = call("POST", "/api/v1/revisions/" + std::to_string((*revs)[0].ID) + "/restore");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a).at("name").as_string(), "First");
  // Reads the workflow again, as the restore's answer alone wouldn't show that the change was
  // stored.
  EXPECT_EQ(parse(call("GET", base)).at("name").as_string(), "First");

  auto n = call("POST", "/api/v1/flow-nodes", R"({"name":"Shout","code":"return msg"})");
  ASSERT_EQ(n.status, 201) << n.body;
  const std::string nid = std::to_string(parse(n).at("id").as_int64());
  // The same steps for a custom node type: its revisions have their own kind, "flownode", but are
  // restored through the same route.
  ASSERT_EQ(call("PUT", "/api/v1/flow-nodes/" + nid, R"({"code":"msg.x = 1; return msg"})").status, 200);
  auto nrevs = store::ListRevisions(*store_, "flownode", std::stoll(nid));
  ASSERT_TRUE(nrevs && nrevs->size() == 1u);
  a = call("POST", "/api/v1/revisions/" + std::to_string((*nrevs)[0].ID) + "/restore");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a).at("code").as_string(), "return msg");
}

TEST_F(AdminTest, ReadOnlyTokensSeeMaskedRequests) {
  // Carries a secret in each place that gets masked: the user and password in the address, a query
  // value and a header value.
  const std::string req = node("n1", "http-request",
                               R"({"url":"https://user:pw@api.example/v1?key=s3cret&x=1","headers":[{"name":"Authorization","value":"Bearer tok"}]})");
  int64_t id = create(R"({"name":"Req","flow":)" + chain({node("n0", "inject", "{}"), req}) + "}");
  // The list and the single workflow are separate routes, and both have to mask.
  for (const auto& path : {std::string("/api/v1/workflows"), "/api/v1/workflows/" + std::to_string(id)}) {
    SCOPED_TRACE(path);
    auto ro = serve("GET", path, {bearer(readToken_)});
    ASSERT_EQ(ro.status, 200);
    EXPECT_EQ(ro.body.find("s3cret"), std::string::npos) << ro.body;
    EXPECT_EQ(ro.body.find("Bearer tok"), std::string::npos);
    EXPECT_EQ(ro.body.find("user:pw"), std::string::npos);
    EXPECT_NE(ro.body.find("https://api.example/v1?key=\\u0026x="), std::string::npos) << ro.body;
    // A token that may write gets the values unmasked; saving a masked flow back would otherwise
    // overwrite them.
    auto rw = serve("GET", path, {bearer(writeToken_)});
    EXPECT_NE(rw.body.find("s3cret"), std::string::npos);
    EXPECT_NE(rw.body.find("Bearer tok"), std::string::npos);
  }
}

TEST_F(AdminTest, ConcurrentSavesEnableOneInput) {
  // Sized before the threads start, so each one writes only its own element and the vector never
  // grows under them.
  std::vector<int> statuses(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value, because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] {
      statuses[i] = call("POST", "/api/v1/workflows",
                         R"({"name":"W)" + std::to_string(i) + R"(","flow":)" + chain({hook("n0", "same", "GET")}) + "}")
                        .status;
    });
  }
  for (auto& t : ts) t.join();
  // The check for a taken path and the save have to be one step. If two requests could both check
  // before either saved, more than one would get 201.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
}

TEST_F(AdminTest, CustomNodeTypes) {
  auto a = call("POST", "/api/v1/flow-nodes", R"({"name":"Grüße Senden"})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto n = parse(a).as_object();
  // The key is derived from the name: lower case, ü as ue, ß as ss and the blank as a hyphen. The
  // fields left out get defaults: one input, one unnamed output and code that passes the message
  // on.
  EXPECT_EQ(n.at("key").as_string(), "gruesse-senden");
  EXPECT_EQ(n.at("inputs").as_int64(), 1);
  EXPECT_EQ(n.at("outputs"), (json::array{""}));
  EXPECT_EQ(n.at("code").as_string(), "return msg");
  const std::string id = std::to_string(n.at("id").as_int64());

  // A name that differs only in case leads to the same key and is refused, and "!!!" leaves
  // nothing to build a key from. A PUT that sends another key succeeds but changes only the other
  // fields, which the GET after the loop confirms; workflows refer to the node by that key.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"same derived key", "POST", "/api/v1/flow-nodes", R"({"name":"grüße senden"})", 409, "flowNode.keyTaken"},
      {"empty derived key", "POST", "/api/v1/flow-nodes", R"({"name":"!!!"})", 400, "flowNode.keyInvalid"},
      {"blank name", "POST", "/api/v1/flow-nodes", R"({"name":"  "})", 400, "common.nameRequired"},
      {"PUT keeps the key", "PUT", "/api/v1/flow-nodes/" + id, R"({"key":"other","description":"x"})", 200, ""},
      {"stale base", "PUT", "/api/v1/flow-nodes/" + id, R"({"base_updated_at":1})", 409, "common.conflict"},
      {"unknown id", "GET", "/api/v1/flow-nodes/999", "", 404, "common.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The code is compared only for refused requests.
    if (r.status >= 400) {
      EXPECT_EQ(r.code(), c.code) << r.body;
    }
  }
  EXPECT_EQ(parse(call("GET", "/api/v1/flow-nodes/" + id)).at("key").as_string(), "gruesse-senden");

  const std::string uses = chain({node("n0", "inject", "{}"), node("n1", "custom", R"({"node":"gruesse-senden"})")});
  // Beta is created before Alpha and is disabled. The usage list below still names both, in
  // alphabetical order.
  int64_t beta = create(R"({"name":"Beta","enabled":false,"flow":)" + uses + "}");
  int64_t alpha = create(R"({"name":"Alpha","flow":)" + uses + "}");
  // Its wires are not a list, so the flow can't be read. It names the node but doesn't count as a
  // use, and it neither breaks the usage route nor blocks the delete further down.
  addFlow("Broken", R"({"nodes":[{"id":"n1","type":"custom","config":{"node":"gruesse-senden"}}],"wires":7})");
  EXPECT_EQ(parse(call("GET", "/api/v1/flow-nodes/" + id + "/usage")), (json::array{"Alpha", "Beta"}));
  a = call("DELETE", "/api/v1/flow-nodes/" + id);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "flowNode.inUse");
  EXPECT_EQ(parse(a).at("error").as_string(), "still used in: Alpha, Beta");
  ASSERT_EQ(call("DELETE", "/api/v1/workflows/" + std::to_string(alpha)).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/flow-nodes/" + id).status, 409);  // the disabled one still counts
  ASSERT_EQ(call("DELETE", "/api/v1/workflows/" + std::to_string(beta)).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/flow-nodes/" + id).status, 204);
  auto trash = store::ListTrash(*store_);
  ASSERT_TRUE(trash);
  // The bin also holds the two deleted workflows, so only entries of the node's kind are counted.
  EXPECT_EQ(std::count_if(trash->begin(), trash->end(), [](const auto& e) { return e.Kind == "flow_node"; }), 1);
}

TEST_F(AdminTest, TestRouteRunsTheDefinition) {
  // The route answers 200 even when the node's code throws; the outcome is the status inside the
  // body. An empty `has` is found in every body, so that case checks the status only. The raw
  // strings use the delimiter j because a `)` right before a quote would end a plain one.
  struct Case {
    std::string name, body, status, has;
  } cases[] = {
      {"return msg", R"({"node":{"name":"T","code":"return msg"},"msg":{"payload":{"a":1}}})", "ok", "a"},
      {"a throw", R"j({"node":{"name":"T","code":"throw new Error('boom')"}})j", "error", "boom"},
      {"store of workflow 0", R"j({"node":{"name":"T","code":"store.set('seen', 'yes'); return msg"}})j", "ok", ""},
      {"a promise", R"j({"node":{"name":"T","code":"Promise.resolve().then(() => { msg.payload = 'job ran' }); return msg"}})j",
       "ok", "job ran"},
      {"an async function", R"j({"node":{"name":"T","code":"return (async () => { await null; return {payload: 'awaited'} })()"}})j",
       "ok", "awaited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/api/v1/flow-nodes/test", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parse(a).at("status").as_string(), c.status) << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << a.body;
  }
  // A test run belongs to no workflow and writes its values under id 0. `second` tells whether the
  // key was found.
  auto seen = store::GetWorkflowKV(*store_, 0, "seen");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->second);
  // A separate request reads the value back, so the store outlives a single test run.
  auto a = call("POST", "/api/v1/flow-nodes/test",
                R"j({"node":{"name":"T","code":"msg.payload = store.get('seen'); return msg"}})j");
  EXPECT_NE(a.body.find("yes"), std::string::npos) << a.body;
  // Code that can't be parsed is refused with 400, unlike code that parses and then throws.
  EXPECT_EQ(call("POST", "/api/v1/flow-nodes/test", R"({"node":{"name":"T","code":"return ("}})").status, 400);
}

}  // namespace
}  // namespace kr::flowhost
