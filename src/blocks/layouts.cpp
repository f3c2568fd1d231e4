// Page layouts and the outline analysis of templates.
#include "blocks/layouts.h"
#include "blocks/errors.h"

#include <algorithm>

#include "api/apply.h"
#include "store/snippets.h"
#include "tmpl/lex.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::blocks {

using tmpl::Item;
using tmpl::TokKind;
using tmpl::Token;

// Lists the snippets marked as page layouts and works out, without rendering, whether a template
// can reach the page's blocks tag. parseTemplate turns a text into a tree of block definitions,
// and TplEval walks that tree through extends, include and component tags. The walk carries the
// overriding definitions with it and is bounded by a step budget and by checks for cycles.
// pageLayouts combines the answer with the stored marks into a sorted list.
const FieldTable<PageLayoutEntry>& PageLayoutEntry::Fields() {
  static const FieldTable<PageLayoutEntry> t{
      {"id", &PageLayoutEntry::ID},
      {"name", &PageLayoutEntry::Name},
      {"label", &PageLayoutEntry::Label},
      {"description", &PageLayoutEntry::Description},
      {"default", &PageLayoutEntry::Default},
      {"has_blocks", &PageLayoutEntry::HasBlocks},
      {"html", &PageLayoutEntry::HTML},
  };
  return t;
}

// ---- outline ----

struct TplEval::Outline {
  std::string text;  // the items view into it
  std::vector<Item> items;
  // Held by pointer so that node addresses stay fixed while the vector grows; kids, defs and the
  // parser's stack keep raw pointers to them.
  std::vector<std::unique_ptr<TplNode>> nodes;  // nodes[0] is the root
  Defs defs;
};

namespace {

bool isIdent(const Token& t, std::string_view v) { return t.kind == TokKind::Identifier && t.val == v; }

bool hasSuper(const std::vector<Token>& toks) {
  // Adding to i instead of subtracting from size() avoids unsigned wrap-around on lists shorter
  // than three tokens.
  for (size_t i = 0; i + 2 < toks.size(); ++i)
    if (isIdent(toks[i], "block") && toks[i + 1].kind == TokKind::Symbol && toks[i + 1].val == "." &&
        isIdent(toks[i + 2], "super"))
      return true;
  return false;
}

bool isBlocksTag(const Item& t) {
  const auto& k = t.toks;
  return k.size() == 4 && isIdent(k[0], "blocks") && isIdent(k[1], "page") && k[2].kind == TokKind::Symbol &&
         k[2].val == "." && isIdent(k[3], "blocks");
}

// The quoted snippet name of an extends, include or component tag.
std::optional<std::string_view> namedSnippet(const Item& t, std::string_view keyword) {
  if (t.toks.size() < 2 || !isIdent(t.toks[0], keyword) || t.toks[1].kind != TokKind::String || t.toks[1].val.empty())
    return std::nullopt;
  return t.toks[1].val;
}

void collectDefs(const TplNode& n, std::map<std::string, const TplNode*, std::less<>>& defs) {
  for (const TplNode* k : n.kids) {
    // emplace keeps the first definition of a name in document order, with an outer block before
    // those nested in it.
    defs.emplace(k->block, k);
    collectDefs(*k, defs);
  }
}

}  // namespace

