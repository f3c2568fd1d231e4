// The trash routes, purging with media removal, and the nightly expiry.
#include "content/trash_api.h"
#include "media/media.h"

#include <ctime>

#include "api/reply_helpers.h"
#include "store/errors.h"
#include "store/files.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/fields.h"
#include "util/log.h"

namespace kr::content {

// purgeTrash reaches the media through this callback alone, and skips the step for a TrashAPI
// built with an empty one.
std::unique_ptr<TrashAPI> TrashAPI::New(api::FamilyContext& c) {
  return std::make_unique<TrashAPI>(c.Apply, [media = c.Media](const Context& ctx, const store::File& f) -> Result<void> {
    media->Remove(ctx, f);
    return Ok();
  });
}

std::span<const api::Route<TrashAPI>> TrashAPI::Routes() {
  using R = api::Route<TrashAPI>;
  // Static storage keeps the returned span valid after the call.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/trash", api::Access::Read, "listTrash", &TrashAPI::listTrash),
      R::guarded("POST", "/api/v1/trash/{id}/restore", api::Access::Write, "restoreTrash", &TrashAPI::restoreTrash),
      R::guarded("DELETE", "/api/v1/trash/{id}", api::Access::Write, "deleteTrash", &TrashAPI::deleteTrash),
      R::guarded("DELETE", "/api/v1/trash", api::Access::Write, "emptyTrash", &TrashAPI::emptyTrash),
  };
  return table;
}

namespace {

// The file record a file entry keeps in its info, when it reads as one.
std::optional<store::File> trashedFile(const store::TrashEntry& e) {
  // Bad JSON, a missing "file" member, a member that is no object and a field that does not decode
  // all give nullopt, which purgeTrash takes as an entry with no media to remove.
  auto doc = JSONDoc::Parse(e.Info);
  if (!doc) return std::nullopt;
  auto v = doc->Root().Find("file");
  if (!v || v->kind() != JSONView::Kind::Object) return std::nullopt;
  store::File f;
  if (!store::File::Fields().DecodeObject(*v, f, nullptr, "file")) return std::nullopt;
  return f;
}

// The action is fixed to "restored"; restoreTrash overwrites it for relinked partners.
api::Change change(std::string kind, int64_t id, std::string collection = {}) {
  return api::Change{std::move(kind), "restored", id, std::move(collection), {}, {}};
}

}  // namespace

// The entry is read first because its info holds the file record, then the row is deleted, and the
// media goes last. With the row gone there is nothing left to purge again, so a media failure is
// logged and the call still succeeds.
Result<void> TrashAPI::purgeTrash(const Context& ctx, int64_t id) {
  store::Store& st = apply_.store();
  auto e = store::GetTrash(st, id);
  if (!e) return Fail(e.error());
  KR_TRY(store::DeleteTrash(st, id));
  if (e->Kind != "file") return Ok();
  auto f = trashedFile(*e);
  if (!f || f->Path.empty()) return Ok();
  // Comes before the shared-path return below, so the private set is reloaded even when the media
  // stays.
  if (f->Private) apply_.reloadPrivate();
  if (store::FileByPath(st, f->Path)) return Ok();  // another file uses the media
  if (remove_) {
    if (auto r = remove_(ctx.WithoutCancel(), *f); !r) log::Printf("trash: media of {}: {}", f->Path, r.error());
  }
  return Ok();
}

Result<void> TrashAPI::trashNightly(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  // mktime normalises the day: on 10 March tm_mday becomes -20, which is 8 February in a 28-day
  // February. With tm_isdst at -1 the wall-clock hour is kept across a clock change, where
  // subtracting 30 * 86400 seconds would shift it.
  local.tm_mday -= 30;
  local.tm_isdst = -1;
  const int64_t cutoff = static_cast<int64_t>(std::mktime(&local));
  auto ids = store::ExpiredTrash(apply_.store(), cutoff);
  if (!ids) return Fail(ids.error());
  for (int64_t id : *ids)
    if (auto r = purgeTrash(Context::Background(), id); !r) log::Printf("trash: {}", r.error());
  return Ok();
}

Result<http::Reply> TrashAPI::listTrash(http::Request&) {
  auto list = store::ListTrash(apply_.store());
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> TrashAPI::restoreTrash(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto done = store::RestoreTrash(apply_.store(), *id);
  if (!done) return Fail(done.error());
  std::vector<api::Change> changes;
  const std::string& kind = done->Kind;
  if (kind == "file") {
    // The private set is reloaded before the change goes out, so whoever reacts to the event finds
    // it current.
    apply_.reloadPrivate();
    changes.push_back(change("file", done->ID));
  } else if (kind == "page") {
    for (int64_t p : done->Pages) changes.push_back(change("page", p));
  } else if (kind == "item" || kind == "collection") {
    if (kind == "collection") {
      api::Change c = change("collection", done->ID);
      c.Slug = done->Coll;
      // The collection's own change goes to notifySchema, ahead of the content changes of its
      // entries.
      apply_.notifySchema(r.Ctx(), {c});
    }
    for (int64_t item : done->ItemIDs) changes.push_back(change("item", item, done->Coll));
  } else if (kind == "asset" || kind == "snippet" || kind == "global_block") {
    changes.push_back(change(kind, done->ID));
  }
  // Partners that took a restored page or entry back into their group changed too.
  for (int64_t id : done->Relinked) {
    api::Change c = change(kind == "page" ? "page" : "item", id);
    c.Action = "updated";
    changes.push_back(std::move(c));
  }
  apply_.notifyContent(r.Ctx(), std::move(changes));
  return http::Reply::Value(200, *done);
}

Result<http::Reply> TrashAPI::deleteTrash(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  KR_TRY(purgeTrash(r.Ctx(), *id));
  return http::Reply::NoContent();
}

Result<http::Reply> TrashAPI::emptyTrash(http::Request& r) {
  auto list = store::ListTrash(apply_.store());
  if (!list) return Fail(list.error());
  int64_t deleted = 0;
  // A purge that fails, for example because the entry was restored after the listing, is left out
  // of the count and the loop goes on: three entries with one failure answer a count of 2.
  for (const store::TrashEntry& e : *list)
    if (purgeTrash(r.Ctx(), e.ID)) ++deleted;
  JSONWriter jw;
  jw.BeginObject().Key("deleted").Int(deleted).EndObject();
  return http::Reply::JSON(200, jw);
}

}  // namespace kr::content
