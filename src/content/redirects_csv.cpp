// The CSV export and import of redirects and of the 404 log.
#include "content/redirects_csv.h"
#include "content/errors.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/route.h"
#include "http/http.h"
#include "api/csv_download.h"
#include "api/csv_upload.h"
#include "content/redirects.h"
#include "api/errors.h"
#include "store/redirects.h"
#include "store/store.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::content {

namespace {

// Turns uploaded CSV tables into plans for a website's redirects and its 404 log, applies those
// plans, and writes both sets out again as CSV. An import finds its columns by header name,
// compares the rows with what is stored, and collects changes and row errors in a plan without
// writing. Planned redirects are then checked against the state the whole file would leave behind,
// not the stored one. A single row error stops the write and a dry run ends after planning, yet
// both still produce the report. The exports use header names the imports recognise, so an
// exported file can be edited and sent back.
constexpr size_t kListedErrors = 50;
// Compared with the size of the normalised path, so it counts bytes: 500 pass, 501 make a row
// error.
constexpr size_t kMaxLoggedPath = 500;
// Limits the ignored paths a website would have after the import, not the rows of one file;
// exactly 5000 still passes.
constexpr int64_t kMaxIgnored = 5000;

// Header names of the redirect import, compared trimmed and lower-cased.
constexpr std::string_view kSourceNames[] = {"von",  "source", "from", "alt",    "alte adresse",
                                             "quelle", "pfad", "path", "adresse"};
// Entries in these lists must be lower case, because named() lowers only the header cell.
constexpr std::string_view kTargetNames[] = {"nach", "target", "to", "ziel", "neu", "neue adresse"};
constexpr std::string_view kStatusNames[] = {"status", "art", "code"};
constexpr std::string_view kPathNames[] = {"pfad", "path", "von", "source", "from", "adresse", "address", "url"};

// The whole cell must match after trimming and lowering: " Alte Adresse " matches "alte adresse",
// while "source url" matches nothing.
template <size_t N>
bool named(const std::string_view (&names)[N], std::string_view cell) {
  const std::string key = LowerASCII(TrimSpace(cell));
  for (std::string_view n : names)
    if (key == n) return true;
  return false;
}

// The first column whose header cell names the field, or -1.
template <size_t N>
int columnOf(const std::vector<std::string>& header, const std::string_view (&names)[N]) {
  // Columns are the outer loop, so the leftmost matching column wins, whatever the order of the
  // names.
  for (size_t i = 0; i < header.size(); ++i)
    if (named(names, header[i])) return static_cast<int>(i);
  return -1;
}

// A column that was not found (-1) and a row shorter than the header both read as empty, so the
// optional status column and ragged rows need no check in the callers.
std::string cellAt(const std::vector<std::string>& row, int col) {
  if (col < 0 || static_cast<size_t>(col) >= row.size()) return "";
  return std::string(TrimSpace(row[static_cast<size_t>(col)]));
}

// Row counts as in the file, with the header as row 1, so that the user can find the line.
struct RowError {
  int64_t Row = 0;
  Error Err;
};

// Lists at most kListedErrors errors but counts them all: with 120 failed rows the array has 50
// objects and error_count is 120.
void writeRowErrors(JSONWriter& jw, const std::vector<RowError>& errors) {
  jw.Key("errors").BeginArray();
  for (size_t i = 0; i < errors.size() && i < kListedErrors; ++i) {
    const Error& e = errors[i].Err;
    jw.BeginObject().Key("row").Int(errors[i].Row).Key("message").String(e.Message());
    if (!e.Code().empty()) jw.Key("code").String(e.Code());
    if (!e.ParamsMap().empty()) {
      jw.Key("params").BeginObject();
      // Raw writes the value unquoted, so the parameters must already be JSON text.
      for (const auto& [k, v] : e.ParamsMap()) jw.Key(k).Raw(v);
      jw.EndObject();
    }
    jw.EndObject();
  }
  jw.EndArray();
  jw.Key("error_count").Int(static_cast<int64_t>(errors.size()));
}

// The overall error of an answer (left out when there is none).
void writeOverall(JSONWriter& jw, const std::optional<Error>& e) {
  if (!e) return;
  jw.Key("error").String(e->Message()).Key("code").String(e->Code());
  if (!e->ParamsMap().empty()) {
    jw.Key("params").BeginObject();
    for (const auto& [k, v] : e->ParamsMap()) jw.Key(k).Raw(v);
    jw.EndObject();
  }
}

Error rowsFailed(size_t count) {
  return Error::Of(kCSVRowsFailed, Format("{} errors \xE2\x80\x93 nothing imported", count),
                    {{"count", ParamInt(static_cast<long long>(count))}});
}

std::string delimiterText(char d) { return std::string(1, d); }

// An import's report: the answer, or with an overall error the body of its
// refusal, 422 (csv.errors is 400 where entries are imported).
Result<http::Reply> reportReply(const std::optional<Error>& overall, JSONWriter& jw) {
  if (overall) return Fail(Error::WithBody(Error::Kinded(*overall, Kind::Unprocessable), jw.Take()));
  return http::Reply::JSON(200, jw);
}

// ---- redirects ----

struct RedirectChange {
  std::string Action, Source, Target;
  int64_t Status = 0;
  std::string OldTarget;
  int64_t OldStatus = 0;
};

// The counters and Changes feed the report, while Creates, Updates and DeleteIDs are what gets
// written. The counters are raised before checkRedirect runs, so a plan with errors still shows
// what the file asked for.
struct RedirectPlan {
  int64_t Rows = 0, Created = 0, Updated = 0, Deleted = 0, Unchanged = 0, Open = 0;
  std::vector<RedirectChange> Changes;
  std::vector<RowError> Errors;
  std::vector<store::Redirect> Creates, Updates;
  std::vector<int64_t> DeleteIDs;
};

// `stored` must not refer into `planned`: the erase would destroy it before its fields are read.
// The erase also hides the redirect from the later loop check.
void planDelete(RedirectPlan& p, std::map<std::string, store::Redirect>& planned, const store::Redirect& stored) {
  ++p.Deleted;
  planned.erase(stored.Source);
  p.DeleteIDs.push_back(stored.ID);
  p.Changes.push_back({"delete", stored.Source, stored.Target, stored.Status, {}, 0});
}

// Works in three passes: classify each row, plan the deletion of redirects the file does not name,
// then validate. Only a store failure fails the call; bad rows end up in Errors.
Result<RedirectPlan> planRedirects(store::Store& st, int64_t rootID, const CsvTable& t, bool deleteMissing) {
  RedirectPlan p;
  p.Rows = static_cast<int64_t>(t.Rows.size());
  const int srcCol = columnOf(t.Header, kSourceNames);
  const int tgtCol = columnOf(t.Header, kTargetNames);
  const int statusCol = columnOf(t.Header, kStatusNames);
  auto list = store::ListRedirects(st, rootID);
  if (!list) return Fail(list.error());
  std::map<std::string, store::Redirect> stored;
  for (const store::Redirect& r : *list) stored.emplace(r.Source, r);
  // `planned` is edited row by row while `stored` stays untouched, so the `have` pointers into
  // `stored` remain valid and updates are compared with the old values.
  std::map<std::string, store::Redirect> planned = stored;
  std::unordered_map<std::string, int64_t> seen;  // source -> row
  // Planned creates and updates with their rows, for validation.
  std::vector<std::pair<int64_t, size_t>> createRows, updateRows;

  for (size_t i = 0; i < t.Rows.size(); ++i) {
    // The header is row 1, so the first data row (i = 0) is row 2.
    const int64_t row = static_cast<int64_t>(i) + 2;
    const std::string src = cellAt(t.Rows[i], srcCol);
    const std::string tgt = cellAt(t.Rows[i], tgtCol);
    const std::string statusCell = cellAt(t.Rows[i], statusCol);
    // A row with neither source nor target is skipped silently; a target without a source is an
    // error.
    if (src.empty()) {
      if (!tgt.empty())
        p.Errors.push_back({row, Error::Of(kCSVSourceEmpty)});
      continue;
    }
    const std::string source = store::NormalizePath(src);
    if (source.empty() || source == "/") {
      p.Errors.push_back({row, Error::Of(kCSVSourceInvalid,
                                          Format("\xE2\x80\x9C{}\xE2\x80\x9D is not a path like /old-page", src),
                                          {{"value", ParamText(src)}})});
      continue;
    }
    // Duplicates are found after normalising, so two spellings of one path collide. If the path
    // stands in rows 3 and 7, row 7 gets the error and names row 3.
    if (auto it = seen.find(source); it != seen.end()) {
      p.Errors.push_back({row, Error::Of(kCSVDuplicate,
                                          Format("{} appears twice (also in row {})", source, it->second),
                                          {{"path", ParamText(source)}, {"row", ParamInt(it->second)}})});
      continue;
    }
    // Recorded before the target and status are looked at, so a row that fails on its status still
    // counts as naming its source and does not lead to a planned deletion.
    seen.emplace(source, row);
    const auto old = stored.find(source);
    const store::Redirect* have = old == stored.end() ? nullptr : &old->second;

    // An empty target never creates anything. A stored redirect is deleted with deleteMissing and
    // kept without it; a source with no redirect is counted as open, which is how unanswered 404
    // rows of the export come back.
    if (tgt.empty()) {
      if (have && deleteMissing) {
        planDelete(p, planned, *have);
      } else if (have) {
        ++p.Unchanged;
      } else {
        ++p.Open;
      }
      continue;
    }
    // Only the text before the first space counts, so "301 permanent" is read as 301. Without a
    // space, find gives npos and substr takes the whole cell.
    const std::string word = statusCell.substr(0, statusCell.find(' '));
    int64_t status = 0;
    if (word.empty()) {
      // An empty status keeps the one already stored, so a file without a status column does not
      // turn a 302 into a 301; a new redirect gets 301 below.
      status = have ? have->Status : 0;
    } else if (word == "301" || word == "302") {
      status = word == "301" ? 301 : 302;
    } else {
      p.Errors.push_back({row, Error::Of(kCSVStatusInvalid,
                                          Format("status \xE2\x80\x9C{}\xE2\x80\x9D must be 301 or 302", statusCell),
                                          {{"value", ParamText(statusCell)}})});
      continue;
    }
    store::Redirect r;
    r.RootID = rootID;
    r.Source = source;
    r.Target = tgt;
    r.Status = status == 0 ? 301 : status;
    if (!have) {
      ++p.Created;
      p.Changes.push_back({"create", r.Source, r.Target, r.Status, {}, 0});
      // The index is taken before the push, so it is the position the new element will have.
      createRows.emplace_back(row, p.Creates.size());
      p.Creates.push_back(r);
    } else if (have->Target == r.Target && have->Status == r.Status) {
      // Skips the assignment to `planned`, which already holds this redirect, and leaves the row
      // out of the validation.
      ++p.Unchanged;
      continue;
    } else {
      ++p.Updated;
      r.ID = have->ID;
      p.Changes.push_back({"update", r.Source, r.Target, r.Status, have->Target, have->Status});
      updateRows.emplace_back(row, p.Updates.size());
      p.Updates.push_back(r);
    }
    planned[source] = r;
  }

  // Only sources that no row named are left here; those named with an empty target were handled in
  // the loop above.
  if (deleteMissing)
    for (const auto& [source, r] : stored)
      if (!seen.contains(source) && planned.contains(source)) planDelete(p, planned, r);

  // Must be used only after all rows and deletions are planned, since a row may depend on a later
  // one. Suppose /b leads to /a in the store, and the file adds /a to /b and deletes /b: the
  // stored state would show a loop, the planned state shows none.
  RedirectLookup lookup = [&planned](std::string_view source) -> std::optional<store::Redirect> {
    auto it = planned.find(std::string(source));
    if (it == planned.end()) return std::nullopt;
    return it->second;
  };
  // These errors are appended after those of the row loop, creates before updates, so Errors is
  // not sorted by row.
  for (auto [row, idx] : createRows)
    if (auto ok = checkRedirect(st, p.Creates[idx], lookup); !ok) p.Errors.push_back({row, ok.error()});
  for (auto [row, idx] : updateRows)
    if (auto ok = checkRedirect(st, p.Updates[idx], lookup); !ok) p.Errors.push_back({row, ok.error()});
  return p;
}

void writeRedirectChanges(JSONWriter& jw, const std::vector<RedirectChange>& changes) {
  jw.Key("changes").BeginArray();
  for (const RedirectChange& c : changes) {
    jw.BeginObject().Key("action").String(c.Action).Key("source").String(c.Source);
    jw.Key("target").String(c.Target).Key("status").Int(c.Status);
    if (!c.OldTarget.empty()) jw.Key("old_target").String(c.OldTarget);
    if (c.OldStatus != 0) jw.Key("old_status").Int(c.OldStatus);
    jw.EndObject();
  }
  jw.EndArray();
}

// ---- the 404 log ----

struct NotFoundChange {
  std::string Action, Path;
  int64_t Hits = 0;
};

// Add holds paths new to the log, Ignore logged paths to hide, and Restore hidden paths to show
// again. Total is the number of ignored paths the website would have afterwards.
struct NotFoundPlan {
  int64_t Rows = 0, Unchanged = 0, Total = 0;
  std::vector<NotFoundChange> Changes;
  std::vector<RowError> Errors;
  std::vector<std::string> Add, Ignore, Restore;
};

Result<NotFoundPlan> planNotFound(store::Store& st, int64_t rootID, const CsvTable& t, bool restore) {
  NotFoundPlan p;
  int col = columnOf(t.Header, kPathNames);
  // Data rows with their row numbers; a one-column file may have no header.
  std::vector<std::pair<int64_t, std::string>> cells;
  // With several columns and no known header there is no way to tell which one holds the paths.
  // With a single column the choice is clear, and its first cell is taken as data in row 1 if it
  // normalises to a path.
  if (col < 0) {
    if (t.Header.size() > 1)
      return Fail(Error::Of(kNotFoundColumnMissing));
    col = 0;
    const bool firstIsData = !store::NormalizePath(t.Header.empty() ? "" : t.Header[0]).empty();
    if (firstIsData) cells.emplace_back(1, t.Header[0]);
  }
  for (size_t i = 0; i < t.Rows.size(); ++i) cells.emplace_back(static_cast<int64_t>(i) + 2, cellAt(t.Rows[i], col));
  p.Rows = static_cast<int64_t>(cells.size());

  auto log = store::ListNotFound(st, rootID);
  if (!log) return Fail(log.error());
  // The pointers refer into `log`, which must stay alive and unchanged while the map is used.
  std::unordered_map<std::string, const store::NotFoundEntry*> byPath;
  int64_t ignoredBefore = 0;
  for (const store::NotFoundEntry& e : *log) {
    byPath.emplace(e.Path, &e);
    if (e.Ignored) ++ignoredBefore;
  }
  std::unordered_set<std::string> seen;
  for (const auto& [row, raw] : cells) {
    const std::string cell(TrimSpace(raw));
    if (cell.empty()) continue;
    const std::string path = store::NormalizePath(cell);
    if (path.empty() || path == "/" || path.size() > kMaxLoggedPath) {
      p.Errors.push_back({row, Error::Of(kNotFoundPathInvalid,
                                          Format("\xE2\x80\x9C{}\xE2\x80\x9D is not a path like /wp-login.php", cell),
                                          {{"value", ParamText(cell)}})});
      continue;
    }
    // Unlike in the redirect import, a repeated path is no error: the row carries nothing else
    // that could conflict.
    if (!seen.insert(path).second) continue;
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      p.Add.push_back(path);
      p.Changes.push_back({"add", path, 0});
    } else if (it->second->Ignored) {
      ++p.Unchanged;
    } else {
      p.Ignore.push_back(path);
      p.Changes.push_back({"ignore", path, it->second->Hits});
    }
  }
  if (restore)
    for (const store::NotFoundEntry& e : *log)
      if (e.Ignored && !seen.contains(e.Path)) {
        p.Restore.push_back(e.Path);
        p.Changes.push_back({"restore", e.Path, e.Hits});
      }
  // Unchanged paths are already part of ignoredBefore. With 10 ignored before, 3 added, 2 newly
  // ignored and 4 restored, the total is 10 + 3 + 2 - 4 = 11.
  p.Total = static_cast<int64_t>(p.Add.size()) + ignoredBefore + static_cast<int64_t>(p.Ignore.size()) -
            static_cast<int64_t>(p.Restore.size());
  return p;
}

}  // namespace

