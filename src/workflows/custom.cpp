/*
 * Takes a custom node definition from its raw form to a script call inside a flow. Before storage,
 * ValidateCustomDef normalises the fields, sends the params through ParseParams and ParamsJSON,
 * and has compileCustom check the code. During a run, runCustom gets the definition from
 * customDef, which keeps results in the run's cache, lets customConfig work out the parameter
 * values, and calls the code in the same function wrapper that was checked. TestCustom joins both
 * paths: it validates a definition, then executes it as the single node of a temporary graph.
 */
#include "workflows/custom.h"

#include <boost/json/parse.hpp>

#include "js/js.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"
#include "workflows/engine.h"
#include "workflows/errors.h"
#include "workflows/placeholders.h"
#include "workflows/script.h"

namespace kr::workflows {

namespace {

// ASCII only: the bytes of a multi-byte UTF-8 character all fail, which CustomKey relies on to
// turn such characters into gaps.
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9-]{0,63}$
bool validKey(std::string_view k) {
  // The first character is stricter than the rest: "a-" passes, "-a" does not.
  if (k.empty() || k.size() > 64 || !lowerOrDigit(k[0])) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return lowerOrDigit(c) || c == '-'; });
}

// ^(#[0-9a-fA-F]{3,8})?$
bool validColor(std::string_view c) {
  if (c.empty()) return true;
  // The size includes the '#', so 4 to 9 means 3 to 8 digits.
  if (c[0] != '#' || c.size() < 4 || c.size() > 9) return false;
  return std::all_of(c.begin() + 1, c.end(), IsHexDigit);
}

