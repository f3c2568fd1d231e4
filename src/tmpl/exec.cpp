// Execution: templates, the Exec handle of nodes, bounds.
#include <algorithm>
#include <charconv>
#include <exception>

#include "tmpl/internal/engine.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::tmpl {

// Runs parsed templates against a map of variables and appends the text to a string. Execute wraps
// ExecuteTo, which sets up the state of one run and calls runTemplate; that picks the root of the
// inheritance chain and lets Exec::Render walk its nodes, which write through the Exec handle. The
// state counts steps and output against the limits, across nested templates too, and remembers the
// current node so that errors can name a position.
Template::Template(Key, std::unique_ptr<TemplateData> d) : d_(std::move(d)) { d_->self = this; }
Template::Template(Key, std::shared_ptr<const Template> tree, std::shared_ptr<Set> set)
    : tree_(std::move(tree)), set_(std::move(set)) {}
Template::~Template() = default;
const std::string& Template::Name() const { return EngineAccess::data(*this).name; }
const std::shared_ptr<Set>& Template::set() const { return set_; }

kr::Result<std::string> Template::Execute(const Map& vars) const {
  const TemplateData& d = EngineAccess::data(*this);
  // The last size guides the reservation: 160,000 bytes reserve 170,000, a sixteenth more, if the
  // output bound allows it. Relaxed order is enough, as the number is a hint and guards no other
  // data.
  const size_t last = d.lastOutput.load(std::memory_order_relaxed);
  std::string out;
  // Never more than the bound lets a render write.
  const size_t cap = set_ ? set_->options().Limits.MaxOutput : 0;
  out.reserve(std::min(std::max<size_t>(65536, last + last / 16), std::max<size_t>(cap, 65536)));
  auto r = ExecuteTo(vars, out);
  if (!r) return std::unexpected(r.error());
  if (out.size() != last) d.lastOutput.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Appends to out; after an error, text written before it may remain there. Exceptions from nodes
// are caught here and returned as errors.
kr::Result<void> Template::ExecuteTo(const Map& vars, std::string& out) const {
  if (!set_) return Fail(kr::Error::Plain("the template runs in no set"));
  ExecState st;
  st.pub = &vars;
  st.limits = &set_->options().Limits;
  st.set = set_.get();
  Exec ex(st, *this);
  try {
    DepthGuard g(st.limits->MaxDepth);
    if (!g.ok()) return Fail(depthError(st.limits->MaxDepth));
    return runTemplate(ex, *this, out);
  } catch (const std::exception& e) {
    return Fail(kr::Error::Plain(std::string("template panic: ") + e.what()));
  } catch (...) {
    return Fail(kr::Error::Plain("template panic: unknown fault"));
  }
}

namespace {
// A bound error at the node that was running.
kr::Error boundError(Exec& ex, std::string msg) {
  const Node* at = ex.state().cur;
  return posError(ex.CurrentTemplate().Name(), at ? at->line : 0, at ? at->col : 0, at ? at->near : "", "execution",
                  msg);
}
}  // namespace

// Counts first, then compares: with a bound of 1000 the 1000th step still runs and the 1001st
// fails.
kr::Result<void> step(Exec& ex) {
  ExecState& st = ex.state();
  if (++st.steps > st.limits->MaxSteps) [[unlikely]]
    return Fail(boundError(ex, kr::Format("the template ran more than {} steps", st.limits->MaxSteps)));
  return {};
}

kr::Error nodeError(const Exec& ex, const Node& n, std::string_view msg) {
  return posError(ex.CurrentTemplate().Name(), n.line, n.col, n.near, "execution", msg);
}

// Returns the index in kNames, or -1. counter() and lend() depend on these numbers, so the order
// of the names must not change alone.
int LoopInfo::which(std::string_view a) {
  static constexpr std::string_view kNames[] = {"counter", "counter0", "revcounter", "revcounter0",
                                                "first",   "last",     "parentloop"};
  if (a.empty()) return -1;
  char c = LowerASCII(a[0]);
  for (int w = 0; w < 7; ++w)
    if (kNames[w][0] == c && sameName(kNames[w].substr(1), a.substr(1))) return w;
  return -1;
}

// For the first of three rows (i_ = 0, n_ = 3) the indexes 0 to 5 give 1, 0, 3, 2, true and false.
// Index 6, the parent loop, must be handled by the caller, as it would be answered like "last".
Value LoopInfo::counter(int w) const {
  switch (w) {
    case 0: return Value(int64_t(i_ + 1));
    case 1: return Value(int64_t(i_));
    case 2: return Value(int64_t(n_ - i_));
    case 3: return Value(int64_t(n_ - i_ - 1));
    case 4: return Value(i_ == 0);
    default: return Value(i_ + 1 == n_);
  }
}

std::optional<Value> LoopInfo::Attr(std::string_view a) const {
  int w = which(a);
  if (w < 0) return std::nullopt;
  if (w == 6) return parent_;
  return counter(w);
}

// Lends a pointer into this object where Attr returns a value. A later row overwrites what it
// points to.
const Value* LoopInfo::Find(std::string_view a) const {
  int w = which(a);
  return w < 0 ? nullptr : lend(w);
}

const Value* LoopInfo::lend(int w) const {
  if (w == 6) return &parent_;
  // Made once a row: a nested loop reads its parent's counter every row.
  if (lentAt_[w] != i_ + 1) {
    lent_[w] = counter(w);
    // The row plus one, so that row 0 is marked by 1 and differs from a zero mark.
    lentAt_[w] = i_ + 1;
  }
  return &lent_[w];
}

// Keeps one value per node, matched by address; the first request for a node adds a default value.
Value& LoopInfo::slot(const Node* n) const {
  for (auto& [k, v] : slots_)
    if (k == n) return v;
  slots_.emplace_back();
  slots_.back().first = n;
  return slots_.back().second;
}

// For C extending B extending A the chain becomes C, B, A, and A's nodes are rendered. Without a
// parent the chain stays empty and t renders its own nodes.
kr::Result<void> runTemplate(Exec& ex, const Template& t, std::string& out) {
  ExecState& st = ex.state();
  const TemplateData& d = EngineAccess::data(t);
  const Template* prevTpl = &ex.CurrentTemplate();
  // Saved because a template may run inside another's run, which must go on with its own chain
  // afterwards.
  auto prevChain = std::move(st.chain);
  st.chain.clear();
  const TemplateData* root = &d;
  if (d.parent) {
    for (const TemplateData* p = &d; p; p = p->parent ? &EngineAccess::data(*p->parent) : nullptr) st.chain.push_back(p);
    root = st.chain.back();
  }
  ex.setTemplate(*root->self);
  auto r = ex.Render(root->nodes, out);
  ex.setTemplate(*prevTpl);
  st.chain = std::move(prevChain);
  return r;
}

kr::Result<Value> Exec::Eval(const Expr& e) { return static_cast<const ExprImpl&>(e).eval(*this); }

kr::Result<void> Exec::Render(const NodeList& nodes, std::string& out) {
  const Node* outer = st_.cur;
  for (const auto& n : nodes) {
    // Set before the step is counted, so a step error points at this node.
    st_.cur = n.get();
    KR_TRY(step(*this));
    if (!n->textRun.empty()) {
      KR_TRY(Write(out, n->textRun));
      continue;
    }
    KR_TRY(n->Execute(*this, out));
  }
  // Node bodies can render through here again; without this, a later error in the outer node would
  // point at the last inner one.
  st_.cur = outer;
  return {};
}

namespace {
kr::Error outputError(Exec& ex) {
  return boundError(ex, kr::Format("the output exceeds {} bytes", ex.state().limits->MaxOutput));
}
kr::Result<void> countOutput(Exec& ex, size_t n) {
  ExecState& st = ex.state();
  st.written += n;
  if (st.written > st.limits->MaxOutput) [[unlikely]]
    return Fail(outputError(ex));
  return {};
}
}  // namespace

// At least doubles the capacity, so many small appends cause few copies: at 64 KiB, a need of 65
// KiB reserves 128 KiB.
void growText(std::string& out, size_t need) { out.reserve(std::max(need, 2 * out.capacity())); }

// Counts before appending, so text that breaks the bound is not added. WriteValue counts
// afterwards, once the escaped length is known.
kr::Result<void> Exec::Write(std::string& out, std::string_view text) {
  KR_TRY(countOutput(*this, text.size()));
  appendText(out, text);
  return {};
}

kr::Result<void> Exec::WriteValue(std::string& out, const Value& v) {
  size_t before = out.size();
  if (const int64_t* i = v.AsInt()) {  // counters, ids and amounts: digits only
    // The longest int64 text, -9223372036854775808, has 20 characters and fits.
    char buf[24];
    appendText(out, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr));
  } else if (v.IsSafe() || !st_.autoescape) {
    v.AppendTo(out);
  } else if (auto* s = v.AsString()) {
    AppendEscaped(out, *s);
  } else if (v.IsNil() || v.IsNumber() || v.AsBool()) {
    v.AppendTo(out);  // digits, signs, points and words: nothing to escape
  } else {
    // Other kinds are turned into text first and then escaped, since that text may contain markup.
    std::string text = v.String();
    AppendEscaped(out, text);
  }
  return countWritten(*this, out, before);
}

