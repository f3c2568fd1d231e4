// Tags that join templates: include, extends/block, macro/import.
#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

namespace {

using NodeP = std::unique_ptr<Node>;
using EPtr = std::unique_ptr<ExprImpl>;


// A resolution at parse time: loader failures are reported at the tag; an
// error inside the loaded template already names its own position.
kr::Result<std::shared_ptr<const Template>> loadAt(TagParser& p, const std::string& name) {
  auto t = parseResolve(p.state(), p.TemplateName(), name);
  if (!t && !isPositioned(t.error()))
    return std::unexpected(posError(p.TemplateName(), p.TagToken().line, p.TagToken().col, p.TagToken().val,
                                    "parser", t.error().Message(), &t.error()));
  return t;
}

// ---- include ---------------------------------------------------------------

struct IncludeNode : Node {
  Token tok;
  // Set when the name is a constant, and then `name` is null; otherwise `name` is evaluated on
  // each run.
  std::shared_ptr<const Template> fixed;
  EPtr name;
  std::vector<std::pair<std::string, EPtr>> with;
  bool only = false;

  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    ExecState& st = ex.state();
    std::vector<Value> vals;
    // Evaluated before anything is bound or hidden, so the expressions see the including
    // template's names and not each other's results: `with a=b b=a` swaps the two.
    for (const auto& [n, e] : with) {
      auto v = e->eval(ex);
      if (!v) return std::unexpected(v.error());
      vals.push_back(std::move(*v));
    }
    // A local copy of the pointer keeps the template alive until its run is over.
    std::shared_ptr<const Template> t = fixed;
    if (!t) {
      auto n = name->eval(ex);
      if (!n) return std::unexpected(n.error());
      // The name is resolved from the template now running, which may differ from the one that
      // started the render.
      auto r = EngineAccess::resolve(*st.set, ex.CurrentTemplate().Name(), n->String());
      if (!r) return std::unexpected(isPositioned(r.error()) ? r.error() : ex.ErrorAt(tok, r.error()));
      t = std::move(*r);
    }
    // A template can include itself through a computed name; the limit turns endless recursion
    // into an error at this tag.
    DepthGuard g(st.limits->MaxDepth);
    if (!g.ok()) return Fail(ex.ErrorAt(tok, depthError(st.limits->MaxDepth)));
    // Static because st.pub keeps a pointer to it during the run.
    static const Map kEmpty;
    // Saved here and put back by hand below. Between the first change and the restore there must
    // be no early return.
    const Map* pub = st.pub;
    size_t barrier = st.barrier;
    Scope scope(st);
    // Swaps the public values for an empty map and sets the barrier at the current top of the
    // private bindings. The `with` values are bound afterwards, above the barrier, and so stay
    // visible.
    if (only) {
      st.pub = &kEmpty;
      st.barrier = st.priv.size();
    }
    for (size_t i = 0; i < with.size(); ++i) st.bind(with[i].first, std::move(vals[i]));
    size_t slotBase = st.slotBase;
    // Gives the included template its own stretch of slots, cut off again after the run. A cycle
    // inside it therefore starts afresh on each include.
    st.slotBase = st.slots.size();
    // The result is held, not returned at once, so that the state is restored on failure too.
    auto r = runTemplate(ex, *t, out);
    st.slots.resize(st.slotBase);
    st.slotBase = slotBase;
    st.pub = pub;
    st.barrier = barrier;
    // Errors that already name a position keep it; others get this tag's.
    if (!r && !isPositioned(r.error())) return Fail(ex.ErrorAt(tok, r.error()));
    return r;
  }
};

// Reads `name=value` pairs without separators and leaves the first token that starts no pair to
// the caller. For `a=1 b=2 only` it returns two pairs and stops at `only`.
kr::Result<std::vector<std::pair<std::string, EPtr>>> assignments(TagParser& p) {
  std::vector<std::pair<std::string, EPtr>> out;
  while (p.Remaining()) {
    const Token* a = p.Peek();
    // The second token tells a pair from a bare word, so `only=1` is an assignment while `only`
    // alone ends the list.
    const Token* b = p.Peek(1);
    if (!a || a->kind != TokKind::Identifier || !b || b->kind != TokKind::Symbol || b->val != "=") break;
    std::string n = a->val;
    p.skip(2);
    auto e = parseExpr(p);
    if (!e) return std::unexpected(e.error());
    out.emplace_back(std::move(n), std::move(*e));
  }
  return out;
}

