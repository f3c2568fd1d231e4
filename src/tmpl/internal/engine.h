// Engine internals shared by the lexer, parser, tags and filters.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <typeinfo>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/ext.h"
#include "tmpl/lex.h"
#include "tmpl/tmpl.h"

// The engine's own until the error module offers the same propagation.
#ifndef KR_TRY
#define KR_TRY(expr)                                  \
  do {                                                \
    if (auto kr_try_r = (expr); !kr_try_r) [[unlikely]] \
      return std::unexpected(std::move(kr_try_r.error())); \
  } while (0)
#endif

namespace kr::tmpl {

// ---- errors ----------------------------------------------------------------

// "name, line L, column C, near "tok" (sender): msg". A cause keeps its
// identity in the chain.
kr::Error posError(std::string_view tpl, int line, int col, std::string_view near, std::string_view sender,
                   std::string_view msg, const kr::Error* cause = nullptr);
// Whether an error already names a template position (so an include passes
// it on instead of wrapping it again).
bool isPositioned(const kr::Error& e);

// ---- map lookups -----------------------------------------------------------

// A name looked up in the registries' trees. Keys are short names, so
// comparing byte by byte in place beats a call to memcmp per tree node; the
// order is the tree's own (bytes as unsigned char, then length).
struct MapKey {
  std::string_view s;
};
inline bool keyLess(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}
inline bool operator<(const std::string& a, MapKey b) { return keyLess(a, b.s); }
inline bool operator<(MapKey a, const std::string& b) { return keyLess(a.s, b); }
inline const Value* findIn(const Map& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Whether two names (or symbols) are the same. Names are short: bytes
// compared in place beat a call to memcmp.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A name of template code with its first eight bytes as one word (as Map
// keys them), taken once where the template is parsed or a name is bound:
// names of up to eight bytes then compare in one step, and a map lookup
// starts from the word.
struct Name {
  std::string s;
  uint64_t pre = 0;
  Name() = default;
  explicit Name(std::string n) : s(std::move(n)), pre(Map::Prefix(s)) {}
  void assign(std::string_view n) {
    s.assign(n);
    pre = Map::Prefix(s);
  }
  bool is(std::string_view n, uint64_t p) const {
    return pre == p && s.size() == n.size() && (n.size() <= 8 || sameName(s.substr(8), n.substr(8)));
  }
};

// ---- lexer -----------------------------------------------------------------

// Item and Lex are public in tmpl/lex.h.

// ---- registry --------------------------------------------------------------

struct FilterEnv {
  bool autoescape = true;
  const Limits& limits;
  const Set* set = nullptr;
  Time now() const;  // the set's clock
};
using BuiltinFilter = kr::Result<Value> (*)(const FilterEnv& env, const Value& in, const Value* arg);

// Whether a filter takes an argument; checked when a template is parsed.
enum class FilterArg : uint8_t { Optional, Required, None };

// Edits the text of an owned text value as the filter would, the safe mark
// following keepsSafe; false when it cannot, and the filter runs as usual.
using InPlaceFilter = bool (*)(std::span<char> text);

// Appends what the filter makes of `in`, as an output tag writes it (escaped
// unless the result is safe or autoescape is off), for a filter that ends
// an output: no value is built. False, with nothing written, when it cannot
// (or the filter would fail), and the filter runs as usual.
using WriteFilter = bool (*)(const FilterEnv& env, const Value& in, const Value* arg, std::string& out);

// A filter whose result is one of its operands (`default`): which one, or a
// nil of the program's, so that the chain goes on without a copy.
using PickFilter = const Value* (*)(const Value& in, const Value* arg);

struct FilterEntry {
  BuiltinFilter builtin = nullptr;
  InPlaceFilter inPlace = nullptr;
  WriteFilter write = nullptr;
  PickFilter pick = nullptr;
  // The in-place edit gives the same text when made after escaping (it
  // leaves the entities as they are), so that the filter before it in a
  // chain may write to the output and this one edit what it wrote.
  bool editsEscaped = false;
  FilterFn custom;
  // The output of a safe input stays safe (for text results).
  bool keepsSafe = false;
  FilterArg arg = FilterArg::Optional;
};
const FilterEntry* findFilter(std::string_view name);
// `key` receives the registered name, which lives as long as the program.
const TagParseFn* findTag(std::string_view name, std::string_view* key = nullptr);
void registerBuiltinFilter(std::string name, FilterEntry e);
inline void registerBuiltinFilter(std::string name, BuiltinFilter fn, bool keepsSafe, FilterArg arg) {
  FilterEntry e;
  e.builtin = fn;
  e.keepsSafe = keepsSafe;
  e.arg = arg;
  registerBuiltinFilter(std::move(name), std::move(e));
}
void registerBuiltinTag(std::string name, TagParseFn fn);
void registerBuiltinTags();
void registerBuiltinFilters();

// ---- templates -------------------------------------------------------------

struct BlockNode;
struct MacroNode;

// A parsed tree. It holds no set: the same tree runs in every set that
// resolves the same texts (ParseCache), each render's set in its ExecState.
struct TemplateData {
  const Template* self = nullptr;
  std::string name;
  NodeList nodes;
  std::string source;                      // text nodes point into it
  std::shared_ptr<const Template> parent;  // extends
  std::map<std::string, const BlockNode*, std::less<>> blocks;
  std::map<std::string, const MacroNode*, std::less<>> macros;
  // An estimate of the bytes the tree holds, from its text and the items
  // and tokens it was parsed from (the cache's weight of it).
  size_t weight = 0;
  // The length of the last output Execute made of the tree: the next one
  // reserves it at once instead of growing a long page by copies. A hint
  // only, shared by the renders of every thread.
  mutable std::atomic<size_t> lastOutput{0};
};

// A resolution a parse made (include, extends or import of a constant
// name), in order: a cached tree is valid while the same resolutions give
// the same trees.
struct ParseDep {
  std::string base, name;
  std::shared_ptr<const Template> tree;
};
// Resolutions already made for a parse (while checking a cached tree),
// handed to it in order instead of asking the loader again.
struct Resolved {
  std::string base, name;
  kr::Result<std::shared_ptr<const Template>> tree;
};

// The cache's view for Set: a tree for the key whose resolutions the
// caller checks, and the store of a fresh one.
struct CacheEntry {
  std::shared_ptr<const Template> tree;
  std::vector<ParseDep> deps;
};

// The engine's own access to what tmpl.h keeps from embedders.
struct EngineAccess {
  static kr::Result<std::shared_ptr<const Template>> resolve(Set& set, std::string_view base, std::string_view name) {
    return set.resolve(base, name);
  }
  static const TemplateData& data(const Template& t) { return t.tree_ ? *t.tree_->d_ : *t.d_; }
  static std::shared_ptr<const Template> make(std::unique_ptr<TemplateData> d) {
    return std::make_shared<const Template>(Template::Key{}, std::move(d));
  }
  static std::shared_ptr<Template> handle(std::shared_ptr<const Template> tree, std::shared_ptr<Set> set) {
    return std::make_shared<Template>(Template::Key{}, std::move(tree), std::move(set));
  }
  static std::shared_ptr<const CacheEntry> cacheFind(ParseCache& c, const std::string& key);
  static void cachePut(ParseCache& c, std::string key, CacheEntry e);
  static void cacheMiss(ParseCache& c);
};

struct ParseState {
  // The resolutions of this parse, recorded for the cache; and those made
  // already, taken first.
  std::vector<ParseDep>* deps = nullptr;
  std::vector<Resolved>* resolved = nullptr;
  size_t nextResolved = 0;
  Set* set = nullptr;
  TemplateData* tpl = nullptr;
  std::vector<Item> items;
  size_t pos = 0;
  int nesting = 0;   // nested tag bodies
  int exprDepth = 0;
  bool sawTag = false;  // a tag other than comments came before
  // Cycles of this template: by the name given with `as`, and the last one.
  std::map<std::string, const Node*, std::less<>> cycles;
  const Node* lastCycle = nullptr;
};

kr::Result<NodeList> parseNodes(ParseState& ps, std::initializer_list<std::string_view> endTags, Token* endTag,
                                std::vector<Token>* endArgs);
kr::Error parseError(const ParseState& ps, const Token& tok, std::string_view msg);

// Parse of a whole template (used by Set).
kr::Result<std::shared_ptr<const Template>> parseTemplate(Set& set, std::string src, std::string name,
                                                          std::vector<ParseDep>* deps, std::vector<Resolved>* resolved);
// A resolution at parse time: one made already, or the set's; recorded.
kr::Result<std::shared_ptr<const Template>> parseResolve(ParseState& ps, std::string_view base, std::string_view name);

// Counts nested template parses and executions on this thread, so that a
// template that reaches itself cannot exhaust the stack.
class DepthGuard {
 public:
  explicit DepthGuard(int limit);
  ~DepthGuard();
  bool ok() const { return ok_; }

 private:
  bool ok_;
};
kr::Error depthError(int limit);

// ---- expressions -----------------------------------------------------------

class ExprImpl : public Expr {
 public:
  virtual kr::Result<Value> eval(Exec& ex) const = 0;
  // The value without a copy, for expressions that cannot fail or change
  // the scopes (names, literals, their attributes); nullptr when it must be
  // computed with eval. Valid until the next binding in the scopes.
  virtual const Value* peek(Exec&) const { return nullptr; }
  // Writes the value as an output tag does (Exec::WriteValue).
  virtual kr::Result<void> write(Exec& ex, std::string& out) const;
  // The value's truth, for conditions: comparisons and logic answer it
  // without making a value.
  virtual kr::Result<bool> truth(Exec& ex) const;
  // Whether evaluating cannot change the scopes (no calls, no block.super).
  virtual bool pure() const { return false; }
  // A string literal without filters: its text (for constant template names).
  virtual const std::string* constantString() const { return nullptr; }
  // A literal's value (nullptr for other expressions).
  virtual const Value* literal() const { return nullptr; }
  Token tok;
};
kr::Result<std::unique_ptr<ExprImpl>> parseExpr(TagParser& p);

// ---- execution -------------------------------------------------------------

struct ExecState {
  const Map* pub = nullptr;
  struct Binding {
    Binding(std::string_view n, Value v) : name(std::string(n)), value(std::move(v)) {}
    Binding(const Name& n, Value&& v) : name(n), value(std::move(v)) {}
    Name name;
    Value value;
  };
  std::vector<Binding> priv;
  size_t barrier = 0;  // lookups stop here (macro bodies)
  Map internal;
  std::vector<const TemplateData*> chain;  // inheritance, most derived first
  // Blocks running in a template that extends none: block.super there has
  // nothing to render and is an error, as in the language it follows.
  int rootBlocks = 0;
  bool autoescape = true;
  size_t written = 0;
  int64_t steps = 0;
  const Limits* limits = nullptr;
  Set* set = nullptr;
  const Node* cur = nullptr;  // the node running, for bound errors
  // State of nodes (cycle positions) for this render of a template; an
  // include starts its own from `slotBase`.
  std::vector<std::pair<const Node*, Value>> slots;
  size_t slotBase = 0;
  Value& slot(const Node* n) {
    for (size_t i = slotBase; i < slots.size(); ++i)
      if (slots[i].first == n) return slots[i].second;
    slots.emplace_back();
    slots.back().first = n;
    return slots.back().second;
  }

  const Value* find(std::string_view name) const { return find(name, Map::Prefix(name)); }
  [[gnu::always_inline]] const Value* find(const Name& n) const { return find(n.s, n.pre); }
  // Inlined into the expressions that look names up: a call per lookup
  // costs as much as the lookup.
  [[gnu::always_inline]] const Value* find(std::string_view name, uint64_t pre) const {
    // By pointer: an index would be scaled by the binding's odd size.
    const Binding* stop = priv.data() + barrier;
    for (const Binding* b = priv.data() + priv.size(); b != stop;) {
      --b;
      if (b->name.is(name, pre)) return &b->value;
    }
    return pub ? pub->find(name, pre) : nullptr;
  }
  // Binds in the innermost private scope; the name taken where it was parsed.
  void bind(const Name& n, Value&& v) {
    for (size_t i = priv.size(); i > scopeStart; --i)
      if (priv[i - 1].name.is(n.s, n.pre)) {
        priv[i - 1].value = std::move(v);
        return;
      }
    priv.emplace_back(n, std::move(v));
  }
  // Binds in the innermost private scope.
  void bind(std::string_view name, Value v) {
    const uint64_t pre = Map::Prefix(name);
    for (size_t i = priv.size(); i > scopeStart; --i)
      if (priv[i - 1].name.is(name, pre)) {
        priv[i - 1].value = std::move(v);
        return;
      }
    priv.emplace_back(name, std::move(v));
  }
  // Rebinds the name in the scope that holds it, innermost first (a named
  // cycle advanced inside a with keeps its value after endwith); binds in
  // the innermost scope when none does.
  void bindUpward(std::string_view name, Value v) {
    const uint64_t pre = Map::Prefix(name);
    for (size_t i = priv.size(); i > barrier; --i)
      if (priv[i - 1].name.is(name, pre)) {
        priv[i - 1].value = std::move(v);
        return;
      }
    bind(name, std::move(v));
  }
  size_t scopeStart = 0;  // first slot of the innermost scope
};

// Opens a private scope; bindings made in it vanish when it closes.
class Scope {
 public:
  explicit Scope(ExecState& st) : st_(st), size_(st.priv.size()), start_(st.scopeStart) { st.scopeStart = size_; }
  ~Scope() {
    st_.priv.erase(st_.priv.begin() + static_cast<std::ptrdiff_t>(size_), st_.priv.end());
    st_.scopeStart = start_;
  }

 private:
  ExecState& st_;
  size_t size_, start_;
};

kr::Result<void> step(Exec& ex);
// Counts the bytes written to `out` since `before` toward the output bound;
// past it, they are taken back.
kr::Result<void> takeBackOutput(Exec& ex, std::string& out, size_t before);
inline kr::Result<void> countWritten(Exec& ex, std::string& out, size_t before) {
  ExecState& st = ex.state();
  st.written += out.size() - before;
  if (st.written > st.limits->MaxOutput) [[unlikely]]
    return takeBackOutput(ex, out, before);
  return {};
}

// One group of the regroup tag: its key and its elements. Loops unpack it
// into two variables.
class Group : public Object {
 public:
  Group(Value grouper, Value list) : grouper(std::move(grouper)), list(std::move(list)) {}
  std::optional<Value> Attr(std::string_view a) const override;
  std::string String() const override;
  Value grouper, list;
};
// An execution error at a node's tag.
kr::Error nodeError(const Exec& ex, const Node& n, std::string_view msg);

// The `forloop` value of a running loop. Tags that keep state per loop
// (ifchanged) keep it here, so that it starts afresh with each loop.
class LoopInfo : public Object {
 public:
  LoopInfo(size_t n, Value parent) : n_(n), parent_(std::move(parent)) {}
  void at(size_t i) { i_ = i; }
  std::optional<Value> Attr(std::string_view a) const override;
  // The counters as values of their own, rewritten when lent again.
  const Value* Find(std::string_view a) const override;
  // The state slot of a node in this loop (nil at first).
  Value& slot(const Node* n) const;
  // Which attribute a name is: counter, counter0, revcounter, revcounter0,
  // first, last, parentloop (each also capitalised); -1 for none. Taken once
  // where an expression is parsed, so that a read in a loop compares no name.
  static int which(std::string_view a);
  // The attribute `which` gave (0 to 6), lent as Find lends it.
  const Value* lend(int w) const;
  // The attribute w of b when b is a loop's value; nullptr for other values.
  static const Value* lendOf(const Value& b, int w) {
    const Object* o = b.PeekObject();
    return o && typeid(*o) == typeid(LoopInfo) ? static_cast<const LoopInfo*>(o)->lend(w) : nullptr;
  }

 private:
  Value counter(int w) const;
  size_t n_, i_ = 0;
  Value parent_;
  mutable Value lent_[6];
  mutable size_t lentAt_[6] = {};  // the row (from 1) each was lent for
  mutable std::vector<std::pair<const Node*, Value>> slots_;
};
kr::Result<void> runTemplate(Exec& ex, const Template& t, std::string& out);

// The value of `block` inside a block of an inheritance chain.
class BlockRef : public Object {
 public:
  BlockRef(std::string name, size_t next, Value outer) : name(std::move(name)), next(next), outer(std::move(outer)) {}
  std::optional<Value> Attr(std::string_view n) const override { return outer.Attr(n); }
  std::string name;
  size_t next;   // chain index to search for block.super
  Value outer;   // the `block` variable this one hides
};
kr::Result<Value> renderSuper(Exec& ex, const BlockRef& ref);

// A macro as a value: calling it renders its body.
class MacroRef : public Object {
 public:
  MacroRef(const MacroNode* m, std::shared_ptr<const Template> owner) : macro(m), owner(std::move(owner)) {}
  const MacroNode* macro;
  std::shared_ptr<const Template> owner;  // keeps the defining template alive
};
kr::Result<Value> callMacro(Exec& ex, const MacroRef& m, std::span<const Value> args, const Token& tok);

// ---- helpers shared by filters and tags ------------------------------------

// Whether a text has a character that HTML escaping replaces.
bool hasEscapable(std::string_view s);

// Makes room for `need` bytes, growing geometrically; out of line, so that
// the appends below keep their fast path short.
void growText(std::string& out, size_t need);
// Copies n bytes; up to 32 of them in two overlapping moves of a fixed size,
// which compile to loads and stores (output is written in pieces of a few
// bytes, where a call to memcpy costs more than the copy).
inline void copyText(char* d, const char* s, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 32) {
    std::memcpy(d, s, n);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}
// Appends text as std::string::append does, copied in place: output is
// written in many small pieces, and the library's append is out of line.
inline void appendText(std::string& out, std::string_view s) {
  if (s.empty()) return;
  size_t old = out.size();
  if (out.capacity() - old < s.size()) [[unlikely]]
    growText(out, old + s.size());
  // Room is made: the library's own growth path, inlined below, is dead.
  if (out.capacity() < old + s.size()) __builtin_unreachable();
  // The size the callback gets may be the capacity (GCC 12): not used.
  out.resize_and_overwrite(old + s.size(), [&](char* p, size_t) {
    copyText(p + old, s.data(), s.size());
    return old + s.size();
  });
}

// A tag that takes no further arguments.
kr::Result<void> noMoreArgs(TagParser& p);

// The nil value, for a result that must point at something.
inline const Value kNil;

// A filter's failure with this message.
inline std::unexpected<kr::Error> fail(std::string msg) { return std::unexpected(kr::Error::Plain(std::move(msg))); }

// Calls f(code point, its bytes) for each code point; an invalid byte comes
// as code point -1 with that one byte.
template <class F>
void eachCodePoint(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    int32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      f(int32_t{-1}, s.substr(i, 1));
      ++i;
      continue;
    }
    f(cp, s.substr(i, len));
    i += len;
  }
}

