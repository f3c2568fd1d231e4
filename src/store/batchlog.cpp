// The batch log of idempotent requests, due publish schedules and the
// settling of a schedule at write time.
#include "store/batchlog.h"
#include "store/store_internal.h"
#include "store/writes_internal.h"
#include "util/fields.h"

namespace kr::store {

const FieldTable<BatchLog>& BatchLog::Fields() {
  static const FieldTable<BatchLog> t{
      {"key", &BatchLog::Key},
      {"request_hash", &BatchLog::RequestHash},
      {"status", &BatchLog::Status},
      {"response", &BatchLog::Response},
      {"created_at", &BatchLog::CreatedAt},
  };
  return t;
}

Result<BatchLog> GetBatchLog(Store& st, std::string_view key) {
  BatchLog b;
  static const std::string q = "SELECT " + BatchLog::Fields().ColumnList() + " FROM batch_log WHERE key = ?";
  auto r = db(st).QueryRow(q, {key}, [&](const Row& row) { ScanRow(row, b); });
  if (!r) return Fail(notFound(r.error()));
  return b;
}

Result<void> SaveBatchLog(Store& st, BatchLog& b) {
  static const auto insert = RecordWrite<BatchLog>::Insert("batch_log");
  if (b.CreatedAt == 0) b.CreatedAt = now();
  auto r = insert.Exec(db(st), b);
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> PruneBatchLog(Store& st, int64_t cutoff) {
  auto r = db(st).Exec("DELETE FROM batch_log WHERE created_at < ?", {cutoff});
  if (!r) return Fail(r.error());
  return r->changes;
}

Result<void> NormalizeSchedule(bool& published, int64_t& publishAt, int64_t& unpublishAt, int64_t now) {
  if (publishAt < 0) publishAt = 0;
  if (unpublishAt < 0) unpublishAt = 0;
  if (publishAt > 0 && now >= publishAt) {
    published = true;
    publishAt = 0;
  }
  if (unpublishAt > 0 && now >= unpublishAt) {
    published = false;
    unpublishAt = 0;
  }
  if (publishAt > 0) {
    published = false;
    if (unpublishAt > 0 && unpublishAt <= publishAt) return Fail(ErrUnpublishBeforePublish);
  }
  return {};
}

Result<std::vector<ScheduledRef>> DueSchedules(Store& st, int64_t t) {
  std::vector<ScheduledRef> out;
  auto r = db(st).Query(
      "SELECT 'page', id, 0 FROM pages"
      " WHERE (publish_at > 0 AND publish_at <= ?1) OR (unpublish_at > 0 AND unpublish_at <= ?1)"
      " UNION ALL "
      "SELECT 'item', id, collection_id FROM collection_items"
      " WHERE (publish_at > 0 AND publish_at <= ?1) OR (unpublish_at > 0 AND unpublish_at <= ?1)",
      {t}, [&](const Row& row) {
        out.push_back({row.Text(0), row.Int(1), row.Int(2)});
      });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
