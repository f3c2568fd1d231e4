/*
 * A pass asks the store for the due records, runs an update without any input on each, and then
 * reads the record back to word its activity entry. The given time only selects the records; the
 * update itself is not handed it. Two results steer the rest: the set of failing keys decides
 * whether an error is logged, and the count of successes decides whether the purge hook runs.
 */
#include "content/scheduler.h"

#include "content/activity.h"
#include "api/apply.h"
#include "api/body.h"
#include "collections/items_apply.h"
#include "api/loop.h"
#include "content/pages_api.h"
#include "store/batchlog.h"
#include "store/collections.h"
#include "store/languages.h"
#include "store/pages.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::content {

namespace {
constexpr std::string_view kAuthor = "Schedule";
}

ScheduledPublishing::ScheduledPublishing(Deps deps, Options opts) : deps_(std::move(deps)), opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = [] { return NowUnix(); };
}

void ScheduledPublishing::Scheduler(const Context& ctx) {
  api::RunEvery(ctx, opts_.Interval, [this](const Context& c) { runSchedules(c, opts_.Now()); });
}

int ScheduledPublishing::runSchedules(const Context& ctx, int64_t now) {
  auto due = store::DueSchedules(deps_.Apply.store(), now);
  if (!due) {
    log::Printf("schedule: {}", due.error());
    return 0;
  }
  int changed = 0;
  for (const store::ScheduledRef& d : *due) {
    // The kind is part of the key because a page and an entry can share a number: "page:12" and
    // "item:12" fail and recover separately.
    const std::string key = d.Kind + ":" + std::to_string(d.ID);
    // A failure skips just this record, so one broken page does not hold up the records after it.
    if (auto r = applyDue(ctx, d.Kind, d.ID, d.CollectionID); !r) {
      if (markFailed(key)) log::Printf("schedule: {} {}: {}", d.Kind, d.ID, r.error());
      continue;
    }
    clearFailed(key);
    logScheduled(d.Kind, d.ID, d.CollectionID);
    ++changed;
  }
  if (changed > 0 && deps_.PurgePages) deps_.PurgePages();
  return changed;
}

Result<void> ScheduledPublishing::applyDue(const Context& ctx, std::string_view kind, int64_t id,
                                           int64_t collectionID) {
  return deps_.Apply.runTx(ctx, std::string(kAuthor), [&](api::ApplyCtx& a) -> Result<void> {
    if (kind == "page") {
      // The empty body brings no field of its own; the update is run for the settling of passed
      // times.
      auto p = applyUpdatePage(a, id, api::Body::Empty(), 0);
      return p ? Ok() : Fail(p.error());
    }
    auto c = store::GetCollection(a.St, collectionID);
    if (!c) return Fail(c.error());
    auto it = collections::applyUpdateItem(a, *c, id, collections::ItemInput{}, 0);
    return it ? Ok() : Fail(it.error());
  });
}

void ScheduledPublishing::logScheduled(std::string_view kind, int64_t id, int64_t collectionID) {
  if (!deps_.LogActivity) return;
  store::Store& st = deps_.Apply.store();
  store::Activity e;
  e.Author = std::string(kAuthor);
  e.Kind = std::string(kind);
  e.ObjectID = std::to_string(id);
  // The due record does not say which of its two times has passed, so the state after the update
  // chooses the word.
  bool published = false;
  if (kind == "page") {
    if (auto p = store::GetPage(st, id)) published = p->Published;
  } else {
    if (auto it = store::GetItemByID(st, id)) published = it->Published;
    if (auto c = store::GetCollection(st, collectionID)) e.Collection = c->Slug;
  }
  e.Action = published ? "published" : "unpublished";
  auto [title, root] = activityTitle(st, kind, e.ObjectID);
  e.Title = std::move(title);
  if (kind == "page") e.SiteID = root;
  deps_.LogActivity(std::move(e));
}

bool ScheduledPublishing::markFailed(const std::string& key) {
  std::lock_guard lock(mu_);
  // The insert reports true only for a new key: the first failure of "page:12" is logged, the
  // second is not.
  return failed_.insert(key).second;
}

void ScheduledPublishing::clearFailed(const std::string& key) {
  std::lock_guard lock(mu_);
  failed_.erase(key);
}

}  // namespace kr::content
