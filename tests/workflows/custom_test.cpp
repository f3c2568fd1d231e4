// Custom node definitions: keys, the definition check, parameter values and
// the one-node test run.
#include "workflows/custom.h"

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace kr::workflows {
namespace {

using namespace std::chrono_literals;
using test::M;
using test::NodeOf;

// Follows a custom node definition from name to run. CustomKey derives a key from a name,
// ValidateCustomDef checks a definition and rewrites it in place, customConfig turns a node's
// stored settings into the config object, and Execute or TestCustom runs the code with it. def()
// gives a valid baseline that the tests then alter. Flows find definitions through the lookup in
// RunOptions::Custom, while TestCustom takes the definition directly.
TEST(CustomKey, FromNames) {
  struct Case {
    std::string name, key;
  } cases[] = {
      {"  Gr\xC3\xB6\xC3\x9F" "e & Farbe!! ", "groesse-farbe"},
      {std::string(70, 'a') + " b", std::string(64, 'a')},
      {"!!! ...", ""},
      {"\xC3\x84pfel 2 go", "aepfel-2-go"},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  // Umlauts and sharp s are spelled out, and a run of other characters becomes one dash, dropped
  // at either end. The limit is 64: 63 letters plus "-b" make 65, the cut at 64 would leave a
  // trailing dash, and the expected key has 63 letters because that dash goes too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CustomKey(c.name), c.key);
  }
}

// Passes validation unchanged. The spaces around Name are deliberate: the normalising test below
// needs something to trim.
CustomDef def(std::string code = "return msg") {
  CustomDef d;
  d.Key = "my-node";
  d.Name = " My node ";
  d.Inputs = 1;
  d.Outputs = {"out"};
  d.Code = std::move(code);
  return d;
}

TEST(CustomDef, Validation) {
  struct Case {
    const char* name;
    std::function<void(CustomDef&)> change;
    const char* code;
    // Null means that only the code is compared, for a row whose wording comes from the JSON
    // parser.
    const char* msg;
    // Values are JSON text, so the word My appears with its quotes and the number 10 without.
    Params params;
  } cases[] = {
      {"valid", [](CustomDef&) {}, "", "", {}},
      {"final node", [](CustomDef& d) { d.Outputs.clear(); }, "", "", {}},
      {"name", [](CustomDef& d) { d.Name = "  "; }, "common.nameRequired", "name required", {}},
      {"key", [](CustomDef& d) { d.Key = "My"; }, "flowNode.keyInvalid",
       "key \"My\": lowercase letters, digits and - (max. 64)", {{"key", "\"My\""}}},
      {"key dash", [](CustomDef& d) { d.Key = "-a"; }, "flowNode.keyInvalid",
       "key \"-a\": lowercase letters, digits and - (max. 64)", {{"key", "\"-a\""}}},
      {"inputs", [](CustomDef& d) { d.Inputs = 2; }, "flowNode.inputsInvalid", "input: 0 (start node) or 1", {}},
      {"outputs", [](CustomDef& d) { d.Outputs.assign(11, "o"); }, "flowNode.tooManyOutputs", "at most 10 outputs",
       {{"max", "10"}}},
      {"start", [](CustomDef& d) { d.Inputs = 0, d.Outputs.clear(); }, "flowNode.startNeedsOutput",
       "a start node needs at least one output", {}},
      {"color", [](CustomDef& d) { d.Color = "red"; }, "flowNode.colorInvalid", "color \"red\": e.g. #f472b6",
       {{"color", "\"red\""}}},
      {"params json", [](CustomDef& d) { d.Params = "{"; }, "flowNode.paramsInvalid", nullptr, {}},
      {"params kind", [](CustomDef& d) { d.Params = R"([{"name":1}])"; }, "flowNode.paramsInvalid",
       "parameters: field \"name\" must be text", {{"error", "\"field \\\"name\\\" must be text\""}}},
      {"param name", [](CustomDef& d) { d.Params = R"([{"name":"1x","type":"text"}])"; },
       "flowNode.paramNameInvalid", "parameter \"1x\": name of letters, digits and _ (for config.name in the code)",
       {{"name", "\"1x\""}}},
      {"duplicate", [](CustomDef& d) { d.Params = R"([{"name":"limit","type":"number"},{"name":"limit","type":"text"}])"; },
       "flowNode.paramDuplicate", "duplicate parameter \"limit\"", {{"name", "\"limit\""}}},
      {"type", [](CustomDef& d) { d.Params = R"([{"name":"a","type":"date"}])"; }, "flowNode.paramTypeUnknown",
       "parameter \"a\": unknown type \"date\"", {{"name", "\"a\""}, {"type", "\"date\""}}},
      {"options", [](CustomDef& d) { d.Params = R"([{"name":"a","type":"select"}])"; },
       "flowNode.paramOptionsMissing", "parameter \"a\": a selection needs options", {{"name", "\"a\""}}},
  };
  // Outputs may be empty while Inputs is 1, which makes a final node, but not when Inputs is 0.
  // The outputs row uses 11 entries, one past the limit of 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row is needed because both the change and the validation write to it.
    CustomDef d = def();
    c.change(d);
    auto r = ValidateCustomDef(d);
    if (!c.msg) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), c.code);
      continue;
    }
    test::ExpectCheck(r, c.code, c.msg, c.params);
  }
}

