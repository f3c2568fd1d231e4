/*
 * Checks, runs and registers the routing and timing nodes. registerBuiltins ties each type name to
 * its validator, its runner and its output count; the script, HTTP and mail entries only point at
 * functions defined elsewhere. A runner takes the message by value and answers with one list of
 * messages per output, so a message goes on by being pushed into a list and ends by being left
 * out. Only runJoin keeps state between calls, in a buffer it gets from the run. Switch rules are
 * checked twice, by validateSwitch as written and by switchMatch after their placeholders were
 * filled.
 */
#include "workflows/nodes.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "util/format.h"
#include "util/strings.h"
#include "workflows/custom.h"
#include "workflows/engine.h"
#include "workflows/httpin.h"
#include "workflows/internal/nodes.h"
#include "workflows/placeholders.h"
#include "workflows/run.h"
#include "workflows/script.h"

namespace kr::workflows {

namespace {

// Bounds what validateSwitch accepts and how many outputs switchOutputs gives, so the two stay in
// step.
constexpr int kMaxRules = 10;
constexpr int64_t kMaxJoinCount = 1000;

// The names validateSwitch accepts. Each needs a branch in switchMatch, since a name without one
// falls through to its final false and the rule never matches.
constexpr std::array<std::string_view, 13> kOperators = {"eq",       "neq",   "lt",   "lte",   "gt",
                                                         "gte",      "contains", "regex", "true", "false",
                                                         "empty",    "nempty", "else"};

bool knownOperator(std::string_view op) {
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

// The view points into `rule` and is valid only as long as that is. A missing or non-text "op"
// reads as "", which validation refuses and switchMatch never matches.
std::string_view ruleOp(const boost::json::object& rule) {
  auto it = rule.find("op");
  return it != rule.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
}

// The comparison value as text, whatever JSON kind it was stored as; a missing one is empty.
std::string ruleValue(const boost::json::object& rule) {
  auto it = rule.find("value");
  return it == rule.end() ? std::string() : ValueString(it->value());
}

// Works on flows that skipped validation too: with bounds 1 to 10, a configured 25 gives 10 and -3
// gives 1. The clamp comes before the cast, so a large 64-bit number cannot wrap.
int clampedNum(const Node& n, std::string_view key, int64_t lo, int64_t hi) {
  return static_cast<int>(std::clamp<int64_t>(n.Num(key, 1), lo, hi));
}

// One output per rule within 1 to kMaxRules: no rules still give one output, 14 rules give 10.
// runSwitch sizes its result by this and must not index past it.
int switchOutputs(const Node& n) {
  return static_cast<int>(std::clamp<size_t>(n.List("rules").size(), 1, kMaxRules));
}

// Logging is off because a bad pattern is user input, and its error is handed back by
// programProblem instead. The memory limit makes RE2 refuse an oversized pattern, which then shows
// as !ok().
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kMaxPatternMemory);
  return o;
}

// The compiler's complaint about `re`, or none when it compiled within bounds.
std::optional<std::string> programProblem(const RE2& re) {
  if (!re.ok()) return re.error();
  if (re.ProgramSize() > kMaxPatternProgram) return std::string("pattern too complex");
  return std::nullopt;
}

// The length is tested first, so that an overlong pattern is never compiled. Text in `pattern` is
// taken as is: validateSwitch passes it with placeholders still unfilled.
std::optional<std::string> patternProblem(std::string_view pattern) {
  if (pattern.size() > kMaxPattern) return Format("pattern longer than {} bytes", kMaxPattern);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), patternOptions());
  return programProblem(re);
}

// `cmp` is a three-way result: negative, zero or positive. Any operator not named above the last
// line counts as "gte", so callers must pass only the six comparison operators.
bool compareHolds(std::string_view op, int cmp) {
  if (op == "eq") return cmp == 0;
  if (op == "neq") return cmp != 0;
  if (op == "lt") return cmp < 0;
  if (op == "lte") return cmp <= 0;
  if (op == "gt") return cmp > 0;
  return cmp >= 0;  // gte
}

// Stands in for a value that is missing, so switchMatch treats missing and null alike and runDebug
// prints "null" for both.
const boost::json::value kNull;

// Compact JSON laid out with two spaces per level (the compact form already
// has its keys sorted and its texts escaped).
std::string indentJSON(std::string_view compact) {
  // For example, {"a":[1],"b":{}} becomes "a": [ on the second line, 1 on the third with four
  // spaces, ] on the fourth with two, and "b": {} before the closing brace.
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      // The byte after a backslash is copied along with it, so an escaped quote does not end the
      // string and the braces or commas after it are not taken for structure.
      if (c == '\\' && i + 1 < compact.size()) out += compact[++i];
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty containers stay on one line as {} or []. Their closing bracket is consumed here,
        // so `depth` must not be raised for them.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The level drops before the line break, so that the closing bracket lines up with the
        // line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default: out += c;
    }
  }
  return out;
}

