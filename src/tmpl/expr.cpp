// Expressions: parsing from tag tokens and evaluation.
#include <atomic>
#include <charconv>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

// Defined out of line so that the vtable of Expr, the public base that unique_ptr<Expr> deletes
// through, has one home instead of being emitted in each file that includes the header.
Expr::~Expr() = default;
// The answer for a node without a filter chain. FilteredExpr overrides it, so `(a|f) == b` answers
// false for "f": its outermost node is the comparison.
bool Expr::AppliesFilter(std::string_view) const { return false; }

// Reading has two ways. peek lends a pointer to a value that already exists, such as a literal or
// a variable in scope, and returns null when it cannot; eval then computes an owned value or an
// error. Trying peek first saves a copy. A null peek is thus no failure but a request to call
// eval.
kr::Result<void> ExprImpl::write(Exec& ex, std::string& out) const {
  if (const Value* p = peek(ex)) return ex.WriteValue(out, *p);
  auto v = eval(ex);
  if (!v) return std::unexpected(std::move(v.error()));
  return ex.WriteValue(out, *v);
}

// Same order as in write. A missing variable is lent as nil by peek, so its truth is that of nil
// and not an error.
kr::Result<bool> ExprImpl::truth(Exec& ex) const {
  if (const Value* p = peek(ex)) return p->Truth();
  auto v = eval(ex);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->Truth();
}