kr::Result<NodeP> parseInclude(TagParser& p) {
  auto n = std::make_unique<IncludeNode>();
  n->tok = p.TagToken();
  auto e = parseExpr(p);
  if (!e) return std::unexpected(e.error());
  // "with" and "only" in either order, each at most once.
  if (p.Match(TokKind::Identifier, "only")) n->only = true;
  if (p.Match(TokKind::Identifier, "with")) {
    auto w = assignments(p);
    if (!w) return std::unexpected(w.error());
    if (w->empty()) return std::unexpected(p.Error("name=value expected after 'with'"));
    n->with = std::move(*w);
  }
  // Skipped if `only` was already seen, so a second one is left for noMoreArgs to reject.
  if (!n->only && p.Match(TokKind::Identifier, "only")) n->only = true;
  KR_TRY(noMoreArgs(p));
  // A constant name is loaded while parsing, so a missing template fails there rather than during
  // the render.
  if (const std::string* c = (*e)->constantString()) {
    auto t = loadAt(p, *c);
    if (!t) return std::unexpected(t.error());
    n->fixed = std::move(*t);
  } else {
    n->name = std::move(*e);
  }
  return NodeP(std::move(n));
}

// ---- extends, block --------------------------------------------------------

kr::Result<NodeP> parseExtends(TagParser& p) {
  ParseState& ps = p.state();
  // Refuses an earlier tag, a position inside another tag's body, and a second extends.
  if (ps.sawTag || ps.nesting != 1 || ps.tpl->parent)
    return std::unexpected(p.ErrorAt(p.TagToken(), "extends must be the first tag of the template"));
  // Only a quoted name is accepted, so the parent is known at parse time.
  const Token* name = p.Match(TokKind::String);
  if (!name) return std::unexpected(p.Error("extends expects a template name in quotes"));
  std::string n = name->val;
  KR_TRY(noMoreArgs(p));
  auto t = loadAt(p, n);
  if (!t) return std::unexpected(t.error());
  ps.tpl->parent = std::move(*t);
  // The parent is recorded on the template and nothing is left to render, so the node is null; the
  // caller has to accept that.
  return NodeP();
}

}  // namespace

// Serves both as a place in the tree and as a definition found by name. With an empty chain it
// renders its own body in place; otherwise it asks the chain, and another template's body may
// appear here.
struct BlockNode : Node {
  std::string name;
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override;
};

namespace {

// Renders the definition of `name` found at chain index `from` or later.
kr::Result<bool> renderBlockFrom(Exec& ex, const std::string& name, size_t from, std::string& out) {
  ExecState& st = ex.state();
  // The lowest index wins. If templates 0 and 2 define the block, BlockNode renders 0 with next =
  // 1; super then starts at 1, finds 2 and sets next = 3; super from there finds nothing.
  for (size_t k = from; k < st.chain.size(); ++k) {
    auto it = st.chain[k]->blocks.find(name);
    if (it == st.chain[k]->blocks.end()) continue;
    Value outer = ex.Lookup("block");
    // Unwraps an enclosing BlockRef, so the new one remembers the value `block` had outside all
    // blocks instead of a chain of references. `o` holds the old object while `outer` is
    // overwritten.
    if (auto o = outer.AsObject())
      if (auto* ref = dynamic_cast<const BlockRef*>(o.get())) outer = ref->outer;
    Scope scope(st);
    st.bind("block", Value(std::shared_ptr<const Object>(std::make_shared<BlockRef>(name, k + 1, std::move(outer)))));
    const Template& prev = ex.CurrentTemplate();
    // Errors and relative template names in the body must refer to the template that defines it.
    // The previous one is restored before the error check.
    ex.setTemplate(*st.chain[k]->self);
    auto r = ex.Render(it->second->body, out);
    ex.setTemplate(prev);
    if (!r) return std::unexpected(r.error());
    return true;
  }
  // False means no definition was found, which is not an error: BlockNode then writes nothing and
  // renderSuper returns empty text.
  return false;
}

}  // namespace