Result<OutputLists> runSwitch(Run& r, const Node& n, Message msg) {
  (void)r;
  std::vector<std::string> steps = MsgPath(n.Str("property"));
  auto rules = n.List("rules");
  size_t outputs = static_cast<size_t>(switchOutputs(n));
  OutputLists out(outputs);
  bool all = n.Flag("all");
  std::vector<size_t> matched;
  // The whole message is tested as a value: move it into one and back.
  Value whole;
  const Value* tested = nullptr;
  if (steps.empty()) {
    // From here until the message is moved back, `msg` is moved from and must be read through
    // `current`. In the other branch `tested` points into `msg`, so it may not be moved before the
    // rules are done.
    whole = Value(std::move(msg));
    tested = &whole;
  } else {
    tested = LookupPath(msg, steps);
  }
  const Message& current = steps.empty() ? whole.get_object() : msg;
  // Rules past the outputs (a flow that skipped validation) are not evaluated.
  for (size_t j = 0; j < rules.size() && j < outputs; ++j) {
    // Only the rule's value is filled from the message. For a regex this means that the final
    // pattern is known only now, which is why switchMatch repeats the limits.
    std::string text = Interpolate(ruleValue(*rules[j]), current);
    if (!switchMatch(ruleOp(*rules[j]), tested, text)) continue;
    matched.push_back(j);
    // Without "all" the first matching rule wins, so the order of the rules matters.
    if (!all) break;
  }
  // `tested` points into `whole`, so this has to wait until the last rule was evaluated.
  if (steps.empty()) msg = std::move(whole.get_object());
  for (size_t i = 0; i < matched.size(); ++i) {
    // Each matched output but the last gets a copy, and the last takes the message itself; with
    // one match nothing is copied. When no rule matched, the lists stay empty and the message ends
    // here.
    if (i + 1 < matched.size()) out[matched[i]].push_back(msg);
    else out[matched[i]].push_back(std::move(msg));
  }
  return out;
}

Result<OutputLists> runJoin(Run& r, const Node& n, Message msg) {
  std::vector<Message>& buf = r.joinBuffer(n);
  buf.push_back(std::move(msg));
  // The batch is not full yet: the one output stays empty and the message waits in the buffer for
  // later calls.
  if (static_cast<int64_t>(buf.size()) < r.joinCount(n)) return OutputLists(1);
  std::vector<Message> batch = std::move(buf);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly; the next message
  // then starts a new batch.
  buf.clear();
  // The newest message becomes the result and lends it the fields other than the payload. Its slot
  // in `batch` is moved from after this, hence the switch to `last` in both loops.
  Message last = std::move(batch.back());
  Value payload;
  if (n.Str("mode") == "object") {
    boost::json::object o;
    for (size_t i = 0; i < batch.size(); ++i) {
      Message& m = i + 1 == batch.size() ? last : batch[i];
      auto topic = m.find("topic");
      std::string key = topic == m.end() ? std::string() : ValueString(topic->value());
      // Messages without a topic are keyed by their position from 0, and a repeated key keeps the
      // later payload. Topics "a", none, "a" give "1" for the second message and "a" for the
      // third.
      if (key.empty()) key = std::to_string(i);
      auto p = m.find("payload");
      o.insert_or_assign(key, p == m.end() ? Value() : std::move(p->value()));
    }
    payload = std::move(o);
  } else {
    boost::json::array a;
    a.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      Message& m = i + 1 == batch.size() ? last : batch[i];
      auto p = m.find("payload");
      a.push_back(p == m.end() ? Value() : std::move(p->value()));
    }
    payload = std::move(a);
  }
  // Has to follow the loops, which move the old payload out of `last` into the batch's result.
  last.insert_or_assign("payload", std::move(payload));
  return One(std::move(last));
}

Result<OutputLists> runDebug(Run& r, const Node& n, Message msg) {
  std::string property = n.Str("property");
  // An unset property shows the payload. A path without steps means the whole message.
  std::vector<std::string> steps = MsgPath(property.empty() ? "payload" : property);
  std::string text;
  if (steps.empty()) {
    text = indentJSON(CompactJSON(msg).value_or("null"));
  } else {
    const Value* v = LookupPath(msg, steps);
    if (!v) v = &kNull;
    // Text is logged as it is, without quotes or escapes; other values are laid out as JSON, or
    // read "null" when they cannot be encoded.
    text = v->is_string() ? std::string(v->get_string()) : indentJSON(CompactJSON(*v).value_or("null"));
  }
  r.Log("debug", &n, text);
  return OutputLists{};
}

}  // namespace

