// Built-in routing and timing nodes: registry, switch, delay, join, debug
// and the HTTP input check.
#include <gtest/gtest.h>

#include "run_fixture.h"
#include "workflows/nodes.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::J;
using test::M;
using test::NodeOf;

// Label, trigger role and number of outputs are asked for a node, not a type, since the
// configuration can change the last two.
TEST(Builtins, RegistryTable) {
  Engine e = New({}, "");
  struct Case {
    const char* type;
    const char* config;
    const char* label;
    bool trigger;
    int outputs;
  };
  // A function's outputs are held between 1 and 10, so 40 gives 10 and 0 gives 1. A custom node
  // with "inputs":"0" turns into a trigger and may have no output. A switch has one output per
  // rule that is an object: of else, 1 and eq two count. Without rules it still has one.
  const Case cases[] = {
      {"inject", "{}", "Start", true, 1},
      {"http-in", "{}", "HTTP input", true, 1},
      {"function", R"({"outputs":40})", "Function", false, 10},
      {"function", R"({"outputs":0})", "Function", false, 1},
      {"custom", R"({"inputs":"0","outputs":0})", "Custom node", true, 0},
      {"custom", "{}", "Custom node", false, 1},
      {"switch", R"({"rules":[{"op":"else"},1,{"op":"eq"}]})", "Switch", false, 2},
      {"switch", "{}", "Switch", false, 1},
      {"http-request", "{}", "HTTP request", false, 1},
      {"delay", "{}", "Delay", false, 1},
      {"join", "{}", "Join", false, 1},
      {"mail", "{}", "Email", false, 1},
      {"http-response", "{}", "HTTP response", false, 0},
      {"debug", "{}", "Debug", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    Node n = NodeOf(c.type, "", c.config);
    ASSERT_TRUE(e.Known(c.type));
    EXPECT_EQ(e.Label(n), c.label);
    EXPECT_EQ(e.IsTrigger(n), c.trigger);
    EXPECT_EQ(e.Outputs(n), c.outputs);
  }
}

// Tests the comparison alone, without a graph: operator, tested value and the rule's text go in, a
// yes or no comes out.
TEST(Switch, Operators) {
  struct Case {
    const char* op;
    const char* value;  // JSON; "" for a missing value
    const char* text;
    bool holds;
  };
  // Two sides that both read as numbers are compared as numbers, otherwise as bytes. "10" is
  // therefore greater than "9", although its first byte sorts lower. On an array, contains looks
  // at whole elements, so [12] does not contain 1. The true operator accepts the boolean and the
  // text "true" but not the number 1.
  const Case cases[] = {
      {"eq", "10", "10.0", true},
      {"eq", R"("10")", "10", true},
      {"neq", "1", "2", true},
      {"gt", "10", "9", true},
      {"gt", R"("10")", "9", true},
      {"gt", R"("abc")", "9", true},  // bytes: "a" sorts after "9"
      {"lt", R"("abc")", "9", false},
      {"lt", R"("1,5")", "2", true},  // a decimal comma counts
      {"gte", "2", "2", true},
      {"lte", R"("b")", "a", false},
      {"eq", "[1,2]", "[1,2]", true},  // arrays compare as their JSON text
      {"eq", "", "", true},
      {"contains", "[1,2]", "1", true},
      {"contains", "[12]", "1", false},
      {"contains", R"("a1b")", "1", true},
      {"contains", R"("abc")", "", true},
      {"true", "true", "", true},
      {"true", R"("true")", "", true},
      {"true", "1", "", false},
      {"false", R"("false")", "", true},
      {"empty", "", "", true},
      {"empty", R"("  ")", "", true},
      {"empty", "{}", "", true},
      {"empty", "0", "", false},
      {"nempty", "[0]", "", true},
      {"regex", R"("order-123")", R"(\d{3}$)", true},
      {"regex", R"("order")", R"(^x)", false},
      {"regex", R"("a(b")", "(", false},  // does not compile: never matches
      {"else", "", "", true},
      {"bogus", "1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.value + " " + c.text);
    Value v = *c.value ? J(c.value) : Value();
    // A missing value is passed as a null pointer, which is how the empty, eq and else cases
    // without a value are reached.
    EXPECT_EQ(switchMatch(c.op, *c.value ? &v : nullptr, c.text), c.holds);
  }
  std::string big(kMaxPattern + 1, 'a');
  Value v(big);
  EXPECT_FALSE(switchMatch("regex", &v, big));  // within the length bound it would match
  // 60 pieces of 11 bytes make only 660 bytes, so the length bound does not apply here. The
  // pattern asks for 60,000 letters and the text has 70,000, so it would match if it were
  // compiled.
  std::string blowup;
  for (int i = 0; i < 60; ++i) blowup += "[a-z]{1000}";
  Value longText(std::string(70000, 'a'));
  EXPECT_FALSE(switchMatch("regex", &longText, blowup));  // outgrows the program bound
}

// Runs `config` as a switch on `msg` and gives the outputs that received it.
std::string switchOutputs(const char* config, const char* msg) {
  // The switch is the only node and the run starts at it, so Trace[0] is its entry.
  Engine e = New({}, "");
  Node n = NodeOf("switch", "", config);
  n.ID = "sw";
  Graph g{{n}, {}};
  RunOptions o;
  o.Timeout = 30s;
  RunResult r = e.Execute(Context::Background(), g, g.Nodes[0], M(msg), o);
  std::string got;
  // Outputs are counted from 1 and their numbers strung together: "12" means that the first and
  // the second output both received the message, "" that none did. Out is read without a check, so
  // the configuration must let the node finish.
  for (size_t j = 0; j < r.Trace[0].Out->size(); ++j) {
    if (!(*r.Trace[0].Out)[j].empty()) got += std::to_string(j + 1);
  }
  return got;
}

// Runs whole switch nodes to check which outputs fire, as opposed to the single comparisons above.
TEST(Switch, RoutesByRules) {
  // The first matching rule takes the message. 10 goes to output 1 and 3 to the else on output 2;
  // "abc" is no number, so it is compared as bytes and sorts after "9".
  const char* gt9 = R"({"property":"payload.n","rules":[{"op":"gt","value":9},{"op":"else"}]})";
  EXPECT_EQ(switchOutputs(gt9, R"({"payload":{"n":10}})"), "1");
  EXPECT_EQ(switchOutputs(gt9, R"({"payload":{"n":"10"}})"), "1");
  EXPECT_EQ(switchOutputs(gt9, R"({"payload":{"n":"abc"}})"), "1");
  EXPECT_EQ(switchOutputs(gt9, R"({"payload":{"n":3}})"), "2");
  // With "all" every matching rule fires, and else holds even after another match, so "axe"
  // reaches both outputs.
  const char* all = R"({"property":"msg.payload","all":true,"rules":[{"op":"contains","value":"x"},{"op":"else"}]})";
  EXPECT_EQ(switchOutputs(all, R"({"payload":"axe"})"), "12");
  EXPECT_EQ(switchOutputs(all, R"({"payload":"abc"})"), "2");
  // The placeholder is filled in before comparing: 5 is less than 7 and passes. 9 is not, and
  // without an else rule the message goes nowhere.
  const char* placeholder = R"({"property":"payload","rules":[{"op":"lt","value":"{{ msg.limit }}"}]})";
  EXPECT_EQ(switchOutputs(placeholder, R"({"payload":5,"limit":7})"), "1");
  EXPECT_EQ(switchOutputs(placeholder, R"({"payload":9,"limit":7})"), "");
  // The whole message is tested when the property is empty.
  EXPECT_EQ(switchOutputs(R"({"rules":[{"op":"contains","value":"\"k\":1"}]})", R"({"k":1})"), "1");
  // Non-object rules get no output; rules past ten are never evaluated.
  EXPECT_EQ(switchOutputs(R"({"rules":["x",{"op":"eq","value":"1"},{"op":"else"}]})", R"({"payload":2})"), "2");
  // Ten rules that do not hold are followed by an else in eleventh place. It would take any
  // message, so an empty result shows that it was not evaluated.
  std::string eleven = R"({"rules":[)";
  for (int i = 0; i < 10; ++i) eleven += R"({"op":"false"},)";
  eleven += R"({"op":"else"}]})";
  EXPECT_EQ(switchOutputs(eleven.c_str(), "{}"), "");
  // A regex from message data that does not compile just does not match.
  EXPECT_EQ(switchOutputs(R"({"property":"payload","rules":[{"op":"regex","value":"{{ msg.p }}"},{"op":"else"}]})",
                          R"({"payload":"a","p":"("})"),
            "2");
}

// Holds plain pointers, so strings built at run time must live as long as the table that refers to
// them. The params leave out "node", which checkAll adds.
struct CheckCase {
  const char* type;
  const char* config;
  const char* code;  // "" when valid
  const char* msg;
  Params params;
};

// Runs the check of each node's type, found through the engine, and compares code, message and
// parameters together. The type has to be registered, since the result of the lookup is used
// directly.
void checkAll(const Engine& e, std::span<const CheckCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    Node n = NodeOf(c.type, "", c.config);
    Params want = c.params;
    // Every expected error names the node by its label, so the label comes from the engine instead
    // of being repeated in the table.
    want["node"] = ParamText(e.Label(n));
    test::ExpectCheck(e.Type(c.type)->Validate(e, n), c.code, c.msg, want);
  }
}

// Joins adjacent literals at compile time, so x must be a string literal and not a variable.
#define LABEL(x) "node \xE2\x80\x9C" x "\xE2\x80\x9D: "

// Covers accepted and rejected configurations side by side, so that the limits are visible: 300
// seconds pass and 301 do not, a count of 1000 passes and 1001 does not.
TEST(Builtins, ValidationErrors) {
  Engine e = New({}, "");
  // One byte more than the bound, the smallest pattern that is too long.
  std::string longPattern(kMaxPattern + 1, 'a');
  std::string longRule = R"({"rules":[{"op":"regex","value":")" + longPattern + R"("}]})";
  std::string eleven = R"({"rules":[)";
  // Eleven rules, one above the maximum of ten; the comma goes before each rule except the first.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"op":"else"})";
  eleven += "]}";
  // Input is tidied before it is judged: " post " is a valid method, "head" is reported as HEAD,
  // and a path of " / " counts as missing. Rules that are not objects do not count, so ["x"] is
  // too few. A delay of "abc" passes because the node then falls back to its default, while -0.5
  // is a readable number out of range. A pattern with a placeholder is not compiled here.
  const CheckCase cases[] = {
      {"http-in", R"({"path":"items/{id}/{rest...}","method":" post "})", "", "", {}},
      {"http-in", R"({"path":"files/{rest...}/x"})", "flowNode.pathSegmentInvalid",
       LABEL("HTTP input") "invalid path segment \"{rest...}\" \xE2\x80\x93 allowed are letters, digits, . _ ~ - and "
                           "placeholders like {id} ({rest...} only at the end)",
       {{"segment", "\"{rest...}\""}}},
      {"http-in", R"({"path":"a b"})", "flowNode.pathSegmentInvalid",
       LABEL("HTTP input") "invalid path segment \"a b\" \xE2\x80\x93 allowed are letters, digits, . _ ~ - and "
                           "placeholders like {id} ({rest...} only at the end)",
       {{"segment", "\"a b\""}}},
      {"http-in", R"({"path":"x","method":"head"})", "flowNode.methodUnknown", LABEL("HTTP input") "unknown method HEAD",
       {{"method", "\"HEAD\""}}},
      {"http-in", R"({"path":" / "})", "flowNode.pathMissing", LABEL("HTTP input") "path missing", {}},
      {"switch", R"({"rules":[{"op":"else"},"x"]})", "", "", {}},
      {"switch", R"({"rules":["x"]})", "flowNode.rulesRange", LABEL("Switch") "1 to 10 rules", {{"max", "10"}}},
      {"switch", eleven.c_str(), "flowNode.rulesRange", LABEL("Switch") "1 to 10 rules", {{"max", "10"}}},
      {"switch", R"({"rules":[{"op":"like"}]})", "flowNode.ruleUnknown", LABEL("Switch") "unknown rule \"like\"",
       {{"rule", "\"like\""}}},
      {"switch", R"({"rules":[{"op":5}]})", "flowNode.ruleUnknown", LABEL("Switch") "unknown rule \"\"",
       {{"rule", "\"\""}}},
      {"switch", R"({"rules":[{"op":"regex","value":"a("}]})", "flowNode.regexInvalid",
       LABEL("Switch") "invalid regular expression: missing ): a(", {{"error", "\"missing ): a(\""}}},
      {"switch", longRule.c_str(), "flowNode.regexInvalid",
       LABEL("Switch") "invalid regular expression: pattern longer than 4096 bytes",
       {{"error", "\"pattern longer than 4096 bytes\""}}},
      {"switch", R"({"rules":[{"op":"regex","value":"[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}"}]})",
       "flowNode.regexInvalid", LABEL("Switch") "invalid regular expression: pattern too complex",
       {{"error", "\"pattern too complex\""}}},
      {"switch", R"({"rules":[{"op":"regex","value":"{{ msg.x }}"}]})", "", "", {}},
      {"delay", R"({"seconds":"1,5"})", "", "", {}},
      {"delay", R"({"seconds":"abc"})", "", "", {}},
      {"delay", R"({"seconds":300})", "", "", {}},
      {"delay", R"({"seconds":301})", "flowNode.delayRange", LABEL("Delay") "delay 0 to 300 seconds", {{"max", "300"}}},
      {"delay", R"({"seconds":-0.5})", "flowNode.delayRange", LABEL("Delay") "delay 0 to 300 seconds", {{"max", "300"}}},
      {"join", R"({"count":"1000","mode":"object"})", "", "", {}},
      {"join", R"({"count":1001})", "flowNode.countInvalid", LABEL("Join") "invalid count 1001", {{"value", "1001"}}},
      {"join", R"({"mode":"list"})", "flowNode.modeUnknown", LABEL("Join") "unknown mode \"list\"",
       {{"mode", "\"list\""}}},
  };
  checkAll(e, cases);
}

// Asks for the computed wait only, so the test itself does not spend that time.
TEST(Delay, DurationOfTheWait) {
  Engine e = New({}, "");
  // A decimal comma is read as a point, giving 1500 ms. Missing, unreadable and negative values
  // all become 1 s, whereas 0 stays 0. Anything too large is cut to five minutes, so even 1e300
  // gives a usable duration.
  const std::pair<const char*, Duration> cases[] = {
      {R"({"seconds":"1,5"})", 1500ms}, {R"({"seconds":"abc"})", 1s}, {"{}", 1s},
      {R"({"seconds":-3})", 1s},        {R"({"seconds":0})", 0s},     {R"({"seconds":1e300})", 5min},
  };
  for (const auto& [config, want] : cases) {
    SCOPED_TRACE(config);
    EXPECT_EQ(delayOf(e, NodeOf("delay", "", config)), want);
  }
}

// A start node fanning out `n` messages with the given payloads and topics
// into one join node followed by a pass node.
RunResult joinRun(const char* joinConfig, const char* payloads, int wires) {
  // Builds the flow as JSON text; payloads and joinConfig are inserted as they are and must be
  // valid JSON, since the parsed graph is used without a check.
  std::string flow = R"({"nodes":[{"id":"s","type":"inject"},{"id":"e","type":"emit","config":{"payloads":)";
  flow += payloads;
  flow += R"(}},{"id":"j","type":"join","config":)";
  flow += joinConfig;
  flow += R"(},{"id":"p","type":"pass"}],"wires":[{"from":"s","out":0,"to":"e"},{"from":"j","out":0,"to":"p"})";
  // Repeats the same wire, and each copy delivers: a message from "e" reaches the join once per
  // wire.
  for (int i = 0; i < wires; ++i) flow += R"(,{"from":"e","out":0,"to":"j"})";
  flow += "]}";
  Engine e = test::testEngine();
  auto g = Parse(flow);
  RunOptions o;
  o.Timeout = 30s;
  return e.Execute(Context::Background(), *g, g->Nodes[0], {}, o);
}

// The first two parts run full flows. The last one calls the node function by hand to control the
// topic of every message.
TEST(Join, ArrayObjectAndWireCount) {
  // Three wires, count 0: one batch per three messages, arrival order; the
  // fourth message opens a batch that never completes.
  RunResult r = joinRun("{}", "[1,2]", 3);  // 2 messages x 3 wires = 6 arrivals
  // Six arrivals make two full batches of three and so two passes. All join entries come before
  // the pass entries, which puts the passes at positions 8 and 9 of the trace.
  EXPECT_EQ(test::traceNodes(r), "s,e,j,j,j,j,j,j,p,p");
  // The first message travels over all three wires before the second one does, so each batch holds
  // a single value.
  EXPECT_EQ(r.Trace[8].In, R"({"payload":[1,1,1]})");
  EXPECT_EQ(r.Trace[9].In, R"({"payload":[2,2,2]})");
  EXPECT_TRUE(r.Logs.empty());

  // Of four messages the first three complete a batch. Without topics they are keyed by their
  // position in it, from 0. The fourth stays alone and leads to the warning at the end of the run.
  r = joinRun(R"({"count":3,"mode":"object"})", "[1,2,3,4]", 1);
  // Stops the test on a different trace, since Trace[6] is read next.
  ASSERT_EQ(test::traceNodes(r), "s,e,j,j,j,j,p");
  EXPECT_EQ(r.Trace[6].In, R"({"payload":{"0":1,"1":2,"2":3}})");
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Message, "only 1 of 3 messages arrived \xE2\x80\x93 nothing passed on");

  // Topics a, none and a: the third payload under a, the second under 1.
  Engine e = New({}, "");
  // Three arrivals are needed, counted as messages and not as distinct keys; the topics below
  // produce only two keys.
  Node j = NodeOf("join", "", R"({"count":3,"mode":"object"})");
  j.ID = "j";
  Graph g{{j}, {}};
  RunOptions o;
  o.Timeout = 30s;
  // The three calls share one Run so that they fall into the same batch. The name is qualified
  // because plain Run would find the member of testing::Test inside a test body.
  workflows::Run run(e, o, Context::Background());
  auto joinOnce = e.Type("join")->Run;
  // An open batch returns an output list that is present but empty.
  EXPECT_TRUE((*joinOnce(run, j, M(R"({"topic":"a","payload":1})")))[0].empty());
  EXPECT_TRUE((*joinOnce(run, j, M(R"({"payload":2})")))[0].empty());
  auto out = joinOnce(run, j, M(R"({"topic":"a","payload":3,"keep":true})"));
  ASSERT_EQ((*out)[0].size(), 1u);
  // The result is the last message with its payload replaced, so keep and topic come from the
  // third one. Under "a" the later 3 has overwritten 1; the message without a topic got its
  // position, 1, as key.
  EXPECT_EQ(CompactJSON((*out)[0][0]), R"({"keep":true,"payload":{"1":2,"a":3},"topic":"a"})");
}

// Each run has a debug node only and must leave exactly one log entry, whose text is compared byte
// by byte.
TEST(Debug, LogsIndentedSortedJSON) {
  struct Case {
    const char* config;
    const char* msg;
    const char* logged;
  };
  // Objects are indented by two spaces with sorted keys, while empty ones stay on one line. The
  // string "x,y:{" shows that punctuation inside text causes no line break. Text is logged without
  // quotes, a missing property as null, and without a configured property the payload is taken.
  const Case cases[] = {
      {"{}", R"({"payload":{"b":1,"a":[2,{}],"c":"x,y:{"}})",
       "{\n  \"a\": [\n    2,\n    {}\n  ],\n  \"b\": 1,\n  \"c\": \"x,y:{\"\n}"},
      {R"({"property":"msg.x"})", R"({"payload":1})", "null"},
      {R"({"property":"payload"})", R"({"payload":"plain <text>"})", "plain <text>"},
      {R"({"property":"msg"})", R"({"payload":[]})", "{\n  \"payload\": []\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Engine e = New({}, "");
    Node d = NodeOf("debug", "", c.config);
    d.ID = "d";
    Graph g{{d}, {}};
    RunOptions o;
    o.Timeout = 30s;
    RunResult r = e.Execute(Context::Background(), g, g.Nodes[0], M(c.msg), o);
    ASSERT_EQ(r.Logs.size(), 1u);
    EXPECT_EQ(r.Logs[0].Level, "debug");
    EXPECT_EQ(r.Logs[0].Message, c.logged);
    EXPECT_EQ(r.Status, "ok");
  }
}

}  // namespace
}  // namespace kr::workflows