// ValidateCustomDef modifies its argument, so a caller has to store the definition as it stands
// after the check, not a copy taken before.
TEST(CustomDef, NormalisesAndCompilesAtSave) {
  CustomDef d = def();
  d.Params = "";
  ASSERT_TRUE(ValidateCustomDef(d));
  EXPECT_EQ(d.Name, "My node");
  EXPECT_EQ(d.Params, "[]");
  // The parameter list is rewritten in one fixed form: the unknown member and the blank help text
  // disappear, label and default are filled in, and the members get a set order.
  d.Params = R"([{"help":"","extra":1,"type":"select","options":["a"],"name":"x"}])";
  ASSERT_TRUE(ValidateCustomDef(d));
  EXPECT_EQ(d.Params, R"([{"name":"x","label":"","type":"select","default":null,"options":["a"]}])");

  // Saving checks the syntax and runs nothing, not even code that would
  // loop while the wrapper is evaluated.
  CustomDef bad = def("return (");
  auto r = ValidateCustomDef(bad);
  ASSERT_FALSE(r);
  // A syntax error carries no code, so the script engine's own message is what a caller gets to
  // show.
  EXPECT_FALSE(r.error().Coded());
  EXPECT_EQ(r.error().Message(), "SyntaxError: expected expression, got '}' (line 2, column 1)");
  CustomDef sneaky = def("}); while (true) {}; (function(){");
  EXPECT_TRUE(ValidateCustomDef(sneaky));
}

// A node key of blanks counts as no definition. The cron text is checked only when inputs is 0, so
// the same bad schedule fails on the start node and passes on the last one.
TEST(CustomDef, NodeValidation) {
  Engine e = New({}, "");
  Node blank = NodeOf("custom", "C", R"({"node":" "})");
  test::ExpectCheck(e.Type("custom")->Validate(e, blank), "flowNode.customWithoutDefinition",
                    "node \xE2\x80\x9C" "C\xE2\x80\x9D: custom node without definition", {{"node", "\"C\""}});
  Node start = NodeOf("custom", "C", R"({"node":"x","inputs":0,"cron":"not a schedule"})");
  auto r = e.Type("custom")->Validate(e, start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "flowNode.scheduleInvalid");
  EXPECT_TRUE(e.Type("custom")->Validate(e, NodeOf("custom", "C", R"({"node":"x","cron":"not a schedule"})")));
}

TEST(CustomDef, ConfigValues) {
  CustomDef d = def();
  d.Params = R"([{"name":"n","type":"number"},{"name":"bad","type":"number"},{"name":"on","type":"checkbox"},
    {"name":"no","type":"checkbox"},{"name":"t","type":"text"},{"name":"s","type":"select","options":["a"]},
    {"name":"missing","type":"number","default":7},{"name":"nul","type":"text","default":"d"}])";
  Node n = NodeOf("custom", "", R"({"node":"my-node","params":{"n":"2,5","bad":"abc","on":"true","no":"yes",
    "t":"Hi {{ msg.payload.name }}","s":"{{ msg.payload.name }}","nul":null,"extra":1}})");
  // Values are converted by declared type: "2,5" becomes 2.5, "abc" becomes null, and for a
  // checkbox "true" is true but "yes" is false. Placeholders are filled in for text, while a
  // select keeps its raw string. A null or missing value takes the default, and undeclared names
  // such as extra are dropped.
  Message cfg = customConfig(n, d, M(R"({"payload":{"name":"Ann"}})"));
  EXPECT_EQ(CompactJSON(cfg).value_or(""),
            R"({"bad":null,"missing":7,"n":2.5,"no":false,"nul":"d","on":true,"s":"{{ msg.payload.name }}","t":"Hi Ann"})");
  d.Params = "{";
  // An unreadable parameter list gives an empty config instead of an error.
  EXPECT_TRUE(customConfig(n, d, {}).empty());
}