Result<void> validateHTTPIn(const Engine& e, const Node& n) {
  // Compiled once, on first use. One segment is either a literal of the allowed characters or a
  // whole {name} or {name...}; a mix such as "v{id}" fails.
  static const RE2 segment(R"(^(?:[A-Za-z0-9._~-]+|\{[A-Za-z_][A-Za-z0-9_]*(?:\.\.\.)?\})$)");
  std::string method = HookMethod(n);
  static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "ANY"};
  if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods))
    return Fail(e.NodeError(n, kNodeMethodUnknown, "unknown method " + method, "method", method));
  std::string path = HookPath(n);
  if (path.empty()) return Fail(e.NodeError(n, kNodePathMissing, "path missing"));
  std::string_view rest = path;
  // Takes one segment per turn. "files/{rest...}" passes, "{rest...}/files" fails because the rest
  // placeholder is not last, and "a//b" fails on its empty middle segment.
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    bool restPlaceholder = seg.size() > 4 && seg.substr(seg.size() - 4) == "...}";
    if (!RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), segment) || (restPlaceholder && !last)) {
      return Fail(e.NodeError(n, kNodePathSegmentInvalid,
                              Format("invalid path segment {} \xE2\x80\x93 allowed are letters, digits, . _ ~ - and "
                                     "placeholders like {id} ({rest...} only at the end)",
                                     Quote(seg)),
                              "segment", seg));
    }
    if (last) return Ok();
    rest.remove_prefix(slash + 1);
  }
}

Result<void> validateSwitch(const Engine& e, const Node& n) {
  auto rules = n.List("rules");
  if (rules.empty() || rules.size() > kMaxRules)
    return Fail(e.NodeError(n, kNodeRulesRange, Format("1 to {} rules", kMaxRules), "max", kMaxRules));
  for (const auto* rule : rules) {
    std::string_view op = ruleOp(*rule);
    if (!knownOperator(op)) return Fail(e.NodeError(n, kNodeRuleUnknown, "unknown rule " + Quote(op), "rule", op));
    // Values of other operators are not checked, as any text can be compared.
    if (op != "regex") continue;
    if (auto why = patternProblem(ruleValue(*rule)))
      return Fail(e.NodeError(n, kNodeRegexInvalid, "invalid regular expression: " + *why, "error", *why));
  }
  return Ok();
}

bool switchMatch(std::string_view op, const Value* value, std::string_view text) {
  const Value& v = value ? *value : kNull;
  // "else" holds whatever the value is. It acts as a fallback only as the last rule and without
  // "all"; with "all" it matches in addition to the others.
  if (op == "else") return true;
  if (op == "true") return (v.is_bool() && v.get_bool()) || (v.is_string() && v.get_string() == "true");
  if (op == "false") return (v.is_bool() && !v.get_bool()) || (v.is_string() && v.get_string() == "false");
  if (op == "empty") return IsEmpty(v);
  if (op == "nempty") return !IsEmpty(v);
  if (op == "regex") {
    // The same limits as in patternProblem, applied to the filled pattern. Here a breach is a
    // plain non-match, not an error that stops the run.
    if (text.size() > kMaxPattern) return false;
    RE2 re(re2::StringPiece(text.data(), text.size()), patternOptions());
    if (programProblem(re)) return false;
    std::string s = ValueString(v);
    return RE2::PartialMatch(s, re);
  }
  if (op == "contains") {
    // On a list, one element must equal the text in full; on other values the text may occur
    // anywhere in their text form.
    if (v.is_array()) {
      return std::any_of(v.get_array().begin(), v.get_array().end(),
                         [&](const Value& el) { return ValueString(el) == text; });
    }
    return ValueString(v).find(text) != std::string::npos;
  }
  if (op == "eq" || op == "neq" || op == "lt" || op == "lte" || op == "gt" || op == "gte") {
    auto a = ToNumber(v), b = ToNumber(text);
    // Compared as numbers only when both sides are numeric, so 10 is greater than "9". Otherwise
    // bytes decide: "b10" sorts before "b9".
    if (a && b) return compareHolds(op, *a < *b ? -1 : (*a > *b ? 1 : 0));
    std::string s = ValueString(v);
    return compareHolds(op, std::string_view(s).compare(text));
  }
  return false;
}