namespace {

using EPtr = std::unique_ptr<ExprImpl>;


// Holds its value for the life of the parse tree, so the pointers from peek and literal stay valid
// as long as the node does. CmpExpr relies on this when it keeps one.
struct Literal : ExprImpl {
  Value v;
  kr::Result<Value> eval(Exec&) const override { return v; }
  const Value* peek(Exec&) const override { return &v; }
  const Value* literal() const override { return &v; }
  bool pure() const override { return true; }
  const std::string* constantString() const override { return v.AsString(); }
};

// An unknown name reads as nil in both ways, without an error. The pointer that peek lends points
// into the scopes, so it must be used before anything that can change them runs.
struct VarRef : ExprImpl {
  Name name;
  kr::Result<Value> eval(Exec& ex) const override {
    const Value* v = ex.state().find(name);
    return v ? *v : Value();
  }
  const Value* peek(Exec& ex) const override {
    const Value* v = ex.state().find(name);
    return v ? v : &kNil;
  }
  bool pure() const override { return true; }
};

// The attribute `name` of a value; "super" of a block renders the block it
// overrides. `blockSuper`: the expression is `block.super`, which inside a
// block of a template without a parent has no block to render.
kr::Result<Value> attrOf(Exec& ex, const Value& b, const Name& name, bool super, const Token& tok,
                         bool blockSuper = false) {
  // A value that is no BlockRef falls through to the plain lookup below, so a map with a key
  // "super" still answers `x.super`. The error is kept for the name `block` while rootBlocks is
  // above zero.
  if (super) {
    if (auto o = b.AsObject())
      if (auto* ref = dynamic_cast<const BlockRef*>(o.get())) return renderSuper(ex, *ref);
    if (blockSuper && ex.state().rootBlocks > 0)
      return std::unexpected(ex.ErrorAt(tok, "block.super used in a template that extends no other template"));
  }
  return b.Attr(name.s);
}
const Value* findAttr(const Value& b, std::string_view name) { return b.IsNil() ? &kNil : b.Find(name); }
// The same for an expression node that remembers where its name was found
// in the last map: a loop's rows share their shape. The place is a hint
// only (shared by the threads that run the template, hence atomic).
[[gnu::always_inline]] inline const Value* findAttr(const Value& b, const Name& name, std::atomic<uint32_t>& hint) {
  // The hint is read and written relaxed because no other data is published through it. It is
  // stored just when it moved, so threads running the same template do not keep writing to a
  // shared cache line while rows have the same shape.
  if (const Map* m = b.PeekMap()) {
    uint32_t h = hint.load(std::memory_order_relaxed);
    const uint32_t before = h;
    const Value* v = m->findHinted(name.s, name.pre, h);
    if (h != before) hint.store(h, std::memory_order_relaxed);
    return v;
  }
  return findAttr(b, name.s);
}

struct AttrExpr : ExprImpl {
  EPtr base;
  Name name;
  bool super = false;  // name is "super"
  kr::Result<Value> eval(Exec& ex) const override {
    auto b = base->eval(ex);
    if (!b) return b;
    return attrOf(ex, *b, name, super, tok);
  }
  const Value* peek(Exec& ex) const override {
    // `super` renders a block, which yields new text and leaves nothing to lend. For the same
    // reason pure() is false then: a borrowed pointer might not survive the rendering.
    if (super) return nullptr;
    const Value* b = base->peek(ex);
    if (!b) return nullptr;
    // A name that LoopInfo knows is asked there first. When the base is no such object, lendOf
    // gives null and the ordinary lookup follows, so a map may use the same key names.
    if (loopAttr >= 0)
      if (const Value* v = LoopInfo::lendOf(*b, loopAttr)) return v;
    return findAttr(*b, name, hint);
  }
  mutable std::atomic<uint32_t> hint{0};
  int loopAttr = -1;  // LoopInfo::which(name)
  bool pure() const override { return !super && base->pure(); }
};

// `var.name`, the most common expression, as one node: AttrExpr over a VarRef.
struct VarAttrExpr : ExprImpl {
  Name var, name;
  bool super = false;
  bool blockVar = false;  // var is "block"
  kr::Result<Value> eval(Exec& ex) const override {
    const Value* v = ex.state().find(var);
    return attrOf(ex, v ? *v : kNil, name, super, tok, blockVar);
  }
  const Value* peek(Exec& ex) const override {
    if (super) return nullptr;
    const Value* v = ex.state().find(var);
    // A missing variable lends nil for its attribute too, so `missing.name` is nil and eval need
    // not run.
    if (!v) return &kNil;
    if (loopAttr >= 0)
      if (const Value* a = LoopInfo::lendOf(*v, loopAttr)) return a;
    return findAttr(*v, name, hint);
  }
  mutable std::atomic<uint32_t> hint{0};
  int loopAttr = -1;  // LoopInfo::which(name)
  bool pure() const override { return !super; }
};

// Arguments are evaluated left to right before the kind of the callee is looked at, so a failing
// argument is reported ahead of "is not a function". A callee is either a plain function or an
// object holding a macro.
struct CallExpr : ExprImpl {
  EPtr callee;
  std::vector<EPtr> args;
  std::string calleeName;
  kr::Result<Value> eval(Exec& ex) const override {
    auto f = callee->eval(ex);
    if (!f) return f;
    std::vector<Value> vals;
    vals.reserve(args.size());
    for (const auto& a : args) {
      auto v = a->eval(ex);
      if (!v) return v;
      vals.push_back(std::move(*v));
    }
    if (const Func* fn = f->AsFunc()) {
      auto r = (*fn)(vals);
      // An error that already carries a position, such as one from deeper inside, is passed on
      // unchanged; another one gets the position of the callee's token.
      if (!r) return std::unexpected(isPositioned(r.error()) ? r.error() : ex.ErrorAt(tok, r.error()));
      return r;
    }
    if (auto o = f->AsObject())
      if (auto* m = dynamic_cast<const MacroRef*>(o.get())) return callMacro(ex, *m, vals, tok);
    return std::unexpected(ex.ErrorAt(tok, kr::Format("'{}' is not a function", calleeName)));
  }
};

struct FilterApp {
  std::string name;
  const FilterEntry* f = nullptr;
  EPtr arg;
  Token tok;
};

struct FilteredExpr : ExprImpl {
  EPtr base;
  std::vector<FilterApp> chain;
  // Looks at this chain alone, not into the base or the arguments: for `x|f:(y|g)` it is true for
  // "f" and false for "g".
  bool AppliesFilter(std::string_view name) const override {
    for (const auto& f : chain)
      if (f.name == name) return true;
    return false;
  }
  bool argsPure = true;  // no argument can change the scopes
  // The filter that may write an output: the last, or the one before
  // filters that only edit what it writes.
  size_t writer = 0;
  // Walks back over trailing filters that can edit finished output. With two filters where the
  // second passes editsWritten and the first has write, writer becomes 0; if the first has no
  // write, it stays 1. The chain must not be empty, or size() - 1 wraps around; parseFiltered
  // calls this after adding at least one filter.
  void findWriter() {
    writer = chain.size() - 1;
    size_t w = writer;
    while (w > 0 && editsWritten(chain[w])) --w;
    if (chain[w].f->write) writer = w;
  }
  static bool editsWritten(const FilterApp& f) {
    // The edit runs on text that is already escaped, so the filter must tolerate escapes and must
    // not ask for escaping afterwards. inPlace receives nothing but the text, hence no argument.
    return f.f->editsEscaped && f.f->inPlace && f.f->keepsSafe && !f.arg;
  }
  kr::Result<Value> eval(Exec& ex) const override {
    Value cur;
    auto in = run(ex, cur, nullptr);
    // Without an output run does not return null, so the pointer can be followed. One that is not
    // &cur is borrowed from the base or an operand and has to be copied out.
    if (!in) return std::unexpected(std::move(in.error()));
    if (*in != &cur) return **in;
    return cur;
  }
  kr::Result<void> write(Exec& ex, std::string& out) const override {
    // The common output of one filter that writes, over operands read in
    // place: written at once, without the chain's machinery.
    bool tried = false;  // and it could not write
    // Arguments must be pure because the base is borrowed before the argument is read. A filter
    // with pick is left to run, which asks pick before write.
    if (chain.size() == 1 && argsPure && chain[0].f->write && !chain[0].f->pick) {
      const FilterApp& f = chain[0];
      const Value* in = base->peek(ex);
      const Value* ap = f.arg ? f.arg->peek(ex) : nullptr;
      if (in && (ap || !f.arg)) {
        const ExecState& st = ex.state();
        const size_t before = out.size();
        if (f.f->write(FilterEnv{st.autoescape, *st.limits, st.set}, *in, ap, out)) return countWritten(ex, out, before);
        // A writer that gives up may have appended part of its text, so the output is cut back to
        // where it was. The flag keeps run from trying the same writer on the same operands again.
        out.resize(before);
        tried = true;
      }
    }
    Value cur;
    auto in = run(ex, cur, &out, tried);
    if (!in) return std::unexpected(std::move(in.error()));
    // Null means that run has written and counted the output already; writing here as well would
    // print it twice.
    return *in ? ex.WriteValue(out, **in) : kr::Result<void>();
  }

