// Core tags: if, ifequal, ifnotequal, for, with, set, filter, autoescape, now, lorem.
#include <random>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

namespace {

using NodeP = std::unique_ptr<Node>;
using EPtr = std::unique_ptr<ExprImpl>;


kr::Result<EPtr> expr(TagParser& p) { return parseExpr(p); }

// ---- if --------------------------------------------------------------------

struct IfNode : Node {
  std::vector<std::pair<EPtr, NodeList>> branches;
  NodeList otherwise;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    for (const auto& [cond, body] : branches) {
      auto t = cond->truth(ex);
      if (!t) return std::unexpected(std::move(t.error()));
      if (*t) return ex.Render(body, out);
    }
    return ex.Render(otherwise, out);
  }
};

kr::Result<NodeP> parseIf(TagParser& p) {
  auto n = std::make_unique<IfNode>();
  auto cond = expr(p);
  if (!cond) return std::unexpected(cond.error());
  KR_TRY(noMoreArgs(p));
  // cond holds the condition of the body about to be read, and is moved into branches before an
  // elif replaces it. "if a" A "elif b" B "else" C gives the branches (a, A) and (b, B) with C in
  // otherwise.
  while (true) {
    auto body = p.ParseBody({"elif", "else", "endif"});
    if (!body) return std::unexpected(body.error());
    n->branches.emplace_back(std::move(*cond), std::move(body->nodes));
    if (body->endTag.val == "elif") {
      cond = expr(*body->args);
      if (!cond) return std::unexpected(cond.error());
      KR_TRY(noMoreArgs(*body->args));
      continue;
    }
    if (body->endTag.val == "else") {
      // "else if" is a typo for elif that would otherwise drop its condition.
      if (body->args->Remaining())
        return std::unexpected(body->args->ErrorAt(body->endTag, "malformed tag: else takes no arguments (elif?)"));
      // From here on just endif ends the body, so a second else, or an elif after else, is
      // reported by parseNodes as an unexpected tag.
      auto rest = p.ParseBody({"endif"});
      if (!rest) return std::unexpected(rest.error());
      n->otherwise = std::move(rest->nodes);
    }
    return NodeP(std::move(n));
  }
}

// ---- ifequal, ifnotequal ---------------------------------------------------

// The old spelling of {% if a == b %}, still met in site templates.
struct IfEqualNode : Node {
  EPtr a, b;
  bool negate = false;
  NodeList yes, no;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto x = a->eval(ex);
    if (!x) return std::unexpected(x.error());
    auto y = b->eval(ex);
    if (!y) return std::unexpected(y.error());
    // Comparing with negate flips the choice: equal values give yes for ifequal (true != false)
    // and no for ifnotequal (true != true).
    return ex.Render(Equal(*x, *y) != negate ? yes : no, out);
  }
};

kr::Result<NodeP> parseIfEqual(TagParser& p, bool negate) {
  const std::string tag = p.TagToken().val;
  auto args = parseExprList(p);
  if (!args) return std::unexpected(args.error());
  if (args->size() != 2) return std::unexpected(p.ErrorAt(p.TagToken(), kr::Format("{} takes two arguments", tag)));
  auto n = std::make_unique<IfEqualNode>();
  n->negate = negate;
  n->a = std::move((*args)[0]);
  n->b = std::move((*args)[1]);
  // The end tag follows the opening one, endifequal or endifnotequal, so the two cannot close each
  // other. It is a named string because ParseBody takes views, which have to stay valid during
  // both calls.
  const std::string end = "end" + tag;
  auto body = p.ParseBody({"else", end});
  if (!body) return std::unexpected(body.error());
  KR_TRY(noMoreArgs(*body->args));
  n->yes = std::move(body->nodes);
  if (body->endTag.val == "else") {
    auto rest = p.ParseBody({end});
    if (!rest) return std::unexpected(rest.error());
    n->no = std::move(rest->nodes);
  }
  return NodeP(std::move(n));
}

// ---- for -------------------------------------------------------------------

struct ForNode : Node {
  std::vector<std::string> vars;
  std::vector<Name> names;  // of vars, taken once
  EPtr seq;
  bool reversed = false;
  NodeList body, empty;