Result<void> validateDelay(const Engine& e, const Node& n) {
  auto it = n.Config.find("seconds");
  if (it == n.Config.end()) return Ok();
  auto secs = ToNumber(it->value());
  int64_t max = std::chrono::duration_cast<std::chrono::seconds>(e.MaxDelay()).count();
  // A missing or non-numeric value passes, because delayOf has a default for it.
  if (secs && (*secs < 0 || *secs > static_cast<double>(max)))
    return Fail(e.NodeError(n, kNodeDelayRange, Format("delay 0 to {} seconds", max), "max", max));
  return Ok();
}

Duration delayOf(const Engine& e, const Node& n) {
  auto it = n.Config.find("seconds");
  std::optional<double> secs = it == n.Config.end() ? std::nullopt : ToNumber(it->value());
  if (!secs || *secs < 0) return std::chrono::seconds(1);
  double max = std::chrono::duration<double>(e.MaxDelay()).count();
  // The cap is applied before scaling to nanoseconds, so that a huge setting cannot overflow the
  // integer. 0.25 seconds become 250000000.
  return Duration(static_cast<int64_t>(std::llround(std::min(*secs, max) * 1e9)));
}

Result<void> validateJoin(const Engine& e, const Node& n) {
  // 0, also the value for an unset count, is accepted. An empty mode passes too, and runJoin then
  // builds a list.
  int64_t count = n.Num("count", 0);
  if (count < 0 || count > kMaxJoinCount)
    return Fail(e.NodeError(n, kNodeCountInvalid, Format("invalid count {}", count), "value", count));
  std::string mode = n.Str("mode");
  if (!mode.empty() && mode != "array" && mode != "object")
    return Fail(e.NodeError(n, kNodeModeUnknown, "unknown mode " + Quote(mode), "mode", mode));
  return Ok();
}

void registerBuiltins(Engine& e) {
  auto type = [](std::string label) {
    NodeType t;
    t.Label = std::move(label);
    return t;
  };

  NodeType inject = type("Start");
  inject.Trigger = true;
  inject.Validate = validateCron;
  e.Register("inject", inject);

  NodeType httpIn = type("HTTP input");
  httpIn.Trigger = true;
  httpIn.Validate = validateHTTPIn;
  e.Register("http-in", httpIn);

  NodeType function = type("Function");
  function.Outputs = [](const Node& n) { return clampedNum(n, "outputs", 1, 10); };
  function.Validate = validateFunction;
  function.Run = runFunction;
  // Script failures are plain errors, so keeping a copy of the input for a
  // retry would only cost time.
  function.NeverRetryable = true;
  e.Register("function", function);

  NodeType custom = type("Custom node");
  // A custom node configured with no inputs starts flows itself, so whether it is a trigger
  // depends on the node and not on the type.
  custom.IsTrigger = [](const Node& n) { return n.Num("inputs", 1) == 0; };
  custom.Outputs = [](const Node& n) { return clampedNum(n, "outputs", 0, 10); };
  custom.Validate = validateCustomNode;
  custom.Run = runCustom;
  custom.NeverRetryable = true;
  e.Register("custom", custom);

  NodeType sw = type("Switch");
  sw.Outputs = switchOutputs;
  sw.Validate = validateSwitch;
  sw.Run = runSwitch;
  sw.NeverRetryable = true;
  e.Register("switch", sw);

  NodeType request = type("HTTP request");
  // Not marked NeverRetryable, unlike the routing nodes: its runner returns Retryable errors. The
  // mail type below leaves the mark out for the same reason.
  request.Validate = validateHTTPRequest;
  request.Run = internal::runHTTPRequest;
  e.Register("http-request", request);

  NodeType delay = type("Delay");
  delay.Validate = validateDelay;
  e.Register("delay", delay);

  NodeType join = type("Join");
  join.Validate = validateJoin;
  join.Run = runJoin;
  join.NeverRetryable = true;
  e.Register("join", join);

  NodeType mail = type("Email");
  mail.Validate = validateMail;
  mail.Run = internal::runMail;
  e.Register("mail", mail);

  NodeType response = type("HTTP response");
  // No outputs, in line with the runner, which returns an empty OutputLists; debug is the same.
  response.Outputs = [](const Node&) { return 0; };
  response.Validate = validateHTTPResponse;
  response.Run = internal::runHTTPResponse;
  response.NeverRetryable = true;
  e.Register("http-response", response);

  NodeType debug = type("Debug");
  debug.Outputs = [](const Node&) { return 0; };
  debug.Run = runDebug;
  debug.NeverRetryable = true;
  e.Register("debug", debug);
}

}  // namespace kr::workflows
