// BatchAPI: the routes of batch writes (the activity log has its own,
// activity.h). POST /api/v1/batch applies all of its operations in one
// apply transaction or none; a batch with an idempotency key is stored with
// its answer, so the same batch sent again is answered from the store
// (Idempotent-Replay: true) and another batch under that key is refused.
// GET /api/v1/batch/{key} reads a stored answer back. Stored answers are
// kept 30 days, and at most kBatchLogMaxEntries of them in at most
// kBatchLogMaxBytes: storing one more drops the oldest first. The pieces of
// a batch are in batch.h.
//
// Owned by Server; handlers are called from any request thread.
// batchLogNightly runs on the maintenance loop.
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/apply.h"
#include "api/events.h"
#include "api/family.h"
#include "content/batch.h"

namespace kr::content {

// The size bounds of the batch log.
struct BatchLogLimits {
  int64_t MaxEntries = kBatchLogMaxEntries;
  int64_t MaxBytes = kBatchLogMaxBytes;
};

class BatchAPI : public api::Family {
 public:
  // Announces a committed batch after its content and schema events.
  using Applied = std::function<void(const Context&, std::string key, std::vector<api::BatchResult>)>;

  using LogLimits = BatchLogLimits;

  BatchAPI(api::Applier& apply, Applied applied, LogLimits limits = {})
      : apply_(apply), applied_(std::move(applied)), limits_(limits) {}

  // Built from what every family may use.
  static std::unique_ptr<BatchAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<BatchAPI>> Routes();

  // Removes stored answers older than the same local clock time 30 days
  // before `now`; logs how many when any. Store failures are returned.
  Result<void> batchLogNightly(int64_t now);

 private:
  friend struct server::ServerTestAccess;

  Result<http::Reply> postBatch(http::Request& r);
  Result<http::Reply> getBatch(http::Request& r);

  api::Applier& apply_;
  Applied applied_;
  LogLimits limits_;
};

}  // namespace kr::content
