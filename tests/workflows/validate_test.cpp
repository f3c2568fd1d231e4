// Validation order, node errors, schedules and HTTP-input paths.
#include "wf_cases.h"
#include "workflows/engine.h"
#include "workflows/httpin.h"

namespace kr::workflows {
namespace {

using test::J;
using test::Type;

// Pins what a flow graph is refused for, in which order, and how HTTP inputs read their paths. The
// table test sends JSON text through Parse and then Validate on the engine from testEngine, and
// ExpectCheck compares the outcome. Flows with two faults show which check comes first. The HttpIn
// tests need no engine: they build bare nodes with httpIn and call the path, method and overlap
// helpers directly, while MatchHook gets plain strings.
const ErrorCode kPicky{"workflows-test", "flowNode.picky", "refuses", Kind::Invalid};

// An engine with start nodes, an HTTP input, a node type whose validator
// refuses config `bad`, a two-output node and a sink without outputs.
Engine testEngine() {
  // This prefix returns in the expected messages: config path "x" is reported as /api/v1/flows/x.
  Engine e = New({}, "/api/v1/flows/");
  NodeType inject = Type("Start", true);
  inject.Validate = validateCron;
  e.Register("inject", inject);
  e.Register("http-in", Type("HTTP input", true));
  NodeType picky = Type("Picky");
  // The validator receives the engine because NodeError builds the error from it. The trailing
  // "why", 42 pair becomes the parameter why = 42 beside the node parameter, and the message names
  // the node by its label "Picky" when it has no name of its own.
  picky.Validate = [](const Engine& en, const Node& n) -> Result<void> {
    if (n.Flag("bad")) return Fail(en.NodeError(n, kPicky, "refuses", "why", 42));
    return Ok();
  };
  e.Register("picky", picky);
  NodeType fork = Type("Fork");
  // Valid outputs are 0 and 1. A type that leaves Outputs unset, such as picky, has one output, so
  // a wire from its out 1 is refused.
  fork.Outputs = [](const Node&) { return 2; };
  e.Register("fork", fork);
  NodeType sink = Type("Sink");
  sink.Outputs = [](const Node&) { return 0; };
  e.Register("sink", sink);
  return e;
}

// An empty code makes ExpectCheck stop after the success test, so msg and params count only for
// rows that expect an error.
struct ValidateCase {
  const char* name;
  const char* flow;
  const char* code;  // "" for a valid graph
  const char* msg;
  // Values are JSON text: the string a is expected as "a" with its quotes, the number 2 as a bare
  // 2.
  Params params;
};

// Within a node the ID is checked before the type, so a second "a" of type nope is a duplicate ID.
// Nodes are taken in list order, so a refusing validator on the first wins over an unknown type on
// the second. Duplicate hooks are reported before dangling wires.
TEST(Validate, OrderAndErrors) {
  // Outputs are counted from 0 in wires but from 1 in messages: out 1 reads "output 2" and out -1
  // reads "output 0". The largest int64 is printed unchanged, since adding one would overflow. The
  // string literals are split before Fork and Daily because F and D are hex digits and would
  // otherwise be taken into the \x9C escape.
  const ValidateCase cases[] = {
      {"empty graph", "{}", "", "", {}},
      {"valid chain", R"({"nodes":[{"id":"s","type":"inject"},{"id":"f","type":"fork"},{"id":"k","type":"sink"}],
          "wires":[{"from":"s","out":0,"to":"f"},{"from":"f","out":1,"to":"k"}]})", "", "", {}},
      {"no id", R"({"nodes":[{"type":"inject"}]})", "workflow.nodeWithoutID", "node without ID", {}},
      {"id checks before type", R"({"nodes":[{"id":"a","type":"sink"},{"id":"a","type":"nope"}]})",
       "workflow.duplicateNodeID", "duplicate node ID \"a\"", {{"id", "\"a\""}}},
      {"unknown type", R"({"nodes":[{"id":"a","type":"no\"pe"}]})", "workflow.unknownNodeType",
       "unknown node type \"no\\\"pe\"", {{"type", "\"no\\\"pe\""}}},
      {"validator before later unknown type", R"({"nodes":[{"id":"a","type":"picky","config":{"bad":true}},
          {"id":"b","type":"nope"}]})", "flowNode.picky", "node \xE2\x80\x9CPicky\xE2\x80\x9D: refuses",
       {{"node", "\"Picky\""}, {"why", "42"}}},
      {"wire to missing node", R"({"nodes":[{"id":"a","type":"sink"}],"wires":[{"from":"a","to":"x"}]})",
       "workflow.wireDangling", "wire to a node that does not exist", {}},
      {"wire from missing node", R"({"nodes":[{"id":"a","type":"sink"}],"wires":[{"from":"x","to":"a"}]})",
       "workflow.wireDangling", "wire to a node that does not exist", {}},
      {"output past the end", R"({"nodes":[{"id":"a","type":"picky","name":"P1"},{"id":"b","type":"picky"}],
          "wires":[{"from":"a","out":1,"to":"b"}]})", "flowNode.noSuchOutput",
       "node \xE2\x80\x9CP1\xE2\x80\x9D: has no output 2", {{"node", "\"P1\""}, {"output", "2"}}},
      {"negative output", R"({"nodes":[{"id":"a","type":"fork"},{"id":"b","type":"sink"}],
          "wires":[{"from":"a","out":-1,"to":"b"}]})", "flowNode.noSuchOutput",
       "node \xE2\x80\x9C" "Fork\xE2\x80\x9D: has no output 0", {{"node", "\"Fork\""}, {"output", "0"}}},
      {"huge output", R"({"nodes":[{"id":"a","type":"fork"},{"id":"b","type":"sink"}],
          "wires":[{"from":"a","out":9223372036854775807,"to":"b"}]})", "flowNode.noSuchOutput",
       "node \xE2\x80\x9C" "Fork\xE2\x80\x9D: has no output 9223372036854775807",
       {{"node", "\"Fork\""}, {"output", "9223372036854775807"}}},
      {"sink has no outputs", R"({"nodes":[{"id":"a","type":"sink"},{"id":"b","type":"sink"}],
          "wires":[{"from":"a","out":0,"to":"b"}]})", "flowNode.noSuchOutput",
       "node \xE2\x80\x9CSink\xE2\x80\x9D: has no output 1", {{"node", "\"Sink\""}, {"output", "1"}}},
      {"wire into a start node", R"({"nodes":[{"id":"a","type":"fork"},{"id":"s","type":"inject"}],
          "wires":[{"from":"a","out":0,"to":"s"}]})", "flowNode.startHasNoInput",
       "node \xE2\x80\x9CStart\xE2\x80\x9D: is a start node and has no input", {{"node", "\"Start\""}}},
      {"wire into an HTTP input", R"({"nodes":[{"id":"a","type":"fork"},{"id":"h","type":"http-in","config":{"path":"x"}}],
          "wires":[{"from":"a","out":0,"to":"h"}]})", "flowNode.startHasNoInput",
       "node \xE2\x80\x9CHTTP input\xE2\x80\x9D: is a start node and has no input", {{"node", "\"HTTP input\""}}},
      {"same input twice, GET and ANY", R"({"nodes":[{"id":"a","type":"http-in","config":{"path":"a/{x}"}},
          {"id":"b","type":"http-in","config":{"path":"/a/{y}/","method":"any"}}]})", "workflow.duplicateHook",
       "HTTP input /api/v1/flows/a/{x} appears twice in the flow", {{"path", "\"/api/v1/flows/a/{x}\""}}},
      {"rest placeholder collides with a placeholder", R"({"nodes":[
          {"id":"a","type":"http-in","config":{"path":"items/{id}","method":"POST"}},
          {"id":"b","type":"http-in","config":{"path":"items/{rest...}","method":"GET"}},
          {"id":"c","type":"http-in","config":{"path":"flows/items/{key}","method":" post"}}]})",
       "workflow.duplicateHook", "HTTP input /api/v1/flows/items/{id} appears twice in the flow",
       {{"path", "\"/api/v1/flows/items/{id}\""}}},
      {"hook check before wires", R"({"nodes":[{"id":"a","type":"http-in","config":{"path":"x"}},
          {"id":"b","type":"http-in","config":{"path":"x"}}],"wires":[{"from":"z","to":"a"}]})",
       "workflow.duplicateHook", "HTTP input /api/v1/flows/x appears twice in the flow",
       {{"path", "\"/api/v1/flows/x\""}}},
      {"GET and POST share a path", R"({"nodes":[{"id":"a","type":"http-in","config":{"path":"a/{x}"}},
          {"id":"b","type":"http-in","config":{"path":"/a/{y}/","method":"POST"}}]})", "", "", {}},
      {"every schedule", R"({"nodes":[{"id":"s","type":"inject","config":{"cron":"@every 5m"}}]})",
       "flowNode.everyUnsupported",
       "node \xE2\x80\x9CStart\xE2\x80\x9D: @every is not supported \xE2\x80\x93 use e.g. */10 * * * * for every 10 minutes",
       {{"node", "\"Start\""}}},
      {"four fields", R"({"nodes":[{"id":"s","type":"inject","name":"Daily","config":{"cron":"0 7 * *"}}]})",
       "flowNode.scheduleInvalid",
       "node \xE2\x80\x9C" "Daily\xE2\x80\x9D: invalid schedule: expected exactly 5 fields, found 4: \"0 7 * *\"",
       {{"node", "\"Daily\""}, {"error", "\"expected exactly 5 fields, found 4: \\\"0 7 * *\\\"\""}}},
      {"good schedules", R"({"nodes":[{"id":"s","type":"inject","config":{"cron":"0 7 * * 1-5"}},
          {"id":"t","type":"inject","config":{"cron":"@daily"}},{"id":"u","type":"inject","config":{"cron":" "}},
          {"id":"v","type":"inject","config":{"cron":"TZ=Europe/Berlin 0 7 * * *"}}]})", "", "", {}},
  };
  // One engine serves every row, so Validate must not remember hooks between calls: GET a/{x}
  // occurs in the "same input twice" row and again in the valid "GET and POST share a path" row.
  Engine e = testEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Parse(c.flow);
    // Guards the dereference below. A parse failure ends the whole test, whereas a failed
    // assertion inside ExpectCheck returns only from that helper and the next row still runs.
    ASSERT_TRUE(g) << g.error().Message();
    test::ExpectCheck(e.Validate(*g), c.code, c.msg, c.params);
  }
}