std::unique_ptr<TplEval::Outline> parseTemplate(std::string_view text) {
  auto o = std::make_unique<TplEval::Outline>();
  // The copy must be in place before lexing, because the items view this string and not the
  // caller's.
  o->text = std::string(text);
  // Pushed before lexing can fail, since OutlineRoot and templ read nodes[0] unconditionally.
  o->nodes.push_back(std::make_unique<TplNode>());
  auto items = tmpl::Lex(o->text, "layout");
  if (!items) return o;  // a text the engine cannot read reaches nothing
  o->items = std::move(*items);
  std::vector<TplNode*> stack{o->nodes[0].get()};
  for (const Item& it : o->items) {
    TplNode* cur = stack.back();
    if (it.kind == Item::Kind::Text) {
      if (it.text.find("block.super") != std::string_view::npos) cur->super = true;
      continue;
    }
    if (hasSuper(it.toks)) cur->super = true;
    if (it.kind == Item::Kind::Var) continue;
    const auto& k = it.toks;
    if (isIdent(k[0], "block") && k.size() >= 2 &&
        (k[1].kind == TokKind::Identifier || k[1].kind == TokKind::Number)) {
      auto n = std::make_unique<TplNode>();
      n->block = k[1].val;
      cur->kids.push_back(n.get());
      stack.push_back(n.get());
      o->nodes.push_back(std::move(n));
    } else if (isIdent(k[0], "endblock")) {
      // A stray endblock at the top level is ignored, so the root stays on the stack and back()
      // remains valid.
      if (stack.size() > 1) stack.pop_back();
    } else {
      // Tags go to the innermost open block. Conditions are not evaluated, so a blocks tag inside
      // an if counts as reachable.
      cur->tags.push_back(&it);
    }
  }
  collectDefs(*o->nodes[0], o->defs);
  return o;
}

const TplNode& OutlineRoot(const TplEval::Outline& o) { return *o.nodes[0]; }

// ---- evaluation ----

TplEval::TplEval(const SnippetTexts& texts) : texts_(texts) {}
// Defined here because Outline is complete only in this file, and destroying the owned outlines
// needs the full type.
TplEval::~TplEval() = default;

bool TplEval::tick() {
  if (steps_ >= kMaxSteps) {
    // Counting the cut tells snippet that the answer was shortened and must not be remembered.
    ++cuts_;
    return false;
  }
  ++steps_;
  return true;
}

bool TplEval::rendersBlocks(std::string_view text) {
  // The outline is kept, not dropped after the call: memo keys contain addresses of its
  // definitions, and a reused address could match an old answer.
  loose_.push_back(parseTemplate(text));
  return templ(*loose_.back(), {});
}

bool TplEval::snippetRendersBlocks(std::string_view name) { return snippet(name, {}); }

bool TplEval::templ(const Outline& o, const Overrides& ov) {
  const TplNode& root = *o.nodes[0];
  for (const Item* t : root.tags) {
    if (auto name = namedSnippet(*t, "extends")) {
      Overrides more = ov;
      // The template's own definitions go behind those handed in, so the most derived come first.
      // If a page extends A and A extends B, B is evaluated with the page's definitions, then A's.
      // The page's content outside its blocks is not examined.
      more.push_back(&o.defs);
      return snippet(*name, more);
    }
  }
  return node(root, ov);
}

bool TplEval::snippet(std::string_view name, const Overrides& ov) {
  if (!tick()) return false;
  // The name is already being evaluated further up, so following it again would not end.
  if (path_.contains(name)) {
    ++cuts_;
    return false;
  }
  auto text = texts_.find(name);
  if (text == texts_.end()) return false;
  // The answer depends only on the name and the overriding definitions,
  // unless a cut (cycle, re-entry, budget) shaped it.
  std::string key(name);
  // The definitions' addresses tell apart the same snippet reached under different overrides.
  for (const Defs* d : ov) key += "|" + std::to_string(reinterpret_cast<uintptr_t>(d));
  if (auto m = memo_.find(key); m != memo_.end()) return m->second;
  auto& o = byName_[std::string(name)];
  if (!o) o = parseTemplate(text->second);
  const int64_t cutsBefore = cuts_;
  path_.insert(std::string(name));
  bool r = templ(*o, ov);
  // Erased through an iterator, since erasing by string_view is not available in sets before
  // C++23.
  path_.erase(path_.find(name));
  // Say A includes B, B includes A, and A has the blocks tag after its include. Within A, B is cut
  // short and yields false; storing that would give a wrong answer when B is asked for by itself.
  if (cuts_ == cutsBefore) memo_.emplace(std::move(key), r);
  return r;
}

