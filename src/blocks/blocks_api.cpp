// The block-type, page-layout and global-block routes.
#include "blocks/blocks_api.h"
#include "blocks/errors.h"
#include "api/body.h"

#include "api/reply_helpers.h"
#include "blocks/block_walks.h"
#include "blocks/blocks_clean.h"
#include "blocks/layouts.h"
#include "api/errors.h"
#include "api/trash.h"
#include "store/blocks.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::blocks {

// Answers the routes for block types, page layouts and global blocks. Reads go straight to the
// store, while each write runs inside inTx, where an apply function does the checks, the write and
// the content note on the transaction's own store. An error returned from the apply function is
// passed out through inTx and becomes the handler's result. Updates and deletions also consult the
// whole-site walks, so that a change does not break places that refer to the global block.
std::unique_ptr<BlocksAPI> BlocksAPI::New(api::FamilyContext& c) {
  return std::make_unique<BlocksAPI>(c.Apply);
}

std::span<const api::Route<BlocksAPI>> BlocksAPI::Routes() {
  using R = api::Route<BlocksAPI>;
  // Static, because the returned span points into this table and outlives the call.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/blocks/types", api::Access::Read, "listBlockTypes", &BlocksAPI::listBlockTypes),
      R::guarded("GET", "/api/v1/page-layouts", api::Access::Read, "listPageLayouts", &BlocksAPI::listPageLayouts),
      R::guarded("GET", "/api/v1/global-blocks", api::Access::Read, "listGlobalBlocks", &BlocksAPI::listGlobalBlocks),
      R::guarded("POST", "/api/v1/global-blocks", api::Access::Write, "createGlobalBlock", &BlocksAPI::createGlobalBlock),
      R::guarded("GET", "/api/v1/global-blocks/{id}", api::Access::Read, "getGlobalBlock", &BlocksAPI::getGlobalBlock),
      R::guarded("PUT", "/api/v1/global-blocks/{id}", api::Access::Write, "updateGlobalBlock", &BlocksAPI::updateGlobalBlock),
      R::guarded("DELETE", "/api/v1/global-blocks/{id}", api::Access::Write, "deleteGlobalBlock",
                 &BlocksAPI::deleteGlobalBlock),
      R::guarded("GET", "/api/v1/global-blocks/{id}/usage", api::Access::Read, "globalBlockUsage",
                 &BlocksAPI::globalBlockUsage),
  };
  return table;
}

const FieldTable<BlockType>& BlockType::Fields() {
  static const FieldTable<BlockType> t{
      {"name", &BlockType::Name},
      {"label", &BlockType::Label},
      {"description", &BlockType::Description},
      {"icon", &BlockType::Icon},
      {"category", &BlockType::Category},
      {"params", &BlockType::Params},
      {"slots", &BlockType::Slots},
  };
  return t;
}

Result<std::vector<BlockType>> blockTypes(store::Store& st) {
  auto list = store::ListSnippets(st);
  if (!list) return Fail(list.error());
  std::vector<BlockType> out;
  for (store::Snippet& s : *list) {
    // Also guards the next line, which reads the schema without testing that there is one.
    if (!s.IsBlock()) continue;
    store::BlockSchema& sc = *s.Schema;
    // An empty label falls back to the snippet's name and an empty description to the snippet's
    // own. Parameters and slots are moved out, which is fine as the list is local and not read
    // again.
    out.push_back({s.Name, sc.Label.empty() ? s.Name : sc.Label, sc.Description.empty() ? s.Description : sc.Description,
                   sc.Icon, sc.Category, std::move(sc.Params), std::move(sc.Slots)});
  }
  return out;
}

namespace {

// validGlobalBlock with the cleaned tree handed back.
Result<void> checkGlobalBlock(store::Store& st, store::GlobalBlock& g, int64_t id, boost::json::array* tree) {
  g.Name = std::string(TrimSpace(g.Name));
  if (g.Name.empty()) return Fail(Error::Of(kNameRequired));
  // Without a tree to fill, only the name is checked and g.Blocks stays as it is.
  if (!tree) return Ok();
  auto cleaned = CleanBlocksRaw(st, g.Blocks, id);
  if (!cleaned) return Fail(cleaned.error());
  // The canonical text has to be made before the cleaned tree is moved away.
  g.Blocks = CanonicalJSON(*cleaned);
  *tree = std::move(*cleaned);
  return Ok();
}

}  // namespace

Result<void> validGlobalBlock(store::Store& st, store::GlobalBlock& g, int64_t id, bool clean) {
  boost::json::array tree;
  return checkGlobalBlock(st, g, id, clean ? &tree : nullptr);
}

Result<store::GlobalBlock> applyCreateGlobalBlock(api::ApplyCtx& a, const api::Body& body) {
  store::GlobalBlock g;
  KR_TRY(body.Into(g));
  // Reset after decoding, so that an id or times sent in the body have no effect.
  g.ID = 0;
  g.CreatedAt = g.UpdatedAt = 0;
  KR_TRY(validGlobalBlock(a.St, g, 0, true));
  KR_TRY(store::CreateGlobalBlock(a.St, g));
  a.content("global_block", "created", g.ID);
  // Read back so that the answer shows the record as stored, not as sent.
  return store::GetGlobalBlock(a.St, g.ID);
}

