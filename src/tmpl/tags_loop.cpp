// Tags that help loops: cycle, resetcycle, ifchanged, regroup.
#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

// Parses the loop-helping tags into nodes and runs them. Nodes stay unchanged while rendering;
// what a tag must remember from one pass to the next sits in slots looked up by the node's
// address. References and resets therefore point at the original cycle node and share its slot.
// ParseState carries named cycles and the last one parsed, so a cycle must come earlier in the
// source than the tags that refer to it. Regroup keeps nothing between runs: it binds a list of
// Group objects, whose two fields answer to a name or an index.
std::optional<Value> Group::Attr(std::string_view a) const {
  if (a == "grouper" || a == "0") return grouper;
  if (a == "list" || a == "1") return list;
  return std::nullopt;
}

std::string Group::String() const {
  std::string out = "[";
  grouper.AppendTo(out);
  out += ' ';
  list.AppendTo(out);
  out += ']';
  return out;
}

namespace {

using NodeP = std::unique_ptr<Node>;
using EPtr = std::unique_ptr<ExprImpl>;

// ---- cycle, resetcycle -----------------------------------------------------

struct CycleNode : Node {
  // Must not be empty, since advance takes the index modulo its size; parseCycle enforces this.
  std::vector<EPtr> values;
  std::string as;
  bool silent = false;

  // The slot holds the index to use now, and nil means 0. With three values the passes use 0, 1,
  // 2, 0: at i = 2 the stored index is (2 + 1) % 3 = 0.
  kr::Result<void> advance(Exec& ex, std::string& out) const {
    ExecState& st = ex.state();
    Value& at = st.slot(this);
    size_t i = at.IsNil() ? 0 : static_cast<size_t>(*at.AsInt());
    // Stored before the value is evaluated, so the cycle has moved on even if that evaluation
    // fails.
    at = Value(static_cast<int64_t>((i + 1) % values.size()));
    // A literal or a name that is only written is written where it lives.
    if (as.empty() && !silent)
      if (const Value* p = values[i]->peek(ex)) return ex.WriteValue(out, *p);
    // Reached when the value must be bound or kept quiet, or when peek had nothing to offer.
    auto v = values[i]->eval(ex);
    if (!v) return std::unexpected(v.error());
    // Bound before the silent check: a silent cycle prints nothing but still updates its name.
    if (!as.empty()) st.bindUpward(as, *v);
    if (silent) return {};
    return ex.WriteValue(out, *v);
  }
  kr::Result<void> Execute(Exec& ex, std::string& out) const override { return advance(ex, out); }
};

// `{% cycle name %}`: the next value of a named cycle.
struct CycleRefNode : Node {
  // Not owned. Advancing through the target uses the target's slot, so both tags step one shared
  // sequence.
  const CycleNode* target = nullptr;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override { return target->advance(ex, out); }
};

// Clearing the slot to nil makes the next advance start at index 0.
struct ResetCycleNode : Node {
  const Node* target = nullptr;
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    ex.state().slot(target) = Value();
    return {};
  }
};

