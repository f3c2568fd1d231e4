// The bundle routes, the import procedure and the demo install.
#include "bundle/bundles_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "accounts/accounts_api.h"
#include "api/apply.h"
#include "api/errors.h"
#include "api/events.h"
#include "bundle/errors.h"
#include "bundle/internal/files.h"
#include "collections/sources.h"
#include "api/base_url.h"
#include "http/content.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "importer/importer.h"
#include "media/media.h"
#include "render/fetcher.h"
#include "render/renderer.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/sources.h"
#include "store/store.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/url.h"

// The embedded demo/demo.krb (demo_embed.cpp).
extern "C" const char kr_demo_bundle_start[];
extern "C" const char kr_demo_bundle_end[];

namespace kr::bundle {

namespace {

// 32 GiB, or 34359738368 bytes. The operand is widened before the shift because the product does
// not fit a 32-bit int. bundleImport tests it against the declared length and again against the
// running total.
constexpr int64_t kUploadMax = int64_t(32) << 30;
// Import backups kept after a successful import, the one just written included; marked failed
// tries are not counted.
constexpr size_t kImportBackups = 3;
// Beside the backup of an import that failed.
const std::string kFailedMark = ".failed";
// The data sources of the demo bundle read this instance under this base;
// the demo install puts the instance's own address in its place.
constexpr std::string_view kDemoBase = "http://demo.korvanecms.invalid";

// The demo bundle that the build embeds (demo/demo.krb), empty when none.
std::string_view embeddedDemo() {
  return {kr_demo_bundle_start, size_t(kr_demo_bundle_end - kr_demo_bundle_start)};
}

// The error number comes in as an argument, so building the message's strings cannot overwrite
// errno before it is read.
std::string sysError(std::string_view what, const std::string& path, int e) {
  return std::string(what) + " " + path + ": " + std::strerror(e);
}

// localtime_r fills a caller-owned struct; plain localtime shares one static result, which request
// threads would overwrite for each other.
std::tm localTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// strftime returns 0 when the text does not fit the buffer, which would give an empty string here.
// The formats used in this namespace need at most 15 characters.
std::string strftimeOf(const std::tm& tm, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}


// The backup name pattern: kind, time, optional tag, extension (.krb, or
// the older .zip). Parts: kind, tag.
bool matchBackup(std::string_view n, std::string* kind, std::string* tag) {
  // The length test comes first, so the loop cannot index past the end of a short name.
  auto digits = [&](size_t at, size_t len) {
    if (n.size() < at + len) return false;
    for (size_t i = at; i < at + len; ++i)
      if (n[i] < '0' || n[i] > '9') return false;
    return true;
  };
  // p is the index of the next unread character. For an "auto-" name it goes 5, 14 after the eight
  // digits and dash, 21 after the six digits and dash, 24 after the three digits, and 33 after a
  // tag.
  size_t p = 0;
  std::string k;
  if (n.starts_with("backup-")) k = "backup", p = 7;
  else if (n.starts_with("auto-")) k = "auto", p = 5;
  else return false;
  if (!digits(p, 8) || n.size() <= p + 8 || n[p + 8] != '-') return false;
  p += 9;
  if (!digits(p, 6) || n.size() <= p + 6 || n[p + 6] != '-') return false;
  p += 7;
  if (!digits(p, 3)) return false;
  p += 3;
  std::string t;
  if (n.size() > p && n[p] == '-') {
    // A dash at this place commits the name to a tag: exactly eight lower-case hex digits, with no
    // fallback to an untagged name.
    if (n.size() < p + 9) return false;
    for (size_t i = p + 1; i < p + 9; ++i)
      if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
    t = std::string(n.substr(p + 1, 8));
    p += 9;
  }
  // The whole rest must equal an extension. A name ending in ".krb.failed" or ".krb.part" is
  // therefore no backup, which keeps marks and unfinished files out of listings and downloads.
  std::string_view ext = n.substr(p);
  if (ext != ".krb" && ext != ".zip") return false;
  // The outputs are written only on a full match, and either pointer may be null when the caller
  // just wants the yes or no.
  if (kind) *kind = k;
  if (tag) *tag = t;
  return true;
}

// Creates `dir` with `mode` (and its parents).
Result<void> makeDir(const std::string& dir, mode_t mode) {
  // An existing directory is no error. The chmod that follows applies to the last directory alone,
  // also when it was there before, and is not subject to the umask; created parents keep their
  // default mode.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::Plain("mkdir " + dir + ": " + ec.message()));
  (void)::chmod(dir.c_str(), mode);
  return Ok();
}

// A new file "<dir>/<prefix>XXXXXX<suffix>" (mode 0600), open for writing.
Result<std::pair<int, std::string>> tempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  // mkstemps replaces the six X in place, so this must be a writable string; the suffix length
  // tells it where they end. The caller owns both results: it closes the descriptor and unlinks
  // the path.
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  int fd = ::mkstemps(path.data(), int(suffix.size()));
  if (fd < 0) return Fail(Error::Plain(sysError("create", path, errno)));
  return std::pair{fd, path};
}

using internal::writeAll;

// The download name: "korvanecms-<host>-<local time>.krb". Only letters,
// digits, ".", "-" and the brackets of an IPv6 literal stand for the host,
// so that no Host value reaches the header's parameters.
std::string bundleFileName(std::string_view host, std::chrono::system_clock::time_point t) {
  std::string h = hostOnly(host);
  for (char& c : h) {
    // A quote, a semicolon or an underscore, for example, becomes "-", so the name stays whole
    // inside the quoted filename parameter.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '[' || c == ']';
    if (!ok) c = '-';
  }
  return "korvanecms-" + h + "-" + strftimeOf(localTime(t), "%Y-%m-%d-%H%M") + ".krb";
}

void encodeCounts(JSONWriter& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

// Bytes free for an unprivileged writer on the file system of `dir`.
Result<uint64_t> freeBytes(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return Fail(Error::Plain(sysError("statvfs", dir, errno)));
  // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000. Both are
  // widened first, which keeps the product from overflowing a narrower type.
  return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
}

// Unlinks its file at scope end, so that the early returns after tempFile leave no spool file
// behind. A copy would unlink the file when it dies too, so keep one object per file.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The callbacks set up here capture this object and the secret keeper by reference, so the object
// must stay at its address and the keeper must outlive it.
BundlesAPI::BundlesAPI(api::FamilyContext& c)
    : c_(c),
      jobs_(c.Objects.Need<importer::Manager>()),
      now_([] { return std::chrono::system_clock::now(); }),
      demo_(embeddedDemo) {
  secrets::SecretKeeper& keeper = c.Secrets;
  secrets_.Open = [&keeper](std::string_view name, std::string_view stored) {
    return collections::OpenSourceHeader(keeper, name, stored);
  };
  secrets_.Seal = [&keeper](std::string_view name, std::string_view plain) {
    return collections::SealSourceHeader(keeper, name, plain);
  };
  // Every export, fingerprint and info call meets the same lost value: one
  // line for each, not one per call.
  secrets_.Unreadable = [this](int64_t source, std::string_view name, const Error& why) {
    // One key per source and header, such as "7/Authorization". The set lives in memory, so a
    // restart logs the same loss once more.
    std::string key = std::to_string(source) + "/" + std::string(name);
    {
      // The lock covers just the insert, whose second member is false for a key already there; the
      // log line is written after the lock is released.
      std::lock_guard l(unreadableMu_);
      if (!unreadable_.insert(std::move(key)).second) return;
    }
    log::Printf("bundle: data source {}: header {} cannot be opened and is written empty: {}", source, name, why);
  };
  hooks_ = std::make_unique<accounts::DemoHooks>();
  // demo_ is called anew each time, so a source put in its place after construction takes effect
  // in both hooks.
  hooks_->Available = [this] { return !demo_().empty(); };
  hooks_->Bundle = [this]() -> std::optional<std::string> {
    std::string_view b = demo_();
    if (b.empty()) return std::nullopt;
    return std::string(b);
  };
  hooks_->Install = [this](const http::Request& r, std::string_view bundle) {
    return installDemo(r.Ctx(), bundle, api::requestBase(r, c_.Options.Proxies));
  };
  // What is handed over is a raw pointer. hooks_ keeps the ownership, so whoever fetches the hooks
  // must not use them after this object is gone.
  c.Objects.Provide<accounts::DemoHooks>(hooks_.get());
  // The sweep runs before the constructor returns, when no handler of this object can have a spool
  // file open yet.
  sweepLeftovers(Context::Background());
}

// Defined here because the header only forward-declares DemoHooks, and the unique_ptr needs the
// complete type to delete it.
BundlesAPI::~BundlesAPI() = default;

std::unique_ptr<BundlesAPI> BundlesAPI::New(api::FamilyContext& c) { return std::make_unique<BundlesAPI>(c); }

std::span<const api::Route<BundlesAPI>> BundlesAPI::Routes() {
  using R = api::Route<BundlesAPI>;
  // The table must be static: the returned span points into it and outlives the call.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/bundle/info", api::Access::Write, "bundleInfo", &BundlesAPI::bundleInfo),
      R::guarded("GET", "/api/v1/bundle", api::Access::Write, "bundleExport", &BundlesAPI::bundleExport),
      R::guarded("POST", "/api/v1/bundle", api::Access::Write, "bundleImport", &BundlesAPI::bundleImport),
      R::guarded("GET", "/api/v1/bundle/backups", api::Access::Write, "listBackups", &BundlesAPI::listBackups),
      R::guarded("GET", "/api/v1/bundle/backups/{name}", api::Access::Write, "getBackup", &BundlesAPI::getBackup),
  };
  return table;
}

std::string BundlesAPI::backupsDir() const { return c_.Options.DataDir + "/backups"; }
std::string BundlesAPI::tmpDir() const { return c_.Options.DataDir + "/tmp"; }
// Null when the instance has no media; the callers either pass that on or stop there, as
// sweepLeftovers does.
storage::Storage* BundlesAPI::media() const { return c_.Media ? &c_.Media->Storage() : nullptr; }

// The bundle lock keeps bundle imports apart; the job manager tests the
// hold against running jobs under the lock that lists a starting one, so a
// bundle import and a website import never both go ahead.
Result<BundlesAPI::ImportHold> BundlesAPI::HoldImports() {
  // The gate comes first, so a second bundle import is turned away before it touches the job
  // manager.
  if (!gate_.TryLock()) return Fail(ErrImportRunning);
  if (!jobs_.HoldStarts("import", ErrImportRunning)) {
    // No ImportHold exists yet on this path, so the gate has to be released by hand; otherwise
    // later imports would be refused for good.
    gate_.Unlock();
    return Fail(Error::Of(kWebsiteImportRunning));
  }
  return ImportHold(this);
}

BundlesAPI::ImportHold::~ImportHold() {
  // A moved-from hold has a null owner and releases nothing, so the pair is released once however
  // often the hold was moved.
  if (owner_ == nullptr) return;
  // Released in reverse order of taking. With the gate opened first, the next import could get in
  // while job starts are still held by this one.
  owner_->jobs_.ReleaseStarts();
  owner_->gate_.Unlock();
}

// ---- Import ----

Result<ImportResult> BundlesAPI::importBundle(const Context& ctx, const std::string& path, bool keepItems,
                                       bool liveFromBundle, bool backup) {
  // A file that cannot be opened and one that is no archive end in the same refusal, so both
  // errors are folded into one result.
  auto src = FileSource(path);
  auto archive = src ? Archive::Open(std::move(*src)) : Result<Archive>(Fail(src.error()));
  if (!archive) {
    struct stat st {};
    // The size goes into the message, so that a cut-off or empty file can be told from a wrong
    // one; it reads 0 when stat fails.
    const int64_t size = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    return Fail(Error::Of(kNotZip, "not a ZIP file (" + std::to_string(size) + " bytes received)",
                          {{"size", ParamInt(size)}}));
  }
  // The reader's own codes (bundle.<key>) have no row: each is a refusal of
  // the bundle sent.
  if (auto m = ReadManifest(*archive, store::Store::SchemaVersion()); !m) return Fail(Error::Kinded(m.error(), Kind::Invalid));
  // Stays empty until a backup has been written. The steps after the import use that to tell
  // whether there is a file to mark, name or count.
  std::string saved;
  std::optional<Error> backupFailed;
  ImportOptions opts;
  // The backup is written once the import has read and tried the whole
  // bundle: a bad bundle is refused before it.
  if (backup) {
    // The lambda captures locals by reference, which holds because Import is called while they are
    // alive. The failure is also kept in backupFailed, so that it can be told from an error of the
    // import itself.
    opts.BeforeChanges = [&]() -> Result<void> {
      auto b = writeBackup(ctx);
      if (!b) {
        backupFailed = b.error();
        return Fail(b.error());
      }
      saved = *b;
      return Ok();
    };
  }
  opts.Media = media();
  opts.KeepItems = keepItems;
  opts.LiveFromBundle = liveFromBundle;
  opts.Secret = &secrets_;
  opts.FreeSpace = [dir = c_.Options.DataDir] { return freeBytes(dir); };
  auto res = Import(ctx, c_.Store, *archive, opts);
  // This and the reload of the private set come before the result is looked at, so a failed import
  // refreshes them as well.
  c_.Renderer.Fetcher().Invalidate();
  c_.Apply.reloadPrivate();
  // Tested before the import's own result: the refusal came from this instance and not from the
  // bundle, so it is reported as internal and not as invalid input.
  if (backupFailed) {
    log::Printf("bundle backup: {}", *backupFailed);
    return Fail(Error::Kinded(Error::Of(kBackupFailed, "backup before import failed: " + backupFailed->Message(),
                                        {{"error", ParamText(backupFailed->Message())}}),
                              Kind::Internal));
  }
  if (!res) {
    // From here on the backup no longer counts among the kept ones, so repeated failures cannot
    // push out the backups of imports that worked.
    if (!saved.empty()) keepFailedApart(saved);
    log::Printf("bundle import: {}", res.error());
    // The backup's name is added to the text for whoever has to restore it, and the original error
    // stays attached as the cause.
    Error e = saved.empty() ? res.error()
                            : Error::WithCause(res.error().Message() + " (backup: " + saved + ")", res.error());
    // A failed import tells its cause, also when the bundle was sound.
    return Fail(Error::Kinded(e, IsInvalidBundle(res.error()) ? Kind::Invalid : Kind::Internal));
  }
  res->Backup = saved;
  if (!saved.empty()) {
    // The content moved on: the copies of the failed tries before are
    // superseded by this backup, which counts among the import backups.
    dropFailedTries();
    // The new backup is unmarked and the newest, so it is the first of those kept.
    pruneBackups("import", kImportBackups);
  }
  (void)store::PruneTranslationGroups(c_.Store);
  // One change is announced twice, to the content and to the schema side, since a bundle can alter
  // both.
  api::Change change;
  change.Kind = "bundle";
  change.Action = "imported";
  c_.Apply.notifyContent(ctx, {change});
  c_.Apply.notifySchema(ctx, {change});
  log::Printf("bundle import: {} pages, {} files new, {} unchanged, {} deleted, backup {}", res->Imported["pages"],
              res->MediaWritten, res->MediaSkipped, res->MediaRemoved, saved);
  return res;
}

// ---- Backups ----

// The backup before an import is pruned only once the import has worked:
// a failing try must not push out the backups it could not replace.
Result<std::string> BundlesAPI::writeBackup(const Context& ctx) {
  return writeBackupFile(ctx, "backup", true, 0, "", now_());
}

// The backup of a failed try is marked as such (a ".failed" file beside
// it), so that it never counts among the kept import backups; of these only
// the newest stays: each holds the content as it was, and it is unchanged
// by a failed try.
void BundlesAPI::keepFailedApart(const std::string& name) {
  const std::string dir = backupsDir();
  // Only the existence of the mark is tested, so the file stays empty. If it cannot be created,
  // the backup remains and counts as an ordinary import backup.
  if (int fd = ::open((dir + "/" + name + kFailedMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  dropFailedTries(name);
}

void BundlesAPI::dropFailedTries(const std::string& except) {
  const std::string dir = backupsDir();
  std::error_code ec;
  // With the error code, a missing or unreadable directory gives an empty loop instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string mark = e.path().filename().string();
    if (!mark.ends_with(kFailedMark)) continue;
    // Cutting the seven characters of the mark gives the backup's name. The backup is unlinked
    // before its mark: a stop in between leaves a lone mark for the next call to clear, while the
    // other order would leave a failed try that counts as a good one.
    const std::string name = mark.substr(0, mark.size() - kFailedMark.size());
    if (name == except) continue;
    (void)::unlink((dir + "/" + name).c_str());
    (void)::unlink((dir + "/" + mark).c_str());
  }
}

bool BundlesAPI::failedTry(const std::string& name) const {
  struct stat st {};
  return ::lstat((backupsDir() + "/" + name + kFailedMark).c_str(), &st) == 0;
}

// `kind` is the type shown in listings, "nightly" or "import", and not the file prefix "auto" or
// "backup".
void BundlesAPI::pruneBackups(std::string_view kind, size_t keep) {
  auto list = listBackupFiles();
  if (!list) return;
  const std::string dir = backupsDir();
  size_t seen = 0;
  // Relies on the newest-first order of listBackupFiles. With keep 3 and five import backups, one
  // of them marked, seen runs from 1 to 4 and the oldest unmarked file is unlinked.
  for (const auto& b : *list) {
    if (b.Type != kind || failedTry(b.Name)) continue;
    if (++seen > keep) (void)::unlink((dir + "/" + b.Name).c_str());
  }
}

Result<std::string> BundlesAPI::writeBackupFile(const Context& ctx, std::string_view prefix, bool withMedia,
                                                size_t keep, std::string_view tag,
                                                std::chrono::system_clock::time_point at) {
  BackupFileOptions o;
  o.Dir = backupsDir();
  o.Prefix = std::string(prefix);
  o.Tag = std::string(tag);
  o.At = at;
  o.Export.Media = withMedia ? media() : nullptr;
  o.Export.Commit = c_.Commit;
  o.Export.Secret = &secrets_;
  auto name = WriteBackupFile(ctx, c_.Store, std::move(o));
  // A failed write returns before the pruning, so it costs no older backup.
  if (!name) return Fail(name.error());

  // Only files of the same kind are pruned; keep 0 leaves it to the caller.
  if (keep > 0) pruneBackups(prefix == "auto" ? "nightly" : "import", keep);
  return *name;
}

Result<std::vector<BackupInfo>> BundlesAPI::listBackupFiles() const {
  std::vector<BackupInfo> out;
  const std::string dir = backupsDir();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // Before the first backup there is no directory, which is an empty list and not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Error::Plain("read " + dir + ": " + ec.message()));
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    std::string kind, tag;
    if (!matchBackup(name, &kind, &tag)) continue;
    struct stat st {};
    // Listings take no lock, so a file can be pruned between the directory read and this call;
    // such an entry is skipped.
    if (::stat(e.path().c_str(), &st) != 0) continue;
    BackupInfo b;
    b.Name = name;
    b.Type = kind == "auto" ? "nightly" : "import";
    // Read off the name, not the archive: writeBackup exports with media, nightlyBackup without.
    b.Media = kind == "backup";
    b.Size = int64_t(st.st_size);
    b.CreatedAt = int64_t(st.st_mtime);
    b.Tag = tag;
    out.push_back(std::move(b));
  }
  // The text after the first dash drops the kind, so both kinds sort together. The digit groups
  // have fixed widths, so comparing them as text also compares them as times.
  auto key = [](const std::string& n) { return std::string_view(n).substr(n.find('-') + 1); };
  std::sort(out.begin(), out.end(), [&](const BackupInfo& a, const BackupInfo& b) { return key(a.Name) > key(b.Name); });
  return out;
}

Result<std::string> BundlesAPI::nightlyBackup(const Context& ctx, std::chrono::system_clock::time_point pass) {
  const std::tm tm = localTime(pass);
  const std::string day = strftimeOf(tm, "%Y%m%d");
  // A pass at 02:59 does nothing and one at 03:00 goes on. Once the day is settled, later passes
  // stop here without reading the directory or the content.
  if (tm.tm_hour < 3 || nightlyDay_ == day) return std::string();
  auto list = listBackupFiles();
  if (!list) return Fail(list.error());
  std::string newestTag;
  bool tagged = false;
  for (const auto& b : *list) {
    if (b.Type != "nightly") continue;
    // nightlyDay_ is lost at a restart; a file already written for the day restores it and
    // prevents a second one.
    if (b.Name.starts_with("auto-" + day)) {
      nightlyDay_ = day;
      return std::string();
    }
    // The list runs newest first, so the first tag met is that of the latest nightly backup that
    // has one.
    if (!tagged && !b.Tag.empty()) newestTag = b.Tag, tagged = true;
  }
  // The fingerprint comes before the day is marked as settled, so when it fails a later pass tries
  // again.
  auto fp = Fingerprint(ctx, c_.Store, &secrets_);
  if (!fp) return Fail(fp.error());
  nightlyDay_ = day;
  // Eight characters is the tag length matchBackup accepts. An equal tag on the newest tagged
  // backup means unchanged content, and no file is written for the day.
  const std::string tag = fp->substr(0, 8);
  if (tagged && newestTag == tag) return std::string();
  return writeBackupFile(ctx, "auto", false, 7, tag, pass);
}

// ---- Start-up ----

void BundlesAPI::sweepLeftovers(const Context& ctx) {
  // Shared by both directories: `left` decides by name alone, and a directory that does not exist
  // is passed over.
  auto sweep = [](const std::string& dir, auto&& left) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!left(std::string_view(name))) continue;
      if (::unlink(e.path().c_str()) == 0) log::Printf("bundle: removed {} left by an unfinished run", name);
    }
  };
  // Spool files of uploads, transfers and the demo install: each is removed
  // when its request or task ends, so at start every one is a leftover.
  sweep(tmpDir(), [](std::string_view n) {
    // Prefix and suffix must both fit, so other files in the directory stay.
    return (n.starts_with("upload-") && n.ends_with(".zip")) || (n.starts_with("push-") && n.ends_with(".zip")) ||
           (n.starts_with("pull-") && n.ends_with(".zip")) || (n.starts_with("demo-") && n.ends_with(".krb"));
  });
  sweep(backupsDir(), [](std::string_view n) { return n.ends_with(".part"); });
  storage::Storage* m = media();
  if (m == nullptr) return;
  // The keys are gathered first and deleted after the walk, so the storage is not changed while it
  // is being walked.
  std::vector<std::string> staged;
  (void)m->Walk(ctx, [&](const std::string& key, const storage::Info&) -> Result<void> {
    if (key.ends_with(kStagingSuffix)) staged.push_back(key);
    return Ok();
  });
  for (const auto& key : staged)
    if (m->Delete(ctx, key)) log::Printf("bundle: removed media/{} left by an unfinished import", key);
}

