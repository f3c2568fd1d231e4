// The template engine: Django template syntax over Value contexts.
//
// A Set parses texts into Templates and resolves template names through its
// one Loader; every resolution asks the loader again. Sets given a ParseCache
// share parsed trees, keyed by the exact text: a tree is reused only when the
// loader gives the same texts for every template its parse resolved.
// Template::Execute renders with a map of public variables. Every error is a
// value whose text carries the template name, line, column, the token near
// the fault and the part that raised it; a fault thrown anywhere inside a
// render becomes the error "template panic: ...".
//
// Thread-safety: the tag and filter registries are written only at program
// start, before any render. A Set and its Templates may be used by one thread
// at a time; distinct sets are independent.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "tmpl/value.h"

namespace kr::tmpl {

// Bounds on what a template author controls.
struct Limits {
  int MaxDepth = 256;             // nested templates, includes and macro calls
  int MaxLoads = 10000;           // loader resolutions per set
  size_t MaxOutput = 64u << 20;   // bytes written by one render, buffers included
  int64_t MaxSteps = 50'000'000;  // node executions and loop turns per render
  int MaxWidth = 10000;           // width and precision arguments of filters
  int MaxCount = 10000;           // count arguments (lorem)
  size_t MaxValue = 16u << 20;    // bytes of text or elements of a list a filter builds
};

class ParseCache;

struct Options {
  tmpl::Limits Limits;  // qualified: the member's name is the type's
  // The clock of the `now` tag; the wall clock in local time when empty.
  std::function<Time()> Clock;
  // Parsed trees shared with other sets; none when empty.
  std::shared_ptr<ParseCache> Cache;
};

// Parsed templates shared across sets and threads, keyed by name, banned
// tags and exact text, and bounded by an estimate of their bytes (the least
// recently used go first). The trees are immutable once parsed.
class ParseCache {
 public:
  struct Stats {
    uint64_t hits = 0, misses = 0;
    size_t entries = 0, bytes = 0;
  };
  static std::shared_ptr<ParseCache> New(size_t maxBytes);
  ~ParseCache();
  Stats stats() const;

 private:
  friend struct EngineAccess;
  struct Impl;
  explicit ParseCache(size_t maxBytes);
  std::unique_ptr<Impl> impl_;
};

// Templates parsed by this process so far (a test hook).
uint64_t ParseCount();

// Maps names written in tags to texts.
class Loader {
 public:
  virtual ~Loader();
  // The name handed to Get for `name` written in a template named `base`.
  virtual std::string Abs(std::string_view base, std::string_view name) = 0;
  virtual kr::Result<std::string> Get(std::string_view name) = 0;
};

class Template;
struct TemplateData;
struct EngineAccess;  // the engine's own access to Set and Template (internal/engine.h)

class Set : public std::enable_shared_from_this<Set> {
 public:
  static std::shared_ptr<Set> New(std::string name, std::shared_ptr<Loader> loader, Options options = {});

  const std::string& Name() const { return name_; }
  const Options& options() const { return options_; }
  const std::shared_ptr<Loader>& loader() const { return loader_; }
  // A banned tag is a parse error in every template of this set.
  void BanTag(std::string name) { banned_.insert(std::move(name)); }
  bool Banned(std::string_view tag) const { return banned_.find(tag) != banned_.end(); }

  // Parses a text; `name` names it in errors (the set's name when empty).
  kr::Result<std::shared_ptr<Template>> FromString(std::string_view source, std::string name = "");
  // Resolves a name through the loader (Abs with an empty base, then Get) and
  // parses it. A loader failure is an error for which Is(ErrResolve()) holds
  // and whose text contains "unable to resolve template".
  kr::Result<std::shared_ptr<Template>> FromName(std::string_view name);

 private:
  friend struct EngineAccess;
  Set(std::string name, std::shared_ptr<Loader> loader, Options options);
  // A name written in template `base`, resolved and parsed (FromName's rules).
  kr::Result<std::shared_ptr<const Template>> resolve(std::string_view base, std::string_view name);
  kr::Result<std::shared_ptr<const Template>> parseOwned(std::string source, std::string name);
  // A handle of a parsed tree bound to this set.
  std::shared_ptr<Template> bind(std::shared_ptr<const Template> t);
  std::string name_;
  std::shared_ptr<Loader> loader_;
  Options options_;
  std::set<std::string, std::less<>> banned_;
  int loads_ = 0;
};

class Template {
 public:
  // Templates are made by the engine only (Set::FromString, FromName): only
  // it can make a Key.
  class Key {
    Key() = default;
    friend struct EngineAccess;
  };
  Template(Key, std::unique_ptr<TemplateData> d);
  // A handle of a parsed tree, executed within `set`.
  Template(Key, std::shared_ptr<const Template> tree, std::shared_ptr<Set> set);
  ~Template();
  const std::string& Name() const;
  // The set a handle runs in; none for the trees inside another template.
  const std::shared_ptr<Set>& set() const;
  // Renders with the given public variables.
  kr::Result<std::string> Execute(const Map& vars) const;
  kr::Result<void> ExecuteTo(const Map& vars, std::string& out) const;

 private:
  friend struct EngineAccess;
  std::unique_ptr<TemplateData> d_;
  std::shared_ptr<const Template> tree_;  // a handle's parsed tree
  std::shared_ptr<Set> set_;
};

// The identity of every loader failure.
const kr::Error& ErrResolve();
// Whether `e` is the loader's failure for the very name FromName was given,
// not one met while parsing the loaded text (a template it includes).
bool IsLoadFailure(const kr::Error& e);

// A filter: the value and the optional parameter give a value or an error;
// errors are reported with the sender "filter:<name>".
using FilterFn = std::function<kr::Result<Value>(const Value& in, const Value* param)>;
// Registers (or replaces) a filter. Program start only.
void RegisterFilter(std::string name, FilterFn fn);
bool HasFilter(std::string_view name);
// The names of every registered filter, sorted (for checks over all of them).
std::vector<std::string> FilterNames();

}  // namespace kr::tmpl
