// The render core: a fresh template set per template text, the snippet
// loader, verbatim blocks set aside before the engine sees them, and the
// tracking of the snippets a page really executes.
#include "render/renderer.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "render/internal/blocks.h"
#include "render/fetcher.h"
#include "render/internal/render.h"
#include "store/snippets.h"
#include "tmpl/ext.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::render {

namespace {

constexpr int kMaxLoads = 200;

// ---- verbatim blocks ----

// The bodies set aside in one RenderString call, page text and snippets
// numbered together; body N is written back by {{ _vb(N) }}.
class Verbatims {
 public:
  // The text with its verbatim bodies set aside; nothing when it has none.
  std::optional<std::string> extract(std::string_view text) {
    if (text.find("verbatim") == std::string_view::npos) return std::nullopt;
    static const RE2 re(R"((?s)\{%-?\s*verbatim\s*-?%\}(.*?)\{%-?\s*endverbatim\s*-?%\})");
    std::string out;
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece m[2];
    size_t done = 0;
    while (done <= text.size() && re.Match(in, done, in.size(), RE2::UNANCHORED, m, 2)) {
      size_t start = static_cast<size_t>(m[0].data() - text.data());
      out.append(text.substr(done, start - done));
      out += Format("{{{{ _vb({}) }}}}", blocks_.size());
      blocks_.emplace_back(m[1].data(), m[1].size());
      done = start + m[0].size();
    }
    out.append(text.substr(done));
    return out;
  }
  tmpl::Value get(int64_t n) const {
    if (n < 0 || static_cast<size_t>(n) >= blocks_.size()) return tmpl::Value::Safe("");
    return tmpl::Value::Safe(blocks_[static_cast<size_t>(n)]);
  }

 private:
  std::vector<std::string> blocks_;
};

// ---- snippet use registry ----

using Recorder = std::function<void(std::string_view)>;

struct UseRegistry {
  std::shared_mutex mu;
  std::unordered_map<int64_t, Recorder> recorders;
  std::atomic<int64_t> next{0};
};

UseRegistry& uses() {
  static UseRegistry* r = new UseRegistry;  // lives for the process
  return *r;
}

void markUsed(int64_t id, std::string_view name) {
  auto& reg = uses();
  std::shared_lock lk(reg.mu);
  auto it = reg.recorders.find(id);
  if (it != reg.recorders.end()) it->second(name);
}

// One registration of a recorder; removed when the value goes.
class UseRegistration {
 public:
  explicit UseRegistration(Recorder rec) {
    auto& reg = uses();
    id_ = ++reg.next;
    std::unique_lock lk(reg.mu);
    reg.recorders.emplace(id_, std::move(rec));
  }
  ~UseRegistration() {
    auto& reg = uses();
    std::unique_lock lk(reg.mu);
    reg.recorders.erase(id_);
  }
  UseRegistration(const UseRegistration&) = delete;
  UseRegistration& operator=(const UseRegistration&) = delete;
  int64_t id() const { return id_; }

 private:
  int64_t id_ = 0;
};

// Blanks as the tag syntax knows them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the tag word of the tag opening at `at` starts: past "{%", an
// optional "-" and blanks.
size_t tagWord(std::string_view text, size_t at) {
  size_t i = at + 2;
  if (i < text.size() && text[i] == '-') ++i;
  while (i < text.size() && isBlank(text[i])) ++i;
  return i;
}

// Whether `rest` starts with the word and then a blank.
bool wordThenBlank(std::string_view rest, std::string_view word) {
  return rest.size() > word.size() && rest.starts_with(word) && isBlank(rest[word.size()]);
}

// Whether a text has a macro or extends tag. Plain scans here and in
// namedTemplates: every snippet of every render passes through both.
bool definesOrExtends(std::string_view text) {
  for (size_t at = text.find("{%"); at != std::string_view::npos; at = text.find("{%", at + 2)) {
    std::string_view rest = text.substr(tagWord(text, at));
    if (wordThenBlank(rest, "macro") || wordThenBlank(rest, "extends")) return true;
  }
  return false;
}

// The name as a template string literal: most names need no escapes.
void appendQuoted(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += Quote(name);
      return;
    }
  }
  out += '"';
  out += name;
  out += '"';
}

// The text of a snippet as the engine gets it: marked so that running it
// counts it as used. Built in one string, since every snippet of every
// render passes through here. The marker's number is not the render's use
// id: a node records into the render running it (its set's loader), so that
// the marked text, and its parsed tree, is the same in every render.
std::string withUseMarker(int64_t useID, std::string_view name, std::string_view text) {
  if (useID == 0) return std::string(text);
  if (definesOrExtends(text)) {
    // Counted at load: a layout's extends must come first, and a macro
    // library's macros run elsewhere.
    markUsed(useID, name);
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + name.size() + 40);
  out += "{% kr_use 1 ";
  appendQuoted(out, name);
  out += " %}";
  out += text;
  return out;
}

