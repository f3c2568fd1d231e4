// REST data sources: stored HTTP requests that templates use like collections.
#include "store/internal/library.h"
#include "store/records_library.h"
#include "store/sources.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

// The select list of the reads below is built from this table, so a column named here must exist
// in remote_sources before any of them runs.
const FieldTable<RemoteSource>& RemoteSource::Fields() {
  static const FieldTable<RemoteSource> t{
      {"id", &RemoteSource::ID, kRowID},
      {"slug", &RemoteSource::Slug},
      {"name", &RemoteSource::Name},
      {"method", &RemoteSource::Method},
      {"url", &RemoteSource::URL},
      {"headers", &RemoteSource::Headers},
      {"body", &RemoteSource::Body},
      {"list_path", &RemoteSource::ListPath},
      {"cache_ttl", &RemoteSource::CacheTTL},
      {"timeout", &RemoteSource::Timeout},
      {"created_at", &RemoteSource::CreatedAt, kNoUpdate},
      {"updated_at", &RemoteSource::UpdatedAt},
  };
  return t;
}

namespace {

// Built on the first call and then reused. It ends at the table name because each caller appends
// its own WHERE or ORDER BY.
const std::string& sourceSelect() {
  static const std::string s = "SELECT " + RemoteSource::Fields().ColumnList() + " FROM remote_sources";
  return s;
}

RemoteSource scanRemote(const Row& row) { return ScanRow<RemoteSource>(row); }

}  // namespace

Result<std::vector<RemoteSource>> ListRemoteSources(Store& st) {
  return lib::queryList<RemoteSource>(db(st), sourceSelect() + " ORDER BY name", {}, scanRemote);
}

Result<RemoteSource> GetRemoteSource(Store& st, int64_t id) {
  return lib::queryOne<RemoteSource>(db(st), sourceSelect() + " WHERE id = ?", Args({id}), scanRemote);
}

Result<RemoteSource> GetRemoteSourceBySlug(Store& st, std::string_view slug) {
  return lib::queryOne<RemoteSource>(db(st), sourceSelect() + " WHERE slug = ?", Args({slug}), scanRemote);
}

// One clock reading fills both times, so a new record starts with them equal. They are set before
// the insert so that it stores them. ID is written only after the insert succeeds; on failure the
// caller's record keeps its old ID but has the new times.
Result<void> CreateRemoteSource(Store& st, RemoteSource& s) {
  static const auto insert = RecordWrite<RemoteSource>::Insert("remote_sources");
  s.CreatedAt = s.UpdatedAt = now();
  auto r = insert.Exec(db(st), s);
  if (!r) return Fail(r.error());
  s.ID = r->lastInsertId;
  return Ok();
}

// The row is found by the record's ID. An ID without a row changes nothing, which affected() turns
// into ErrNotFound; UpdatedAt in the caller's record has moved on even then.
Result<void> UpdateRemoteSource(Store& st, RemoteSource& s) {
  static const auto update = RecordWrite<RemoteSource>::Update("remote_sources");
  s.UpdatedAt = now();
  return affected(update.Exec(db(st), s));
}

// Deleting the same id a second time gives ErrNotFound, not success.
Result<void> DeleteRemoteSource(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM remote_sources WHERE id = ?", {id}));
}

}  // namespace kr::store
