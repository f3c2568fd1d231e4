// Page-builder blocks: the blocks tag walks a block tree, converts each
// block's parameters by its schema, renders its slot lists and runs its
// snippet through the component function. Previews wrap lists, blocks and
// slots in comment markers and show problems in a box; live pages show
// nothing for a problem and log it.
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "render/internal/blocks.h"
#include "render/markdown.h"
#include "store/blocks.h"
#include "store/blocktree.h"
#include "store/errors.h"
#include "store/files.h"
#include "store/snippets.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::render {

namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;


// Renders a tree of block maps by recursion: the tag node makes a list of its value,
// BlockRenderer::list calls block for the maps in it, and block goes back to list for its slots or
// to global for a stored block. The depth argument grows by one through a slot or a stored block,
// and globals_ holds the ids now being rendered, which catches cycles. A block that can't be
// resolved yields text, while a failed snippet run travels up as a failed Result.
// addBlockRenderers must have filled the context before the tag runs.
std::string_view unrooted(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool emptyRaw(const Value* v) { return !v || v->IsNil() || (v->IsString() && v->AsString()->empty()); }

const Value* field(const Map& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

std::string textOf(const Map& m, std::string_view k) {
  const Value* v = field(m, k);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

// The default of a parameter: raw JSON text, nothing when blank or invalid.
Value defaultValue(const store::BlockParam& p) {
  // The text must be JSON, so a default word needs its quotes: "left" with them is read, left
  // without them fails to parse.
  if (blank(p.Default)) return {};
  boost::system::error_code ec;
  boost::json::value j = boost::json::parse(p.Default, ec);
  if (ec) return {};
  return fromJSON(j);
}

// A global block id: whole numbers, fractions truncated toward zero, or
// base-10 text. `usable` tells whether something was read and was above 0
// before truncation; `n` is 0 when nothing could be read.
struct GlobalRef {
  bool usable = false;
  int64_t n = 0;
};
// 2.7 gives {true, 2} and -3 gives {false, -3}. 0.5 gives {true, 0}, because the sign is tested
// before truncation.
GlobalRef globalRef(const Value& v) {
  if (const int64_t* i = v.AsInt()) return {*i > 0, *i};
  if (const tmpl::Decimal* d = v.AsDecimal()) return {d->coef > 0, d->Truncate()};
  if (const double* f = v.AsFloat()) {
    // Casting a double outside the int64_t range is undefined, so NaN, infinities and sizes from
    // 9.2e18 up are refused before the cast; the limit is about 9.223e18.
    if (!std::isfinite(*f) || std::fabs(*f) >= 9.2e18) return {};
    return {*f > 0, static_cast<int64_t>(std::trunc(*f))};
  }
  if (const std::string* s = v.AsString()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (s->empty() || ec != std::errc() || ptr != s->data() + s->size()) return {};
    return {n > 0, n};
  }
  return {};
}

struct BlocksNode : tmpl::Node {
  tmpl::Token tok;
  std::unique_ptr<tmpl::Expr> expr;

  Result<void> Execute(tmpl::Exec& ex, std::string& out) const override {
    auto v = ex.Eval(*expr);
    if (!v) return Fail(v.error());
    auto it = ex.Public().find("_kr_blocks");
    auto br = it == ex.Public().end() ? nullptr : std::dynamic_pointer_cast<const BlockRenderer>(it->second.AsObject());
    if (!br) return Fail(ex.ErrorAt(tok, "{% blocks %} is not available here."));
    auto list = blockList(*v);
    const Request& req = br->request();
    std::string source = "blocks";
    const auto& sources = RequestPrivate::of(req).blockSources;
    // The lookup goes by the address of the list. blockList passes a list value through, so the
    // list buildContext registers in a preview is found as page.blocks, while one parsed from text
    // is new and keeps the name blocks.
    if (auto s = sources.find(list.get()); s != sources.end()) source = s->second;
    if (list->empty()) {
      if (!req.Preview) return {};
      return ex.Write(out, listMark("kr-blocks", source, ""));
    }
    Map vars = ex.Public();
    auto html = br->list(ex, vars, *list, source, 0);
    if (!html) return Fail(ex.ErrorAt(tok, html.error()));
    if (!req.Preview) return ex.Write(out, *html);
    return ex.Write(out, listMark("kr-blocks", source, *html));
  }
};

Result<std::unique_ptr<tmpl::Node>> parseBlocks(tmpl::TagParser& p) {
  auto n = std::make_unique<BlocksNode>();
  n->tok = p.TagToken();
  auto e = p.ParseExpr();
  if (!e) return Fail(e.error());
  if (p.Remaining()) return Fail(p.Error("{% blocks %} expects exactly one expression, e.g. {% blocks page.blocks %}."));
  n->expr = std::move(*e);
  return n;
}

}  // namespace

// The result holds no pair of hyphens and no closing angle bracket. Pairs are consumed two
// characters at a time: a---b becomes a-_-b.
std::string commentSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      out += "-_";
      ++i;
    } else if (text[i] == '>') {
      out += '_';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string listMark(std::string_view kind, std::string_view path, std::string_view html) {
  std::string p = commentSafe(unrooted(path));
  return Format("<!--{}:{}-->", kind, p) + std::string(html) + Format("<!--/{}:{}-->", kind, p);
}

std::shared_ptr<List> blockList(const Value& v) {
  if (auto l = v.AsList()) return l;
  if (const std::string* s = v.AsString()) {
    auto parsed = store::ParseBlocks(*s);
    auto out = std::make_shared<List>();
    if (parsed) {
      out->reserve(parsed->size());
      for (const auto& b : *parsed) out->push_back(fromJSON(b));
    }
    return out;
  }
  return std::make_shared<List>();
}

std::string BlockRenderer::mark(std::string_view path, std::string_view id, std::string_view type,
                                std::string html) const {
  if (!req_.Preview) return html;
  std::string safeID = commentSafe(id);
  return Format("<!--kr-block:{}:{}:{}-->", commentSafe(unrooted(path)), safeID, commentSafe(type)) + html +
         Format("<!--/kr-block:{}-->", safeID);
}

std::string BlockRenderer::problem(std::string_view path, std::string_view, std::string_view msg) const {
  if (!req_.Preview) {
    log::Printf("blocks: {} ({}, page {})", msg, unrooted(path), req_.Path);
    return "";
  }
  return render::problem(req_, "blocks", msg).String();
}

// Returns a pointer into snippets_. block() still uses it after nested lists have added entries,
// so the container must leave its elements in place as it grows.
const store::Snippet* BlockRenderer::snippet(const std::string& type) const {
  auto it = snippets_.find(type);
  if (it == snippets_.end()) {
    noteRead(req_, reads::kSnippets);
    auto s = store::GetSnippetByName(r_.Store(), type);
    it = snippets_.emplace(type, s ? std::optional<store::Snippet>(std::move(*s)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

Result<std::string> BlockRenderer::list(tmpl::Exec& ex, const Map& vars, const List& l, const std::string& path,
                                        int depth) const {
  // The tag starts at depth 0, so levels 0 to kMaxBlockListDepth render and the next one is
  // replaced by the message.
  if (depth > kMaxBlockListDepth) return problem(path, "", "blocks nested too deep");
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    auto obj = l[i].AsMap();
    // Skipped entries still use up their index: for a map, a number and a map the paths end in 0
    // and 2.
    if (!obj) continue;
    auto html = block(ex, vars, *obj, Format("{}/{}", path, i), depth);
    if (!html) return html;
    out += *html;
  }
  return out;
}

Result<std::string> BlockRenderer::block(tmpl::Exec& ex, const Map& vars, const Map& obj, const std::string& path,
                                         int depth) const {
  std::string id = textOf(obj, "id");
  if (const Value* g = field(obj, "global"); g && !g->IsNil()) {
    const Value* ov = field(obj, "overrides");
    return global(ex, vars, id, *g, ov ? *ov : Value(), depth, path);
  }
  std::string type = textOf(obj, "type");
  const store::Snippet* s = snippet(type);
  // IsBlock gets a null s for an unknown type. The lines below dereference s and its Schema, so
  // they depend on it refusing whatever lacks either.
  if (!store::IsBlock(s)) return mark(path, id, type, problem(path, id, Format("Unknown block {}", Quote(type))));
  const store::BlockSchema& schema = *s->Schema;

  // Parameters go into a copy, so sibling blocks don't see them. vars may come from a tag inside
  // another block's snippet and carry that block's slot paths.
  Map v = vars;
  v.erase("_kr_slot_marks");
  const Value* pv = field(obj, "params");
  auto params = pv ? pv->AsMap() : nullptr;
  std::optional<FieldBlock> fb;
  if (req_.Preview) fb.emplace().path = unrooted(path);
  // Goes by the schema, not by the stored parameters: unknown ones are dropped, and a missing one
  // is still set, if need be to nil, which hides a context variable of that name.
  for (const auto& p : schema.Params) {
    const Value* raw = params ? field(*params, p.Field.Name) : nullptr;
    v[p.Field.Name] = value(raw, fb ? &*fb : nullptr, p);
  }

  Map slotHTML, filled;
  const Value* sv = field(obj, "slots");
  if (auto slots = sv ? sv->AsMap() : nullptr) {
    for (const auto& [name, lv] : *slots) {
      auto l = lv.AsList();
      // Slots get vars, not v, so nested blocks don't see this block's parameters. A slot value
      // that is no list renders as an empty one. A block inside has a path such as
      // page.blocks/0/slots/main/1.
      auto html = list(ex, vars, l ? *l : List{}, path + "/slots/" + name, depth + 1);
      if (!html) return html;
      if (!blank(*html)) filled[name] = Value(true);
      // The slot tag looks up the unnamed slot under the empty key, while templates see it as
      // slots.default. The blank test has to come before this move.
      slotHTML[name == "default" ? "" : name] = Value::Safe(std::move(*html));
    }
  }
  // Set after the parameters, so a parameter called slots or block can't replace these.
  v["_kr_slots"] = Value(std::move(slotHTML));
  v["slots"] = Value(std::move(filled));
  v["block"] = Value(Map{{"id", Value(id)}, {"type", Value(type)}});
  // Spans the snippet's run alone: nested slots are rendered before it starts. The slot paths must
  // be built before fb is moved into it.
  std::optional<FieldBlockScope> scope;
  if (fb) {
    Map marks;
    for (const auto& slot : schema.Slots) {
      marks[slot.Name == "default" ? "" : slot.Name] = Value(fb->path + "/slots/" + slot.Name);
    }
    v["_kr_slot_marks"] = Value(std::move(marks));
    scope.emplace(req_, std::move(*fb));
  }

  auto html = render_->Render(ex, type, v);
  scope.reset();
  if (!html) {
    // Passed on unwrapped: with a prefix added at each level the message would grow with the
    // nesting.
    if (html.error().Is(errComponentTooDeep())) return html;
    return Fail(html.error().Wrap(Format("block {} ({})", Quote(type), unrooted(path))));
  }
  return mark(path, id, type, std::move(*html));
}

Result<std::string> BlockRenderer::global(tmpl::Exec& ex, const Map& vars, const std::string& id, const Value& ref,
                                          const Value& overrides, int depth, const std::string& path) const {
  auto [usable, n] = globalRef(ref);
  // Replaces the page's path for what lies inside, so a nested block is named by its place in the
  // stored block, such as global:12/0.
  std::string gpath = Format("global:{}", n);
  if (!usable) return mark(path, id, gpath, problem(path, id, "Invalid global block"));
  // Looks at enclosing blocks only. If 3 holds 5 and 5 holds 3, globals_ is [3, 5] when 3 comes up
  // again. The same block twice side by side passes, as its id has been popped by then.
  if (std::find(globals_.begin(), globals_.end(), n) != globals_.end()) {
    return mark(path, id, gpath, problem(path, id, Format("Global block {} contains itself", n)));
  }
  noteRead(req_, reads::kGlobalBlocks);
  auto g = store::GetGlobalBlock(r_.Store(), n);
  if (!g) {
    if (g.error().Is(store::ErrNotFound)) {
      return mark(path, id, gpath, problem(path, id, Format("Global block {} does not exist", n)));
    }
    return Fail(g.error());
  }
  auto tree = store::ParseBlocks(g->Blocks);
  // ApplyOverrides takes a JSON object, so the map goes through text and back; if either step
  // fails, the tree is used without overrides. The changes go into this parsed tree, not the
  // stored block.
  if (tree && overrides.AsMap()) {
    auto text = jsonFilterImpl(overrides);
    boost::system::error_code ec;
    boost::json::value j = text ? boost::json::parse(text->String(), ec) : boost::json::value();
    if (!ec && j.is_object()) store::ApplyOverrides(*tree, &j.as_object());
  }
  List l;
  if (tree) {
    l.reserve(tree->size());
    for (const auto& b : *tree) l.push_back(fromJSON(b));
  }
  globals_.push_back(n);
  auto html = list(ex, vars, l, gpath, depth + 1);
  globals_.pop_back();
  if (!html) return html;
  return mark(path, id, gpath, std::move(*html));
}

Value BlockRenderer::value(const Value* raw, FieldBlock* fb, const store::BlockParam& p) const {
  const std::string& type = p.Field.Type;
  std::string fieldPath;
  if (fb) {
    fb->params.insert(p.Field.Name);
    fieldPath = fb->path + "/" + p.Field.Name;
  }
  Value v = emptyRaw(raw) ? defaultValue(p) : *raw;
  if (emptyRaw(&v)) {
    if (type == "boolean") return Value(false);
    if (type == "references") return Value(List{});
    return {};
  }
  auto asText = [&v] { return v.IsString() ? *v.AsString() : Normalize(v).String(); };
  if (type == "text" || type == "textarea") {
    std::string text = asText();
    if (!fb || text.empty()) return Value(std::move(text));
    return Value(markText(req_, fieldPath, FieldMarkKind::Text, text));
  }
  if (type == "html") return Value::Safe(asText());
  if (type == "markdown") {
    std::string text = asText();
    auto html = Markdown(text);
    if (!html) return Value(std::move(text));
    if (!fb || blank(*html)) return Value::Safe(std::move(*html));
    return Value::Safe(markText(req_, fieldPath, FieldMarkKind::Markdown, *html));
  }
  if (type == "number") {
    if (!v.IsString()) return Normalize(v);
    std::string t(TrimSpace(*v.AsString()));
    char* end = nullptr;
    double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    // The number must fill the trimmed text: 12px gives nil. end is still null for an empty text,
    // hence the order of the tests.
    if (t.empty() || end != t.c_str() + t.size()) return {};
    return Normalize(Value(d));
  }
  if (type == "boolean") return Value(v.AsBool() && *v.AsBool());
  if (type == "file" || type == "image") {
    Value n = Normalize(v);
    if (n.IsNil() || n.String().empty()) return {};
    // A new entry starts as nullopt and stays so when the read fails, so this renderer reads a
    // file at most once, found or not.
    auto [at, fresh] = files_.try_emplace(n.ToInt());
    if (fresh) {
      noteRead(req_, reads::File(at->first));
      auto got = store::GetFile(r_.Store(), at->first);
      if (got) at->second = std::move(*got);
    }
    const auto& f = at->second;
    if (!f) return {};
    Map m = fileMap(*f, r_.MediaURL(&req_, *f));
    if (fb && type == "image") {
      // Takes the place of the plain number in previews. fb->images keeps a list per file id
      // because two parameters may show the same file.
      m["id"] = BlockFileID::Make(f->ID);
      fb->images[f->ID].push_back(p.Field.Name);
      m["url"] = Value(markImage(req_, fieldPath) + m["url"].String());
    }
    return Value(std::move(m));
  }
  if (type == "reference" || type == "references") {
    auto targets = referenceTargets(r_, req_, p.Field.Collection, !req_.Preview && !req_.Drafts);
    if (!targets) return {};
    auto find = [&](const Value& e) -> const Value* {
      Value n = Normalize(e);
      auto key = n.IsNumber() ? referenceKey(n) : std::nullopt;
      if (!key) return nullptr;
      auto it = (*targets)->find(*key);
      return it == (*targets)->end() ? nullptr : &it->second;
    };
    if (type == "reference") {
      const Value* hit = find(v);
      return hit ? *hit : Value();
    }
    // Order and repeats of the stored list are kept and unmatched keys dropped: [4, 9, 4] without
    // a target 9 gives the entry of 4 twice.
    List out;
    if (auto l = v.AsList()) {
      for (const auto& e : *l) {
        if (const Value* hit = find(e)) out.push_back(*hit);
      }
    }
    return Value(std::move(out));
  }
  return Value(asText());
}

void registerBlockTags() {
  tmpl::RegisterTag("blocks", parseBlocks);
  registerComponentTags();
}

void addBlockRenderers(const Renderer& r, Request& req, const std::shared_ptr<tmpl::Set>& set, tmpl::Map& ctx) {
  // Both context entries share this one object, so blocks and component tags count towards the
  // same nesting limit and use the same template cache.
  auto comp = std::make_shared<const ComponentFunc>(set);
  ctx["_kr_component"] = Value(std::shared_ptr<const tmpl::Object>(comp));
  ctx["_kr_blocks"] = Value(std::shared_ptr<const tmpl::Object>(std::make_shared<const BlockRenderer>(r, req, comp)));
}

}  // namespace kr::render