int64_t runningUseID(tmpl::Exec& ex);

struct UseNode : tmpl::Node {
  std::string name;
  Result<void> Execute(tmpl::Exec& ex, std::string&) const override {
    if (int64_t id = runningUseID(ex)) markUsed(id, name);
    return {};
  }
};

// ---- the loader ----

// The constant names a text includes, extends or imports, "snippet:" stripped.
std::vector<std::string> namedTemplates(std::string_view text) {
  std::vector<std::string> out;
  size_t resume = 0;  // a name's quotes are not searched for tags again
  for (size_t at = text.find("{%"); at != std::string_view::npos; at = text.find("{%", std::max(at + 2, resume))) {
    size_t i = tagWord(text, at);
    std::string_view rest = text.substr(i);
    size_t word = 0;
    for (std::string_view w : {"include", "extends", "import", "from"}) {
      if (wordThenBlank(rest, w)) word = w.size();
    }
    if (word == 0) continue;
    size_t q = word;
    while (q < rest.size() && isBlank(rest[q])) ++q;
    if (q >= rest.size() || (rest[q] != '"' && rest[q] != '\'')) continue;
    size_t end = rest.find(rest[q], q + 1);
    if (end == std::string_view::npos) continue;
    std::string_view n = rest.substr(q + 1, end - q - 1);
    resume = i + end + 1;
    if (n.starts_with("snippet:")) n.remove_prefix(8);
    if (!n.empty()) out.emplace_back(n);
  }
  return out;
}

// Loads snippets for one template set. The snippets a text names with
// constant names are read together, one query per level of nesting instead
// of one per snippet; a computed name is read when the engine asks for it.
// Every request still counts as a load.
class SnippetLoader : public tmpl::Loader {
 public:
  SnippetLoader(store::Store& st, Request& req, Verbatims& vb, int64_t useID)
      : st_(st), req_(req), vb_(vb), useID_(useID) {}
  std::string Abs(std::string_view, std::string_view name) override {
    if (name.starts_with("snippet:")) name.remove_prefix(8);
    return std::string(name);
  }
  int64_t useID() const { return useID_; }
  Result<std::string> Get(std::string_view name) override {
    if (++loads_ > kMaxLoads) return Fail(Error::Plain("too many includes (recursive snippet?)"));
    auto it = read_.find(name);
    if (it == read_.end()) {
      noteRead(req_, reads::kSnippets);
      auto s = store::GetSnippetByName(st_, name);
      if (!s && !s.error().Is(store::ErrNotFound)) return Fail(Error::Plain(Format("snippet {} not found", Quote(name))));
      it = read_.emplace(std::string(name), s ? std::optional<std::string>(std::move(s->Content)) : std::nullopt).first;
    }
    if (!it->second) return Fail(Error::Plain(Format("snippet {} not found", Quote(name))));
    const std::string& content = *it->second;
    Prefetch(content);
    auto body = vb_.extract(content);
    return withUseMarker(useID_, it->first, body ? std::string_view(*body) : std::string_view(content));
  }
  // Reads the snippets `text` names that are not read yet. A failed read is
  // left to the single reads of Get.
  void Prefetch(std::string_view text) {
    std::vector<std::string> want;
    for (auto& n : namedTemplates(text)) {
      if (!read_.contains(n) && std::find(want.begin(), want.end(), n) == want.end()) want.push_back(std::move(n));
    }
    if (want.empty()) return;
    noteRead(req_, reads::kSnippets);
    auto got = store::SnippetTextsByName(st_, want, [&](std::string_view name, std::string_view content) {
      read_.emplace(std::string(name), std::string(content));
    });
    if (!got) return;
    for (auto& n : want) read_.emplace(std::move(n), std::nullopt);
  }

 private:
  store::Store& st_;
  Request& req_;
  Verbatims& vb_;
  int64_t useID_;
  int loads_ = 0;
  // The texts of the snippets read by this loader, by name; nothing for a
  // name without a snippet.
  std::map<std::string, std::optional<std::string>, std::less<>> read_;
};

// The use id of the render whose set runs the node; 0 when it tracks none.
int64_t runningUseID(tmpl::Exec& ex) {
  auto* l = dynamic_cast<const SnippetLoader*>(ex.TemplateSet().loader().get());
  return l ? l->useID() : 0;
}

// ---- registration with the engine ----