kr::Result<void> BlockNode::Execute(Exec& ex, std::string& out) const {
  ExecState& st = ex.state();
  if (st.chain.empty()) {
    ++st.rootBlocks;
    // The result is held so that the counter goes down again on failure as well.
    auto r = ex.Render(body, out);
    --st.rootBlocks;
    return r;
  }
  auto r = renderBlockFrom(ex, name, 0, out);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Continues the search just past the definition now rendering. The text is already rendered
// output, hence Value::Safe.
kr::Result<Value> renderSuper(Exec& ex, const BlockRef& ref) {
  std::string buf;
  auto r = renderBlockFrom(ex, ref.name, ref.next, buf);
  if (!r) return std::unexpected(r.error());
  return Value::Safe(std::move(buf));
}

namespace {

kr::Result<NodeP> parseBlock(TagParser& p) {
  auto n = std::make_unique<BlockNode>();
  const Token* name = p.Match(TokKind::Identifier);
  if (!name) return std::unexpected(p.Error("block name expected"));
  n->name = name->val;
  Token nameTok = *name;
  KR_TRY(noMoreArgs(p));
  auto& blocks = p.state().tpl->blocks;
  if (blocks.count(n->name)) return std::unexpected(p.ErrorAt(nameTok, kr::Format("block '{}' defined twice", n->name)));
  auto body = p.ParseBody({"endblock"});
  if (!body) return std::unexpected(body.error());
  // The name after endblock is optional, but if given it must match.
  if (const Token* end = body->args->Match(TokKind::Identifier); end && end->val != n->name)
    return std::unexpected(body->args->ErrorAt(*end, kr::Format("endblock '{}' closes block '{}'", end->val, n->name)));
  KR_TRY(noMoreArgs(*body->args));
  n->body = std::move(body->nodes);
  // The map does not own the node; the returned NodeP does. Nested blocks go into the same flat
  // map, so they can be overridden by name too.
  blocks[n->name] = n.get();
  return NodeP(std::move(n));
}

}  // namespace

// ---- macro, import ---------------------------------------------------------

struct MacroNode : Node {
  std::string name;
  std::vector<std::pair<std::string, EPtr>> params;  // default may be null
  bool exported = false;
  NodeList body;
  // Not owned. Gives callMacro the neighbouring macros and the template to report errors against.
  const TemplateData* owner = nullptr;
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    // Running the tag only binds the name; the body runs in callMacro. The null owner marks a
    // macro of the same template, while ImportNode passes its library to keep it alive.
    ex.state().bind(name, Value(std::shared_ptr<const Object>(std::make_shared<MacroRef>(this, nullptr))));
    return {};
  }
};

// Runs the body into a buffer and returns the text as a value. Too many arguments are an error;
// missing ones take their default or nil.
kr::Result<Value> callMacro(Exec& ex, const MacroRef& ref, std::span<const Value> args, const Token& tok) {
  const MacroNode& m = *ref.macro;
  ExecState& st = ex.state();
  if (args.size() > m.params.size())
    return Fail(ex.ErrorAt(tok, kr::Format("macro '{}' takes {} arguments, got {}", m.name, m.params.size(), args.size())));
  // A macro can call itself, as its own name is among those bound below, so the depth must be
  // limited.
  DepthGuard g(st.limits->MaxDepth);
  if (!g.ok()) return Fail(ex.ErrorAt(tok, depthError(st.limits->MaxDepth)));
  KR_TRY(step(ex));
  size_t barrier = st.barrier;
  const Template& prev = ex.CurrentTemplate();
  std::string buf;
  kr::Result<void> r;
  {
    // Puts the caller's private bindings below the barrier, hiding them from the body. Unlike
    // `include ... only`, it leaves the public values in place.
    st.barrier = st.priv.size();
    Scope scope(st);
    // Binds all macros of the owner, exported or not, and before the parameters, so that defaults
    // can call them. Passing ref.owner on keeps an imported library alive through them as well.
    for (const auto& [name, other] : m.owner->macros)
      st.bind(name, Value(std::shared_ptr<const Object>(std::make_shared<MacroRef>(other, ref.owner))));
    for (size_t i = 0; i < m.params.size(); ++i) {
      if (i < args.size()) {
        st.bind(m.params[i].first, args[i]);
      } else if (m.params[i].second) {
        // Defaults are evaluated on each call with earlier parameters already bound: for `box(w,
        // h=w)`, the call `box(3)` binds w to 3 and then h to 3.
        auto d = m.params[i].second->eval(ex);
        if (!d) {
          // This return skips the restore further down, so the barrier is put back here.
          st.barrier = barrier;
          return std::unexpected(d.error());
        }
        st.bind(m.params[i].first, std::move(*d));
      } else {
        // Bound to nil rather than left out, so the name does not fall through to a public value.
        st.bind(m.params[i].first, Value());
      }
    }
    ex.setTemplate(*m.owner->self);
    r = ex.Render(m.body, buf);
    ex.setTemplate(prev);
    st.barrier = barrier;
  }
  // Checked only after template, barrier and scope are back to the caller's; a partly filled
  // buffer is dropped.
  if (!r) return std::unexpected(r.error());
  return Value::Safe(std::move(buf));
}

