// ScheduledPublishing: the publishing loop. Pages and collection entries may
// carry a publish_at and an unpublish_at; every write settles times that have
// passed, and this loop settles those that come due while nobody writes. Each
// due record goes through an ordinary update in its own apply transaction
// under the author "Schedule", so it gets the validation, revision, events and
// workflow starts of an edit by hand; each success is written to the activity
// log, and a pass that changed anything purges the page cache once.
//
// Thread-safety: Scheduler runs on one background thread; runSchedules may be
// called from any thread, but passes are meant to run one after the other
// (the loop never overlaps them). The set of failing records is guarded.
// Failure: nothing is answered to anybody; a failing listing or record is
// logged ("schedule: ..."), a record that keeps failing only once until it
// succeeds again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "store/records_library.h"
#include "util/context.h"

namespace kr::api {
class Applier;
}  // namespace kr::api
namespace kr::content {


class ScheduledPublishing {
 public:
  // What a pass reaches; a hook left empty is skipped.
  struct Deps {
    api::Applier& Apply;
    std::function<void(store::Activity)> LogActivity;  // stamps and stores an entry
    std::function<void()> PurgePages;
  };
  struct Options {
    std::function<int64_t()> Now;  // Unix seconds; the system clock when empty
    std::chrono::steady_clock::duration Interval = std::chrono::seconds(20);
  };

  ScheduledPublishing(Deps deps, Options opts);

  // One pass at once, then one every Interval until `ctx` ends.
  void Scheduler(const Context& ctx);
  // One pass at `now`: every due record updated; the number changed.
  int runSchedules(const Context& ctx, int64_t now);
  // The activity entry of one scheduled change, after its commit.
  void logScheduled(std::string_view kind, int64_t id, int64_t collectionID);

 private:
  Result<void> applyDue(const Context& ctx, std::string_view kind, int64_t id, int64_t collectionID);
  // Whether the key was not yet marked failing.
  bool markFailed(const std::string& key);
  void clearFailed(const std::string& key);

  Deps deps_;
  Options opts_;
  std::mutex mu_;
  std::set<std::string, std::less<>> failed_;  // "page:12", "item:7"
};

}  // namespace kr::content