TEST(CustomDef, RunsInFlows) {
  Engine e = New({}, "");
  auto defs = std::make_shared<std::map<std::string, CustomDef>>();
  (*defs)["twice"] = def("return [msg, {payload: config.factor * msg.payload}]");
  (*defs)["twice"].Outputs = {"a", "b"};
  (*defs)["twice"].Params = R"([{"name":"factor","type":"number","default":2}])";
  (*defs)["thrower"] = def("\n throw new Error('no')");
  (*defs)["thrower"].Name = "Thrower";
  int lookups = 0;
  RunOptions o;
  o.Timeout = 10s;
  // Holds defs by shared pointer but lookups by reference, so the counter must outlive each run
  // that uses these options. The result is a copy of the map entry, independent of later changes
  // to the map.
  o.Custom = [defs, &lookups](const Context&, std::string_view key) -> Result<std::shared_ptr<const CustomDef>> {
    ++lookups;
    auto it = defs->find(std::string(key));
    if (it == defs->end()) return Fail(Error::Plain("custom node \"" + std::string(key) + "\" does not exist (anymore)"));
    return std::make_shared<const CustomDef>(it->second);
  };
  auto g = Parse(R"({"nodes":[{"id":"s","type":"inject"},
      {"id":"a","type":"custom","config":{"node":"twice","outputs":2}},
      {"id":"b","type":"custom","config":{"node":"twice","outputs":1,"params":{"factor":"3"}}},
      {"id":"t","type":"custom","config":{"node":"thrower"}},
      {"id":"g","type":"custom","config":{"node":"gone"}}],
    "wires":[{"from":"s","out":0,"to":"a"},{"from":"s","out":0,"to":"b"},{"from":"s","out":0,"to":"t"},
             {"from":"s","out":0,"to":"g"}]})");
  ASSERT_TRUE(g);
  // Trace follows the wire order: index 0 is s, then a, b, t and g.
  RunResult r = e.Execute(Context::Background(), *g, g->Nodes[0], M(R"({"payload":5})"), o);
  ASSERT_EQ(r.Trace.size(), 5u);
  // The returned array is spread over the outputs by position. Node a sets no factor, so the
  // default 2 applies and the second output carries 2 * 5 = 10.
  EXPECT_EQ(*r.Trace[1].Out, (std::vector<std::string>{R"({"payload":5})", R"({"payload":10})"}));
  // Messages past the node's own outputs go nowhere.
  EXPECT_EQ(r.Trace[2].Out->at(0), R"({"payload":5})");
  EXPECT_EQ(r.Trace[3].Error, "Error: no (line 2, column 8)");
  EXPECT_EQ(r.Trace[4].Error, "custom node \"gone\" does not exist (anymore)");
  // Four custom nodes use three different keys. Nodes a and b share one lookup, and the failed one
  // for "gone" counts as well.
  EXPECT_EQ(lookups, 3);

  // With no lookup set, a custom node fails with the same wording that the lambda above uses for
  // an unknown key.
  o.Custom = nullptr;
  RunResult none = e.Execute(Context::Background(), *g, g->Nodes[0], M(R"({"payload":5})"), o);
  EXPECT_EQ(none.Trace[1].Error, "custom node \"twice\" does not exist (anymore)");
}

// Two kinds of failure are kept apart: code that throws still yields a result with status "error",
// whereas a definition that fails validation makes TestCustom itself fail. The definitions here
// have no key or name, and the error text shows "Test" in place of the label.
TEST(CustomDef, TestRuns) {
  Engine e = New({}, "");
  struct Case {
    const char* name;
    std::string code;
    std::optional<Message> msg;
    const char* status;
    const char* error;
    std::vector<std::string> outputs;
  } cases[] = {
      {"no message", "return msg", std::nullopt, "ok", "", {R"({"payload":{}})"}},
      {"message", "console.log(config.p); return msg", M(R"({"payload":3})"), "ok", "", {R"({"payload":3})"}},
      {"throws", "throw new Error('bad')", std::nullopt, "error",
       "\xE2\x80\x9CTest\xE2\x80\x9D: Error: bad (line 1, column 43)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomDef d;
    d.Outputs = {"out"};
    d.Code = c.code;
    d.Params = R"([{"name":"p","type":"text","default":"v"}])";
    // No settings are given, so config.p is the default "v". Without a message the code receives
    // one whose payload is an empty object.
    auto t = TestCustom(e, Context::Background(), d, std::nullopt, c.msg, {});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Status, c.status);
    EXPECT_EQ(t->Error, c.error);
    EXPECT_EQ(t->Outputs, c.outputs);
  }
  CustomDef d;
  d.Code = "console.log(config.p)";
  d.Params = R"([{"name":"p","type":"text","default":"v"}])";
  // The fourth argument holds the parameter values, and "given" wins over the default.
  auto logged = TestCustom(e, Context::Background(), d, M(R"({"p":"given"})"), std::nullopt, {});
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->Logs.size(), 1u);
  EXPECT_EQ(logged->Logs[0].Message, "given");
  // Outputs is still empty, so this one change turns an accepted final node into a start node that
  // is refused.
  d.Inputs = 0;
  auto refused = TestCustom(e, Context::Background(), d, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "flowNode.startNeedsOutput");
}

}  // namespace
}  // namespace kr::workflows