// ---- Demo install ----

Result<bool> BundlesAPI::instanceEmpty(const Context& ctx) {
  auto s = Stats(ctx, c_.Store, media());
  if (!s) return Fail(s.error());
  // One row in one counted table is enough to make the instance non-empty; media files are looked
  // at only when the tables hold nothing.
  for (const auto& [t, n] : s->Tables)
    if (n > 0) return false;
  return s->MediaFiles == 0;
}

Result<access::DemoResult> BundlesAPI::installDemo(const Context& ctx, std::string_view bundle,
                                                   const std::string& baseURL) {
  // Kept in a named variable so that imports stay held off until the function returns, through the
  // rebasing of the data sources too.
  auto hold = HoldImports();
  if (!hold) return Fail(hold.error());
  if (auto r = makeDir(tmpDir(), 0755); !r) return Fail(r.error());
  auto tmp = tempFile(tmpDir(), "demo-", ".krb");
  if (!tmp) return Fail(tmp.error());
  RemoveFile cleanup{tmp->second};
  Result<void> wrote = writeAll(tmp->first, bundle);
  // close can report a write error that came late, so it counts as a failed write; an earlier
  // error is kept in preference. The descriptor is closed either way.
  if (::close(tmp->first) != 0 && wrote) wrote = Fail(Error::Plain(sysError("close", tmp->second, errno)));
  if (!wrote) return Fail(wrote.error());
  // Asked while the hold is in place, so no other import can fill the instance between this answer
  // and the import that relies on it.
  auto empty = instanceEmpty(ctx);
  if (!empty) return Fail(empty.error());
  // Items are not kept, the live state comes from the bundle, and a backup is made only when there
  // is content to lose.
  auto out = importBundle(ctx, tmp->second, false, true, !*empty);
  // Runs before the result is checked, so cached pages are dropped after a failed import as well.
  c_.PurgePages();
  if (!out) return Fail(out.error());
  access::DemoResult d;
  auto count = [&](const char* t) {
    // A table the import did not report counts as 0; find does not add an entry to the map.
    auto it = out->Imported.find(t);
    return it == out->Imported.end() ? int64_t(0) : it->second;
  };
  d.Pages = count("pages");
  d.Files = count("files");
  // The demo is in: a data source left on the placeholder base only fails
  // to load, so the install is reported as done all the same.
  auto n = rebaseDemoSources(baseURL);
  if (!n) log::Printf("demo install: data sources: {}", n.error());
  d.Sources = n ? *n : 0;
  return d;
}

