// Template sets, the tag and filter registries, and the node parser.
#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

// Turns template text into a tree of nodes. A Set passes the text to parseOwned, which answers
// from the ParseCache or calls parseTemplate; there Lex cuts the text into items and parseNodes
// walks them, calling the registered function of a tag, which re-enters parseNodes through
// ParseBody for what it encloses. These calls share one ParseState: its pos moves through the
// items, so an end tag read by an inner call is already behind the outer one. A tag that names
// another template goes through parseResolve, which may lead back into parseOwned on the same
// thread.
Loader::~Loader() = default;
Node::~Node() = default;

namespace {
// Counts calls of parseTemplate, failed ones too; a cache hit does not itself add one. Relaxed
// order is enough, since the number guards no other data.
std::atomic<uint64_t> parses{0};
}
uint64_t ParseCount() { return parses.load(std::memory_order_relaxed); }

const kr::Error& ErrResolve() {
  static const kr::Error e = kr::Error::Plain("unable to resolve template");
  return e;
}

// A failure of resolve itself has ErrResolve as its direct cause; one met
// while parsing the loaded text reaches it through the parse error.
bool IsLoadFailure(const kr::Error& e) {
  auto c = e.Cause();
  return c && !c->Cause() && c->Is(ErrResolve());
}

// ---- registries ------------------------------------------------------------

namespace {
// Map entries keep their address when others are added, so findFilter and findTag can hand out
// pointers and views into them. No lock is taken here: registrations belong before other threads
// start to parse.
struct Registry {
  std::map<std::string, FilterEntry, std::less<>> filters;
  std::map<std::string, TagParseFn, std::less<>> tags;
};
// A function-local static is built on first use, so a registration made from a static initializer
// elsewhere in the program finds the maps ready.
Registry& raw() {
  static Registry r;
  return r;
}
// Builtins first, so that a program's registration can replace one.
Registry& reg() {
  // Runs once, on the first call. The two functions called here must write through raw(): a call
  // of reg() from inside would re-enter the initialization of init, which the language leaves
  // undefined.
  static const bool init = [] {
    registerBuiltinFilters();
    registerBuiltinTags();
    return true;
  }();
  (void)init;
  return raw();
}
}  // namespace

void registerBuiltinFilter(std::string name, FilterEntry e) { raw().filters[std::move(name)] = std::move(e); }
// Starts from a fresh entry, so nothing of a builtin of the same name is left behind once it is
// replaced.
void RegisterFilter(std::string name, FilterFn fn) {
  FilterEntry e;
  e.custom = std::move(fn);
  reg().filters[std::move(name)] = std::move(e);
}
bool HasFilter(std::string_view name) { return findFilter(name) != nullptr; }
std::vector<std::string> FilterNames() {
  std::vector<std::string> out;
  for (const auto& [name, e] : reg().filters) out.push_back(name);
  return out;
}
const FilterEntry* findFilter(std::string_view name) {
  auto& f = reg().filters;
  auto it = f.find(MapKey{name});
  return it == f.end() ? nullptr : &it->second;
}
void RegisterTag(std::string name, TagParseFn fn) { reg().tags[std::move(name)] = std::move(fn); }
void registerBuiltinTag(std::string name, TagParseFn fn) { raw().tags[std::move(name)] = std::move(fn); }
// The view put in key points at the registry's own copy of the name, not at the caller's.
// parseNodes stores it in the nodes, which live longer than the tokens they came from.
const TagParseFn* findTag(std::string_view name, std::string_view* key) {
  auto& t = reg().tags;
  auto it = t.find(MapKey{name});
  if (it == t.end()) return nullptr;
  if (key) *key = it->first;
  return &it->second;
}

// ---- depth -----------------------------------------------------------------

namespace {
thread_local int tDepth = 0;
}
// Counts up even when the limit is passed, because the destructor counts down in either case. With
// a limit of 2, the third guard alive on one thread is not ok(), and its caller has to check that
// and give up.
DepthGuard::DepthGuard(int limit) : ok_(++tDepth <= limit) {}
DepthGuard::~DepthGuard() { --tDepth; }
kr::Error depthError(int limit) {
  return kr::Error::Plain(kr::Format("templates nested more than {} levels deep", limit));
}

