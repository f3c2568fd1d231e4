// Flow documents, the registry and node settings.
#include "wf_cases.h"
#include "workflows/engine.h"

namespace kr::workflows {
namespace {

using test::J;
using test::NodeOf;
using test::Type;

// Covers the path from a flow document to the answers the engine gives about its nodes. Parse
// accepts absent parts but rejects values of the wrong kind, and ToJSON writes one complete form
// with all fields present. The Node accessors, by contrast, are lenient about settings and fall
// back instead of failing. On top of them the Engine answers label, outputs, trigger and cron
// questions from the registered node types.
TEST(Graph, ParseEmptyForms) {
  for (const char* in : {"", "null", "{}", " null ", R"({"nodes":null,"wires":null,"other":[1]})"}) {
    SCOPED_TRACE(in);
    auto g = Parse(in);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_TRUE(g->Nodes.empty());
    EXPECT_TRUE(g->Wires.empty());
    EXPECT_EQ(ToJSON(*g), R"({"nodes":[],"wires":[]})");  // lists are never null
  }
}

TEST(Graph, ParseReadsNodesAndWires) {
  // Field names match in any letter case, unknown fields are ignored, and a null entry in the list
  // still counts as a node with blank fields, which makes four. A wire without "out" starts at
  // output 0.
  auto g = Parse(R"({"NODES":[{"id":"a","Type":"inject","name":" ","x":1.5,"y":-2,"config":{"b":1,"a":"<"}},
                               {"id":"b","type":"debug"},{"id":"c","type":"debug","config":null},null],
                     "wires":[{"from":"a","out":0,"to":"b"},{"from":"a","to":"c","extra":true}]})");
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Nodes.size(), 4u);
  EXPECT_EQ(g->Nodes[0].Type, "inject");
  EXPECT_EQ(g->Nodes[0].Name, " ");
  EXPECT_EQ(g->Nodes[0].X, 1.5);
  EXPECT_TRUE(g->Nodes[1].Config.empty());
  EXPECT_TRUE(g->Nodes[2].Config.empty());
  EXPECT_EQ(g->Wires[1].Out, 0);
  // Encoding fills in the missing fields, sorts the config keys and escapes "<", so the text
  // differs from the input although the flow is the same.
  EXPECT_EQ(ToJSON(*g),
            R"({"nodes":[{"id":"a","type":"inject","name":" ","x":1.5,"y":-2,"config":{"a":"\u003c","b":1}},)"
            R"({"id":"b","type":"debug","name":"","x":0,"y":0,"config":{}},)"
            R"({"id":"c","type":"debug","name":"","x":0,"y":0,"config":{}},)"
            R"({"id":"","type":"","name":"","x":0,"y":0,"config":{}}],)"
            R"("wires":[{"from":"a","out":0,"to":"b"},{"from":"a","out":0,"to":"c"}]})");
}

TEST(Graph, ParseIsStrictAboutKinds) {
  // The message names the path to the offending value. 18446744073709551615 is 2^64 - 1, too large
  // for a signed 64-bit integer, and is reported like a fraction.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"wires":[{"from":"a","out":1.5,"to":"b"}]})", "field wires[0].out: cannot decode number as integer"},
      {R"({"wires":[{"from":"a","out":"1","to":"b"}]})", "field wires[0].out: cannot decode string as integer"},
      {R"({"wires":[{"out":18446744073709551615}]})", "field wires[0].out: cannot decode number as integer"},
      {R"({"nodes":[{"id":7}]})", "field nodes[0].id: cannot decode number as string"},
      {R"({"nodes":[{"config":[]}]})", "field nodes[0].config: cannot decode array as object"},
      {R"({"nodes":{}})", "field nodes: cannot decode object as array"},
      {R"({"nodes":[{"x":"1"}]})", "field nodes[0].x: cannot decode string as number"},
      {R"([])", "cannot decode array as flow object"},
      {R"({"nodes":[)", ""},
      {"nul", ""},
  };
  for (const auto& [in, why] : cases) {
    SCOPED_TRACE(in);
    auto g = Parse(in);
    ASSERT_FALSE(g);
    auto coded = g.error().As();
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Code(), "workflow.flowInvalidJSON");
    EXPECT_EQ(coded->Message().rfind("flow is not valid JSON: ", 0), 0u);
    // The prefix checked above is 24 characters long, so this leaves just the decoder's own text.
    std::string decoder = coded->Message().substr(24);
    // Rows with a blank reason are broken JSON, where only the code and the prefix are pinned.
    if (*why) {
      EXPECT_EQ(decoder, why);
    }
    EXPECT_EQ(coded->ParamsMap().at("error"), kr::ParamText(decoder));
  }
  std::string deep(300, '[');
  EXPECT_FALSE(Parse(R"({"nodes":[{"config":{"a":)" + deep + "}}]}"));
}