Result<int64_t> BundlesAPI::rebaseDemoSources(const std::string& baseURL) {
  auto list = store::ListRemoteSources(c_.Store);
  if (!list) return Fail(list.error());
  std::string base = baseURL;
  while (base.ends_with('/')) base.pop_back();
  int64_t n = 0;
  Result<int64_t> out = int64_t(0);
  for (auto& s : *list) {
    if (!s.URL.starts_with(kDemoBase)) continue;
    std::string rest = s.URL.substr(kDemoBase.size());
    // The base must end where the host ends. A rest such as "/api" or "?x=1" is taken over, while
    // ".org" or ":81" means a longer host or a port, and that source is left alone.
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?') continue;
    s.URL = base + rest;
    if (auto r = store::UpdateRemoteSource(c_.Store, s); !r) {
      // Sources updated before the failure keep their new address, so the loop stops here but the
      // cache is still emptied below.
      out = Fail(r.error());
      break;
    }
    ++n;
  }
  if (n > 0) c_.Renderer.Fetcher().Invalidate();
  if (!out) return out;
  return n;
}

// ---- Handlers ----

Result<http::Reply> BundlesAPI::bundleInfo(http::Request& r) {
  auto s = Stats(r.Ctx(), c_.Store, media());
  // Counts and fingerprint are both in hand before the object is begun, so a failure gives an
  // error answer and not half a document.
  if (!s) return Fail(s.error());
  auto fp = ContentFingerprint(r.Ctx(), c_.Store, &secrets_);
  if (!fp) return Fail(fp.error());
  JSONWriter j;
  j.BeginObject();
  j.Key("schema").Int(store::Store::SchemaVersion());
  j.Key("build").String(c_.BuildID);
  j.Key("commit").String(c_.Commit);
  j.Key("version").String(c_.Options.Version);
  j.Key("headless").Bool(c_.Headless());
  j.Key("content_fingerprint").String(*fp);
  j.Key("counts");
  encodeCounts(j, s->Tables);
  j.Key("media_files").Int(s->MediaFiles);
  j.Key("media_bytes").Int(s->MediaBytes);
  j.EndObject();
  return http::Reply::JSON(200, j);
}