Result<std::unique_ptr<tmpl::Node>> parseUse(tmpl::TagParser& p) {
  const tmpl::Token* n = p.Match(tmpl::TokKind::Number);
  const tmpl::Token* s = n ? p.Match(tmpl::TokKind::String) : nullptr;
  if (!n || !s || p.Remaining()) return Fail(p.Error("kr_use is internal"));
  auto node = std::make_unique<UseNode>();
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(n->val.data(), n->val.data() + n->val.size(), id);
  if (ec != std::errc() || ptr != n->val.data() + n->val.size()) return Fail(p.Error("kr_use is internal"));
  node->name = s->val;
  return node;
}

Result<tmpl::Value> jsonFilter(const tmpl::Value& in, const tmpl::Value*);

void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    tmpl::RegisterTag("kr_use", parseUse);
    registerBlockTags();
    if (!tmpl::HasFilter("json")) tmpl::RegisterFilter("json", jsonFilter);
    registerMarkdownFilter();
  });
}

}  // namespace

namespace {
Result<tmpl::Value> jsonFilter(const tmpl::Value& in, const tmpl::Value*) { return jsonFilterImpl(in); }
}  // namespace

void Request::limitCache(std::chrono::seconds d) {
  if (CacheFor.count() == 0 || CacheFor > d) CacheFor = d;
}

Renderer::Renderer(store::Store& st, Options opts) : st_(st), opts_(std::move(opts)) {
  registerOnce();
  if (!opts_.Fetcher) opts_.Fetcher = render::Fetcher::New(FetcherOptions::FromEnvironment());
  if (size_t bytes = opts_.TemplateCacheBytes.value_or(32u << 20)) templates_ = tmpl::ParseCache::New(bytes);
}

int64_t Renderer::Now() const { return opts_.Now ? opts_.Now() : NowUnix(); }

Result<std::string> Renderer::RenderString(Request& req, std::string_view source) const {
  // An empty text (a page without Head) renders to nothing: no template set,
  // context or snippet load is needed for that.
  if (source.empty()) return std::string();
  auto& priv = RequestPrivate::of(req);
  try {
    Verbatims vb;
    std::optional<UseRegistration> reg;
    if (priv.trackSnippets) {
      reg.emplace([&priv](std::string_view name) {
        if (priv.usedSeen.emplace(name).second) priv.usedSnippets.emplace_back(name);
      });
    }
    tmpl::Options o;
    o.Limits = opts_.Limits;
    o.Clock = [this] { return tmpl::Time::Local(Now()); };
    o.Cache = templates_;
    auto loader = std::make_shared<SnippetLoader>(st_, req, vb, reg ? reg->id() : 0);
    loader->Prefetch(source);
    auto set = tmpl::Set::New("page", loader, std::move(o));
    set->BanTag("ssi");
    auto body = vb.extract(source);
    auto t = set->FromString(body ? std::string_view(*body) : source);
    if (!t) return Fail(t.error());
    tmpl::Map ctx = buildContext(*this, req);
    ctx["_vb"] = tmpl::Value(tmpl::Func([&vb](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
      return vb.get(a.empty() ? -1 : a[0].ToInt());
    }));
    addBlockRenderers(*this, req, set, ctx);
    return (*t)->Execute(ctx);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("template panic: ") + e.what()));
  } catch (...) {
    return Fail(Error::Plain("template panic: unknown fault"));
  }
}

bool NeedsVerbatim(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos ||
         text.find("{#") != std::string_view::npos;
}

// A closing tag inside the text would end its block early and hand the rest
// to the engine, so the text is split before every closing tag: the tag's
// opening "{%" is written outside the blocks by a constant expression, and
// the rest of the tag opens the next block, where it is plain text.
std::string Verbatim(std::string_view text) {
  if (!NeedsVerbatim(text)) return std::string(text);
  static const RE2 closing(R"(\{%-?\s*endverbatim\s*-?%\})");
  std::string out = "{% verbatim %}";
  const re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  size_t done = 0;
  while (done < text.size() && closing.Match(in, done, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto at = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(done, at - done));
    out += "{% endverbatim %}{{ \"{%\" }}{% verbatim %}";
    done = at + 2;  // the rest of the tag, from after its "{%", is text of the next block
  }
  out.append(text.substr(done));
  out += "{% endverbatim %}";
  return out;
}

bool IsModuleJS(std::string_view code) {
  static const RE2 re(R"((?:^|[;}\n])\s*(?:import\b\s*(?:[\w$*{]|["'])|export\b\s*[\w$*{])|\bimport\.meta\b)");
  return RE2::PartialMatch(re2::StringPiece(code.data(), code.size()), re);
}

std::string moduleAttr(std::string_view code) { return IsModuleJS(code) ? " type=\"module\"" : ""; }

}  // namespace kr::render