// ---- sets ------------------------------------------------------------------

Set::Set(std::string name, std::shared_ptr<Loader> loader, Options options)
    : name_(std::move(name)), loader_(std::move(loader)), options_(std::move(options)) {}

// A Set has to be owned by a shared_ptr from the start: bind calls shared_from_this, which throws
// on an object without such an owner.
std::shared_ptr<Set> Set::New(std::string name, std::shared_ptr<Loader> loader, Options options) {
  return std::shared_ptr<Set>(new Set(std::move(name), std::move(loader), std::move(options)));
}

// The text given here does not count towards MaxLoads; the templates it pulls in through resolve
// do.
kr::Result<std::shared_ptr<Template>> Set::FromString(std::string_view source, std::string name) {
  auto t = parseOwned(std::string(source), std::move(name));
  if (!t) return std::unexpected(std::move(t.error()));
  return bind(std::move(*t));
}

// The parsed tree is const and may be shared through the cache, so each caller gets a handle of
// its own that joins the tree to this set.
std::shared_ptr<Template> Set::bind(std::shared_ptr<const Template> t) {
  return EngineAccess::handle(std::move(t), shared_from_this());
}

namespace {
// The cache key: what a parse depends on besides the texts it resolves.
std::string cacheKey(const std::set<std::string, std::less<>>& banned, std::string_view name, std::string_view text) {
  std::string key;
  key.reserve(name.size() + text.size() + 16);
  for (const auto& b : banned) {
    key += b;
    key += ' ';
  }
  key += '\0';
  key += name;
  key += '\0';
  key += text;
  return key;
}
}  // namespace

kr::Result<std::shared_ptr<const Template>> Set::parseOwned(std::string source, std::string name) {
  if (name.empty()) name = name_;
  // Held while the parse runs. A template that loads another during its parse comes back here
  // through resolve, so a chain of templates that include themselves ends with depthError instead
  // of using up the stack.
  DepthGuard g(options_.Limits.MaxDepth);
  if (!g.ok()) return Fail(depthError(options_.Limits.MaxDepth));
  try {
    if (!options_.Cache) return parseTemplate(*this, std::move(source), std::move(name), nullptr, nullptr);
    ParseCache& cache = *options_.Cache;
    std::string key = cacheKey(banned_, name, source);
    std::vector<Resolved> resolved;
    // Example: a page that extends a base is in the cache. The base is resolved again; if its text
    // is unchanged, its own cache entry gives the same tree and the page's tree is returned. If
    // the base has changed, it gets a new tree, the pointers differ, and the page is parsed again.
    if (auto hit = EngineAccess::cacheFind(cache, key)) {
      // The tree holds while every resolution its parse made gives the same
      // tree again; the loader is asked as a fresh parse would ask it.
      bool same = true;
      for (const auto& d : hit->deps) {
        auto r = resolve(d.base, d.name);
        same = r && *r == d.tree;
        // Kept even when it does not match: the parse that follows takes these results from
        // parseResolve instead of asking the loader a second time.
        resolved.push_back({d.base, d.name, std::move(r)});
        if (!same) break;
      }
      if (same) return hit->tree;
    }
    EngineAccess::cacheMiss(cache);
    std::vector<ParseDep> deps;
    auto t = parseTemplate(*this, source, std::move(name), &deps, &resolved);
    // A failed parse is not stored, so the same text is parsed afresh next time. The dependencies
    // go in with the tree, since a later hit is checked against them.
    if (t) EngineAccess::cachePut(cache, std::move(key), CacheEntry{*t, std::move(deps)});
    return t;
  } catch (const std::exception& e) {
    // Exceptions end here as plain errors, including the logic_error of parseResolve and whatever
    // a registered tag function throws.
    return Fail(kr::Error::Plain(std::string("template panic: ") + e.what()));
  } catch (...) {
    return Fail(kr::Error::Plain("template panic: unknown fault"));
  }
}

