// Page-builder blocks and components: the per-render component function, the
// block renderer and the tags blocks, component, fill and slot. Private to
// the renderer.
//
// One ComponentFunc and one BlockRenderer belong to one RenderString call and
// are used by the task running it alone; both sit among the render variables
// (`_kr_component`, `_kr_blocks`), where the tags find them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/marks.h"
#include "render/internal/render.h"
#include "store/records_material.h"
#include "tmpl/ext.h"
#include "util/strings.h"

namespace kr::render {

// Empty or only white space.
inline bool blank(std::string_view s) { return TrimSpace(s).empty(); }

inline constexpr int kMaxComponentDepth = 30;
inline constexpr int kMaxBlockListDepth = 50;
// The cause of every depth failure of the component function: found by
// identity, since a snippet's name or its own error text may hold the words.
const Error& errComponentTooDeep();
// The innermost depth failure in `e`'s chain ("component %q: nested more
// than 30 levels deep ..."), if `e` is one.
std::optional<Error> componentDepthFailure(const Error& e);

// Executes stored snippets by name: parsed once per render, at most 30
// executions inside one another.
class ComponentFunc : public tmpl::Object {
 public:
  explicit ComponentFunc(std::shared_ptr<tmpl::Set> set) : set_(std::move(set)) {}
  // The snippet's HTML with `vars` as its variables, run within the bounds
  // of the execution `ex` belongs to. Fails with "snippet %q does not exist"
  // when the loader cannot deliver it, with the depth error, or with the
  // snippet's own parse or execution error.
  Result<std::string> Render(tmpl::Exec& ex, const std::string& name, const tmpl::Map& vars) const;

 private:
  std::shared_ptr<tmpl::Set> set_;
  mutable int depth_ = 0;
  mutable std::map<std::string, std::shared_ptr<tmpl::Template>, std::less<>> cache_;
};

// Turns block trees into HTML for one render.
class BlockRenderer : public tmpl::Object {
 public:
  BlockRenderer(const Renderer& r, Request& req, std::shared_ptr<const ComponentFunc> render)
      : r_(r), req_(req), render_(std::move(render)) {}

  Result<std::string> list(tmpl::Exec& ex, const tmpl::Map& vars, const tmpl::List& l, const std::string& path,
                           int depth) const;
  Result<std::string> block(tmpl::Exec& ex, const tmpl::Map& vars, const tmpl::Map& obj, const std::string& path,
                            int depth) const;
  Result<std::string> global(tmpl::Exec& ex, const tmpl::Map& vars, const std::string& id, const tmpl::Value& ref,
                             const tmpl::Value& overrides, int depth, const std::string& path) const;
  std::string mark(std::string_view path, std::string_view id, std::string_view type, std::string html) const;
  std::string problem(std::string_view path, std::string_view id, std::string_view msg) const;
  // The snippet of a block type; nullptr when it cannot be read.
  const store::Snippet* snippet(const std::string& type) const;
  // One parameter converted by its schema type. In previews `fb` is the
  // block's field block: the parameter is recorded there and text, Markdown
  // and image values carry field marks; nullptr elsewhere.
  tmpl::Value value(const tmpl::Value* raw, FieldBlock* fb, const store::BlockParam& p) const;

  const Request& request() const { return req_; }

 private:
  const Renderer& r_;
  Request& req_;
  std::shared_ptr<const ComponentFunc> render_;
  mutable std::map<std::string, std::optional<store::Snippet>, std::less<>> snippets_;
  mutable std::vector<int64_t> globals_;
  // Files of "file" and "image" parameters by id; nothing for a failed read.
  mutable std::map<int64_t, std::optional<store::File>> files_;
};

// Preview markers.
std::string commentSafe(std::string_view text);
std::string listMark(std::string_view kind, std::string_view path, std::string_view html);

// The block list a template value stands for.
std::shared_ptr<tmpl::List> blockList(const tmpl::Value& v);

// Register the tags blocks, and component, fill and slot. Program start only.
void registerBlockTags();
void registerComponentTags();
// Adds `_kr_component` and `_kr_blocks` of one RenderString call.
void addBlockRenderers(const Renderer& r, Request& req, const std::shared_ptr<tmpl::Set>& set, tmpl::Map& ctx);

}  // namespace kr::render