 private:
  // Applies the chain. The result is `cur` or, where no filter made a new
  // value, the base's own value; nullptr when the last filter wrote it to
  // `out` (given for an output tag). `writeTried`: the writer could not
  // write these operands already.
  kr::Result<const Value*> run(Exec& ex, Value& cur, std::string* out, bool writeTried = false) const {
    // The base is borrowed just when no argument can change the scopes. Otherwise evaluating an
    // argument could leave this pointer dangling, so the base is evaluated into cur.
    const Value* in = argsPure ? base->peek(ex) : nullptr;
    if (!in) {
      auto v = base->eval(ex);
      if (!v) return std::unexpected(std::move(v.error()));
      cur = std::move(*v);
      in = &cur;
    }
    // For one filter the ways are tried from cheap to dear: edit the text in place, pick an
    // operand, write straight to the output, and last build a new value. A way that declines falls
    // through to the next with the same input.
    ExecState& st = ex.state();
    for (size_t k = 0; k < chain.size(); ++k) {
      const FilterApp& f = chain[k];
      // A text this chain made already is edited where it is.
      if (f.f->inPlace && !f.arg && in == &cur)
        if (std::string* text = cur.EditString(); text && f.f->inPlace(*text)) {
          // The edit may have produced characters that need escaping, so the safe mark cannot
          // stay.
          if (!f.f->keepsSafe) cur.DropSafe();
          continue;
        }
      // Engaged only for an argument computed here: most are literals or
      // names, lent in place, and an empty value still costs a destructor.
      std::optional<Value> argVal;
      const Value* ap = nullptr;
      if (f.arg) {
        ap = f.arg->peek(ex);
        if (!ap) {
          auto a = f.arg->eval(ex);
          if (!a) return std::unexpected(std::move(a.error()));
          ap = &argVal.emplace(std::move(*a));
        }
      }
      if (f.f->pick) {
        // pick returns a pointer to an existing value instead of a new one, so passing on a large
        // list or map through such a filter costs no copy as long as the borrow holds.
        const Value* p = f.f->pick(*in, ap);
        const bool computed = argVal && p == &*argVal;
        // An argument computed here dies with this step, and one borrowed
        // from the scopes lives only while later arguments bind nothing.
        if (computed || (!argsPure && p != &cur)) {
          cur = computed ? std::move(*argVal) : *p;
          p = &cur;
        }
        in = p;
        continue;
      }
      FilterEnv env{st.autoescape, *st.limits, st.set};
      bool last = k + 1 == chain.size();
      if (out && k == writer && f.f->write && !writeTried) {
        size_t before = out->size();
        // On success the rest of the chain has been applied to the written bytes too, so the loop
        // ends early. When the writer is the last filter, editWritten has nothing to do and
        // returns true. Bytes are counted after the edits, once the text is known to stay.
        if (f.f->write(env, *in, ap, *out) && editWritten(*out, before, k + 1)) {
          KR_TRY(countWritten(ex, *out, before));
          return nullptr;
        }
        // Drops a partial text, also when the writer succeeded but a later edit failed. *in is
        // untouched, so this filter and those after it can run the slow way from here.
        out->resize(before);
      }
      kr::Result<Value> r = f.f->builtin ? f.f->builtin(env, *in, ap) : f.f->custom(*in, ap);
      // The cause is wrapped with the template name and the filter's own token, so the error
      // points at the filter within a long chain and not at the start of the expression.
      if (!r) [[unlikely]] {
        const Template& t = ex.CurrentTemplate();
        return std::unexpected(
            posError(t.Name(), f.tok.line, f.tok.col, f.tok.val, "filter:" + f.name, r.error().Message(), &r.error()));
      }
      // A text made from safe input by such a filter is marked safe again; otherwise WriteValue
      // would escape it a second time. Results that are no strings are left alone.
      if (f.f->keepsSafe && in->IsSafe() && r->IsString() && !r->IsSafe()) r = Value::Safe(std::move(*r).TakeString());
      if (out && last) {
        KR_TRY(ex.WriteValue(*out, *r));
        return nullptr;
      }
      cur = std::move(*r);
      in = &cur;
    }
    return in;
  }