kr::Result<NodeP> parseCycle(TagParser& p) {
  ParseState& ps = p.state();
  // A lone identifier is taken as a cycle's name, not as a variable with one value.
  if (p.Remaining() == 1 && p.Peek()->kind == TokKind::Identifier) {
    const Token& name = *p.Next();
    auto it = ps.cycles.find(name.val);
    if (it == ps.cycles.end()) return std::unexpected(p.ErrorAt(name, kr::Format("no cycle named '{}'", name.val)));
    auto n = std::make_unique<CycleRefNode>();
    n->target = static_cast<const CycleNode*>(it->second);
    return NodeP(std::move(n));
  }
  auto n = std::make_unique<CycleNode>();
  size_t tail = 0;
  // Handles `as name silent` before the plain `as name`. For `a b as c silent`, five tokens
  // remain, Peek(2) is `as`, and tail becomes 3.
  if (p.Remaining() >= 3 && p.Peek(p.Remaining() - 3)->kind == TokKind::Identifier &&
      p.Peek(p.Remaining() - 3)->val == "as") {
    const Token* flag = p.Peek(p.Remaining() - 1);
    if (flag->kind != TokKind::Identifier || flag->val != "silent")
      return std::unexpected(p.ErrorAt(*flag, kr::Format("only 'silent' may follow the cycle's name, not '{}'", flag->val)));
    n->silent = true;
    tail = 3;
  } else if (!trailingAs(p).empty()) {
    tail = 2;
  }
  // The name directly follows `as`: with five tokens left and tail 3, that is Peek(3).
  if (tail) n->as = p.Peek(p.Remaining() - tail + 1)->val;
  auto values = parseExprList(p, tail);
  if (!values) return std::unexpected(values.error());
  p.skip(tail);
  // A named cycle may have one value, an unnamed one needs two.
  if (values->size() < (tail ? 1u : 2u))
    return std::unexpected(p.ErrorAt(p.TagToken(), "cycle needs at least two values"));
  n->values = std::move(*values);
  ps.lastCycle = n.get();
  // A reused name replaces the entry for later tags; references already parsed keep their old
  // target. The raw pointers stay valid because moving the unique_ptr does not move the node.
  if (!n->as.empty()) ps.cycles[n->as] = n.get();
  return NodeP(std::move(n));
}

kr::Result<NodeP> parseResetCycle(TagParser& p) {
  ParseState& ps = p.state();
  auto n = std::make_unique<ResetCycleNode>();
  if (const Token* name = p.Match(TokKind::Identifier)) {
    auto it = ps.cycles.find(name->val);
    if (it == ps.cycles.end()) return std::unexpected(p.ErrorAt(*name, kr::Format("no cycle named '{}'", name->val)));
    n->target = it->second;
  } else {
    // "Last" means last in source order at parse time, not last rendered.
    if (!ps.lastCycle) return std::unexpected(p.ErrorAt(p.TagToken(), "resetcycle without a cycle before it"));
    n->target = ps.lastCycle;
  }
  KR_TRY(noMoreArgs(p));
  return NodeP(std::move(n));
}

// ---- ifchanged -------------------------------------------------------------

struct IfChangedNode : Node {
  std::vector<EPtr> vars;  // none: compare the rendered body
  NodeList body, otherwise;

  // The last value seen: kept by the innermost loop, or by the render.
  Value& last(Exec& ex) const {
    ExecState& st = ex.state();
    // If `forloop` is bound to something other than a LoopInfo, the cast fails and the render's
    // slot is used.
    if (const Value* loop = st.find("forloop"))
      if (auto o = loop->AsObject())
        if (auto* info = dynamic_cast<const LoopInfo*>(o.get())) return info->slot(this);
    return st.slot(this);
  }

  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    if (vars.empty()) {
      std::string buf;
      // The body must be rendered to be compared, so its side effects happen even when the text is
      // then dropped.
      KR_TRY(ex.Render(body, buf));
      Value& prev = last(ex);
      // On the first pass the slot is nil, not a string, so even an empty body counts as changed.
      if (prev.AsString() && *prev.AsString() == buf) return ex.Render(otherwise, out);
      prev = Value(buf);
      return ex.Write(out, buf);
    }
    List now;
    now.reserve(vars.size());
    for (const auto& e : vars) {
      auto v = e->eval(ex);
      if (!v) return std::unexpected(v.error());
      now.push_back(std::move(*v));
    }
    // Comparing as one list makes a change in any value enough: [1, 2] then [1, 3] renders the
    // body again.
    Value cur(std::move(now));
    Value& prev = last(ex);
    if (!prev.IsNil() && Equal(prev, cur)) return ex.Render(otherwise, out);
    prev = std::move(cur);
    return ex.Render(body, out);
  }
};

