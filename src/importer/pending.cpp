/*
 * Keeps a journal on disk of the media files an import run has stored, so that files no database
 * row names can be removed later. Note appends one line per file, the path and then its variants,
 * and Settled records in memory which of them need no look-up. Close deletes the journal when all
 * are settled, and otherwise checks the rest against the trash and the rows. Sweep does the same
 * for journals left in the directory, where no settled keys are known. It takes each matching
 * journal without asking whether its run still goes on, so it belongs before new runs start.
 */
#include "importer/internal/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "importer/importer.h"
#include "media/media.h"
#include "store/files.h"
#include "store/trash.h"
#include "util/log.h"

namespace kr::importer {

namespace {

constexpr std::string_view kPrefix = "import-", kSuffix = ".pending";

// Keys the media service makes: dated folders and sanitised names.
bool plainKey(std::string_view k) {
  // Keys come back from a file on disk and end in md.Remove, so absolute paths and those with ".."
  // are refused, even a harmless "a..b".
  if (k.empty() || k.front() == '/' || k.find("..") != std::string_view::npos) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-' || c == '/'))
      return false;
  return true;
}

// Removes what the journal at `path` notes, is not `settled` and no row
// names; the number of files removed.
int sweepOne(const std::string& path, store::Store& st, media::Media& md, const std::set<std::string>& trashed,
             const std::set<std::string, std::less<>>& settled) {
  int removed = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    store::File f;
    size_t i = 0;
    // The bound is <= so that the field after a last tab is read too; it is empty and plainKey
    // refuses it. The first accepted key becomes the Path, later ones variants.
    while (i <= line.size()) {
      size_t tab = line.find('\t', i);
      if (tab == std::string::npos) tab = line.size();
      std::string key = line.substr(i, tab - i);
      if (plainKey(key)) {
        if (f.Path.empty()) f.Path = std::move(key);
        else f.Variants.push_back(store::Variant{0, 0, std::move(key)});
      }
      i = tab + 1;
    }
    if (f.Path.empty() || trashed.contains(f.Path) || settled.contains(f.Path)) continue;
    // Only a definite "not found" leads to removal. A row that exists, or a look-up that failed
    // for another reason, keeps the file.
    if (auto row = store::FileByPath(st, f.Path); row || !row.error().Is(store::ErrNotFound)) continue;
    md.Remove(Context::Background(), f);
    ++removed;
  }
  in.close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return removed;
}

// `ok` tells an empty trash from a list that could not be read; callers must not sweep on the
// latter, as trashed files would look abandoned.
std::set<std::string> trashedMedia(store::Store& st, bool& ok) {
  auto t = store::TrashMedia(st);
  ok = bool(t);
  return t ? std::move(*t) : std::set<std::string>{};
}

}  // namespace

// An empty directory leaves path_ empty, which turns the journal off: Note succeeds without
// writing. With "/data/p" and run "42" the path is "/data/p/import-42.pending".
PendingJournal::PendingJournal(std::string dir, std::string_view runID)
    : dir_(std::move(dir)),
      path_(dir_.empty() ? "" : dir_ + "/" + std::string(kPrefix) + std::string(runID) + std::string(kSuffix)) {}

// Closes the descriptor only. Without a Close before it, the journal stays on disk for Sweep to
// find.
PendingJournal::~PendingJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> PendingJournal::Note(const store::File& f) {
  if (path_.empty()) return Ok();
  std::string line = f.Path;
  for (const auto& v : f.Variants) line += "\t" + v.Path;
  line += "\n";
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // Opened at the first note, so a run without media files leaves no journal. A directory that
    // could not be created shows up here as a failed open.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(Error::Plain(std::string("import journal: ") + std::strerror(errno)));
  }
  // A write may take only part of the line, so the loop goes on from `done`; an interrupted call
  // is repeated.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Plain(std::string("import journal: ") + std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  ++noted_;
  return Ok();
}

void PendingJournal::Settled(std::string_view key) {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  settled_.emplace(key);
}

void PendingJournal::Close(store::Store& st, media::Media& md) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;  // nothing noted
  ::close(fd_);
  fd_ = -1;
  // A run that settled every file it noted leaves nothing to look up.
  if (settled_.size() >= noted_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return;
  }
  bool ok = false;
  const auto trashed = trashedMedia(st, ok);
  // Without the trash's list nothing is removed: the next start sweeps.
  if (ok) sweepOne(path_, st, md, trashed, settled_);
}

int PendingJournal::Sweep(const std::string& dir, store::Store& st, media::Media& md) {
  std::error_code ec;
  // Names are collected first because sweepOne deletes journals, and changing a directory during
  // its iteration gives unspecified results.
  std::vector<std::string> journals;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) journals.push_back(e.path().string());
  }
  if (journals.empty()) return 0;
  bool ok = false;
  const auto trashed = trashedMedia(st, ok);
  if (!ok) return 0;
  int removed = 0;
  for (const std::string& j : journals) removed += sweepOne(j, st, md, trashed, {});
  if (removed > 0) log::Printf("import: removed {} media files left by imports that did not end", removed);
  return removed;
}

void Manager::SweepLeftovers() {
  if (opts_.PendingDir.empty() || !opts_.Store || !opts_.Media) return;
  PendingJournal::Sweep(opts_.PendingDir, *opts_.Store, *opts_.Media);
}

}  // namespace kr::importer