// Escapes a value for the output of an HTML-producing filter (unless safe or
// autoescape is off).
std::string htmlOf(const FilterEnv& env, const Value& v);
// A whole number as Python's int() reads it: integers, truncated floats and
// decimals, booleans, and texts of digits (spaces around, a sign, "_"
// between digits); nothing otherwise.
std::optional<int64_t> pyInt(const Value& v);
// Python's whitespace (str.isspace) for a code point.
bool isPySpace(int32_t cp);
// Percent-encoding of UTF-8 bytes; ASCII letters, digits, "_.-~" and the
// `safe` characters stay.
std::string percentEncode(std::string_view s, std::string_view safe);
void appendPercentEncoded(std::string& out, std::string_view s, std::string_view safe);
void registerHTMLFilters();
void registerValueFilters();

// The powers of ten a 64-bit integer holds.
inline constexpr int64_t kPow10[19] = {1,
                                       10,
                                       100,
                                       1000,
                                       10000,
                                       100000,
                                       1000000,
                                       10000000,
                                       100000000,
                                       1000000000,
                                       10000000000,
                                       100000000000,
                                       1000000000000,
                                       10000000000000,
                                       100000000000000,
                                       1000000000000000,
                                       10000000000000000,
                                       100000000000000000,
                                       1000000000000000000};