kr::Result<NodeP> parseIfChanged(TagParser& p) {
  auto n = std::make_unique<IfChangedNode>();
  auto vars = parseExprList(p);
  if (!vars) return std::unexpected(vars.error());
  n->vars = std::move(*vars);
  auto body = p.ParseBody({"else", "endifchanged"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  if (body->endTag.val == "else") {
    auto rest = p.ParseBody({"endifchanged"});
    if (!rest) return std::unexpected(rest.error());
    n->otherwise = std::move(rest->nodes);
  }
  return NodeP(std::move(n));
}

// ---- regroup ---------------------------------------------------------------

struct RegroupNode : Node {
  EPtr target;
  EPtr key;  // evaluated with the element bound to `as`
  std::string as;

  // Groups runs of neighbouring equal keys without sorting: keys a, a, b, a give three groups. A
  // target that is no list binds an empty list rather than failing.
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    auto v = target->eval(ex);
    if (!v) return std::unexpected(v.error());
    ExecState& st = ex.state();
    List groups;
    if (auto l = v->AsList()) {
      Value curKey;
      std::shared_ptr<List> cur;
      Scope scope(st);
      for (const auto& e : *l) {
        KR_TRY(step(ex));
        st.bind(as, e);
        auto k = key->eval(ex);
        if (!k) return std::unexpected(k.error());
        // Testing `cur` first opens a group for the first element even when its key equals the nil
        // that curKey starts with.
        if (!cur || !Equal(curKey, *k)) {
          cur = std::make_shared<List>();
          curKey = *k;
          // Relies on Value holding the shared pointer: elements pushed to `cur` afterwards must
          // show up in the group already stored.
          groups.push_back(Value(std::shared_ptr<const Object>(std::make_shared<Group>(curKey, Value(cur)))));
        }
        cur->push_back(e);
      }
    }
    // Bound after the loop's scope has closed, so the result is not lost with the per-element
    // bindings.
    st.bind(as, Value(std::move(groups)));
    return {};
  }
};

kr::Result<NodeP> parseRegroup(TagParser& p) {
  auto n = std::make_unique<RegroupNode>();
  auto t = parseExpr(p);
  if (!t) return std::unexpected(t.error());
  n->target = std::move(*t);
  if (!p.Match(TokKind::Identifier, "by")) return std::unexpected(p.Error("'by' expected after the list"));
  if (trailingAs(p).empty() || p.Remaining() < 3)
    return std::unexpected(p.Error("regroup expects: list by key as name"));
  n->as = p.Peek(p.Remaining() - 1)->val;
  // The key is read as an attribute of each element: "as.key...".
  std::vector<Token> toks;
  const Token& at = *p.Peek();
  // The added tokens take the position of the key's first token, so errors about them point into
  // the tag.
  toks.push_back(Token{TokKind::Identifier, n->as, at.line, at.col});
  toks.push_back(Token{TokKind::Symbol, ".", at.line, at.col});
  // Leaves out the final `as name`. For `city.name as groups`, five tokens remain and three are
  // copied, giving `groups.city.name`.
  for (size_t i = 0; i + 2 < p.Remaining(); ++i) toks.push_back(*p.Peek(i));
  p.skip(p.Remaining());
  TagParser inner(p.state(), p.TagToken(), std::move(toks));
  auto k = parseExpr(inner);
  if (!k) return std::unexpected(k.error());
  // Rejects key tokens left over after one expression.
  KR_TRY(noMoreArgs(inner));
  n->key = std::move(*k);
  return NodeP(std::move(n));
}

}  // namespace

void registerLoopTags() {
  registerBuiltinTag("cycle", parseCycle);
  registerBuiltinTag("resetcycle", parseResetCycle);
  registerBuiltinTag("ifchanged", parseIfChanged);
  registerBuiltinTag("regroup", parseRegroup);
}

}  // namespace kr::tmpl