namespace {

kr::Result<NodeP> parseMacro(TagParser& p) {
  auto n = std::make_unique<MacroNode>();
  n->owner = p.state().tpl;
  const Token* name = p.Match(TokKind::Identifier);
  if (!name) return std::unexpected(p.Error("macro name expected"));
  n->name = name->val;
  Token nameTok = *name;
  if (!p.Match(TokKind::Symbol, "(")) return std::unexpected(p.Error("'(' expected after the macro name"));
  // Accepts `()` and a trailing comma: after a comma the loop condition looks for `)` again.
  while (!p.Match(TokKind::Symbol, ")")) {
    const Token* param = p.Match(TokKind::Identifier);
    if (!param) return std::unexpected(p.Error("parameter name expected"));
    std::pair<std::string, EPtr> entry{param->val, nullptr};
    if (p.Match(TokKind::Symbol, "=")) {
      auto d = parseExpr(p);
      if (!d) return std::unexpected(d.error());
      entry.second = std::move(*d);
    }
    n->params.push_back(std::move(entry));
    if (p.Match(TokKind::Symbol, ",")) continue;
    if (!p.Match(TokKind::Symbol, ")")) return std::unexpected(p.Error("',' or ')' expected"));
    break;
  }
  if (p.Match(TokKind::Identifier, "export")) n->exported = true;
  KR_TRY(noMoreArgs(p));
  auto& macros = p.state().tpl->macros;
  if (macros.count(n->name)) return std::unexpected(p.ErrorAt(nameTok, kr::Format("macro '{}' defined twice", n->name)));
  auto body = p.ParseBody({"endmacro"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  // Entered after the body is parsed. Self-calls still work, because callMacro reads the map at
  // render time.
  macros[n->name] = n.get();
  return NodeP(std::move(n));
}

struct ImportNode : Node {
  // Keeps the library alive for the raw macro pointers in `names`.
  std::shared_ptr<const Template> lib;
  std::vector<std::pair<std::string, const MacroNode*>> names;  // alias, macro
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    for (const auto& [alias, m] : names)
      ex.state().bind(alias, Value(std::shared_ptr<const Object>(std::make_shared<MacroRef>(m, lib))));
    return {};
  }
};

kr::Result<NodeP> parseImport(TagParser& p) {
  auto n = std::make_unique<ImportNode>();
  const Token* file = p.Match(TokKind::String);
  if (!file) return std::unexpected(p.Error("import expects a template name in quotes"));
  std::string fname = file->val;
  auto lib = loadAt(p, fname);
  if (!lib) return std::unexpected(lib.error());
  n->lib = std::move(*lib);
  // The library has been fully parsed by now, so its macro table is complete.
  const auto& macros = EngineAccess::data(*n->lib).macros;
  do {
    const Token* name = p.Match(TokKind::Identifier);
    if (!name) return std::unexpected(p.Error("macro name expected"));
    Token nameTok = *name;
    std::string alias = name->val;
    if (p.Match(TokKind::Identifier, "as")) {
      const Token* a = p.Match(TokKind::Identifier);
      if (!a) return std::unexpected(p.Error("name expected after 'as'"));
      alias = a->val;
    }
    // Looks up the original name, not the alias: `field as f, label` stores f for field and label
    // for itself.
    auto it = macros.find(nameTok.val);
    if (it == macros.end())
      return std::unexpected(p.ErrorAt(nameTok, kr::Format("macro '{}' not found in '{}'", nameTok.val, fname)));
    if (!it->second->exported)
      return std::unexpected(p.ErrorAt(nameTok, kr::Format("macro '{}' is not exported by '{}'", nameTok.val, fname)));
    n->names.emplace_back(std::move(alias), it->second);
  } while (p.Match(TokKind::Symbol, ","));
  KR_TRY(noMoreArgs(p));
  return NodeP(std::move(n));
}

}  // namespace

void registerTemplateTags() {
  registerBuiltinTag("include", parseInclude);
  registerBuiltinTag("extends", parseExtends);
  registerBuiltinTag("block", parseBlock);
  registerBuiltinTag("macro", parseMacro);
  registerBuiltinTag("import", parseImport);
}

}  // namespace kr::tmpl