  // Makes the in-place edits of the chain from `from` on the text written
  // since `before`; false when one cannot.
  bool editWritten(std::string& out, size_t before, size_t from) const {
    // The span covers just what this expression wrote, not earlier output. A span cannot grow or
    // shrink, so these edits keep the length. A false return may leave earlier edits done, which
    // is why run cuts the text off.
    std::span<char> text = std::span(out).subspan(before);
    for (size_t k = from; k < chain.size(); ++k)
      if (!editsWritten(chain[k]) || !chain[k].f->inPlace(text)) return false;
    return true;
  }
};

// The truth of a condition as a value.
kr::Result<Value> truthValue(kr::Result<bool> t) {
  if (!t) return std::unexpected(std::move(t.error()));
  return Value(*t);
}

struct NotExpr : ExprImpl {
  EPtr e;
  kr::Result<Value> eval(Exec& ex) const override { return truthValue(truth(ex)); }
  kr::Result<bool> truth(Exec& ex) const override {
    auto v = e->truth(ex);
    if (!v) return v;
    return !*v;
  }
};

struct LogicExpr : ExprImpl {
  bool isAnd = false;
  EPtr l, r;
  kr::Result<Value> eval(Exec& ex) const override { return truthValue(truth(ex)); }
  kr::Result<bool> truth(Exec& ex) const override {
    auto a = l->truth(ex);
    // The left side decides when it differs from isAnd: false ends an `and`, true ends an `or`,
    // and the right side is not evaluated. The result is a bool, not the operand: `a or b` does
    // not yield the value of a.
    if (!a || *a != isAnd) return a;
    return r->truth(ex);
  }
};

// In a text this is a substring search on the needle's String(), so "5" is in "456" and an empty
// text is in every text. A list is scanned with Equal. A map is searched by key, and a needle that
// is no string is not found. Other kinds contain nothing, which is false and not an error.
bool contains(const Value& hay, const Value& needle) {
  if (auto* s = hay.AsString()) return s->find(needle.String()) != std::string::npos;
  if (auto l = hay.AsList()) {
    for (const auto& e : *l)
      if (Equal(e, needle)) return true;
    return false;
  }
  if (auto m = hay.AsMap()) return needle.IsString() && m->count(*needle.AsString()) > 0;
  return false;
}

struct CmpExpr : ExprImpl {
  enum Op : uint8_t { Eq, Ne, In, NotIn, Is, IsNot, Lt, Gt, Le, Ge };
  Op op = Eq;
  EPtr l, r;
  static Op opOf(std::string_view s) {
    static constexpr std::pair<std::string_view, Op> ops[] = {{"==", Eq}, {"!=", Ne}, {"in", In}, {"not in", NotIn},
                                                              {"is", Is}, {"is not", IsNot}, {"<", Lt}, {">", Gt},
                                                              {"<=", Le}, {">=", Ge}};
    // Each spelling that parseCmp passes is in the table, so the loop finds it.
    for (const auto& [name, o] : ops)
      if (name == s) return o;
    return Ge;
  }
  // The right side when it is a literal, as most conditions have it.
  const Value* lit = nullptr;
  kr::Result<Value> eval(Exec& ex) const override { return truthValue(truth(ex)); }
  // A whole number or a text against a literal of its kind, answered here.
  static std::optional<bool> quick(Op op, const Value& a, const Value& b) {
    // Both sides must be whole numbers. Mixed kinds, `in` and `is` give nullopt and take the
    // general way in truth.
    if (const int64_t *x = a.AsInt(), *y = b.AsInt(); x && y) {
      switch (op) {
        case Eq: return *x == *y;
        case Ne: return *x != *y;
        case Lt: return *x < *y;
        case Gt: return *x > *y;
        case Le: return *x <= *y;
        case Ge: return *x >= *y;
        default: return std::nullopt;
      }
    }
    if (op == Eq || op == Ne)
      if (const std::string *x = a.AsString(), *y = b.AsString(); x && y) return (*x == *y) == (op == Eq);
    return std::nullopt;
  }
  kr::Result<bool> truth(Exec& ex) const override {
    // No purity test is needed here, since reading a literal runs nothing that could invalidate
    // the borrowed left side.
    if (lit)
      if (const Value* a = l->peek(ex))
        if (auto q = quick(op, *a, *lit)) return *q;
    // Operands are read in place where they can be: a comparison of a row's
    // field with a literal copies neither.
    std::optional<Value> av, bv;
    // A borrowed left side must outlive the right one's evaluation.
    const Value* a = r->pure() ? l->peek(ex) : nullptr;
    if (!a) {
      auto v = l->eval(ex);
      if (!v) return std::unexpected(std::move(v.error()));
      a = &av.emplace(std::move(*v));
    }
    // The right side may be borrowed whatever it is, because nothing is evaluated after it. av and
    // bv own what could not be lent and live until the function returns.
    const Value* b = r->peek(ex);
    if (!b) {
      auto v = r->eval(ex);
      if (!v) return std::unexpected(std::move(v.error()));
      b = &bv.emplace(std::move(*v));
    }
    switch (op) {
      case Eq: return Equal(*a, *b);
      case Ne: return !Equal(*a, *b);
      case In: return contains(*b, *a);
      case NotIn: return !contains(*b, *a);
      // `is` also demands the same kind, so two values of different kinds are told apart even
      // where Equal would accept them.
      case Is: return a->kind() == b->kind() && Equal(*a, *b);
      case IsNot: return !(a->kind() == b->kind() && Equal(*a, *b));
      default: break;
    }
    // Values without an order make all four operators false, not an error. So `not (a < b)` can be
    // true while `a >= b` is false.
    auto c = Compare(*a, *b);
    if (!c) return false;
    if (op == Lt) return *c < 0;
    if (op == Gt) return *c > 0;
    if (op == Le) return *c <= 0;
    return *c >= 0;
  }
};

constexpr int kMaxExprDepth = 64;

// The comparison operators, told apart without a string compare each.
bool isCmpSymbol(std::string_view v) {
  // A lone "=" is no comparison; of the single characters just "<" and ">" are.
  if (v.size() == 1) return v[0] == '<' || v[0] == '>';
  return v.size() == 2 && v[1] == '=' && (v[0] == '=' || v[0] == '!' || v[0] == '<' || v[0] == '>');
}

// Recursive descent with one method per level, from loosest to tightest: or, and, not, one
// comparison, filters, postfix, primary. So `a or b and not c|f == d` reads as a or (b and (not
// ((c|f) == d))). A method that finds no operator of its level returns the operand as it got it
// and leaves the token for its caller.
class ExprParser {
 public:
  explicit ExprParser(TagParser& p) : p_(p) {}

