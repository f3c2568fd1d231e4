// The import job routes.
#include "importer/import_api.h"

#include <charconv>

#include "api/apply.h"
#include "api/errors.h"
#include "content/page_rules.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "importer/errors.h"
#include "importer/importer.h"
#include "importer/internal/run.h"
#include "importer/internal/scan.h"
#include "store/errors.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/sites.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::importer {

std::unique_ptr<ImportAPI> ImportAPI::New(api::FamilyContext& c) {
  return std::make_unique<ImportAPI>(c.Objects.Need<Manager>(), c.Apply, c.PurgePages);
}

std::span<const api::Route<ImportAPI>> ImportAPI::Routes() {
  using R = api::Route<ImportAPI>;
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/import/scan", api::Access::Write, "importScan", &ImportAPI::importScan),
      R::guarded("POST", "/api/v1/import/run", api::Access::Write, "importRun", &ImportAPI::importRun),
      R::guarded("GET", "/api/v1/import/jobs", api::Access::Write, "importJobs", &ImportAPI::importJobs),
      R::guarded("GET", "/api/v1/import/jobs/{id}", api::Access::Write, "importJob", &ImportAPI::importJob),
      R::guarded("DELETE", "/api/v1/import/jobs/{id}", api::Access::Write, "importCancel", &ImportAPI::importCancel),
      R::guarded("POST", "/api/v1/pages/{id}/reimport", api::Access::Write, "reimportPage", &ImportAPI::reimportPage),
  };
  return table;
}

namespace {
void notFound(http::ResponseWriter& w) { api::storeErr(w, store::ErrNotFound); }

// A job's start: 202 with its state, 409 when a bundle import holds the
// content, 400 for what the start checks refused.
void started(http::ResponseWriter& w, const Result<std::shared_ptr<Job>>& job) {
  if (!job) return http::writeError(w, IsStartRefused(job.error()) ? 409 : 400, job.error());
  http::writeJSON(w, 202, (*job)->Snapshot(0));
}
}  // namespace

void ImportAPI::importScan(http::ResponseWriter& w, http::Request& r) {
  ScanOptions opts;
  if (!http::decode(w, r, opts)) return;
  started(w, StartScan(m_, std::move(opts)));
}

namespace {

struct ReimportInput {
  bool OverwriteModified = false;
  static const FieldTable<ReimportInput>& Fields();
};
const FieldTable<ReimportInput>& ReimportInput::Fields() {
  static const FieldTable<ReimportInput> t{{"overwrite_modified", &ReimportInput::OverwriteModified}};
  return t;
}

}  // namespace

void ImportAPI::importRun(http::ResponseWriter& w, http::Request& r) {
  ImportOptions opts;
  if (!http::decode(w, r, opts)) return;
  if (opts.New) {
    auto lines = opts.New->DomainLines();
    if (!lines) return http::answerInvalidJSON(w, lines.error());
    const std::string domains = std::move(*lines);
    const std::string title(TrimSpace(opts.New->Title));
    if (title.empty()) return api::storeErr(w, Error::Of(kSiteTitleRequired));
    if (opts.URLs.empty()) return api::storeErr(w, Error::Of(kNoPages));
    // The domain check and the create are one transaction.
    int64_t siteID = 0;
    auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
      if (auto free = content::domainsFreeErr(a.St, domains, 0); !free) return free;
      auto made = store::CreateSite(a.St, title, domains);
      if (!made) return Fail(made.error());
      siteID = made->ID;
      a.content("page", "created", siteID);
      return Ok();
    });
    if (!res) return api::storeErr(w, res.error());
    opts.TargetPageID = siteID;
    if (purge_) purge_();
  }
  started(w, StartImport(m_, std::move(opts)));
}

void ImportAPI::reimportPage(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  ReimportInput in;
  if (r.ContentLength() > 0 && !http::decode(w, r, in)) return;
  store::Store& st = *m_.Config().Store;
  auto pg = store::GetPage(st, *id);
  if (!pg) return api::storeErr(w, pg.error());
  if (pg->SourceURL.empty() || pg->ImportRoot == 0) return api::storeErr(w, Error::Of(kPageNotImported));
  auto src = parseURL(pg->SourceURL);
  if (!src || src->Host.empty()) return api::storeErr(w, Error::Of(kSourceURLInvalid));
  ImportOptions opts;
  opts.Base = src->Scheme + "://" + src->Host + (src->Port.empty() ? "" : ":" + src->Port);
  opts.URLs = {pg->SourceURL};
  opts.TargetPageID = pg->ImportRoot;
  opts.Overwrite = true;
  opts.OverwriteModified = in.OverwriteModified;
  opts.Force = true;
  if (auto prof = store::GetImportProfile(st, pg->ImportRoot, opts.Base); prof && prof->DownloadHosts) {
    opts.DownloadHosts = *prof->DownloadHosts;
  } else if (auto hosts = store::FileHostsForFolder(st, "Import " + stripWWW(LowerASCII(src->Host))); hosts && *hosts) {
    opts.DownloadHosts = **hosts;
  }
  started(w, StartImport(m_, std::move(opts)));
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