TEST(Graph, LenientAccessors) {
  Node n;
  n.Config = J(R"({"f29":2.9,"fm29":-2.9,"t7":" 7 ","t75":"7.5","tplus":"+8","yes":true,"tyes":"true","one":1,
                  "three":3,"obj":{"b":1,"a":[true]},"s":"x","null":null,"huge":1e300,
                  "list":[{"a":1},2,"x",{"b":2},null],"notlist":{"a":1}})").as_object();
  // Fractions are cut toward zero, so -2.9 gives -2. Text may have blanks or a plus sign but must
  // be a whole number: "7.5" gives the fallback -1, as do booleans, null and 1e300, which is out
  // of range.
  const std::tuple<const char*, int64_t> nums[] = {
      {"f29", 2}, {"fm29", -2}, {"t7", 7}, {"t75", -1}, {"tplus", 8}, {"yes", -1}, {"missing", -1}, {"null", -1},
      {"huge", -1}, {"three", 3},
  };
  for (const auto& [key, want] : nums) {
    SCOPED_TRACE(key);
    EXPECT_EQ(n.Num(key, -1), want);
  }
  // Other kinds are turned into text, objects as compact JSON with sorted keys, while null reads
  // like a missing setting.
  const std::pair<const char*, const char*> strs[] = {
      {"three", "3"}, {"yes", "true"}, {"obj", R"({"a":[true],"b":1})"}, {"s", "x"}, {"null", ""}, {"missing", ""},
      {"f29", "2.9"},
  };
  for (const auto& [key, want] : strs) {
    SCOPED_TRACE(key);
    EXPECT_EQ(n.Str(key), want);
  }
  // Only a JSON true counts; the text "true" and the number 1 do not.
  EXPECT_TRUE(n.Flag("yes"));
  EXPECT_FALSE(n.Flag("tyes"));
  EXPECT_FALSE(n.Flag("one"));
  EXPECT_FALSE(n.Flag("missing"));
  // Keeps just the objects: two of the five entries remain, so index 1 is the one that stood
  // fourth.
  auto list = n.List("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->at("b"), 2);
  EXPECT_TRUE(n.List("notlist").empty());
  EXPECT_TRUE(n.List("missing").empty());
}

TEST(Engine, NewAppliesDefaults) {
  // A negative delay limit and a blank prefix are replaced by the defaults of five minutes and
  // "/flows/".
  Engine e = New(-std::chrono::seconds(1), "");
  EXPECT_EQ(e.MaxDelay(), std::chrono::minutes(5));
  EXPECT_EQ(e.HookPrefix(), "/flows/");
  Engine f = New(std::chrono::seconds(30), "/api/v1/flows/");
  EXPECT_EQ(f.MaxDelay(), std::chrono::seconds(30));
  EXPECT_EQ(f.HookPrefix(), "/api/v1/flows/");
}

TEST(Engine, RegistryAnswers) {
  Engine e = New({}, "");
  e.Register("inject", Type("Start", true));
  NodeType custom = Type("Custom node");
  // These callbacks decide per node from its settings, so two nodes of one type can differ in
  // trigger and output count.
  custom.IsTrigger = [](const Node& n) { return n.Num("inputs", 1) == 0; };
  custom.Outputs = [](const Node& n) { return static_cast<int>(n.Num("outputs", 1)); };
  e.Register("custom", custom);
  e.Register("debug", Type("Old"));
  e.Register("debug", Type("Debug"));  // replaces

  EXPECT_TRUE(e.Known("debug"));
  EXPECT_FALSE(e.Known("nope"));
  auto node = NodeOf;
  struct Case {
    Node n;
    const char* label;
    int outputs;
    bool trigger;
    const char* cron;
  };
  // A name of one blank is still a name and hides the type's label. An unknown type gives no
  // label, one output and no trigger. Cron text is trimmed and returned only for triggers, so
  // "@daily" counts for the custom node with inputs "0" but not for the one with inputs 1 or for
  // debug.
  const Case cases[] = {
      {node("debug", " ", "{}"), " ", 1, false, ""},
      {node("debug", "", "{}"), "Debug", 1, false, ""},
      {node("nope", "", "{}"), "", 1, false, ""},
      {node("inject", "", R"({"cron":"  0 7 * * 1-5 \n"})"), "Start", 1, true, "0 7 * * 1-5"},
      {node("inject", "", R"({"cron":5})"), "Start", 1, true, "5"},
      {node("inject", "", "{}"), "Start", 1, true, ""},
      {node("custom", "", R"({"inputs":1,"cron":"@daily","outputs":3})"), "Custom node", 3, false, ""},
      {node("custom", "", R"({"inputs":"0","cron":" @daily ","outputs":0})"), "Custom node", 0, true, "@daily"},
      {node("debug", "", R"({"cron":"@daily"})"), "Debug", 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.Type + " " + ToJSON(Graph{{c.n}, {}}));
    EXPECT_EQ(e.Label(c.n), c.label);
    EXPECT_EQ(e.Outputs(c.n), c.outputs);
    EXPECT_EQ(e.IsTrigger(c.n), c.trigger);
    EXPECT_EQ(e.Cron(c.n), c.cron);
  }
}

TEST(Engine, OnePutsTheMessageOnOutputOne) {
  // The outer list has one entry per output, the inner one the messages sent there in order.
  auto out = One(test::M(R"({"payload":1})"));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 1u);
  EXPECT_EQ(out[0][0].at("payload"), 1);
}

}  // namespace
}  // namespace kr::workflows
