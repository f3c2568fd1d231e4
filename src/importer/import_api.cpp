// The import job routes.
#include "importer/import_api.h"

#include <charconv>

#include "http/http.h"
#include "http/json_answer.h"
#include "importer/importer.h"
#include "importer/internal/scan.h"
#include "util/fields.h"

namespace kr::importer {

std::unique_ptr<ImportAPI> ImportAPI::New(api::FamilyContext& c) {
  return std::make_unique<ImportAPI>(c.Objects.Need<Manager>());
}

std::span<const api::Route<ImportAPI>> ImportAPI::Routes() {
  using R = api::Route<ImportAPI>;
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/import/scan", api::Access::Write, "importScan", &ImportAPI::importScan),
      R::guarded("POST", "/api/v1/import/run", api::Access::Write, "importRun"),
      R::guarded("GET", "/api/v1/import/jobs", api::Access::Write, "importJobs", &ImportAPI::importJobs),
      R::guarded("GET", "/api/v1/import/jobs/{id}", api::Access::Write, "importJob", &ImportAPI::importJob),
      R::guarded("DELETE", "/api/v1/import/jobs/{id}", api::Access::Write, "importCancel", &ImportAPI::importCancel),
  };
  return table;
}

namespace {
void notFound(http::ResponseWriter& w) { http::writeCode(w, 404, "common.notFound", "not found"); }
}  // namespace

void ImportAPI::importScan(http::ResponseWriter& w, http::Request& r) {
  ScanOptions opts;
  if (!http::decode(w, r, opts)) return;
  auto job = StartScan(m_, std::move(opts));
  if (!job) return http::writeError(w, IsStartRefused(job.error()) ? 409 : 400, job.error());
  http::writeJSON(w, 202, (*job)->Snapshot(0));
}

void ImportAPI::importJobs(http::ResponseWriter& w, http::Request&) { http::writeJSON(w, 200, m_.List()); }

void ImportAPI::importJob(http::ResponseWriter& w, http::Request& r) {
  auto job = m_.Get(r.PathValue("id"));
  if (!job) return notFound(w);
  // Absent or not a number counts as 0.
  const std::string q = r.Query("log_since");
  int64_t since = 0;
  if (auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), since); ec != std::errc() || p != q.data() + q.size())
    since = 0;
  http::writeJSON(w, 200, job->Snapshot(since));
}

void ImportAPI::importCancel(http::ResponseWriter& w, http::Request& r) {
  if (!m_.Cancel(r.PathValue("id"))) return notFound(w);
  w.WriteHeader(204);
}

}  // namespace kr::importer