  kr::Result<EPtr> parseOr() {
    auto l = parseAnd();
    if (!l) return l;
    // The loop makes the operator left-associative: `a or b or c` becomes (a or b) or c. The new
    // node takes the token of its left operand for error positions.
    while (isWord("or") || isSym("||")) {
      p_.Next();
      auto r = parseAnd();
      if (!r) return r;
      auto e = std::make_unique<LogicExpr>();
      e->tok = (*l)->tok;
      e->l = std::move(*l);
      e->r = std::move(*r);
      l = std::move(e);
    }
    return l;
  }

 private:
  // TagParser::Peek without a call: every level of the grammar looks ahead.
  const Token* peek(size_t ahead = 0) const {
    // The pointer leads into the token vector of the TagParser. Consuming moves just an index, so
    // a token stays readable after it was passed, as parseCmp does with its operator.
    auto rest = p_.rest();
    return ahead < rest.size() ? &rest[ahead] : nullptr;
  }
  bool isWord(std::string_view w, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == TokKind::Identifier && sameName(t->val, w);
  }
  bool isSym(std::string_view s) const {
    const Token* t = peek();
    return t && t->kind == TokKind::Symbol && sameName(t->val, s);
  }
  bool isSymAt(std::string_view s, size_t ahead) const {
    const Token* t = peek(ahead);
    return t && t->kind == TokKind::Symbol && sameName(t->val, s);
  }
  std::unexpected<kr::Error> fail(std::string_view msg) const { return std::unexpected(p_.Error(msg)); }

