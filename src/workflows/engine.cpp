/*
 * Keeps the registry of node types and answers questions about single nodes from it. New fills in
 * defaults and registers the built-in types before handing the engine out. The per-node lookups go
 * through Type, whose nullptr for an unknown key becomes a fallback value rather than an error.
 */
#include "workflows/engine.h"

#include <chrono>

#include "util/strings.h"
#include "workflows/nodes.h"

namespace kr::workflows {

Engine New(Duration maxDelay, std::string hookPrefix) {
  Options o;
  o.MaxDelay = maxDelay <= Duration::zero() ? std::chrono::minutes(5) : maxDelay;
  o.HookPrefix = hookPrefix.empty() ? "/flows/" : std::move(hookPrefix);
  Engine e(std::move(o));
  registerBuiltins(e);
  return e;
}

void Engine::Register(std::string key, NodeType t) { types_.insert_or_assign(std::move(key), std::move(t)); }

bool Engine::Known(std::string_view key) const { return types_.find(key) != types_.end(); }

const NodeType* Engine::Type(std::string_view key) const {
  auto it = types_.find(key);
  // Points into the map: registering other keys leaves it valid, while registering the same key
  // overwrites the entry behind it.
  return it == types_.end() ? nullptr : &it->second;
}

std::string Engine::Label(const Node& n) const {
  if (!n.Name.empty()) return n.Name;
  const NodeType* t = Type(n.Type);
  return t ? t->Label : std::string();
}

int Engine::Outputs(const Node& n) const {
  const NodeType* t = Type(n.Type);
  return t && t->Outputs ? t->Outputs(n) : 1;
}

bool Engine::IsTrigger(const Node& n) const {
  const NodeType* t = Type(n.Type);
  if (!t) return false;
  return t->IsTrigger ? t->IsTrigger(n) : t->Trigger;
}

std::string Engine::Cron(const Node& n) const {
  if (n.Type != "inject" && !(n.Type == "custom" && IsTrigger(n))) return {};
  return std::string(TrimSpace(n.Str("cron")));
}

Error Engine::nodeErrorFrom(const Node& n, const ErrorCode& row, std::string_view msg,
                            std::span<const ParamArg> pairs) const {
  std::string label = Label(n);
  // The label goes first; NewErrorFrom lets a later pair replace an earlier one, so a "node" pair
  // from the caller would win.
  std::vector<ParamArg> all{ParamArg("node"), ParamArg(label)};
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string text = "node \xE2\x80\x9C" + label + "\xE2\x80\x9D: ";
  text += msg;
  return NewErrorFrom(row, std::move(text), all);
}

}  // namespace kr::workflows
