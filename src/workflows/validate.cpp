#include <string_view>
#include <unordered_map>

#include "cron/cron.h"
#include "util/format.h"
#include "util/strings.h"
#include "workflows/engine.h"
#include "workflows/httpin.h"
#include "workflows/internal/httpin.h"

namespace kr::workflows {

namespace {

// The first earlier input per method among inputs of one path shape.
struct ShapeGroup {
  std::map<std::string, const Node*, std::less<>> firstByMethod;
  const Node* first = nullptr;
};

const Node* earlierOverlap(const ShapeGroup& g, const std::string& method) {
  if (method == "ANY") return g.first;
  const Node* best = nullptr;
  for (std::string_view m : {std::string_view(method), std::string_view("ANY")}) {
    auto it = g.firstByMethod.find(m);
    if (it != g.firstByMethod.end() && (!best || it->second < best)) best = it->second;
  }
  return best;
}

}  // namespace

Result<void> Engine::Validate(const Graph& g) const {
  std::unordered_map<std::string_view, const Node*> byID;
  byID.reserve(g.Nodes.size());
  for (const Node& n : g.Nodes) {
    if (n.ID.empty()) return Fail(NewError(kNodeWithoutID, "node without ID"));
    if (byID.contains(n.ID)) return Fail(NewError(kDuplicateNodeID, "duplicate node ID " + Quote(n.ID), "id", n.ID));
    const NodeType* t = Type(n.Type);
    if (!t) return Fail(NewError(kUnknownNodeType, "unknown node type " + Quote(n.Type), "type", n.Type));
    byID.emplace(n.ID, &n);
    if (t->Validate) {
      if (auto r = t->Validate(*this, n); !r) return r;
    }
  }

  // Every pair of inputs would be quadratic in a hostile flow; inputs can
  // only collide within one path shape, so group by shape (the nodes of a
  // graph sit in one vector, so their addresses follow graph order).
  std::map<std::string, ShapeGroup, std::less<>> shapes;
  for (const Node& n : g.Nodes) {
    if (n.Type != "http-in") continue;
    ShapeGroup& grp = shapes[internal::hookShape(HookPath(n))];
    std::string method = HookMethod(n);
    if (const Node* earlier = earlierOverlap(grp, method)) {
      std::string path = HookPrefix() + HookPath(*earlier);
      return Fail(NewError(kDuplicateHook, Format("HTTP input {} appears twice in the flow", path), "path", path));
    }
    if (!grp.first) grp.first = &n;
    grp.firstByMethod.emplace(method, &n);
  }

  for (const Wire& w : g.Wires) {
    auto from = byID.find(w.From), to = byID.find(w.To);
    if (from == byID.end() || to == byID.end())
      return Fail(NewError(kWireDangling, "wire to a node that does not exist"));
    if (w.Out < 0 || w.Out >= Outputs(*from->second)) {
      // out + 1 of a hostile wire may not fit; report the nearest value.
      int64_t output = w.Out == INT64_MAX ? INT64_MAX : w.Out + 1;
      return Fail(NodeError(*from->second, kNodeNoSuchOutput, Format("has no output {}", output), "output", output));
    }
    if (IsTrigger(*to->second))
      return Fail(NodeError(*to->second, kNodeStartHasNoInput, "is a start node and has no input"));
  }
  return Ok();
}

Result<void> validateCron(const Engine& e, const Node& n) {
  std::string spec = e.Cron(n);
  if (spec.empty()) return Ok();
  if (spec.find("@every") != std::string::npos)
    return Fail(e.NodeError(n, kNodeEveryUnsupported,
                            "@every is not supported \xE2\x80\x93 use e.g. */10 * * * * for every 10 minutes"));
  auto s = cron::Parse(spec);
  if (!s) {
    const std::string& why = s.error().Message();
    return Fail(e.NodeError(n, kNodeScheduleInvalid, "invalid schedule: " + why, "error", why));
  }
  return Ok();
}

}  // namespace kr::workflows