TEST(Validate, ManyInputsStayFast) {
  // Quadratic pairwise checks would take minutes here.
  std::string flow = R"({"nodes":[)";
  // Every path is distinct, so no early clash can end the check; comparing 20000 inputs pairwise
  // would take about 200 million steps.
  for (int i = 0; i < 20000; ++i) {
    if (i) flow += ',';
    flow += R"({"id":"n)" + std::to_string(i) + R"(","type":"http-in","config":{"path":"p)" + std::to_string(i) + R"("}})";
  }
  // The one clash sits at the very end: p19999 is also the last path of the loop, and ANY overlaps
  // that node's default GET.
  flow += R"(,{"id":"dup","type":"http-in","config":{"path":"p19999","method":"ANY"}}]})";
  auto g = Parse(flow);
  ASSERT_TRUE(g);
  // The engine is a temporary that is gone after this statement, so the error read below must not
  // depend on it.
  auto r = testEngine().Validate(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP input /api/v1/flows/p19999 appears twice in the flow");
}

Node httpIn(const char* config) { return test::NodeOf("http-in", "", config); }

TEST(HttpIn, PathsAndMethods) {
  // Outer blanks and slashes go, then the engine prefix, then a leading "flows/", which is how the
  // first row shrinks to "orders". Without a slash in front, "api/v1/flows" is kept as an ordinary
  // path. Doubled slashes inside a path stay, a number is read as its text, and a missing path is
  // empty.
  const std::pair<const char*, const char*> paths[] = {
      {R"({"path":" /api/v1/flows/flows/orders/ "})", "orders"},
      {R"({"path":"api/v1/flows"})", "api/v1/flows"},
      {R"({"path":"flows/x/{id}"})", "x/{id}"},
      {R"({"path":"//a//b//"})", "a//b"},
      {R"({"path":7})", "7"},
      {R"({})", ""},
  };
  for (const auto& [config, want] : paths) {
    SCOPED_TRACE(config);
    EXPECT_EQ(HookPath(httpIn(config)), want);
  }
  // The method is trimmed and upper-cased; a missing or blank one means GET.
  EXPECT_EQ(HookMethod(httpIn(R"({"method":" post "})")), "POST");
  EXPECT_EQ(HookMethod(httpIn(R"({})")), "GET");
  EXPECT_EQ(HookMethod(httpIn(R"({"method":"  "})")), "GET");
}

TEST(HttpIn, Overlap) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  // Placeholder names do not matter, and a rest placeholder overlaps a single one. A placeholder
  // and a literal segment count as different inputs, even though a request for items/id would fit
  // both. In the last row "{x{y}" is a placeholder because it starts and ends with a brace, and
  // "{}" is one with an empty name.
  const Case cases[] = {
      {R"({"path":"a/{x}","method":"GET"})", R"({"path":"/a/{y}/","method":"ANY"})", true},
      {R"({"path":"a/{x}","method":"GET"})", R"({"path":"/a/{y}/","method":"POST"})", false},
      {R"({"path":"items/{rest...}"})", R"({"path":"items/{id}"})", true},
      {R"({"path":"items/{id}"})", R"({"path":"items/id"})", false},
      {R"({"path":"a/{x"})", R"({"path":"a/{y"})", false},  // an unclosed brace is literal text
      {R"({"path":"a/{x{y}"})", R"({"path":"a/{}"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(HookOverlap(httpIn(c.a), httpIn(c.b)), c.want);
    // Overlap must be symmetric, so each pair is also asked in reverse.
    EXPECT_EQ(HookOverlap(httpIn(c.b), httpIn(c.a)), c.want);
  }
}

TEST(HttpIn, MatchHook) {
  using P = std::map<std::string, std::string>;
  struct Case {
    const char *pattern, *path;
    // nullopt means no match; an empty map is a match that had no placeholders to fill.
    std::optional<P> want;
  };
  // A rest placeholder may match nothing, a plain one may not. Captured text stays as it came: %2F
  // is not decoded, and "/files//a/" yields "/a" because only the outer slashes are dropped.
  // Literals are case-sensitive.
  const Case cases[] = {
      {"orders/{id}", "/orders/42/", P{{"id", "42"}}},
      {"orders/{id}", "orders/", std::nullopt},
      {"orders/{id}/x", "orders//x", std::nullopt},  // an empty segment fills no placeholder
      {"orders/{id}", "orders/42/x", std::nullopt},
      {"orders/{id}", "orders/a%2Fb", P{{"id", "a%2Fb"}}},
      {"files/{rest...}", "files", P{{"rest", ""}}},
      {"files/{rest...}", "files/a/b", P{{"rest", "a/b"}}},
      {"files/{rest...}", "/files//a/", P{{"rest", "/a"}}},
      {"{a}/{b}", "x/y", P{{"a", "x"}, {"b", "y"}}},
      {"static", "static", P{}},
      {"static", "Static", std::nullopt},
      {"", "", P{}},
      {"a/{/b", "a/{/b", P{}},  // unvalidated patterns: a lone brace is a literal
      {"a/{", "a/x", std::nullopt},
      {"{...}", "x/y", P{{"", "x/y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(MatchHook(c.pattern, c.path), c.want);
  }
}

}  // namespace
}  // namespace kr::workflows