Result<http::Reply> RedirectImport(store::Store& st, const store::Page& site, const CsvTable& table, bool dryRun,
                                   bool deleteMissing) {
  if (columnOf(table.Header, kSourceNames) < 0 || columnOf(table.Header, kTargetNames) < 0)
    return Fail(Error::Of(kCSVColumnsMissing));
  // The plan checks every row against the stored redirects (loops
  // included), so it and the write run in one transaction.
  std::optional<RedirectPlan> plan;
  auto res = st.WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
    auto planned = planRedirects(tx, site.ID, table, deleteMissing);
    if (!planned) return Fail(planned.error());
    plan = std::move(*planned);
    // Returning Ok without a write leaves the store as it was; the plan outlives the transaction
    // and feeds the report.
    if (dryRun || !plan->Errors.empty() || plan->Changes.empty()) return Ok();
    return store::ApplyRedirects(tx, site.ID, plan->Creates, plan->Updates, plan->DeleteIDs);
  });
  if (!res) return Fail(redirectErr(res.error()));
  std::optional<Error> overall;
  bool imported = false;
  // A file that changes nothing still reports imported as true. A dry run with row errors is
  // answered 200 with the errors listed, since `overall` stays empty.
  if (plan->Errors.empty()) {
    imported = !dryRun;
  } else if (!dryRun) {
    overall = rowsFailed(plan->Errors.size());
  }
  JSONWriter jw;
  jw.BeginObject().Key("delimiter").String(delimiterText(table.Delimiter)).Key("rows").Int(plan->Rows);
  jw.Key("created").Int(plan->Created).Key("updated").Int(plan->Updated).Key("deleted").Int(plan->Deleted);
  jw.Key("unchanged").Int(plan->Unchanged).Key("open").Int(plan->Open);
  writeRedirectChanges(jw, plan->Changes);
  writeRowErrors(jw, plan->Errors);
  jw.Key("imported").Bool(imported);
  writeOverall(jw, overall);
  jw.EndObject();
  return reportReply(overall, jw);
}

