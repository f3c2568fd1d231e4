// Bundles written to files of their own: the backups of imports, the
// nightly ones, and the one a start writes before it migrates tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bundle/bundle.h"
#include "bundle/internal/files.h"

namespace kr::bundle {

namespace {

// Takes the error number as a value, so that building the message cannot change what is reported.
Error sysFailure(std::string_view what, const std::string& path, int e) {
  return Error::Plain(std::string(what) + " " + path + ": " + std::strerror(e));
}

// lstat does not follow links, so a dangling symlink counts as taken too. Only ENOENT means free;
// other errors are passed on.
Result<bool> taken(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(sysFailure("stat", path, errno));
}

}  // namespace

// write may accept fewer bytes than offered, so the rest is offered again until none is left.
Result<void> internal::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Plain(std::string("write: ") + std::strerror(errno)));
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

std::string BackupName(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view tag) {
  // The milliseconds of the second, also for times before 1970.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // Rounding down keeps milli within 0 to 999: 1 ms before 1970 falls in second -1 with 999, where
  // truncation would give -1.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const int64_t milli = (ms - secs).count();
  const time_t clock = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&clock, &tm);
  char when[32];
  const size_t n = std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
  char m[8];
  std::snprintf(m, sizeof m, "-%03d", int(milli));
  std::string name = std::string(prefix) + "-" + std::string(when, n) + m;
  if (!tag.empty()) name += "-" + std::string(tag);
  return name + ".krb";
}

Result<std::string> WriteBackupFile(const Context& ctx, store::Store& st, BackupFileOptions o) {
  const std::string& dir = o.Dir;
  // An existing directory is fine, but mkdir leaves its mode as it was, hence the chmod that
  // follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysFailure("mkdir", dir, errno));
  (void)::chmod(dir.c_str(), 0700);

  std::string name, part;
  int fd = -1;
  // A taken name moves the time on by 1 ms, so -467 becomes -468. Both the final and the .part
  // name must be free.
  for (auto at = o.At;; at += std::chrono::milliseconds(1)) {
    name = BackupName(o.Prefix, at, o.Tag);
    const std::string path = dir + "/" + name;
    auto a = taken(path);
    if (!a) return Fail(a.error());
    if (*a) continue;
    part = path + ".part";
    auto b = taken(part);
    if (!b) return Fail(b.error());
    if (*b) continue;
    // O_EXCL settles a race with another writer after the probes: the loser gets EEXIST and tries
    // the next millisecond.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return Fail(sysFailure("create", part, errno));
  }
  o.Export.SpoolDir = dir;
  Result<void> failed;
  // A failed write returns false, which ends the export, and failed keeps the reason.
  auto m = Export(ctx, st, o.Export, [&](std::string_view b) {
    failed = internal::writeAll(fd, b);
    return bool(failed);
  });
  // The write error is preferred, as it is the cause of the export's own failure.
  Result<void> done = m ? Result<void>() : Result<void>(Fail(failed ? m.error() : failed.error()));
  // close can still report a write error, so it counts before the rename; an earlier error is
  // kept.
  if (::close(fd) != 0 && done) done = Fail(sysFailure("close", part, errno));
  // Both names are in one directory, so the rename is atomic and the final name does not show a
  // half-written file.
  if (done && ::rename(part.c_str(), (dir + "/" + name).c_str()) != 0) done = Fail(sysFailure("rename", part, errno));
  if (!done) {
    ::unlink(part.c_str());
    return Fail(done.error());
  }
  return name;
}

}  // namespace kr::bundle
