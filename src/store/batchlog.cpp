// The batch log of idempotent requests, due publish schedules and the
// settling of a schedule at write time.
#include "store/batchlog.h"

#include <algorithm>

#include "store/internal/store.h"
#include "store/internal/writes.h"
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

Result<BatchLogSize> GetBatchLogSize(Store& st) {
  BatchLogSize n;
  auto r = db(st).QueryRow("SELECT entries, bytes FROM batch_log_size WHERE id = 1", {}, [&](const Row& row) {
    n.Entries = row.Int(0);
    n.Bytes = row.Int(1);
  });
  if (!r) return Fail(r.error());
  return n;
}

Result<int64_t> TrimBatchLog(Store& st, int64_t maxEntries, int64_t maxBytes) {
  int64_t dropped = 0;
  for (;;) {
    auto n = GetBatchLogSize(st);
    if (!n) return Fail(n.error());
    if (n->Entries <= 1 || (n->Entries <= maxEntries && n->Bytes <= maxBytes)) return dropped;
    // Over the count: exactly the surplus. Over the bytes: as many entries
    // of the average size as the surplus needs, and the next round checks.
    int64_t k = std::max<int64_t>(n->Entries - maxEntries, 0);
    if (n->Bytes > maxBytes) {
      const int64_t avg = std::max<int64_t>(n->Bytes / n->Entries, 1);
      k = std::max(k, (n->Bytes - maxBytes + avg - 1) / avg);
    }
    k = std::clamp<int64_t>(k, 1, n->Entries - 1);
    auto d = db(st).Exec(
        "DELETE FROM batch_log WHERE rowid IN (SELECT rowid FROM batch_log ORDER BY created_at, rowid LIMIT ?)", {k});
    if (!d) return Fail(d.error());
    if (d->changes == 0) return dropped;
    dropped += d->changes;
  }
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
  // The indexes on the due times let the database return rows in any order:
  // pages before entries, each by id, so that a pass is the same every time.
  std::sort(out.begin(), out.end(), [](const ScheduledRef& a, const ScheduledRef& b) {
    const bool ai = a.Kind == "item", bi = b.Kind == "item";
    return ai != bi ? bi : a.ID < b.ID;
  });
  return out;
}

}  // namespace kr::store
