// BlocksAPI: the routes of block types, page layouts and global blocks, and
// the apply operations of global blocks (shared with the batch endpoint).
//
// Global-block writes clean the submitted tree (with the cycle test for an
// existing block), refuse an update that would break a restricted slot
// elsewhere on the site, and refuse deleting a block still referenced.
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/apply.h"
#include "api/family.h"
#include "store/records_material.h"

namespace kr::blocks {

// One block type as the page builder offers it.
struct BlockType {
  std::string Name;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string Category;
  std::vector<store::BlockParam> Params;
  std::vector<store::BlockSlot> Slots;

  static const FieldTable<BlockType>& Fields();
};

// The snippets whose schema is a block, in store order.
Result<std::vector<BlockType>> blockTypes(store::Store& st);
// Trims the name (400 common.nameRequired when empty) and, with `clean`,
// replaces the tree by its cleaned form; `id` is 0 for a new block.
Result<void> validGlobalBlock(store::Store& st, store::GlobalBlock& g, int64_t id, bool clean);

Result<store::GlobalBlock> applyCreateGlobalBlock(api::ApplyCtx& a, const api::Body& body);
Result<store::GlobalBlock> applyUpdateGlobalBlock(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base);
Result<void> applyDeleteGlobalBlock(api::ApplyCtx& a, int64_t id);

class BlocksAPI : public api::Family {
 public:
  explicit BlocksAPI(api::Applier& apply) : apply_(apply) {}
  // Built from what every family may use.
  static std::unique_ptr<BlocksAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<BlocksAPI>> Routes();

 private:
  Result<http::Reply> listBlockTypes(http::Request& r);
  Result<http::Reply> listPageLayouts(http::Request& r);
  Result<http::Reply> listGlobalBlocks(http::Request& r);
  Result<http::Reply> createGlobalBlock(http::Request& r);
  Result<http::Reply> getGlobalBlock(http::Request& r);
  Result<http::Reply> updateGlobalBlock(http::Request& r);
  Result<http::Reply> deleteGlobalBlock(http::Request& r);
  Result<http::Reply> globalBlockUsage(http::Request& r);

  api::Applier& apply_;
};

}  // namespace kr::blocks
