// The batch log (stored answers of idempotent batch requests) and the publish
// schedules that have come due.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "util/fields_fwd.h"

namespace kr::store {

// A stored answer of an idempotent batch request.
struct BatchLog {
  std::string Key;
  std::string RequestHash;
  int64_t Status = 0;
  std::string Response;
  int64_t CreatedAt = 0;

  static const FieldTable<BatchLog>& Fields();
};

// A page or collection entry whose scheduled publish state change is due.
struct ScheduledRef {
  std::string Kind;  // "page" or "item"
  int64_t ID = 0;
  int64_t CollectionID = 0;
};

Result<BatchLog> GetBatchLog(Store& st, std::string_view key);
// Sets CreatedAt to now when 0; an existing key fails with the database's
// primary-key violation.
Result<void> SaveBatchLog(Store& st, BatchLog& b);
// Removes entries strictly older than `cutoff`; returns how many.
Result<int64_t> PruneBatchLog(Store& st, int64_t cutoff);
// What the batch log holds: its entries, and their bytes (key, request hash
// and answer), kept up to date by the database itself.
struct BatchLogSize {
  int64_t Entries = 0;
  int64_t Bytes = 0;
};
Result<BatchLogSize> GetBatchLogSize(Store& st);
// Drops the oldest entries (by creation time, then by insertion) until at
// most `maxEntries` remain and their bytes are at most `maxBytes`; the
// newest entry always stays. Returns how many were dropped.
Result<int64_t> TrimBatchLog(Store& st, int64_t maxEntries, int64_t maxBytes);
// Pages, then entries, whose publish or unpublish time has come.
Result<std::vector<ScheduledRef>> DueSchedules(Store& st, int64_t now);

// Settles a schedule at write time: due times flip the published state and
// are cleared; a future publish time keeps the row unpublished. Fails with
// ErrUnpublishBeforePublish when a pending unpublish is not after the publish.
Result<void> NormalizeSchedule(bool& published, int64_t& publishAt, int64_t& unpublishAt, int64_t now);

}  // namespace kr::store