Result<http::Reply> NotFoundImport(store::Store& st, const store::Page& site, const CsvTable& table, bool dryRun,
                                   bool restore) {
  auto plan = planNotFound(st, site.ID, table, restore);
  if (!plan) return Fail(plan.error());
  std::optional<Error> overall;
  // Row errors come before the limit, because Total leaves out the failed rows. Restores count in
  // favour of the file: 4900 ignored + 200 added - 150 restored = 4950 passes.
  if (!plan->Errors.empty()) {
    overall = rowsFailed(plan->Errors.size());
  } else if (plan->Total > kMaxIgnored) {
    overall = Error::Of(kTooManyIgnored,
                         Format("at most {} ignored addresses per website (would be {})", kMaxIgnored, plan->Total),
                         {{"max", ParamInt(kMaxIgnored)}, {"count", ParamInt(plan->Total)}});
  }
  bool imported = false;
  if (overall) {
    // A preview is not refused; an exceeded limit shows there only as `total` above `max`.
    if (dryRun) overall.reset();
  } else {
    if (!dryRun && !plan->Changes.empty()) {
      if (auto ok = store::ApplyIgnoredNotFound(st, site.ID, plan->Add, plan->Ignore, plan->Restore); !ok)
        return Fail(ok.error());
    }
    imported = !dryRun;
  }
  JSONWriter jw;
  jw.BeginObject().Key("delimiter").String(delimiterText(table.Delimiter)).Key("rows").Int(plan->Rows);
  jw.Key("added").Int(static_cast<int64_t>(plan->Add.size()));
  jw.Key("ignored").Int(static_cast<int64_t>(plan->Ignore.size()));
  jw.Key("restored").Int(static_cast<int64_t>(plan->Restore.size()));
  jw.Key("unchanged").Int(plan->Unchanged).Key("total").Int(plan->Total).Key("max").Int(kMaxIgnored);
  jw.Key("changes").BeginArray();
  for (const NotFoundChange& c : plan->Changes)
    jw.BeginObject().Key("action").String(c.Action).Key("path").String(c.Path).Key("hits").Int(c.Hits).EndObject();
  jw.EndArray();
  writeRowErrors(jw, plan->Errors);
  jw.Key("imported").Bool(imported);
  writeOverall(jw, overall);
  jw.EndObject();
  return reportReply(overall, jw);
}