void BundlesAPI::bundleExport(http::ResponseWriter& w, http::Request& r) {
  // The headers have to be set before Export, whose first write sends them along.
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + bundleFileName(r.Host(), now_()) + "\"");
  w.Header().Set("Cache-Control", "no-store");
  bool begun = false;
  ExportOptions eo;
  eo.Media = media();
  eo.Commit = c_.Commit;
  eo.Secret = &secrets_;
  eo.SpoolDir = c_.Options.DataDir;
  auto m = Export(r.Ctx(), c_.Store, eo, [&](std::string_view b) {
    // Set before the write, so a first write that fails also counts as begun: part of the answer
    // may be out by then.
    begun = true;
    return w.Write(b);
  });
  if (m) return;
  log::Printf("bundle export: {}", m.error());
  if (!begun) {
    // Nothing went out yet: a plain error answer instead of an empty ZIP.
    w.Header().Del("Content-Disposition");
    w.Header().Del("Content-Type");
    return api::storeErr(w, m.error());
  }
  // The status has already gone out, so breaking off is the one way left to show the client that
  // the archive is incomplete.
  w.Abort();
}

void BundlesAPI::bundleImport(http::ResponseWriter& w, http::Request& r) {
  // Taken before the body is read, so an upload that would be refused anyway is not spooled first,
  // and held until the answer is written.
  auto hold = HoldImports();
  if (!hold) return api::storeErr(w, hold.error());
  if (r.ContentLength() > kUploadMax) return api::storeErr(w, Error::Of(kBodyTooLarge));
  if (auto d = makeDir(tmpDir(), 0700); !d) return api::storeErr(w, d.error());
  // An upload that cannot fit is refused before its first byte is spooled.
  if (auto free = freeBytes(tmpDir()); free && r.ContentLength() > 0 && uint64_t(r.ContentLength()) > *free) {
    // The shift divides by 1048576 and rounds down: 5000000 bytes are shown as 4 MB.
    const int64_t needMB = r.ContentLength() >> 20, freeMB = int64_t(*free >> 20);
    return api::storeErr(w, Error::Of(kNoSpace,
                                      "not enough free disk space: the upload needs about " + std::to_string(needMB) +
                                          " MB, " + std::to_string(freeMB) + " MB are free",
                                      {{"need_mb", ParamInt(needMB)}, {"free_mb", ParamInt(freeMB)}}));
  }
  auto tmp = tempFile(tmpDir(), "upload-", ".zip");
  if (!tmp) return api::storeErr(w, tmp.error());
  RemoveFile cleanup{tmp->second};

  // The body arrives in pieces of what the socket holds; they are gathered
  // into whole buffers, so that the spool takes a few large writes.
  int64_t total = 0;
  // One buffer of 1 MiB serves the whole upload, so memory use does not grow with its size.
  std::string buf(1 << 20, '\0');
  size_t held = 0;
  Result<void> copied;
  bool tooLarge = false, ended = false;
  while (!ended) {
    // Reads behind what is already held. A full buffer is flushed before the next turn, so the
    // room offered is not zero and a result of 0 can only mean the end of the body.
    auto n = r.Body().Read(buf.data() + held, buf.size() - held);
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    ended = *n == 0;
    held += *n;
    total += int64_t(*n);
    // Catches a body whose length was not declared; the spool stops within one buffer of the
    // limit.
    if (total > kUploadMax) {
      tooLarge = true;
      break;
    }
    // Pieces of 600 KiB and 424 KiB fill the buffer and go out as one write; the final read of 0
    // flushes a shorter rest.
    if (held == buf.size() || (ended && held > 0)) {
      if (copied = writeAll(tmp->first, std::string_view(buf.data(), held)); !copied) break;
      held = 0;
    }
  }
  // The loop is left by break alone, so the descriptor is closed exactly once, before the outcomes
  // are sorted out.
  const bool closed = ::close(tmp->first) == 0;
  if (tooLarge) return api::storeErr(w, Error::Of(kBodyTooLarge));
  if (!copied || !closed) {
    // The real cause goes to the log; the client gets a fixed text.
    log::Printf("bundle upload: {}", copied ? Error::Plain("close failed") : copied.error());
    return api::storeErr(w, Error::Of(kUploadFailed, "upload failed: transfer interrupted", {{"error", ParamText("transfer interrupted")}}));
  }
  if (total == 0) return api::storeErr(w, Error::Of(kEmptyUpload));
  // The flags need these exact values, and anything else counts as off. An uploaded import asks
  // for a backup in every case.
  auto out = importBundle(r.Ctx(), tmp->second, r.Query("keep_items") == "1", r.Query("live") == "bundle", true);
  if (!out) return api::storeErr(w, out.error());
  JSONWriter j;
  j.Raw(EncodeResult(*out));
  http::writeJSON(w, 200, j);
}