  // Binds one element to the loop variables, unpacking it when there are
  // several: a list or a text of exactly that many elements.
  kr::Result<void> bindItem(Exec& ex, const Value& e) const {
    ExecState& st = ex.state();
    if (vars.size() == 1) {
      st.bind(vars[0], e);
      return {};
    }
    if (auto l = e.AsList(); l && l->size() == vars.size()) {
      for (size_t k = 0; k < vars.size(); ++k) st.bind(vars[k], (*l)[k]);
      return {};
    }
    // An element that is a Group unpacks into its key and its rows, so "for key, rows in groups"
    // works without naming its fields.
    if (auto o = e.AsObject(); o && vars.size() == 2)
      if (auto* g = dynamic_cast<const Group*>(o.get())) {
        st.bind(vars[0], g->grouper);
        st.bind(vars[1], g->list);
        return {};
      }
    // Works out the count for the error message: the length of a list, the code points of a text,
    // and 1 for anything else. A text of the right length is unpacked on the way, so "ab" gives
    // two variables "a" and "b".
    size_t got = e.AsList() ? e.AsList()->size() : 1;
    if (auto* s = e.AsString()) {
      got = utf8Len(*s);
      if (got == vars.size()) {
        size_t k = 0;
        eachCodePoint(*s, [&](int32_t, std::string_view bytes) { st.bind(vars[k++], Value(bytes)); });
        return {};
      }
    }
    return Fail(nodeError(ex, *this, kr::Format("need {} values to unpack in for loop; got {}", vars.size(), got)));
  }

  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto v = seq->eval(ex);
    if (!v) return std::unexpected(v.error());
    // Holds the list for the whole loop, so it stays alive even if the body rebinds the variable
    // it came from.
    std::shared_ptr<List> list = v->AsList();
    List own;  // elements of maps and texts
    if (auto m = v->AsMap()) {
      own.reserve(m->size());
      // Two variables get key and value, as a list of two that bindItem unpacks; with any other
      // number of variables an element is the key alone.
      for (const auto& [k, e] : *m) own.push_back(vars.size() == 2 ? Value(List{Value(k), e}) : Value(k));
    } else if (auto* s = v->AsString()) {
      eachCodePoint(*s, [&](int32_t, std::string_view bytes) { own.emplace_back(bytes); });
    }
    const List& items = list ? *list : own;
    // A value that is no list, map or text leaves own empty and so ends up here as well. No scope
    // is open yet, so the empty part still sees the forloop of an enclosing loop.
    if (items.empty()) return ex.Render(empty, out);
    ExecState& st = ex.state();
    static const Name kForloop("forloop");
    // Looked up before this loop binds its own forloop, which would otherwise be found as its own
    // parent.
    const Value* parent = st.find(kForloop);
    auto info = std::make_shared<LoopInfo>(items.size(), parent ? *parent : Value());
    Scope scope(st);
    // Bound once; info->at(i) changes the same object on each pass, so the body sees the new
    // position without another bind.
    st.bind(kForloop, Value(std::shared_ptr<const Object>(info)));
    size_t n = items.size();
    // One variable keeps its place in the loop's scope (the body binds only
    // after it), so that a row is assigned there without a search.
    size_t slot = 0;
    if (vars.size() == 1) {
      st.bind(names[0], Value());
      // Walks back from the newest entry to the variable just bound. An index is kept instead of a
      // pointer, because values bound by the body can make priv grow and move its elements.
      slot = st.priv.size() - 1;
      while (!st.priv[slot].name.is(names[0].s, names[0].pre)) --slot;
    }
    for (size_t i = 0; i < n; ++i) {
      KR_TRY(step(ex));
      info->at(i);
      // The position given to info counts up in both directions; just the element changes.
      // Reversed, three items are taken as 2, 1, 0 while i runs 0, 1, 2.
      const Value& e = items[reversed ? n - 1 - i : i];
      if (vars.size() == 1) {
        st.priv[slot].value = e;
      } else {
        KR_TRY(bindItem(ex, e));
      }
      KR_TRY(ex.Render(body, out));
    }
    return {};
  }
};

