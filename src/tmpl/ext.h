// Extension API: custom block tags of the embedding program.
//
// A tag is registered once at program start with a parse function. The parse
// function sees the tokens of the tag's arguments through a TagParser: it may
// peek and consume them, parse expressions, collect the nodes up to an end tag
// and raise errors at a token. It returns a Node, which is executed at render
// time with an Exec: evaluate expressions, render node lists, read the public
// variables, read and write the internal variables of the running template,
// load templates from the set and raise errors at a token.
//
// Thread-safety: as for tmpl.h; nodes are immutable once parsed.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/pool.h"
#include "tmpl/tmpl.h"

namespace kr::tmpl {

enum class TokKind : uint8_t { Identifier, Number, String, Symbol };

struct Token {
  TokKind kind = TokKind::Symbol;
  std::string val;  // string literals unquoted and unescaped
  int line = 0;
  int col = 0;
};

class Exec;

// A parsed expression (variables, literals, calls, filter chains, operators).
class Expr {
 public:
  virtual ~Expr();
  // Parse trees are built and dropped by every render: their nodes come from
  // the kept blocks of NodeAlloc (pool.h).
  static void* operator new(size_t n) { return pool::Get(n); }
  static void operator delete(void* p, size_t n) { pool::Put(p, n); }
  // Whether the outermost filter chain of the expression applies `filter`.
  virtual bool AppliesFilter(std::string_view filter) const;
};

class Node {
 public:
  virtual ~Node();
  // From kept blocks, as expressions are.
  static void* operator new(size_t n) { return pool::Get(n); }
  static void operator delete(void* p, size_t n) { pool::Put(p, n); }
  virtual kr::Result<void> Execute(Exec& ex, std::string& out) const = 0;
  // Where the node starts, set by the parser: bound errors raised while it
  // runs name this line, column and the tag name ("{{" for an output).
  int line = 0, col = 0;
  std::string_view near;
  // The text of a plain text node (set by the parser), which Exec::Render
  // writes without a virtual call; empty for every other node.
  std::string_view textRun;
};
using NodeList = std::vector<std::unique_ptr<Node>>;

struct ParseState;

class TagParser {
 public:
  TagParser(ParseState& ps, Token tag, std::vector<Token> args);
  ~TagParser();

  const Token& TagToken() const { return tag_; }
  const std::string& TemplateName() const;
  size_t Remaining() const { return args_.size() - pos_; }
  // The token `ahead` places after the current one; nullptr past the end.
  const Token* Peek(size_t ahead = 0) const;
  // Consumes and returns the current token when it has this kind (and value).
  const Token* Match(TokKind kind);
  const Token* Match(TokKind kind, std::string_view val);
  const Token* Next();
  kr::Result<std::unique_ptr<Expr>> ParseExpr();
  // A parse error at the current token (the tag's token when none is left).
  kr::Error Error(std::string_view msg) const;
  kr::Error ErrorAt(const Token& tok, std::string_view msg) const;

  struct Body {
    NodeList nodes;
    Token endTag;                     // the end tag's name token
    std::unique_ptr<TagParser> args;  // over the end tag's arguments
  };
  // Parses nodes up to one of the end tags; a missing end tag is an error.
  kr::Result<Body> ParseBody(std::initializer_list<std::string_view> endTags);

  // Engine internals.
  ParseState& state() const { return ps_; }
  std::span<const Token> rest() const { return {args_.data() + pos_, args_.size() - pos_}; }
  void skip(size_t n) { pos_ += n; }

 private:
  ParseState& ps_;
  Token tag_;
  std::vector<Token> args_;
  size_t pos_ = 0;
};

using TagParseFn = std::function<kr::Result<std::unique_ptr<Node>>(TagParser& p)>;
// Registers (or replaces) a block tag. Program start only.
void RegisterTag(std::string name, TagParseFn fn);

struct ExecState;

class Exec {
 public:
  kr::Result<Value> Eval(const Expr& e);
  // Renders nodes into `out` (the output or a buffer of the caller's).
  kr::Result<void> Render(const NodeList& nodes, std::string& out);
  // Appends text; every byte counts toward the render's output bound.
  kr::Result<void> Write(std::string& out, std::string_view text);
  // Writes a value as `{{ }}` would: escaped unless safe.
  kr::Result<void> WriteValue(std::string& out, const Value& v);

  // The variables given to this execution (not those of loops, with, set).
  const Map& Public() const;
  // A name as template code sees it: private scopes first, then public.
  Value Lookup(std::string_view name) const;
  // Internal variables of the running template, invisible to template code.
  const Value* Internal(std::string_view name) const;
  void SetInternal(std::string name, Value v);
  void EraseInternal(std::string_view name);

  const Template& CurrentTemplate() const;
  Set& TemplateSet() const;
  // Executes another template with its own public variables, within this
  // render's bounds.
  kr::Result<void> ExecuteTemplate(const Template& t, const Map& vars, std::string& out);

  // An execution error at a token (sender "execution").
  kr::Error ErrorAt(const Token& tok, const kr::Error& cause) const;
  kr::Error ErrorAt(const Token& tok, std::string_view msg) const;

  // Engine internals.
  Exec(ExecState& st, const Template& tpl) : st_(st), tpl_(&tpl) {}
  ExecState& state() const { return st_; }
  void setTemplate(const Template& t) { tpl_ = &t; }

 private:
  ExecState& st_;
  const Template* tpl_;
};

}  // namespace kr::tmpl