// FormatFloat of a finite float into a buffer of 400 bytes; the end.
char* formatFiniteFloat(char* out, double d);
// The shortest decimal of a finite a >= 0 that reads back as a, as n with k
// fraction digits (n / 10^k), for the common float of few digits; false
// where it is not found directly (formatFiniteFloat then prints it).
bool shortDigits(double a, uint64_t& n, int& k);

// The text form of a value, without a copy for texts; `buf` holds others.
inline std::string_view textOf(const Value& v, std::string& buf) {
  if (auto* s = v.AsString()) return *s;
  buf.clear();
  v.AppendTo(buf);
  return buf;
}

// Code points of a text for filters that edit them; an invalid byte becomes
// a negative mark (-1 - its index in `bad`) and is written back unchanged.
std::vector<int32_t> markedCodePoints(std::string_view s, std::string& bad);
void appendMarked(std::string& out, std::span<const int32_t> cps, std::string_view bad);

// Expressions one after another, up to `keep` tokens before the end of the
// tag's arguments (which stay for the caller).
kr::Result<std::vector<std::unique_ptr<ExprImpl>>> parseExprList(TagParser& p, size_t keep = 0);
// The name of a closing "as name" of the tag's arguments; "" when none.
std::string trailingAs(const TagParser& p, size_t after = 0);

// Upper and lower case of ASCII texts, in place; false (and no change) for
// others (util's UpperUTF8 and LowerUTF8 map them).
bool toUpperInPlace(std::span<char> s);
bool toLowerInPlace(std::span<char> s);
size_t utf8Len(std::string_view s);
// Byte offset of the code point at index n (s.size() when past the end).
size_t utf8Offset(std::string_view s, size_t n);
// Go reference-time layout ("2006-01-02 15:04:05").
std::string formatTime(const Time& t, std::string_view layout);
// The same, appended. What it writes besides the layout's own literal
// characters is letters, digits and "+-.,:" only.
void appendTime(std::string& out, const Time& t, std::string_view layout);
// A time from a Time value, Unix seconds (numbers) or ISO 8601 text.
std::optional<Time> toTime(const Value& v);
Time nowFor(const Set& set);

}  // namespace kr::tmpl