  // The counter lives in the ParseState, and the destructor lowers it on error returns too. It is
  // raised for `not`, parentheses and call arguments, where the parser calls itself.
  struct DepthUp {
    explicit DepthUp(ParseState& ps) : ps(ps) { ++ps.exprDepth; }
    ~DepthUp() { --ps.exprDepth; }
    ParseState& ps;
  };

  kr::Result<EPtr> parseAnd() {
    auto l = parseNot();
    if (!l) return l;
    while (isWord("and") || isSym("&&")) {
      p_.Next();
      auto r = parseNot();
      if (!r) return r;
      auto e = std::make_unique<LogicExpr>();
      e->isAnd = true;
      e->tok = (*l)->tok;
      e->l = std::move(*l);
      e->r = std::move(*r);
      l = std::move(e);
    }
    return l;
  }

  kr::Result<EPtr> parseNot() {
    if (isWord("not") || isSym("!")) {
      DepthUp d(p_.state());
      // Tested after the increment, so depth 64 passes and 65 fails. Without it a long run of
      // `not` would recurse until the stack is exhausted.
      if (p_.state().exprDepth > kMaxExprDepth) return fail("expression nested too deep");
      Token t = *p_.Next();
      auto inner = parseNot();
      if (!inner) return inner;
      auto e = std::make_unique<NotExpr>();
      e->tok = t;
      e->e = std::move(*inner);
      return e;
    }
    return parseCmp();
  }

  kr::Result<EPtr> parseCmp() {
    auto l = parseFiltered();
    if (!l) return l;
    std::string op;
    const Token* t = peek();
    if (!t) return l;
    if (t->kind == TokKind::Symbol &&
        isCmpSymbol(t->val)) {
      op = t->val;
      p_.Next();
    } else if (isWord("in")) {
      op = "in";
      p_.Next();
    } else if (isWord("not") && isWord("in", 1)) {
      op = "not in";
      p_.skip(2);
    } else if (isWord("is")) {
      p_.Next();
      op = "is";
      // `x is not y` takes `not` as part of the operator. Comparing with a negated value needs
      // parentheses: `x is (not y)`.
      if (isWord("not")) {
        p_.Next();
        op = "is not";
      }
    } else {
      return l;
    }
    // Both sides may carry filters: `a == b|f` compares a with b|f. One comparison is taken per
    // level, so in `a < b < c` the second "<" is left over.
    auto r = parseFiltered();
    if (!r) return r;
    auto e = std::make_unique<CmpExpr>();
    e->tok = *t;
    e->op = CmpExpr::opOf(op);
    e->l = std::move(*l);
    e->r = std::move(*r);
    e->lit = e->r->literal();
    return e;
  }