// ^[A-Za-z_][A-Za-z0-9_]{0,63}$
bool validParamName(std::string_view n) {
  auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (n.empty() || n.size() > 64 || !word(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

// customConfig branches on the same names and treats one it does not list, as it does "select", as
// text without placeholders. A new type has to be considered in both places.
bool knownType(std::string_view t) {
  return t == "text" || t == "textarea" || t == "number" || t == "checkbox" || t == "select";
}

// A text field of a param: absent and null give "", anything but a string fails.
Result<std::string> textField(const boost::json::object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Error::Plain(Format("field {} must be text", Quote(key))));
  return std::string(v->get_string());
}

}  // namespace

// Example: "Grün & Blau" is lowered, becomes "gruen & blau", and ends as "gruen-blau". A result
// that is not empty satisfies validKey.
std::string CustomKey(std::string_view name) {
  std::string lower = LowerUTF8(TrimSpace(name));
  // UTF-8 byte pairs. The capital forms are listed too, so the result does not depend on LowerUTF8
  // changing them.
  static constexpr std::pair<std::string_view, std::string_view> spelled[] = {
      {"\xC3\xA4", "ae"}, {"\xC3\xB6", "oe"}, {"\xC3\xBC", "ue"}, {"\xC3\x9F", "ss"},
      {"\xC3\x84", "ae"}, {"\xC3\x96", "oe"}, {"\xC3\x9C", "ue"}};
  std::string text;
  for (size_t i = 0; i < lower.size();) {
    bool done = false;
    for (const auto& [from, to] : spelled) {
      if (lower.compare(i, from.size(), from) == 0) {
        text += to;
        i += from.size();
        done = true;
        break;
      }
    }
    // Copies a single byte, so other multi-byte characters pass through in pieces; the next loop
    // drops each piece as part of one gap.
    if (!done) text += lower[i++];
  }
  std::string key;
  bool gap = false;
  for (char c : text) {
    if (lowerOrDigit(c)) {
      // The '-' is written only when a usable character follows, so a run of others gives one '-'
      // and a leading run gives none.
      if (gap && !key.empty()) key += '-';
      gap = false;
      key += c;
    } else {
      gap = true;
    }
  }
  if (gap && !key.empty()) key += '-';
  auto trim = [](std::string& s) {
    while (!s.empty() && s.back() == '-') s.pop_back();
    size_t start = s.find_first_not_of('-');
    s.erase(0, start == std::string::npos ? s.size() : start);
  };
  trim(key);
  // The key is pure ASCII by now, so the cut splits no character. It can leave a '-' at the end,
  // hence the second trim: 63 letters, '-' and more letters come out as 63 letters.
  if (key.size() > 64) {
    key.resize(64);
    trim(key);
  }
  return key;
}

// Fields it does not know are ignored. Empty text is a parse error, while JSON null gives an empty
// list. Only the JSON types are checked here; names, types and duplicates are left to
// ValidateCustomDef.
Result<std::vector<Param>> ParseParams(std::string_view json) {
  boost::system::error_code ec;
  Value v = boost::json::parse(json, ec);
  if (ec) return Fail(Error::Plain(ec.message()));
  if (v.is_null()) return std::vector<Param>{};
  if (!v.is_array()) return Fail(Error::Plain("a list of parameters expected"));
  std::vector<Param> out;
  for (const Value& el : v.get_array()) {
    if (el.is_null()) {
      // A null element becomes a Param without a name, which ValidateCustomDef then rejects.
      out.emplace_back();
      continue;
    }
    if (!el.is_object()) return Fail(Error::Plain("each parameter must be an object"));
    const auto& o = el.get_object();
    Param p;
    for (auto [field, key] : {std::pair{&p.Name, "name"}, {&p.Label, "label"}, {&p.Type, "type"}, {&p.Help, "help"}}) {
      auto t = textField(o, key);
      if (!t) return Fail(t.error());
      *field = std::move(*t);
    }
    // Any JSON value is accepted, whatever the param's type; customConfig converts it when the
    // node runs.
    if (const Value* d = o.if_contains("default")) p.Default = *d;
    if (const Value* opts = o.if_contains("options"); opts && !opts->is_null()) {
      if (!opts->is_array()) return Fail(Error::Plain("field \"options\" must be a list of texts"));
      for (const Value& s : opts->get_array()) {
        if (!s.is_string()) return Fail(Error::Plain("field \"options\" must be a list of texts"));
        p.Options.emplace_back(s.get_string());
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Name, label, type and default are written even when empty, options and help only when filled. A
// number param n with default 5 gives [{"name":"n","label":"","type":"number","default":5}], which
// ParseParams reads back to the same values.
std::string ParamsJSON(const std::vector<Param>& params) {
  // Written by hand: the fields keep their declared order.
  std::string out = "[";
  for (const Param& p : params) {
    // More than the opening bracket means an element has already been written.
    if (out.size() > 1) out += ',';
    out += "{\"name\":" + CompactJSON(Value(p.Name)).value_or("\"\"");
    out += ",\"label\":" + CompactJSON(Value(p.Label)).value_or("\"\"");
    out += ",\"type\":" + CompactJSON(Value(p.Type)).value_or("\"\"");
    out += ",\"default\":" + CompactJSON(p.Default).value_or("null");
    if (!p.Options.empty()) {
      boost::json::array opts;
      for (const auto& o : p.Options) opts.emplace_back(o);
      out += ",\"options\":" + CompactJSON(Value(opts)).value_or("[]");
    }
    if (!p.Help.empty()) out += ",\"help\":" + CompactJSON(Value(p.Help)).value_or("\"\"");
    out += '}';
  }
  return out + "]";
}

Result<void> compileCustom(std::string_view name, std::string_view code) {
  auto vm = js::VM::New();
  if (!vm) return Fail(Error::Plain(vm.error().Text));
  // The function wrapper makes a top-level `return` legal. The code starts on the wrapper's first
  // line, so line numbers in errors match the definition, and the line break before the closing
  // brace keeps a final // comment from swallowing it. runCustom builds the same text; change both
  // together.
  std::string wrapped = "(function(msg, config){\"use strict\";" + std::string(code) + "\n})";
  auto ok = (*vm)->Check(name, wrapped);
  // Only a syntax error leads to a second try with AwaitingForm. If that fails too, the first
  // error is kept, so the message refers to the code in its plain wrapper.
  if (!ok && ok.error().What == js::Failure::Kind::Syntax)
    if (auto awaiting = AwaitingForm(wrapped))
      if (auto again = (*vm)->Check(name, *awaiting)) ok = std::move(again);
  if (!ok) return Fail(Error::Plain(ScriptError(ok.error(), name)));
  return {};
}

// Stops at the first problem, and d may by then be partly normalised, for example with its name
// trimmed. The code is compiled last, after the cheaper checks.
Result<void> ValidateCustomDef(CustomDef& d) {
  d.Name = std::string(TrimSpace(d.Name));
  if (d.Name.empty()) return Fail(NewError(kNameRequired, "name required"));
  if (!validKey(d.Key)) {
    return Fail(
        NewError(kKeyInvalid, Format("key {}: lowercase letters, digits and - (max. 64)", Quote(d.Key)), "key", d.Key));
  }
  if (d.Inputs != 0 && d.Inputs != 1) return Fail(NewError(kInputsInvalid, "input: 0 (start node) or 1"));
  if (d.Outputs.size() > size_t(kMaxCustomOutputs)) {
    return Fail(NewError(kTooManyOutputs, Format("at most {} outputs", kMaxCustomOutputs), "max", kMaxCustomOutputs));
  }
  // An empty list of outputs is allowed only for a node that has an input.
  if (d.Inputs == 0 && d.Outputs.empty()) {
    return Fail(NewError(kStartNeedsOutput, "a start node needs at least one output"));
  }
  if (!validColor(d.Color)) {
    return Fail(NewError(kColorInvalid, Format("color {}: e.g. #f472b6", Quote(d.Color)), "color", d.Color));
  }
  // ParseParams would refuse blank text, so it is replaced first.
  if (TrimSpace(d.Params).empty() || TrimSpace(d.Params) == "null") d.Params = "[]";
  auto params = ParseParams(d.Params);
  if (!params) {
    const std::string& msg = params.error().Message();
    return Fail(NewError(kParamsInvalid, "parameters: " + msg, "error", msg));
  }
  // The views point into *params, which must not change during the loop. The comparison is
  // case-sensitive: "Max" and "max" are two parameters.
  std::vector<std::string_view> seen;
  for (const Param& p : *params) {
    if (!validParamName(p.Name)) {
      return Fail(
          NewError(kParamNameInvalid,
                   Format("parameter {}: name of letters, digits and _ (for config.name in the code)", Quote(p.Name)),
                   "name", p.Name));
    }
    if (std::find(seen.begin(), seen.end(), p.Name) != seen.end()) {
      return Fail(NewError(kParamDuplicate, Format("duplicate parameter {}", Quote(p.Name)), "name", p.Name));
    }
    seen.push_back(p.Name);
    if (!knownType(p.Type)) {
      return Fail(NewError(kParamTypeUnknown, Format("parameter {}: unknown type {}", Quote(p.Name), Quote(p.Type)),
                           "name", p.Name, "type", p.Type));
    }
    if (p.Type == "select" && p.Options.empty()) {
      return Fail(NewError(kParamOptionsMissing, Format("parameter {}: a selection needs options", Quote(p.Name)),
                           "name", p.Name));
    }
  }
  // Encoding from the parsed list drops unknown fields, so the stored text holds only what
  // ParseParams understands.
  d.Params = ParamsJSON(*params);
  return compileCustom(d.Name, d.Code);
}

Result<void> validateCustomNode(const Engine& e, const Node& n) {
  // Checks only that a key is given; whether its definition exists turns out in customDef during
  // the run.
  if (TrimSpace(n.Str("node")).empty()) {
    return Fail(e.NodeError(n, kNodeCustomWithoutDefinition, "custom node without definition"));
  }
  return validateCron(e, n);
}

// Failures are cached like successes, so a missing definition is looked up once per run, and nodes
// sharing a key get the same definition or the same error throughout the run.
Result<std::shared_ptr<const CustomDef>> customDef(Run& r, std::string_view key) {
  auto& cache = r.customs();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Result<std::shared_ptr<const CustomDef>> got =
      r.Options().Custom ? r.Options().Custom(r.Context(), key)
                         : Fail(Error::Plain(Format("custom node {} does not exist (anymore)", Quote(key))));
  // A hook may succeed with a null pointer. Turning that into an error is what lets runCustom
  // dereference the result unchecked.
  if (got && !*got) got = Fail(Error::Plain(Format("custom node {} does not exist (anymore)", Quote(key))));
  return cache.emplace(std::string(key), std::move(got)).first->second;
}

// Only declared parameters reach the script; other values set on the node are ignored. Params that
// cannot be parsed give an empty config, not an error.
Message customConfig(const Node& n, const CustomDef& d, const Message& msg) {
  Message out;
  auto params = ParseParams(d.Params);
  if (!params) return out;
  const boost::json::object* set = nullptr;
  if (const Value* p = n.Config.if_contains("params"); p && p->is_object()) set = &p->get_object();
  for (const Param& p : *params) {
    const Value* given = set ? set->if_contains(p.Name) : nullptr;
    // A null on the node counts as not set: with default 5, {"n": null} gives 5.
    const Value& v = given && !given->is_null() ? *given : p.Default;
    if (p.Type == "number") {
      auto num = ToNumber(v);
      // A value that is not a number reaches the script as null, so it can be told from 0.
      out[p.Name] = num ? Value(*num) : Value(nullptr);
    } else if (p.Type == "checkbox") {
      // Only true and the text "true" count as checked; 1 or "TRUE" give false.
      out[p.Name] = (v.is_bool() && v.get_bool()) || (v.is_string() && v.get_string() == "true");
    } else if (p.Type == "text" || p.Type == "textarea") {
      // Placeholders are filled from msg in defaults as well as in values set on the node.
      out[p.Name] = Interpolate(ValueString(v), msg);
    } else {
      out[p.Name] = ValueString(v);
    }
  }
  return out;
}

Result<OutputLists> runCustom(Run& r, const Node& n, Message msg) {
  auto d = customDef(r, n.Str("node"));
  if (!d) return Fail(d.error());
  const CustomDef& def = **d;
  std::string code = "(function(msg, config){\"use strict\";" + def.Code + "\n})";
  Message config = customConfig(n, def, msg);
  js::Arg args[] = {MessageArg(msg), MessageArg(config)};
  // The larger count wins: if the definition has 1 output but the engine counts 3 for this node,
  // the script is called for 3. The cap applies to the definition's count only.
  int outputs = std::max(int(std::min<size_t>(def.Outputs.size(), kMaxCustomOutputs)), r.Engine().Outputs(n));
  return callScript(r, n, def.Name, code, args, outputs);
}

Result<CustomTest> TestCustom(const Engine& e, const Context& ctx, CustomDef d, std::optional<Message> params,
                              std::optional<Message> msg, RunOptions opts) {
  if (d.Key.empty()) d.Key = "test";
  if (TrimSpace(d.Name).empty()) d.Name = "Test";
  KR_TRY(ValidateCustomDef(d));
  if (!msg) {
    msg.emplace();
    (*msg)["payload"] = boost::json::object();
  }
  Graph g;
  Node n;
  n.ID = "test";
  n.Type = "custom";
  n.Name = d.Name;
  n.Config["node"] = d.Key;
  n.Config["params"] = params ? std::move(*params) : Message();
  n.Config["inputs"] = d.Inputs;
  n.Config["outputs"] = int64_t(d.Outputs.size());
  g.Nodes.push_back(std::move(n));
  auto def = std::make_shared<const CustomDef>(d);
  // Answers for whatever key is asked and replaces a hook the caller may have set, so the test
  // uses this definition and not a stored one. The captured pointer keeps it alive during the run.
  opts.Custom = [def](const Context&, std::string_view) -> Result<std::shared_ptr<const CustomDef>> { return def; };
  if (opts.Timeout == Duration::zero()) opts.Timeout = std::chrono::seconds(30);
  RunResult res = e.Execute(ctx, g, g.Nodes[0], std::move(*msg), std::move(opts));
  CustomTest t;
  t.Status = res.Status;
  t.Error = res.Error;
  // The trace may be empty or its entry may have no outputs; Outputs then stays empty. A script
  // that fails is no error of this call but shows in Status and Error.
  if (!res.Trace.empty() && res.Trace[0].Out) t.Outputs = *res.Trace[0].Out;
  t.Logs = std::move(res.Logs);
  t.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();
  return t;
}

}  // namespace kr::workflows
