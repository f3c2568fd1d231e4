// The import job routes.
#include "importer/import_api.h"

#include <charconv>

#include "api/apply.h"
#include "api/reply_helpers.h"
#include "content/page_rules.h"
#include "http/http.h"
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

// Answers the HTTP routes of import jobs. The starting handlers decode the request into options
// and hand them to StartScan or StartImport, which give back a job of the shared manager; the
// reply carries its first state while the job runs on. A client then follows the job by reading it
// with the log position it has reached, and may cancel it by id. The handlers keep no job state of
// their own, so whatever they report comes from the manager.
std::unique_ptr<ImportAPI> ImportAPI::New(api::FamilyContext& c) {
  return std::make_unique<ImportAPI>(c.Objects.Need<Manager>(), c.Apply, c.PurgePages);
}

std::span<const api::Route<ImportAPI>> ImportAPI::Routes() {
  using R = api::Route<ImportAPI>;
  // Static because the returned span points into the table after this call. The reading routes ask
  // for write access too.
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
// A job's start: 202 with its state. The gate's refusal keeps its own
// status (409 while a bundle import holds the content); whatever else the
// start refused, a store failure included, is a refusal of the request.
Result<http::Reply> started(const Result<std::shared_ptr<Job>>& job) {
  if (!job) return Fail(IsStartRefused(job.error()) ? job.error() : Error::Kinded(job.error(), Kind::Invalid));
  // The job's thread may already be at work, so the snapshot includes the log lines written so
  // far.
  return http::Reply::Value(202, (*job)->Snapshot(0));
}
}  // namespace

Result<http::Reply> ImportAPI::importScan(http::Request& r) {
  ScanOptions opts;
  if (auto d = api::decodeBody(r, opts); !d) return Fail(d.error());
  return started(StartScan(m_, std::move(opts)));
}

namespace {

// The optional body of a reimport; without a body the default stands.
struct ReimportInput {
  bool OverwriteModified = false;
  static const FieldTable<ReimportInput>& Fields();
};
const FieldTable<ReimportInput>& ReimportInput::Fields() {
  static const FieldTable<ReimportInput> t{{"overwrite_modified", &ReimportInput::OverwriteModified}};
  return t;
}

}  // namespace

Result<http::Reply> ImportAPI::importRun(http::Request& r) {
  ImportOptions opts;
  if (auto d = api::decodeBody(r, opts); !d) return Fail(d.error());
  // Domains, title and page list are checked before the transaction, so a request refused for one
  // of them creates no website.
  if (opts.New) {
    auto lines = opts.New->DomainLines();
    if (!lines) return Fail(api::invalidJSON(lines.error()));
    const std::string domains = std::move(*lines);
    const std::string title(TrimSpace(opts.New->Title));
    if (title.empty()) return Fail(Error::Of(kSiteTitleRequired));
    if (opts.URLs.empty()) return Fail(Error::Of(kNoPages));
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
    if (!res) return Fail(res.error());
    // The run then goes into the website just made, whatever target the request named.
    opts.TargetPageID = siteID;
    // Runs only once the transaction has succeeded, so a failed create leaves the page cache
    // alone. The callback may be empty.
    if (purge_) purge_();
  }
  return started(StartImport(m_, std::move(opts)));
}

// Rebuilds an import run of a single address from what the page remembers of its import. Both a
// source address and an import root are needed: the first says what to fetch, the second where it
// belongs.
Result<http::Reply> ImportAPI::reimportPage(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  ReimportInput in;
  if (r.ContentLength() > 0)
    if (auto d = api::decodeBody(r, in); !d) return Fail(d.error());
  store::Store& st = *m_.Config().Store;
  auto pg = store::GetPage(st, *id);
  if (!pg) return Fail(pg.error());
  if (pg->SourceURL.empty() || pg->ImportRoot == 0) return Fail(Error::Of(kPageNotImported));
  auto src = parseURL(pg->SourceURL);
  if (!src || src->Host.empty()) return Fail(Error::Of(kSourceURLInvalid));
  ImportOptions opts;
  // Only scheme, host and a port, if there is one, make up the base; the path stays in URLs. The
  // base is also the key of the profile lookup below, so it has to be set first.
  opts.Base = src->Scheme + "://" + src->Host + (src->Port.empty() ? "" : ":" + src->Port);
  opts.URLs = {pg->SourceURL};
  opts.TargetPageID = pg->ImportRoot;
  // Overwrite and Force are fixed for a reimport, while OverwriteModified stays off unless the
  // client asked for it.
  opts.Overwrite = true;
  opts.OverwriteModified = in.OverwriteModified;
  opts.Force = true;
  // The hosts saved in the import profile win. Without them, those of the folder named after the
  // source host are used. A failed lookup does not fail the request; it only leaves the hosts at
  // their default.
  if (auto prof = store::GetImportProfile(st, pg->ImportRoot, opts.Base); prof && prof->DownloadHosts) {
    opts.DownloadHosts = *prof->DownloadHosts;
  } else if (auto hosts = store::FileHostsForFolder(st, "Import " + stripWWW(LowerASCII(src->Host))); hosts && *hosts) {
    opts.DownloadHosts = **hosts;
  }
  return started(StartImport(m_, std::move(opts)));
}

Result<http::Reply> ImportAPI::importJobs(http::Request&) { return http::Reply::Value(200, m_.List()); }

Result<http::Reply> ImportAPI::importJob(http::Request& r) {
  auto job = m_.Get(r.PathValue("id"));
  if (!job) return Fail(store::ErrNotFound);
  // Absent or not a number counts as 0.
  const std::string q = r.Query("log_since");
  int64_t since = 0;
  // The whole text must be a number: 12 gives 12, but 12x gives 0, although from_chars has read
  // the 12 by then. A negative number does pass, and Snapshot answers it with no log lines.
  if (auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), since); ec != std::errc() || p != q.data() + q.size())
    since = 0;
  return http::Reply::Value(200, job->Snapshot(since));
}

// Only asks the job to end and does not wait for it; the status turns to cancelled when the job's
// thread finishes. A job that has ended but is still listed gets the same empty reply.
Result<http::Reply> ImportAPI::importCancel(http::Request& r) {
  if (!m_.Cancel(r.PathValue("id"))) return Fail(store::ErrNotFound);
  return http::Reply::NoContent();
}

}  // namespace kr::importer