kr::Result<NodeP> parseFor(TagParser& p) {
  auto n = std::make_unique<ForNode>();
  // Reads "k, v" one name at a time, filling vars and names in step, since the node uses the same
  // index for both. A comma has to be followed by another name.
  do {
    const Token* k = p.Match(TokKind::Identifier);
    if (!k) return std::unexpected(p.Error(n->vars.empty() ? "loop variable expected" : "another loop variable expected"));
    n->vars.push_back(k->val);
    n->names.emplace_back(std::string(k->val));
  } while (p.Match(TokKind::Symbol, ","));
  if (!p.Match(TokKind::Identifier, "in")) return std::unexpected(p.Error("'in' expected"));
  auto seq = expr(p);
  if (!seq) return std::unexpected(seq.error());
  n->seq = std::move(*seq);
  // "reversed" is looked for after the expression has taken its tokens; whatever else is left
  // there is an error.
  if (p.Match(TokKind::Identifier, "reversed")) n->reversed = true;
  KR_TRY(noMoreArgs(p));
  auto body = p.ParseBody({"empty", "endfor"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  if (body->endTag.val == "empty") {
    auto e = p.ParseBody({"endfor"});
    if (!e) return std::unexpected(e.error());
    n->empty = std::move(e->nodes);
  }
  return NodeP(std::move(n));
}

// ---- with, set -------------------------------------------------------------

struct WithNode : Node {
  std::vector<std::pair<std::string, EPtr>> vars;
  std::vector<Name> names;  // of vars, taken once
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    // Every value is computed before any is bound; a few of them on the
    // stack, since a with in a loop runs once a row.
    Value few[4];
    std::vector<Value> many;
    // Points at few for up to four values and at many from the fifth on, so the loops below do not
    // need to know which one is used.
    Value* vals = few;
    if (vars.size() > std::size(few)) {
      many.resize(vars.size());
      vals = many.data();
    }
    for (size_t i = 0; i < vars.size(); ++i) {
      auto v = vars[i].second->eval(ex);
      if (!v) return std::unexpected(v.error());
      vals[i] = std::move(*v);
    }
    ExecState& st = ex.state();
    Scope scope(st);
    for (size_t i = 0; i < vars.size(); ++i) st.bind(names[i], std::move(vals[i]));
    return ex.Render(body, out);
  }
};

// name=expr pairs (with, include, component-style arguments).
kr::Result<std::vector<std::pair<std::string, EPtr>>> parseAssignments(TagParser& p) {
  std::vector<std::pair<std::string, EPtr>> out;
  while (p.Remaining()) {
    const Token* name = p.Match(TokKind::Identifier);
    if (!name) return std::unexpected(p.Error("name=value expected"));
    std::string n = name->val;
    if (!p.Match(TokKind::Symbol, "=")) return std::unexpected(p.ErrorAt(*name, kr::Format("'=' expected after '{}'", n)));
    auto e = expr(p);
    if (!e) return std::unexpected(e.error());
    out.emplace_back(std::move(n), std::move(*e));
  }
  return out;
}

kr::Result<NodeP> parseWith(TagParser& p) {
  auto n = std::make_unique<WithNode>();
  const Token* a = p.Peek();
  const Token* b = p.Peek(1);
  // Two tokens decide the form. A name followed by "=" starts a list of pairs; anything else, such
  // as "user.name as n", is one expression with its name after "as".
  if (a && a->kind == TokKind::Identifier && b && b->kind == TokKind::Symbol && b->val == "=") {
    auto vars = parseAssignments(p);
    if (!vars) return std::unexpected(vars.error());
    n->vars = std::move(*vars);
  } else {
    auto e = expr(p);
    if (!e) return std::unexpected(e.error());
    if (!p.Match(TokKind::Identifier, "as")) return std::unexpected(p.Error("'as' or name=value expected"));
    const Token* name = p.Match(TokKind::Identifier);
    if (!name) return std::unexpected(p.Error("name expected after 'as'"));
    n->vars.emplace_back(name->val, std::move(*e));
    KR_TRY(noMoreArgs(p));
  }
  if (n->vars.empty()) return std::unexpected(p.Error("with expects at least one name=value"));
  // Filled from vars in the same order, because Execute takes value i from vars and binds it under
  // names[i].
  for (const auto& v : n->vars) n->names.emplace_back(v.first);
  auto body = p.ParseBody({"endwith"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  return NodeP(std::move(n));
}

// Opens no Scope of its own: the name goes into the scope that is current where the tag runs, and
// the tag writes nothing.
struct SetNode : Node {
  std::string name;
  EPtr value;
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    auto v = value->eval(ex);
    if (!v) return std::unexpected(v.error());
    ex.state().bind(name, std::move(*v));
    return {};
  }
};

kr::Result<NodeP> parseSet(TagParser& p) {
  auto n = std::make_unique<SetNode>();
  const Token* name = p.Match(TokKind::Identifier);
  if (!name) return std::unexpected(p.Error("variable name expected"));
  n->name = name->val;
  if (!p.Match(TokKind::Symbol, "=")) return std::unexpected(p.Error("'=' expected"));
  auto e = expr(p);
  if (!e) return std::unexpected(e.error());
  n->value = std::move(*e);
  KR_TRY(noMoreArgs(p));
  return NodeP(std::move(n));
}

// ---- filter, autoescape ----------------------------------------------------

// Name of the body value inside a filter tag; not writable in templates.
constexpr std::string_view kFilterInput = " body";

// Renders the body into a buffer first and runs the filters over the whole text, so an error in
// the body or in a filter leaves out untouched. The body runs before the Scope opens, so what it
// sets is bound in the surrounding scope, and a nested filter tag is done with kFilterInput before
// this one binds it.
struct FilterTagNode : Node {
  EPtr chain;
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    std::string buf;
    KR_TRY(ex.Render(body, buf));
    ExecState& st = ex.state();
    Scope scope(st);
    // Marked safe because the body's output was escaped as it was rendered; a filter that looks at
    // the mark must not escape it again.
    st.bind(kFilterInput, Value::Safe(std::move(buf)));
    auto v = chain->eval(ex);
    if (!v) return std::unexpected(v.error());
    return ex.Write(out, v->String());
  }
};

kr::Result<NodeP> parseFilterTag(TagParser& p) {
  if (!p.Peek()) return std::unexpected(p.Error("filter expects filters, e.g. {% filter lower %}"));
  std::vector<Token> toks;
  // Builds the expression the author left out: "filter lower|trim" is parsed as the body value,
  // then "|lower|trim". The added tokens carry the tag's position, so an error at one of them
  // points at the tag.
  toks.push_back(Token{TokKind::Identifier, std::string(kFilterInput), p.TagToken().line, p.TagToken().col});
  toks.push_back(Token{TokKind::Symbol, "|", p.TagToken().line, p.TagToken().col});
  for (const auto& t : p.rest()) toks.push_back(t);
  p.skip(p.Remaining());
  TagParser inner(p.state(), p.TagToken(), std::move(toks));
  auto n = std::make_unique<FilterTagNode>();
  auto e = parseExpr(inner);
  if (!e) return std::unexpected(e.error());
  // Checks inner, not p: p was emptied by the skip above and would accept leftovers.
  KR_TRY(noMoreArgs(inner));
  // The body is already escaped as it renders: these two would do nothing
  // here, or mislead the author into thinking they do.
  for (std::string_view f : {"escape", "safe"})
    if ((*e)->AppliesFilter(f))
      return std::unexpected(p.ErrorAt(p.TagToken(), kr::Format("\"filter {}\" is not permitted: use the autoescape tag instead", f)));
  n->chain = std::move(*e);
  auto body = p.ParseBody({"endfilter"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  return NodeP(std::move(n));
}

struct AutoescapeNode : Node {
  bool on = true;
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    ExecState& st = ex.state();
    // The old value is put back, not simply true, so that an "on" inside an "off" returns to "off"
    // afterwards. The result is held until then, so a failed body restores it as well.
    bool prev = st.autoescape;
    st.autoescape = on;
    auto r = ex.Render(body, out);
    st.autoescape = prev;
    return r;
  }
};

// The setting is a fixed word, not an expression: a variable in its place is refused while
// parsing.
kr::Result<NodeP> parseAutoescape(TagParser& p) {
  auto n = std::make_unique<AutoescapeNode>();
  if (p.Match(TokKind::Identifier, "on")) {
    n->on = true;
  } else if (p.Match(TokKind::Identifier, "off")) {
    n->on = false;
  } else {
    return std::unexpected(p.Error("autoescape expects 'on' or 'off'"));
  }
  KR_TRY(noMoreArgs(p));
  auto body = p.ParseBody({"endautoescape"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  return NodeP(std::move(n));
}

// ---- now -------------------------------------------------------------------

struct NowNode : Node {
  EPtr layout;
  std::string as;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto l = layout->eval(ex);
    if (!l) return std::unexpected(l.error());
    std::string text = formatTime(nowFor(ex.TemplateSet()), l->String());
    // With "as name" the text is bound for later use and the tag writes nothing.
    if (!as.empty()) {
      ex.state().bind(as, Value(std::move(text)));
      return {};
    }
    return ex.WriteValue(out, Value(std::move(text)));
  }
};

kr::Result<NodeP> parseNow(TagParser& p) {
  auto n = std::make_unique<NowNode>();
  auto e = expr(p);
  if (!e) return std::unexpected(e.error());
  n->layout = std::move(*e);
  if (p.Match(TokKind::Identifier, "as")) {
    const Token* name = p.Match(TokKind::Identifier);
    if (!name) return std::unexpected(p.Error("name expected after 'as'"));
    n->as = name->val;
  }
  KR_TRY(noMoreArgs(p));
  return NodeP(std::move(n));
}

// ---- lorem -----------------------------------------------------------------

constexpr std::string_view kCommonParagraph =
    "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
    "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
    "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
    "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
    "anim id est laborum.";
constexpr std::string_view kCommonWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur",
                                             "adipisicing", "elit", "sed", "do", "eiusmod", "tempor",
                                             "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua"};
constexpr std::string_view kWords[] = {
    "exercitationem", "perferendis", "perspiciatis", "laborum", "eveniet", "sunt", "iure", "nam", "nobis",
    "eum", "cum", "officiis", "excepturi", "odio", "consectetur", "quasi", "aut", "quisquam", "vel", "eligendi",
    "itaque", "non", "odit", "tempore", "quaerat", "dignissimos", "facilis", "neque", "nihil", "expedita",
    "vitae", "vero", "ipsum", "nisi", "animi", "cumque", "pariatur", "velit", "modi", "natus", "iusto",
    "eaque", "sequi", "illo", "sed", "ex", "et", "voluptatibus", "tempora", "veritatis", "ratione",
    "assumenda", "incidunt", "nostrum", "placeat", "aliquid", "fuga", "provident", "praesentium", "rem",
    "necessitatibus", "suscipit", "adipisci", "quidem", "possimus", "voluptas", "debitis", "sint",
    "accusantium", "unde", "sapiente", "voluptate", "qui", "aspernatur", "laudantium", "soluta", "amet",
    "quo", "aliquam", "saepe", "culpa", "libero", "ipsa", "dicta", "reiciendis", "nesciunt", "doloribus",
    "autem", "impedit", "minima", "maiores", "repudiandae", "ipsam", "obcaecati", "ullam", "enim",
    "totam", "delectus", "ducimus", "quis", "voluptates", "dolores", "molestiae", "harum", "dolorem",
    "quia", "voluptatem", "molestias", "magni", "distinctio", "omnis", "illum", "dolorum", "voluptatum",
    "ea", "quas", "quam", "corporis", "quae", "blanditiis", "atque", "deserunt", "laboriosam", "earum",
    "consequuntur", "hic", "cupiditate", "quibusdam", "accusamus", "ut", "rerum", "error", "minus", "eius",
    "ab", "ad", "nemo", "fugit", "officia", "at", "in", "id", "quos", "reprehenderit", "numquam", "iste",
    "fugiat", "sit", "inventore", "beatae", "repellendus", "magnam", "recusandae", "quod", "explicabo",
    "doloremque", "aperiam", "consequatur", "asperiores", "commodi", "optio", "dolor", "labore", "temporibus",
    "repellat", "veniam", "architecto", "est", "esse", "mollitia", "nulla", "a", "similique", "eos", "alias",
    "dolore", "tenetur", "deleniti", "porro", "facere", "maxime", "corrupti"};

class LoremGen {
 public:
  explicit LoremGen(uint64_t seed) : rng_(seed) {}
  // Appends count words with single spaces between them. With common set, the fixed opening comes
  // first: 25 words are the 19 of kCommonWords and 6 drawn ones. The index runs on through both
  // loops, so the space before a word depends on its place in the whole text; a count of 0 gives
  // an empty string.
  std::string words(int count, bool common) {
    std::string out;
    int i = 0;
    for (; common && i < count && i < int(std::size(kCommonWords)); ++i) {
      if (i) out += ' ';
      out += kCommonWords[i];
    }
    for (; i < count; ++i) {
      if (i) out += ' ';
      out += kWords[pick(std::size(kWords))];
    }
    return out;
  }
  std::string sentence() {
    std::string s;
    // One to five sections of 3 to 12 words each, joined by commas, so a sentence has between 3
    // and 60 words.
    int sections = 1 + pick(5);
    for (int i = 0; i < sections; ++i) {
      if (i) s += ", ";
      s += words(3 + pick(10), false);
    }
    // Plain ASCII arithmetic: it needs a first character from a to z, so entries of kWords have to
    // start with a lowercase letter. There is always a first character, since a section has at
    // least three words.
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    s += pick(2) ? '.' : '?';
    return s;
  }
  std::string paragraph() {
    std::string p;
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) p += ' ';
      p += sentence();
    }
    return p;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because 0 would wrap around in n - 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

struct LoremNode : Node {
  EPtr count;
  char method = 'b';
  bool random = false;
  Token tok;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    int64_t n = 1;
    if (count) {
      auto v = count->eval(ex);
      if (!v) return std::unexpected(v.error());
      // A count that is no whole number (a missing variable) gives one.
      n = pyInt(*v).value_or(1);
    }
    int max = ex.state().limits->MaxCount;
    // Checked before the casts to int below, and the same bound holds for words and paragraphs. A
    // count of 0 passes and writes an empty text.
    if (n < 0 || n > max) return Fail(ex.ErrorAt(tok, kr::Format("lorem count must be between 0 and {}", max)));
    Time now = nowFor(ex.TemplateSet());
    // A new generator per render: with the fixed seed a template gives the same text each time,
    // while "random" seeds from the clock, so two renders at the same instant still agree. The sum
    // is unsigned, where overflow wraps and is well defined.
    LoremGen gen(random ? uint64_t(now.sec) * 1000000007u + uint64_t(now.nsec) : 42);
    std::string text;
    if (method == 'w') {
      text = gen.words(int(n), !random);
    } else {
      for (int64_t i = 0; i < n; ++i) {
        // Unless random is asked for, the first paragraph is the fixed one and takes nothing from
        // the generator; the later ones are drawn.
        std::string para = i == 0 && !random ? std::string(kCommonParagraph) : gen.paragraph();
        // 'p' wraps each paragraph in a p element and 'b', the default, leaves it plain; both put
        // a blank line between paragraphs.
        if (method == 'p') {
          if (i) text += "\n\n";
          text += "<p>" + para + "</p>";
        } else {
          if (i) text += "\n\n";
          text += para;
        }
      }
    }
    // Uses Write, not WriteValue, since the text may contain the p elements built above.
    return ex.Write(out, text);
  }
};

kr::Result<NodeP> parseLorem(TagParser& p) {
  auto n = std::make_unique<LoremNode>();
  // Kept for Execute, which reports a count out of range at the tag's position.
  n->tok = p.TagToken();
  // Optional words come last: strip them from the end first.
  std::vector<Token> args(p.rest().begin(), p.rest().end());
  p.skip(p.Remaining());
  // The order is fixed: count, method, random. "3 w random" loses random, then w, and leaves 3 as
  // the count. In "3 random w" just w is taken, and random is then refused as a leftover. A lone
  // "w" is read as the method, even if a variable has that name.
  if (!args.empty() && args.back().kind == TokKind::Identifier && args.back().val == "random") {
    n->random = true;
    args.pop_back();
  }
  if (!args.empty() && args.back().kind == TokKind::Identifier &&
      (args.back().val == "w" || args.back().val == "p" || args.back().val == "b")) {
    n->method = args.back().val[0];
    args.pop_back();
  }
  if (!args.empty()) {
    TagParser inner(p.state(), p.TagToken(), std::move(args));
    auto e = parseExpr(inner);
    if (!e) return std::unexpected(e.error());
    KR_TRY(noMoreArgs(inner));
    n->count = std::move(*e);
  }
  return NodeP(std::move(n));
}

}  // namespace

void registerTemplateTags();
void registerLoopTags();
void registerOutputTags();

// Runs while reg() is still initializing, so it has to use registerBuiltinTag, which writes to
// raw(); RegisterTag would call reg() again. A name registered twice keeps the later function, so
// the groups called at the end would win over the entries above them.
void registerBuiltinTags() {
  registerBuiltinTag("if", parseIf);
  registerBuiltinTag("ifequal", [](TagParser& p) { return parseIfEqual(p, false); });
  registerBuiltinTag("ifnotequal", [](TagParser& p) { return parseIfEqual(p, true); });
  registerBuiltinTag("for", parseFor);
  registerBuiltinTag("with", parseWith);
  registerBuiltinTag("set", parseSet);
  registerBuiltinTag("filter", parseFilterTag);
  registerBuiltinTag("autoescape", parseAutoescape);
  registerBuiltinTag("now", parseNow);
  registerBuiltinTag("lorem", parseLorem);
  registerTemplateTags();
  registerLoopTags();
  registerOutputTags();
}

}  // namespace kr::tmpl
