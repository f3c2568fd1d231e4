// REST data sources: stored HTTP requests that templates use like collections.
#include "store/library_internal.h"
#include "store/records_library.h"
#include "store/sources.h"
#include "store/store_internal.h"
#include "util/fields.h"

namespace kr::store {

const FieldTable<RemoteSource>& RemoteSource::Fields() {
  static const FieldTable<RemoteSource> t{
      {"id", &RemoteSource::ID},
      {"slug", &RemoteSource::Slug},
      {"name", &RemoteSource::Name},
      {"method", &RemoteSource::Method},
      {"url", &RemoteSource::URL},
      {"headers", &RemoteSource::Headers},
      {"body", &RemoteSource::Body},
      {"list_path", &RemoteSource::ListPath},
      {"cache_ttl", &RemoteSource::CacheTTL},
      {"timeout", &RemoteSource::Timeout},
      {"created_at", &RemoteSource::CreatedAt},
      {"updated_at", &RemoteSource::UpdatedAt},
  };
  return t;
}

namespace {

const std::string& sourceSelect() {
  static const std::string s = "SELECT " + RemoteSource::Fields().ColumnList() + " FROM remote_sources";
  return s;
}

RemoteSource scanRemote(const Row& row) { return ScanRow<RemoteSource>(row); }

std::string headersJSON(const RemoteSource& s) {
  JsonWriter w;
  fields::encodeValue(w, s.Headers);
  return w.Take();
}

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

Result<void> CreateRemoteSource(Store& st, RemoteSource& s) {
  const int64_t t = now();
  const std::string headers = headersJSON(s);
  auto r = db(st).Exec(
      "INSERT INTO remote_sources (slug, name, method, url, headers, body, list_path, cache_ttl, timeout, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.Slug, s.Name, s.Method, s.URL, headers, s.Body, s.ListPath, s.CacheTTL, s.Timeout, t, t});
  if (!r) return Fail(r.error());
  s.ID = r->lastInsertId;
  s.CreatedAt = s.UpdatedAt = t;
  return Ok();
}

Result<void> UpdateRemoteSource(Store& st, RemoteSource& s) {
  s.UpdatedAt = now();
  const std::string headers = headersJSON(s);
  return affected(db(st).Exec(
      "UPDATE remote_sources SET slug = ?, name = ?, method = ?, url = ?, headers = ?, body = ?, list_path = ?, "
      "cache_ttl = ?, timeout = ?, updated_at = ? WHERE id = ?",
      {s.Slug, s.Name, s.Method, s.URL, headers, s.Body, s.ListPath, s.CacheTTL, s.Timeout, s.UpdatedAt, s.ID}));
}

Result<void> DeleteRemoteSource(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM remote_sources WHERE id = ?", {id}));
}

}  // namespace kr::store
