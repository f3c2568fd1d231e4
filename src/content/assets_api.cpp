// The CSS/JS asset routes.
#include "content/assets_api.h"
#include "content/errors.h"
#include "api/apply.h"
#include "api/author.h"
#include "api/body.h"

#include "http/http.h"
#include "http/json_answer.h"
#include "api/errors.h"
#include "content/trash_api.h"
#include "store/assets.h"
#include "store/revisions.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/strings.h"

namespace kr::content {

std::unique_ptr<AssetsAPI> AssetsAPI::New(api::FamilyContext& c) {
  return std::make_unique<AssetsAPI>(c.Apply);
}

std::span<const api::Route<AssetsAPI>> AssetsAPI::Routes() {
  using R = api::Route<AssetsAPI>;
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

void AssetsAPI::listAssets(http::ResponseWriter& w, http::Request& r) {
  auto list = store::ListAssets(apply_.store(), r.Query("kind"));
  if (!list) return api::storeErr(w, list.error());
  http::writeJSON(w, 200, *list);
}

void AssetsAPI::createAsset(http::ResponseWriter& w, http::Request& r) {
  store::Asset a;
  if (!http::decode(w, r, a)) return;
  a.Name = std::string(TrimSpace(a.Name));
  if (a.Name.empty() || (a.Kind != "css" && a.Kind != "js"))
    return api::storeErr(w, Error::Of(kAssetNameKindRequired));
  a.ID = 0;
  a.PageIDs.clear();
  a.SnippetIDs.clear();
  if (auto res = store::CreateAsset(apply_.store(), a); !res) return api::storeErr(w, res.error());
  apply_.notifyContent(r.Ctx(), {assetChange("created", a.ID)});
  auto back = store::GetAsset(apply_.store(), a.ID);
  if (!back) return api::storeErr(w, back.error());
  http::writeJSON(w, 201, *back);
}

void AssetsAPI::getAsset(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto a = store::GetAsset(apply_.store(), *id);
  if (!a) return api::storeErr(w, a.error());
  http::writeJSON(w, 200, *a);
}

void AssetsAPI::updateAsset(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto body = api::readJSON(w, r);
  if (!body) return;
  const int64_t base = body->BaseUpdatedAt();
  // The read, the base check and the write are one transaction: writers that
  // loaded the same version cannot both pass the check.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& tx) -> Result<void> {
    auto stored = store::GetAsset(tx.St, *id);
    if (!stored) return Fail(stored.error());
    store::Asset a = *stored;
    if (auto g = body->Into(a); !g) return Fail(g.error());
    if (auto c = api::checkBase(base, stored->UpdatedAt); !c) return c;
    a.ID = stored->ID;
    a.Kind = stored->Kind;
    a.Name = std::string(TrimSpace(a.Name));
    if (a.Name.empty()) return Fail(Error::Of(kNameRequired));
    api::ignorable(tx.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "asset", *id, tx.Author, false); });
    if (auto u = store::UpdateAsset(tx.St, a); !u) return u;
    tx.content("asset", "updated", *id);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  auto back = store::GetAsset(apply_.store(), *id);
  if (!back) return api::storeErr(w, back.error());
  http::writeJSON(w, 200, *back);
}

void AssetsAPI::deleteAsset(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  store::Store& st = apply_.store();
  auto entry = api::toTrash(st, api::authorOf(r), "asset", *id);
  if (!entry) return api::storeErr(w, entry.error());
  if (auto res = store::DeleteAsset(st, *id); !res) {
    (void)store::DeleteTrash(st, entry->ID);
    return api::storeErr(w, res.error());
  }
  (void)store::PruneRevisions(st);
  apply_.notifyContent(r.Ctx(), {assetChange("deleted", *id)});
  w.WriteHeader(204);
}

}  // namespace kr::content