  kr::Result<EPtr> parseFiltered() {
    auto base = parsePostfix();
    if (!base) return base;
    if (!isSym("|")) return base;
    auto fe = std::make_unique<FilteredExpr>();
    size_t pipes = 0;  // at most the length of the chain
    // Counts pipes in the rest of the tag, also those of later operands: `a|f == b|g` gives 2 for
    // a chain of one. That suffices for a reservation. It stops at 8, and a longer chain makes the
    // vector grow.
    for (const Token& t : p_.rest())
      if (t.kind == TokKind::Symbol && std::string_view(t.val) == "|" && ++pipes == 8) break;
    fe->chain.reserve(pipes);
    fe->tok = (*base)->tok;
    fe->base = std::move(*base);
    while (isSym("|")) {
      p_.Next();
      const Token* name = p_.Match(TokKind::Identifier);
      if (!name) return fail("filter name expected after '|'");
      FilterApp app;
      app.name = name->val;
      app.tok = *name;
      app.f = findFilter(name->val);
      if (!app.f) return std::unexpected(p_.ErrorAt(*name, kr::Format("filter '{}' does not exist", name->val)));
      if (isSym(":")) {
        if (app.f->arg == FilterArg::None)
          return std::unexpected(p_.ErrorAt(*name, kr::Format("filter '{}' takes no argument", name->val)));
        p_.Next();
        // The argument is parsed without filters of its own, so in `x|f:a|g` the filter g applies
        // to the result of f and not to a.
        auto a = parsePostfix();
        if (!a) return a;
        app.arg = std::move(*a);
        // One impure argument is enough to stop run from borrowing the base for the whole chain.
        if (!app.arg->pure()) fe->argsPure = false;
      } else if (app.f->arg == FilterArg::Required) {
        return std::unexpected(p_.ErrorAt(*name, kr::Format("filter '{}' needs an argument", name->val)));
      }
      fe->chain.push_back(std::move(app));
    }
    fe->findWriter();
    return EPtr(std::move(fe));
  }

  kr::Result<EPtr> parsePostfix() {
    auto e = parsePrimary();
    if (!e) return e;
    while (true) {
      if (isSym(".")) {
        p_.Next();
        // A number counts as a name here, so `items.0` looks up the name "0".
        const Token* n = peek();
        if (!n || (n->kind != TokKind::Identifier && n->kind != TokKind::Number))
          return fail("name expected after '.'");
        p_.Next();
        // Just the first step after a variable is fused: `a.b.c` becomes an AttrExpr for c over a
        // VarAttrExpr for a.b. The node's token is the name after the dot, so errors point there.
        if (auto* v = dynamic_cast<VarRef*>(e->get())) {
          auto a = std::make_unique<VarAttrExpr>();
          a->tok = *n;
          a->var = std::move(v->name);
          a->name.assign(n->val);
          a->super = a->name.s == "super";
          a->blockVar = a->var.s == "block";
          a->loopAttr = LoopInfo::which(a->name.s);
          e = std::move(a);
          continue;
        }
        auto a = std::make_unique<AttrExpr>();
        a->tok = *n;
        a->base = std::move(*e);
        a->name.assign(n->val);
        a->super = a->name.s == "super";
        a->loopAttr = LoopInfo::which(a->name.s);
        e = std::move(a);
      } else if (isSym("(")) {
        Token open = *p_.Next();
        auto c = std::make_unique<CallExpr>();
        c->tok = (*e)->tok;
        // The token is that of the last name, so a failed call of `a.b(1)` says that 'b' is not a
        // function.
        c->calleeName = (*e)->tok.val;
        c->callee = std::move(*e);
        DepthUp d(p_.state());
        if (p_.state().exprDepth > kMaxExprDepth) return fail("expression nested too deep");
        // An empty list is accepted, but after a comma another argument must follow: `f(1,)` fails
        // on the ")".
        if (!isSym(")")) {
          while (true) {
            auto a = parseOr();
            if (!a) return a;
            c->args.push_back(std::move(*a));
            if (isSym(",")) {
              p_.Next();
              continue;
            }
            break;
          }
        }
        if (!p_.Match(TokKind::Symbol, ")")) return fail("')' expected");
        e = std::move(c);
      } else {
        return e;
      }
    }
  }