bool TplEval::node(const TplNode& n, const Overrides& ov) {
  if (!tick()) return false;
  for (const Item* t : n.tags) {
    if (isBlocksTag(*t)) return true;
    auto name = namedSnippet(*t, "include");
    if (!name) name = namedSnippet(*t, "component");
    // Included snippets and components start without overrides, as those apply only along an
    // extends chain.
    if (name && snippet(*name, {})) return true;
  }
  for (const TplNode* k : n.kids)
    if (block(*k, ov)) return true;
  return false;
}

bool TplEval::block(const TplNode& n, const Overrides& ov) {
  std::vector<const TplNode*> chain;
  for (const Defs* d : ov)
    if (auto it = d->find(n.block); it != d->end()) chain.push_back(it->second);
  // The block's own definition comes last, as the fallback when no override names it.
  chain.push_back(&n);
  for (const TplNode* def : chain) {
    // A definition nested inside itself (one name defined twice, one inside
    // the other, under extends) would lead back here for ever.
    if (active_.contains(def)) {
      ++cuts_;
      return false;
    }
    active_.insert(def);
    bool r = node(*def, ov);
    active_.erase(def);
    if (r) return true;
    // A definition without block.super hides those behind it. If an override of "main" has neither
    // a blocks tag nor block.super, the base's "main" is not consulted and the answer is false.
    if (!def->super) return false;
  }
  return false;
}

bool RendersBlocks(store::Store& st, std::string_view html) {
  auto list = store::ListSnippets(st);
  // A store failure reads as false here, whereas pageLayouts passes the error on.
  if (!list) return false;
  SnippetTexts texts;
  for (store::Snippet& s : *list) texts.emplace(s.Name, std::move(s.Content));
  return TplEval(texts).rendersBlocks(html);
}

// ---- layouts ----

Result<std::vector<PageLayoutEntry>> pageLayouts(store::Store& st) {
  auto list = store::ListSnippets(st);
  if (!list) return Fail(list.error());
  SnippetTexts texts;
  for (const store::Snippet& s : *list) texts.emplace(s.Name, s.Content);
  std::vector<PageLayoutEntry> out;
  for (const store::Snippet& s : *list) {
    if (!s.PageLayout) continue;
    PageLayoutEntry e;
    e.ID = s.ID;
    e.Name = s.Name;
    e.Label = s.PageLayout->Label.empty() ? s.Name : s.PageLayout->Label;
    e.Description = s.PageLayout->Description;
    e.Default = s.PageLayout->Default;
    // A new evaluator for each layout gives each the full step budget, so a costly one cannot
    // spend the steps of the next.
    e.HasBlocks = TplEval(texts).rendersBlocks(s.Content);
    e.HTML = layoutPageHTML(s.Name);
    out.push_back(std::move(e));
  }
  std::vector<std::string> keys;
  // Only indexes are sorted, so keys and out stay aligned and each label is lower-cased once.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    keys.push_back(LowerUTF8(out[i].Label));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return out[a].ID < out[b].ID;
  });
  std::vector<PageLayoutEntry> sorted;
  bool seenDefault = false;
  for (size_t i : order) {
    PageLayoutEntry& e = out[i];
    // Leaves at most one default, the first in sorted order, even when several snippets are marked
    // so.
    if (e.Default && seenDefault) e.Default = false;
    seenDefault = seenDefault || e.Default;
    sorted.push_back(std::move(e));
  }
  return sorted;
}

std::string layoutsKey(store::Store& st) {
  auto list = pageLayouts(st);
  // An empty string stands for a failed read.
  return list ? ToJSON(*list) : std::string();
}

std::string layoutPageHTML(std::string_view name) { return "{% extends " + Quote(name) + " %}\n"; }

Result<void> validPageLayout(std::optional<store::PageLayout>& mark) {
  if (!mark) return Ok();
  // Trimmed in place before measuring, so surrounding blanks neither count nor remain in the mark.
  mark->Label = std::string(TrimSpace(mark->Label));
  mark->Description = std::string(TrimSpace(mark->Description));
  // Lengths are bytes: 200 pass and 201 fail, so a label of two-byte letters holds at most 100.
  if (mark->Label.size() > 200 || mark->Description.size() > 2000)
    return Fail(Error::Of(kLayoutTooLong));
  return Ok();
}

}  // namespace kr::blocks
