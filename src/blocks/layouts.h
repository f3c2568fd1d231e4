// Page layouts: snippets marked with page_layout that new pages start from,
// and the outline analysis that tells whether a template reaches the tag
// that renders the page's block tree, directly or through extends, include
// and component (has_blocks of a layout, renders_blocks of a page answer).
//
// The analysis reads templates with the template engine's own lexer, so it
// sees tags exactly as a render does. It never fails: a missing snippet, a
// text the lexer refuses, a cycle or a run past its step budget only make the
// answer false. Thread-safety: a TplEval belongs to one call on one thread;
// the free functions are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_material.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::tmpl {
struct Item;
}

namespace kr::blocks {

// One entry of the layout list.
struct PageLayoutEntry {
  int64_t ID = 0;
  std::string Name;
  std::string Label;
  std::string Description;
  bool Default = false;
  bool HasBlocks = false;
  std::string HTML;

  static const FieldTable<PageLayoutEntry>& Fields();
};

// The layouts sorted by lower-cased label, then id; only the first keeps
// `default`.
Result<std::vector<PageLayoutEntry>> pageLayouts(store::Store& st);
// The compact JSON of pageLayouts; "" when it cannot be built.
std::string layoutsKey(store::Store& st);
// The one template line of a page made from the layout `name`.
std::string layoutPageHTML(std::string_view name);
// Trims the mark's texts in place; 400 snippet.layoutTooLong past 200 bytes
// of label or 2000 of description.
Result<void> validPageLayout(std::optional<store::PageLayout>& mark);

// The outline of one template text: one node per block, the root standing
// for the text outside all blocks.
struct TplNode {
  std::vector<const tmpl::Item*> tags;  // tags of this node, block tags excepted
  std::string block;                    // "" for the root
  std::vector<const TplNode*> kids;
  bool super = false;  // the node uses block.super
};

// Snippet texts by name.
using SnippetTexts = std::map<std::string, std::string, std::less<>>;

// One analysis over a set of snippet texts, which must outlive it.
class TplEval {
 public:
  static constexpr int64_t kMaxSteps = 200000;

  explicit TplEval(const SnippetTexts& texts);
  ~TplEval();
  // Whether `text` reaches the block-tree tag.
  bool rendersBlocks(std::string_view text);
  // Whether the snippet `name` does.
  bool snippetRendersBlocks(std::string_view name);
  int64_t steps() const { return steps_; }

  struct Outline;

 private:
  using Defs = std::map<std::string, const TplNode*, std::less<>>;
  using Overrides = std::vector<const Defs*>;

  const Outline* outline(std::string_view text);
  bool templ(const Outline& o, const Overrides& ov);
  bool snippet(std::string_view name, const Overrides& ov);
  bool node(const TplNode& n, const Overrides& ov);
  bool block(const TplNode& n, const Overrides& ov);
  bool tick();

  const SnippetTexts& texts_;
  std::map<std::string, std::unique_ptr<Outline>, std::less<>> byName_;
  std::vector<std::unique_ptr<Outline>> loose_;
  std::set<std::string, std::less<>> path_;
  std::set<const TplNode*> active_;
  std::map<std::string, bool> memo_;
  int64_t steps_ = 0;
  int64_t cuts_ = 0;  // answers forced false by a cycle, re-entry or the budget
};

// The outline of a text (its lexer items owned by the result).
std::unique_ptr<TplEval::Outline> parseTemplate(std::string_view text);
const TplNode& OutlineRoot(const TplEval::Outline& o);

// Whether a page with this HTML renders its block tree, over the stored
// snippets; false when they cannot be listed.
bool RendersBlocks(store::Store& st, std::string_view html);

}  // namespace kr::blocks