namespace {

// Only the value "1" switches an option on; "true" or an empty value leaves it off.
bool switchOn(const http::Request& r, std::string_view name) { return r.Query(name) == "1"; }

}  // namespace

// Both lists are read before the download starts, so a store failure can still be answered as an
// error instead of a broken file.
void RedirectsAPI::exportRedirects(http::ResponseWriter& w, http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return api::storeErr(w, site.error());
  auto redirects = store::ListRedirects(st_, site->ID);
  if (!redirects) return api::storeErr(w, redirects.error());
  auto log = store::ListNotFound(st_, site->ID);
  if (!log) return api::storeErr(w, log.error());
  CsvWriter csv = api::csvDownload(w, api::csvFileName("weiterleitungen", site->Domains, NowUnix()));
  csv.Write({"Von", "Nach", "Status", "Typ", "Treffer", "Zuletzt", "Herkunft"});
  for (const store::NotFoundEntry& e : *log) {
    if (e.Ignored) continue;
    // Open 404 entries are written with an empty target. Filling in "Nach" makes the row a new
    // redirect on import; leaving it empty makes it count as open.
    csv.Write({csvSafe(e.Path), "", "", "404", std::to_string(e.Hits), api::csvTime(e.LastAt), csvSafe(e.Referer)});
  }
  for (const store::Redirect& red : *redirects)
    csv.Write({csvSafe(red.Source), csvSafe(red.Target), std::to_string(red.Status), red.Auto ? "auto" : "manuell",
               std::to_string(red.Hits), api::csvTime(red.LastHitAt), ""});
  csv.Flush();
}