Result<http::Reply> BundlesAPI::listBackups(http::Request&) {
  auto list = listBackupFiles();
  if (!list) return Fail(list.error());
  JSONWriter j;
  j.BeginArray();
  // The order is that of listBackupFiles, newest first; the tag is left out of the answer.
  for (const auto& b : *list) {
    j.BeginObject();
    j.Key("name").String(b.Name);
    j.Key("type").String(b.Type);
    j.Key("media").Bool(b.Media);
    j.Key("size").Int(b.Size);
    j.Key("created_at").Int(b.CreatedAt);
    j.EndObject();
  }
  j.EndArray();
  return http::Reply::JSON(200, j);
}

void BundlesAPI::getBackup(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.PathValue("name"));
  // A matching name consists of a fixed prefix, digits, dashes, hex digits and an extension. It
  // holds no slash that could lead out of the directory and no quote that could end the filename
  // parameter below.
  if (!matchBackup(name, nullptr, nullptr)) return api::storeErr(w, store::ErrNotFound);
  const std::string path = backupsDir() + "/" + name;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  // Type, size and time come from the open descriptor, so they belong to the file being sent even
  // if pruning unlinks its name meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return http::TextError(w, "404 page not found", 404);
  }
  // Closes the descriptor after ServeContent has returned, since the read callback uses it until
  // then.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  http::ServeContent(w, r, name, int64_t(st.st_mtime), int64_t(st.st_size),
                     [fd](int64_t off, char* buf, size_t n) -> Result<size_t> {
                       for (;;) {
                         // pread takes its own offset and leaves the file position alone, so parts
                         // can be read in whatever order they are asked for. A read cut short by a
                         // signal is repeated, and 0 at the end of the file is passed on as it is.
                         ssize_t got = ::pread(fd, buf, n, off);
                         if (got < 0 && errno == EINTR) continue;
                         if (got < 0) return Fail(Error::Plain(std::string("read: ") + std::strerror(errno)));
                         return size_t(got);
                       }
                     });
}

}  // namespace kr::bundle