kr::Result<std::shared_ptr<Template>> Set::FromName(std::string_view name) {
  auto t = resolve("", name);
  if (!t) return std::unexpected(std::move(t.error()));
  return bind(std::move(*t));
}

kr::Result<std::shared_ptr<const Template>> Set::resolve(std::string_view base, std::string_view name) {
  // Puts ErrResolve directly under the message, which is the shape IsLoadFailure tests for. The
  // error of parseOwned at the end is returned without this wrapping, so a template that was found
  // but does not parse is not taken for one that could not be loaded.
  auto fail = [&](std::string_view why) {
    return Fail(kr::Error::WithCause(kr::Format("unable to resolve template \"{}\": {}", name, why), ErrResolve()));
  };
  if (!loader_) return fail("the template set has no loader");
  // Counts attempts, including those made to check a cache entry. With MaxLoads 2 the third is
  // refused before the loader is asked.
  if (++loads_ > options_.Limits.MaxLoads)
    return fail(kr::Format("more than {} templates loaded", options_.Limits.MaxLoads));
  std::string abs = loader_->Abs(base, name);
  auto text = loader_->Get(abs);
  if (!text) return fail(text.error().Message());
  // The name from Abs becomes the template's name, so that its error messages carry it.
  return parseOwned(std::move(*text), std::move(abs));
}

kr::Result<std::shared_ptr<const Template>> parseResolve(ParseState& ps, std::string_view base, std::string_view name) {
  kr::Result<std::shared_ptr<const Template>> t;
  if (ps.resolved && ps.nextResolved < ps.resolved->size()) {
    // The same text parses in the same order, so these come first.
    Resolved& r = (*ps.resolved)[ps.nextResolved++];
    // A mismatch would put the wrong tree into the template, so the parse is stopped; parseOwned
    // turns the exception into an error.
    if (r.base != base || r.name != name) throw std::logic_error("resolutions out of order");
    t = std::move(r.tree);
  } else {
    t = EngineAccess::resolve(*ps.set, base, name);
  }
  // Recorded in the order of the parse, which is the order in which parseOwned asks for them again
  // on a hit.
  if (t && ps.deps) ps.deps->push_back({std::string(base), std::string(name), *t});
  return t;
}

// ---- parsing ---------------------------------------------------------------

kr::Error parseError(const ParseState& ps, const Token& tok, std::string_view msg) {
  return posError(ps.tpl->name, tok.line, tok.col, tok.val, "parser", msg);
}

TagParser::TagParser(ParseState& ps, Token tag, std::vector<Token> args)
    : ps_(ps), tag_(std::move(tag)), args_(std::move(args)) {}
TagParser::~TagParser() = default;

const std::string& TagParser::TemplateName() const { return ps_.tpl->name; }
const Token* TagParser::Peek(size_t ahead) const {
  return pos_ + ahead < args_.size() ? &args_[pos_ + ahead] : nullptr;
}
// Leaves the position alone when the token does not fit, so a parser can try an optional word and
// go on with something else. The pointer is into args_ and lives as long as this TagParser.
const Token* TagParser::Match(TokKind kind) {
  const Token* t = Peek();
  if (!t || t->kind != kind) return nullptr;
  ++pos_;
  return t;
}
const Token* TagParser::Match(TokKind kind, std::string_view val) {
  const Token* t = Peek();
  if (!t || t->kind != kind || t->val != val) return nullptr;
  ++pos_;
  return t;
}
const Token* TagParser::Next() {
  const Token* t = Peek();
  if (t) ++pos_;
  return t;
}
kr::Result<std::unique_ptr<Expr>> TagParser::ParseExpr() {
  auto e = parseExpr(*this);
  if (!e) return std::unexpected(e.error());
  return std::unique_ptr<Expr>(std::move(*e));
}
kr::Error TagParser::Error(std::string_view msg) const {
  const Token* t = Peek();
  if (!t && !args_.empty()) t = &args_.back();  // at the end: the last token
  return parseError(ps_, t ? *t : tag_, msg);
}
kr::Error TagParser::ErrorAt(const Token& tok, std::string_view msg) const { return parseError(ps_, tok, msg); }

