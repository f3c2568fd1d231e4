/*
 * Turns decoded entry input into stored entries and reports each successful write. A create passes
 * the singleton guard before PrepareItem builds the entry; an update starts from the stored entry,
 * checks the lock base and then merges; a delete fills the trash before it removes the entry.
 * Events and content changes are added to a.Fx only after the store write has succeeded, so a
 * failed operation records none. Store work done before a failure is not undone here but left to
 * the caller's transaction.
 */
#include "collections/items_apply.h"
#include "collections/errors.h"
#include "api/errors.h"

#include <set>
#include <string>

#include "api/trash.h"
#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "store/collections.h"
#include "store/languages.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::collections {

namespace json = boost::json;

namespace {

void recordItem(api::ApplyCtx& a, const store::Collection& c, std::string_view action, const store::Item& it) {
  a.Fx.Events.push_back(api::ItemEvent{c.Slug, std::string(action), it});
  api::Change ch;
  ch.Kind = "item";
  ch.Action = std::string(action);
  ch.ID = it.ID;
  ch.Collection = c.Slug;
  a.Fx.Content.push_back(std::move(ch));
}

// The cleaned values of `data` with their block trees cleaned too (only the
// fields named in `given`, when set).
Result<std::string> cleanData(api::ApplyCtx& a, const store::Collection& c, const json::object* data,
                              const std::set<std::string, std::less<>>* given) {
  auto clean = blocks::cleanItemData(c, data);
  if (!clean) return Fail(clean.error());
  KR_TRY(blocks::checkItemBlocks(a.St, c, *clean, given));
  return blocks::CanonicalJSON(*clean);
}

}  // namespace

Result<void> singletonFreeErr(store::Store& st, const store::Collection& c, int64_t adding) {
  if (!c.Singleton) return Ok();
  // Read again because the count in `c` may predate earlier creates. With no entry stored, adding
  // 1 gives 1 and passes; with one stored it gives 2 and is refused.
  auto fresh = store::GetCollection(st, c.ID);
  if (!fresh) return Fail(fresh.error());
  if (fresh->ItemCount + adding < 2) return Ok();
  return Fail(Error::Of(kSingletonHasItem,
                          "the singleton already has an item – update it instead of creating one (PUT /collections/" +
                              c.Slug + "/item)",
                          {{"slug", ParamText(c.Slug)}}));
}

Result<store::Item> PrepareItem(api::ApplyCtx& a, const store::Collection& c, const ItemInput& in) {
  auto data = cleanData(a, c, in.Data ? &*in.Data : nullptr, nullptr);
  if (!data) return Fail(data.error());

  store::Item it;
  it.CollectionID = c.ID;
  it.Data = std::move(*data);
  // An explicit published wins. Without it, a publish_at above 0 makes a draft, while 0 or none
  // publishes at once.
  it.Published = in.Published.value_or(!(in.PublishAt && *in.PublishAt > 0));
  // Published is left out because it is already set on the entry: applySchedule then sees no
  // switch between draft and published and clears neither time.
  ItemInput schedule;
  schedule.PublishAt = in.PublishAt;
  schedule.UnpublishAt = in.UnpublishAt;
  KR_TRY(schedule.applySchedule(it, NowUnix()));
  return it;
}

Result<store::Item> applyCreateItem(api::ApplyCtx& a, const store::Collection& c, const ItemInput& in) {
  KR_TRY(singletonFreeErr(a.St, c, 1));
  auto it = PrepareItem(a, c, in);
  if (!it) return Fail(it.error());
  KR_TRY(store::CreateItem(a.St, *it));
  RecordCreated(a, c, *it);
  return it;
}

void RecordCreated(api::ApplyCtx& a, const store::Collection& c, const store::Item& it) {
  recordItem(a, c, "created", it);
}

Result<store::Item> applyUpdateItem(api::ApplyCtx& a, const store::Collection& c, int64_t id, const ItemInput& in,
                                    int64_t base) {
  auto stored = store::GetItem(a.St, c.ID, id);
  if (!stored) return Fail(stored.error());
  KR_TRY(api::checkBase(base, stored->UpdatedAt));
  store::Item it = std::move(*stored);

  if (in.Data) {
    // Stored text that does not parse to an object counts as empty, so the result then holds the
    // given fields alone.
    auto old = blocks::ParseJSON(it.Data);
    json::object merged = old && old->is_object() ? std::move(old->get_object()) : json::object{};
    std::set<std::string, std::less<>> given;
    for (const auto& kv : *in.Data) {
      // Merging is by top-level field: stored {"a":1,"b":2} with given {"b":3} becomes
      // {"a":1,"b":3}. A given object replaces the stored one whole.
      merged[kv.key()] = kv.value();
      given.emplace(kv.key());
    }
    auto data = cleanData(a, c, &merged, &given);
    if (!data) return Fail(data.error());
    it.Data = std::move(*data);
  }
  // Outside the data branch on purpose: an input without any member still has its schedule
  // normalised against the current time.
  KR_TRY(in.applySchedule(it, NowUnix()));

  KR_TRY(store::UpdateItem(a.St, it));
  recordItem(a, c, "updated", it);
  return it;
}

Result<void> applyDeleteItem(api::ApplyCtx& a, const store::Collection& c, int64_t id) {
  // Loaded before the delete, both to report a missing entry and because the event below needs the
  // entry once it is gone.
  auto it = store::GetItem(a.St, c.ID, id);
  if (!it) return Fail(it.error());
  KR_TRY(api::toTrash(a.St, a.Author, "item", id));
  KR_TRY(store::DeleteItem(a.St, c.ID, id));
  // The result is not checked, so the delete goes on to record its event whatever the pruning
  // returns.
  api::ignorable(a.St, "translation groups", [](store::Store& sp) { return store::PruneTranslationGroups(sp); });
  recordItem(a, c, "deleted", *it);
  return Ok();
}

}  // namespace kr::collections
