// The CSS/JS asset routes.
#include "content/assets_api.h"
#include "content/errors.h"
#include "api/apply.h"
#include "api/author.h"
#include "api/body.h"

#include "api/reply_helpers.h"
#include "api/errors.h"
#include "content/trash_api.h"
#include "store/assets.h"
#include "store/revisions.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/strings.h"

namespace kr::content {

// Serves the routes that list, create, read, change and delete shared CSS and JavaScript assets.
// The route table ties a method and path to a handler and its access level. An update runs inside
// one apply transaction and records its change through the transaction context, while create and
// delete write to the store directly and send their own content notice once the write has
// succeeded. Create and update read the asset back afterwards, so the answer shows what the store
// holds.
std::unique_ptr<AssetsAPI> AssetsAPI::New(api::FamilyContext& c) {
  return std::make_unique<AssetsAPI>(c.Apply);
}

std::span<const api::Route<AssetsAPI>> AssetsAPI::Routes() {
  using R = api::Route<AssetsAPI>;
  // Static because the returned span points into this table and outlives the call.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/assets", api::Access::Read, "listAssets", &AssetsAPI::listAssets),
      R::guarded("POST", "/api/v1/assets", api::Access::Write, "createAsset", &AssetsAPI::createAsset),
      R::guarded("GET", "/api/v1/assets/{id}", api::Access::Read, "getAsset", &AssetsAPI::getAsset),
      R::guarded("PUT", "/api/v1/assets/{id}", api::Access::Write, "updateAsset", &AssetsAPI::updateAsset),
      R::guarded("DELETE", "/api/v1/assets/{id}", api::Access::Write, "deleteAsset", &AssetsAPI::deleteAsset),
  };
  return table;
}

namespace {
api::Change assetChange(std::string action, int64_t id) { return api::Change{"asset", std::move(action), id, {}, {}, {}}; }
}  // namespace

Result<http::Reply> AssetsAPI::listAssets(http::Request& r) {
  auto list = store::ListAssets(apply_.store(), r.Query("kind"));
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> AssetsAPI::createAsset(http::Request& r) {
  store::Asset a;
  KR_TRY(api::decodeBody(r, a));
  a.Name = std::string(TrimSpace(a.Name));
  if (a.Name.empty() || (a.Kind != "css" && a.Kind != "js")) return Fail(Error::Of(kAssetNameKindRequired));
  // The caller cannot choose the id or attach pages and snippets here. CreateAsset fills in a.ID,
  // which the notice and the read-back below depend on.
  a.ID = 0;
  a.PageIDs.clear();
  a.SnippetIDs.clear();
  KR_TRY(store::CreateAsset(apply_.store(), a));
  apply_.notifyContent(r.Ctx(), {assetChange("created", a.ID)});
  auto back = store::GetAsset(apply_.store(), a.ID);
  if (!back) return Fail(back.error());
  return http::Reply::Value(201, *back);
}

Result<http::Reply> AssetsAPI::getAsset(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto a = store::GetAsset(apply_.store(), *id);
  if (!a) return Fail(a.error());
  return http::Reply::Value(200, *a);
}

Result<http::Reply> AssetsAPI::updateAsset(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  const int64_t base = body->BaseUpdatedAt();
  // The read, the base check and the write are one transaction: writers that
  // loaded the same version cannot both pass the check.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& tx) -> Result<void> {
    auto stored = store::GetAsset(tx.St, *id);
    if (!stored) return Fail(stored.error());
    store::Asset a = *stored;
    KR_TRY(body->Into(a));
    // Compares with stored->UpdatedAt, not a.UpdatedAt, because the body has already been decoded
    // over `a`. For the same reason the id and kind are put back below: a "css" asset stays "css"
    // even if the body says "js".
    if (auto c = api::checkBase(base, stored->UpdatedAt); !c) return c;
    a.ID = stored->ID;
    a.Kind = stored->Kind;
    a.Name = std::string(TrimSpace(a.Name));
    if (a.Name.empty()) return Fail(Error::Of(kNameRequired));
    // Has to precede UpdateAsset: it is given just the id, so it saves whatever the store holds at
    // that moment. Its outcome does not stop the update.
    api::ignorable(tx.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "asset", *id, tx.Author, false); });
    if (auto u = store::UpdateAsset(tx.St, a); !u) return u;
    tx.content("asset", "updated", *id);
    return Ok();
  });
  if (!res) return Fail(res.error());
  auto back = store::GetAsset(apply_.store(), *id);
  if (!back) return Fail(back.error());
  return http::Reply::Value(200, *back);
}

Result<http::Reply> AssetsAPI::deleteAsset(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  store::Store& st = apply_.store();
  // The trash copy is made while the asset still exists. If the delete then fails, the entry is
  // removed again and the delete's error is the one answered.
  auto entry = api::toTrash(st, api::authorOf(r), "asset", *id);
  if (!entry) return Fail(entry.error());
  if (auto res = store::DeleteAsset(st, *id); !res) {
    (void)store::DeleteTrash(st, entry->ID);
    return Fail(res.error());
  }
  (void)store::PruneRevisions(st);
  apply_.notifyContent(r.Ctx(), {assetChange("deleted", *id)});
  return http::Reply::NoContent();
}

}  // namespace kr::content