// Reads expressions written side by side without commas, as in "ifequal a b". The last keep tokens
// stay in p for the caller, so keep must not exceed p.Remaining(). The tokens are copied before
// skip, because rest() starts at the current position.
kr::Result<std::vector<std::unique_ptr<ExprImpl>>> parseExprList(TagParser& p, size_t keep) {
  std::vector<std::unique_ptr<ExprImpl>> out;
  std::vector<Token> toks(p.rest().begin(), p.rest().end() - static_cast<std::ptrdiff_t>(keep));
  p.skip(toks.size());
  TagParser inner(p.state(), p.TagToken(), std::move(toks));
  while (inner.Remaining()) {
    auto e = parseExpr(inner);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Looks for "as name" with after more tokens behind it, and consumes nothing. For the tokens "a as
// x y" and after 1, n is 4, so it checks tokens 1 and 2 and returns "x". The first test also keeps
// the unsigned subtractions from wrapping.
std::string trailingAs(const TagParser& p, size_t after) {
  size_t n = p.Remaining();
  if (n < 2 + after) return "";
  const Token* as = p.Peek(n - 2 - after);
  const Token* name = p.Peek(n - 1 - after);
  if (as->kind != TokKind::Identifier || as->val != "as" || name->kind != TokKind::Identifier) return "";
  return name->val;
}

kr::Result<void> noMoreArgs(TagParser& p) {
  if (p.Remaining()) return Fail(p.Error(kr::Format("unexpected '{}' in {{% {} %}", p.Peek()->val, p.TagToken().val)));
  return {};
}

kr::Result<TagParser::Body> TagParser::ParseBody(std::initializer_list<std::string_view> endTags) {
  Body b;
  std::vector<Token> endArgs;
  auto nodes = parseNodes(ps_, endTags, &b.endTag, &endArgs);
  if (!nodes) return std::unexpected(nodes.error());
  // parseNodes fills endTag when it meets one of endTags, so an empty name means that the items
  // ran out. The error points at the opening tag, the place the author has to look at.
  if (b.endTag.val.empty()) {
    std::string names;
    for (auto n : endTags) names += (names.empty() ? "" : " or ") + kr::Format("{{% {} %}", n);
    return std::unexpected(parseError(ps_, tag_, kr::Format("missing end tag {} for {{% {} %}", names, tag_.val)));
  }
  b.nodes = std::move(*nodes);
  b.args = std::make_unique<TagParser>(ps_, b.endTag, std::move(endArgs));
  return b;
}

namespace {

// Bounds the recursion from parseNodes through a tag's function and ParseBody back to parseNodes
// within one template. Options.Limits.MaxDepth bounds templates within templates.
constexpr int kMaxNesting = 200;

struct TextNode : Node {
  std::string_view text;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override { return ex.Write(out, text); }
};

struct OutputNode : Node {
  std::unique_ptr<ExprImpl> expr;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override { return expr->write(ex, out); }
};

// Chooses between two error messages for a name that is not registered: a stray "endif" is
// reported as unexpected, a misspelt tag as unknown.
bool isEndLike(std::string_view n) {
  return n.starts_with("end") || n == "else" || n == "elif" || n == "empty";
}

}  // namespace

// Stops at the first tag named in endTags or when the items run out. With an empty endTags, endTag
// and endArgs are never written, so parseTemplate may pass null for both.
kr::Result<NodeList> parseNodes(ParseState& ps, std::initializer_list<std::string_view> endTags, Token* endTag,
                                std::vector<Token>* endArgs) {
  NodeList nodes;
  while (ps.pos < ps.items.size()) {
    if (nodes.empty()) nodes.reserve(std::min<size_t>(8, ps.items.size() - ps.pos));
    Item& it = ps.items[ps.pos++];
    if (it.kind == Item::Kind::Text) {
      auto n = std::make_unique<TextNode>();
      n->text = it.text;
      n->textRun = it.text;
      n->line = it.line;
      n->col = it.col;
      nodes.push_back(std::move(n));
      continue;
    }
    if (it.kind == Item::Kind::Var) {
      Token open{TokKind::Symbol, "{{", it.line, it.col};
      if (it.toks.empty()) return std::unexpected(parseError(ps, open, "expression expected"));
      TagParser tp(ps, open, std::move(it.toks));
      auto e = parseExpr(tp);
      if (!e) return std::unexpected(e.error());
      if (tp.Remaining()) return std::unexpected(tp.Error(kr::Format("unexpected '{}' in output", tp.Peek()->val)));
      auto n = std::make_unique<OutputNode>();
      n->expr = std::move(*e);
      n->line = it.line;
      n->col = it.col;
      n->near = "{{";
      nodes.push_back(std::move(n));
      continue;
    }
    Token name = std::move(it.toks[0]);
    if (name.kind != TokKind::Identifier) return std::unexpected(parseError(ps, name, "tag name expected"));
    // End tags are matched before the ban and the registry are looked at, so inside a body that
    // waits for it "else" is an end tag whatever is banned or registered under that name.
    for (auto e : endTags)
      if (e == name.val) {
        *endTag = name;
        *endArgs = std::vector<Token>(std::make_move_iterator(it.toks.begin() + 1), std::make_move_iterator(it.toks.end()));
        return nodes;
      }
    if (ps.set->Banned(name.val))
      return std::unexpected(parseError(ps, name, kr::Format("tag '{}' is banned", name.val)));
    std::string_view key;
    const TagParseFn* fn = findTag(name.val, &key);
    if (!fn) {
      if (isEndLike(name.val)) return std::unexpected(parseError(ps, name, kr::Format("unexpected tag '{}'", name.val)));
      return std::unexpected(parseError(ps, name, kr::Format("unknown tag '{}'", name.val)));
    }
    if (ps.nesting >= kMaxNesting) return std::unexpected(parseError(ps, name, "tags nested too deep"));
    ++ps.nesting;
    // The name has been moved out above; the function gets just the arguments.
    it.toks.erase(it.toks.begin());
    TagParser tp(ps, name, std::move(it.toks));
    auto n = (*fn)(tp);
    --ps.nesting;
    // Set after the function returns, so a tag that starts when no other has finished still finds
    // it false.
    ps.sawTag = true;
    if (!n) return std::unexpected(n.error());
    // A tag's function may return a null node: the tag then took effect while parsing and leaves
    // nothing to render.
    if (*n) {
      (*n)->line = name.line;
      (*n)->col = name.col;
      (*n)->near = key;
      nodes.push_back(std::move(*n));
    }
  }
  return nodes;
}

kr::Result<std::shared_ptr<const Template>> parseTemplate(Set& set, std::string src, std::string name,
                                                          std::vector<ParseDep>* deps, std::vector<Resolved>* resolved) {
  parses.fetch_add(1, std::memory_order_relaxed);
  auto d = std::make_unique<TemplateData>();
  d->name = std::move(name);
  // The source moves into the TemplateData before Lex reads it, because TextNode keeps views
  // instead of copies: the text has to stay in place as long as the tree.
  d->source = std::move(src);
  auto items = Lex(d->source, d->name);
  if (!items) return std::unexpected(items.error());
  // A node with its tokens, names and expressions per item, some per token.
  d->weight = sizeof(TemplateData) + d->source.size() + 160 * items->size();
  for (const auto& it : *items) d->weight += 64 * it.toks.size();
  ParseState ps;
  ps.set = &set;
  ps.deps = deps;
  ps.resolved = resolved;
  ps.tpl = d.get();
  ps.items = std::move(*items);
  auto nodes = parseNodes(ps, {}, nullptr, nullptr);
  if (!nodes) return std::unexpected(nodes.error());
  d->nodes = std::move(*nodes);
  return EngineAccess::make(std::move(d));
}

}  // namespace kr::tmpl