  kr::Result<EPtr> parsePrimary() {
    const Token* t = peek();
    if (!t) return fail("expression expected");
    if (t->kind == TokKind::Symbol && std::string_view(t->val) == "(") {
      DepthUp d(p_.state());
      if (p_.state().exprDepth > kMaxExprDepth) return fail("expression nested too deep");
      p_.Next();
      // Parentheses leave no node behind, so `(a).b` builds the same VarAttrExpr as `a.b`.
      auto e = parseOr();
      if (!e) return e;
      if (!p_.Match(TokKind::Symbol, ")")) return fail("')' expected");
      return e;
    }
    // A sign is taken just when a number follows directly; `-x` ends in the error below. The plus
    // is dropped because from_chars does not accept one.
    if (t->kind == TokKind::Symbol && (t->val == "-" || t->val == "+")) {
      const Token* n = peek(1);
      if (n && n->kind == TokKind::Number) {
        Token tok = *t;
        p_.skip(2);
        return number(tok, tok.val == "-" ? "-" + n->val : n->val);
      }
    }
    if (t->kind == TokKind::Number) {
      Token tok = *p_.Next();
      return number(tok, tok.val);
    }
    if (t->kind == TokKind::String) {
      auto l = std::make_unique<Literal>();
      l->tok = *p_.Next();
      // The author wrote it: a literal is safe text, never escaped.
      l->v = Value::Safe(l->tok.val);
      return EPtr(std::move(l));
    }
    if (t->kind == TokKind::Identifier) {
      std::string_view name = t->val;
      // An operator where an operand belongs: {% if and %}, {% if x or %}.
      if (name.size() <= 3 && (name == "and" || name == "or"))
        return fail(kr::Format("not expecting '{}' in this position", name));
      // _("text"): the text itself, as no translations are active.
      if (name.size() == 1 && name[0] == '_' && isSymAt("(", 1) && peek(2) && peek(2)->kind == TokKind::String &&
          isSymAt(")", 3)) {
        auto l = std::make_unique<Literal>();
        l->tok = *peek(2);
        l->v = Value::Safe(l->tok.val);
        p_.skip(4);
        return EPtr(std::move(l));
      }
      // The constant names are recognised here, so a variable called `true` or `None` cannot be
      // read by its bare name. nil and None keep the default Value, the same that a missing
      // variable evaluates to.
      const Token& tok = *p_.Next();
      std::string_view w = tok.val;
      bool isTrue = w == "true" || w == "True", isFalse = w == "false" || w == "False";
      if (!isTrue && !isFalse && w != "nil" && w != "None") {
        auto v = std::make_unique<VarRef>();
        v->tok = tok;
        v->name.assign(tok.val);
        return EPtr(std::move(v));
      }
      auto l = std::make_unique<Literal>();
      l->tok = tok;
      if (isTrue || isFalse) l->v = Value(isTrue);
      return EPtr(std::move(l));
    }
    return fail(kr::Format("unexpected '{}' in expression", t->val));
  }

  kr::Result<EPtr> number(const Token& tok, const std::string& text) {
    auto l = std::make_unique<Literal>();
    l->tok = tok;
    // "5" becomes an int64 and "1.5" a Decimal. 9223372036854775808 is one above the int64 range,
    // so from_chars reports an error and the text is read as a double. The same happens to a
    // fraction that Decimal::Parse refuses.
    if (text.find('.') == std::string::npos) {
      int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        l->v = Value(i);
        return EPtr(std::move(l));
      }
    } else if (auto d = Decimal::Parse(text)) {
      l->v = Value(*d);
      return EPtr(std::move(l));
    }
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    l->v = Value(d);
    return EPtr(std::move(l));
  }

  TagParser& p_;
};

}  // namespace

// Stops at the first token that cannot continue the expression and reports success. Whether
// leftover tokens are allowed is for the caller to decide, for example through Remaining().
kr::Result<std::unique_ptr<ExprImpl>> parseExpr(TagParser& p) { return ExprParser(p).parseOr(); }

}  // namespace kr::tmpl