void RedirectsAPI::exportNotFound(http::ResponseWriter& w, http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return api::storeErr(w, site.error());
  const bool ignored = switchOn(r, "ignored");
  auto log = store::ListNotFound(st_, site->ID);
  if (!log) return api::storeErr(w, log.error());
  CsvWriter csv = api::csvDownload(w, api::csvFileName(ignored ? "404-ignoriert" : "404-offen", site->Domains, NowUnix()));
  csv.Write({"Pfad", "Treffer", "Erstmals", "Zuletzt", "Herkunft"});
  for (const store::NotFoundEntry& e : *log) {
    if (e.Ignored != ignored) continue;
    // With 0 hits both time cells stay empty, whatever times the entry holds.
    const bool never = e.Hits == 0;
    csv.Write({csvSafe(e.Path), std::to_string(e.Hits), never ? "" : api::csvTime(e.FirstAt),
               never ? "" : api::csvTime(e.LastAt), csvSafe(e.Referer)});
  }
  csv.Flush();
}

Result<http::Reply> RedirectsAPI::importRedirects(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  auto up = api::csvUpload(r);
  if (!up) return Fail(up.error());
  // Without `delete=1`, redirects missing from the file are kept.
  return RedirectImport(st_, *site, up->Table, switchOn(r, "dry_run"), switchOn(r, "delete"));
}

Result<http::Reply> RedirectsAPI::importNotFound(http::Request& r) {
  auto site = rootParam(st_, r);
  if (!site) return Fail(site.error());
  auto up = api::csvUpload(r);
  if (!up) return Fail(up.error());
  return NotFoundImport(st_, *site, up->Table, switchOn(r, "dry_run"), switchOn(r, "restore"));
}

}  // namespace kr::content