Result<store::GlobalBlock> applyUpdateGlobalBlock(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base) {
  auto stored = store::GetGlobalBlock(a.St, id);
  if (!stored) return Fail(stored.error());
  const int64_t updatedAt = stored->UpdatedAt;
  // The body is decoded over a copy of the stored record, so fields it leaves out keep their
  // values.
  store::GlobalBlock g = *stored;
  auto given = body.Into(g);
  if (!given) return Fail(given.error());
  // Compares the state the client started from with the stored time, before anything is written.
  KR_TRY(api::checkBase(base, updatedAt));
  g.ID = id;
  g.CreatedAt = stored->CreatedAt;
  // A request without "blocks", such as a rename, neither cleans the tree again nor walks the
  // site, so it cannot fail over a tree it does not touch.
  const bool treeGiven = given->Has("blocks");
  if (!treeGiven) g.Blocks = stored->Blocks;
  boost::json::array tree;
  KR_TRY(checkGlobalBlock(a.St, g, id, treeGiven ? &tree : nullptr));
  if (treeGiven) {
    // Must run before UpdateGlobalBlock: the walk compares the new tree with the stored one, and
    // after the write both would be the same, so nothing would be counted.
    auto broken = globalNowNotAllowed(a.St, id, tree);
    if (!broken) return Fail(broken.error());
    if (*broken > 0)
      return Fail(Error::Of(kGlobalNowNotAllowed,
                              "the change would make the global block disallowed in " + std::to_string(*broken) +
                                  " restricted slots",
                              {{"count", ParamInt(*broken)}}));
  }
  // Saved before the update, because SaveRevision gets only the id and the store still holds the
  // old state at this point. The outcome is not looked at, so a failure here does not stop the
  // update.
  api::ignorable(a.St, "revision",
            [&](store::Store& sp) { return store::SaveRevision(sp, "globalblock", id, a.Author, false); });
  KR_TRY(store::UpdateGlobalBlock(a.St, g));
  a.content("global_block", "updated", id);
  return store::GetGlobalBlock(a.St, id);
}

Result<void> applyDeleteGlobalBlock(api::ApplyCtx& a, int64_t id) {
  auto stored = store::GetGlobalBlock(a.St, id);
  if (!stored) return Fail(stored.error());
  // References in the block's own tree do not count as use, so they do not block its deletion. Any
  // other reference does, and the error carries the number of owners.
  auto used = globalUsage(a.St, id);
  if (!used) return Fail(used.error());
  if (!used->empty())
    return Fail(Error::Of(kGlobalInUse,
                            "the global block is still used in " + std::to_string(used->size()) + " places",
                            {{"count", ParamInt(int64_t(used->size()))}}));
  // Comes before the deletion, since it is given only the id and the record must still be there.
  KR_TRY(api::toTrash(a.St, a.Author, "global_block", id));
  KR_TRY(store::DeleteGlobalBlock(a.St, id));
  api::ignorable(a.St, "revisions", [](store::Store& sp) { return store::PruneRevisions(sp); });
  a.content("global_block", "deleted", id);
  return Ok();
}

// ---- handlers ----

Result<http::Reply> BlocksAPI::listBlockTypes(http::Request&) {
  auto list = blockTypes(apply_.store());
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> BlocksAPI::listPageLayouts(http::Request&) {
  auto list = pageLayouts(apply_.store());
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> BlocksAPI::listGlobalBlocks(http::Request&) {
  auto list = store::ListGlobalBlocks(apply_.store());
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> BlocksAPI::getGlobalBlock(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto g = store::GetGlobalBlock(apply_.store(), *id);
  if (!g) return Fail(g.error());
  return http::Reply::Value(200, *g);
}

Result<http::Reply> BlocksAPI::createGlobalBlock(http::Request& r) {
  // The body is read before the transaction begins, so a request with bad JSON never opens one.
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // Carries the record out of the callback, which itself returns no value. It is set just before
  // the callback returns Ok and read only once inTx has succeeded.
  std::optional<store::GlobalBlock> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto g = applyCreateGlobalBlock(a, *body);
    if (!g) return Fail(g.error());
    out = std::move(*g);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(201, *out);
}

Result<http::Reply> BlocksAPI::updateGlobalBlock(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::optional<store::GlobalBlock> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // The base time comes from the body and goes to the apply function, so it is compared with the
    // record inside the same transaction that writes it.
    auto g = applyUpdateGlobalBlock(a, *id, *body, body->BaseUpdatedAt());
    if (!g) return Fail(g.error());
    out = std::move(*g);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(200, *out);
}

Result<http::Reply> BlocksAPI::deleteGlobalBlock(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) { return applyDeleteGlobalBlock(a, *id); });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> BlocksAPI::globalBlockUsage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  store::Store& st = apply_.store();
  // Only the failure matters here: without this read an unknown id would be answered with an empty
  // list instead of an error.
  KR_TRY(store::GetGlobalBlock(st, *id));
  auto used = globalUsage(st, *id);
  if (!used) return Fail(used.error());
  return http::Reply::Value(200, *used);
}

}  // namespace kr::blocks
