// Fuzz target: flow documents through Parse and Validate, and every node's
// settings through the path helpers, accessors and placeholder variants.
// A parsed graph must encode to a document that parses again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/url.h"
#include "workflows/engine.h"
#include "workflows/httpin.h"
#include "workflows/placeholders.h"

namespace {

using namespace kr::workflows;

// Turns arbitrary bytes into a flow and drives it through the library. LLVMFuzzerTestOneInput
// parses the input, validates the graph, passes each node to exercise() and finally encodes and
// parses the graph again. engine() builds its registry on first use and keeps it for later inputs.
// Results are mostly discarded, since the target looks for crashes and a failed round trip, not
// for particular values.
const Engine& engine() {
  static const Engine e = [] {
    Engine en = New(Duration::zero(), "");
    auto type = [](const char* label, bool trigger) {
      NodeType t;
      t.Label = label;
      t.Trigger = trigger;
      return t;
    };
    NodeType inject = type("Start", true);
    inject.Validate = validateCron;
    en.Register("inject", inject);
    en.Register("http-in", type("HTTP input", true));
    NodeType custom = type("Custom node", false);
    custom.IsTrigger = [](const Node& n) { return n.Num("inputs", 1) == 0; };
    // Clamps while the value is still 64 bits wide, so the cast to int cannot lose anything.
    custom.Outputs = [](const Node& n) { return static_cast<int>(std::clamp<int64_t>(n.Num("outputs", 1), 0, 10)); };
    custom.Validate = validateCron;
    en.Register("custom", custom);
    NodeType debug = type("Debug", false);
    debug.Outputs = [](const Node&) { return 0; };
    en.Register("debug", debug);
    en.Register("function", type("Function", false));
    return en;
  }();
  return e;
}

void exercise(const Node& n) {
  const Engine& e = engine();
  (void)e.Label(n);
  (void)e.Cron(n);
  std::string path = HookPath(n);
  (void)HookMethod(n);
  (void)MatchHook(path, n.Str("probe"));
  (void)MatchHook(n.Str("path"), path);
  (void)n.Num("n", 7);
  (void)n.Flag("f");
  (void)n.List("rules");
  // The node's own settings serve as the message, so a placeholder in one setting can resolve to
  // another setting from the same input.
  Message msg = CloneMsg(n.Config);
  for (const auto& kv : n.Config) {
    // Needed before get_string(), which requires a string value.
    if (!kv.value().is_string()) continue;
    std::string_view t(kv.value().get_string());
    (void)Interpolate(t, msg);
    (void)InterpolateJSON(t, msg);
    (void)InterpolateURL(t, msg);
    (void)InterpolateForm(t, msg);
    (void)InterpolateHTML(t, msg);
    (void)InterpolateRecipients(t, msg);
    (void)kr::RedactURL(t);
    (void)ToNumber(t);
    (void)MsgPath(t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto g = Parse(in);
  // Rejected input is a normal outcome, not a finding.
  if (!g) return 0;
  (void)engine().Validate(*g);
  for (const Node& n : g->Nodes) exercise(n);
  // Aborting makes libFuzzer record the input as a crash.
  if (!Parse(ToJSON(*g))) std::abort();
  return 0;
}
