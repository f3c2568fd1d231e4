// The records one import run works on: its options, the per-run record, the
// per-page record, the result, and the mapping of source page keys to slugs
// and target paths in the page tree.
//
// Thread-safety: ImportOptions and the results are plain values; an
// Importer's stats and mapping are guarded by its mutex where the run shares
// them between its workers (count).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "importer/internal/file_rows.h"
#include "importer/internal/pending.h"
#include "importer/internal/site.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::importer {

class Manager;
class Job;

struct NewSite {
  std::string Title;
  // JSON text: the domain lines as one text, as every website route takes
  // them, or a list of texts.
  std::string Domains;
  // The domains as lines; an error for a value of another kind.
  Result<std::string> DomainLines() const;
  static const FieldTable<NewSite>& Fields();
};

// The body of an import start (and what a page re-import builds).
struct ImportOptions {
  std::string Base;
  std::vector<std::string> URLs;
  int64_t TargetPageID = 0;
  bool Overwrite = false;
  bool OverwriteModified = false;
  bool Force = false;
  bool Publish = false;
  std::vector<std::string> DownloadHosts;
  std::optional<NewSite> New;
  static const FieldTable<ImportOptions>& Fields();
};

struct ImportedPage {
  int64_t ID = 0;
  std::string Path;
  std::string Source;
  std::string Action;  // "created", "updated", "unchanged", "modified", "skipped", "foreign", "failed"
  static const FieldTable<ImportedPage>& Fields();
};

struct ImportResult {
  int64_t TargetPageID = 0;
  int64_t Created = 0, Updated = 0, Skipped = 0, Unchanged = 0, Modified = 0, Foreign = 0, Failed = 0;
  int64_t Placeholders = 0, Files = 0, Assets = 0;
  int64_t FilesReused = 0, FilesUpdated = 0, AssetsReused = 0, AssetsUpdated = 0, AssetsKept = 0;
  int64_t SharedCSS = 0, SharedJS = 0;
  std::vector<ImportedPage> Pages;
  static const FieldTable<ImportResult>& Fields();
};

// Slugs that may not open a path below a website root.
extern const std::string_view importReservedSlugs[8];

// One path segment as a slug: decoded, lower-cased, transliterated, cut to
// [a-z0-9._-], "seite" for nothing, "p-" for a leading "." or "_".
std::string normSeg(std::string_view seg);
// Whether a (still escaped) path segment may stand as a slug unchanged.
bool validSlug(std::string_view seg);
// `slug` made distinct with the number n: "kontakt-2", and before a page
// extension "deque-2.html", so that the address keeps its extension.
std::string numberedSlug(std::string_view slug, int n);

// A downloaded file as the run knows it; `pending` is set while the new
// file's durability and row are not settled yet (see FileRows).
struct FileRef {
  store::File file;
  std::shared_ptr<PendingFile> pending;
  // Its variants are being made after the download (Media::PlannedVariants
  // names them): new or replaced bytes of this run.
  bool variantsLater = false;
};

// The per-run record of one import job.
class Importer {
 public:
  Importer(Manager& m, Job& j, Context ctx, ImportOptions opts, store::Page target);
  // Removes the media files of the run that got no row (see journal).
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // The slugs of a page key below the target ("-seite" after a reserved
  // first slug below a website root).
  std::vector<std::string> segsFor(std::string_view key) const;
  // The slugs of every key of a run, in the keys' order, recorded as the
  // run's mapping. A segment that is a valid slug stays as it is; paths
  // that keep every segment take their path first, and a path that had
  // to change never takes another key's path or source path: it gets a
  // numbered slug. Parents are mapped with their children, so a child
  // follows its renamed folder. `held` tells whether a target path
  // below the target is already another source page's (of an earlier run);
  // a path that had to change does not take such a one either.
  std::vector<std::vector<std::string>> assignSlugs(
      const std::vector<std::string>& keys,
      const std::function<bool(std::string_view target, std::string_view key)>& held = {});
  // The page's path in the tree: the mapped slugs (or segsFor) below the
  // target's path.
  std::string targetPath(std::string_view key) const;
  // Runs `change` on the counters under the run's lock.
  void count(const std::function<void(ImportResult&)>& change);

  ImportResult stats() const;
  // Records the slugs the run gave a page key.
  void setMapping(std::string key, std::vector<std::string> slugs);

  std::atomic<int64_t> fileCount{0};
  int64_t folderID = 0;  // the run's media folder, set before any page is prepared
  Manager& m;
  Job& j;
  const Context ctx;
  const ImportOptions opts;
  const Site s;
  // The source key whose page stands for "/": the path of a start address
  // given with one (its document is the site's start page), else "/".
  const std::string startKey;
  const store::Page target;
  const std::set<std::string> hosts;  // download hosts, trimmed and lower case

 private:
  template <class T>
  using OnceMap = std::map<std::string, std::shared_future<Result<T>>, std::less<>>;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> mapping_;
  ImportResult stats_;

 public:
  // Downloads of one run (downloads.cpp): each file and script address at
  // most once, waiters sharing the first outcome; stylesheets one whole
  // import at a time under cssMu.
  std::mutex onceMu;
  OnceMap<FileRef> files;
  OnceMap<FileRef> contents;  // by the hash of the bytes: one file for the same bytes
  OnceMap<store::Asset> js;
  std::mutex cssMu;
  std::map<std::string, std::optional<store::Asset>, std::less<>> css;  // under cssMu
  FileRows fileRows;  // new media files: their durability and rows
  PendingJournal journal;  // new media files until their rows are written
};

}  // namespace kr::importer