// Cuts out back to its length before the value, keeping the earlier output.
kr::Result<void> takeBackOutput(Exec& ex, std::string& out, size_t before) {
  out.resize(before);
  return Fail(outputError(ex));
}

const Map& Exec::Public() const {
  static const Map empty;
  return st_.pub ? *st_.pub : empty;
}
Value Exec::Lookup(std::string_view name) const {
  const Value* v = st_.find(name);
  return v ? *v : Value();
}
const Value* Exec::Internal(std::string_view name) const {
  auto it = st_.internal.find(name);
  return it == st_.internal.end() ? nullptr : &it->second;
}
void Exec::SetInternal(std::string name, Value v) { st_.internal[std::move(name)] = std::move(v); }
void Exec::EraseInternal(std::string_view name) {
  auto it = st_.internal.find(name);
  if (it != st_.internal.end()) st_.internal.erase(it);
}
const Template& Exec::CurrentTemplate() const { return *tpl_; }
Set& Exec::TemplateSet() const { return *st_.set; }

// Steps and output are carried in and back out, also after an error, so nesting does not reset the
// bounds: with 900 of 1000 steps used, t has 100 left. The caller's limits apply even when t
// belongs to another set.
kr::Result<void> Exec::ExecuteTemplate(const Template& t, const Map& vars, std::string& out) {
  DepthGuard g(st_.limits->MaxDepth);
  if (!g.ok()) return Fail(depthError(st_.limits->MaxDepth));
  ExecState inner;
  inner.pub = &vars;
  inner.limits = st_.limits;
  inner.set = t.set() ? t.set().get() : st_.set;
  inner.written = st_.written;
  inner.steps = st_.steps;
  inner.cur = st_.cur;
  Exec ex(inner, t);
  auto r = runTemplate(ex, t, out);
  st_.written = inner.written;
  st_.steps = inner.steps;
  return r;
}

kr::Error Exec::ErrorAt(const Token& tok, const kr::Error& cause) const {
  return posError(tpl_->Name(), tok.line, tok.col, tok.val, "execution", cause.Message(), &cause);
}
kr::Error Exec::ErrorAt(const Token& tok, std::string_view msg) const {
  return posError(tpl_->Name(), tok.line, tok.col, tok.val, "execution", msg);
}

}  // namespace kr::tmpl
