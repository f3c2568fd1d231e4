/*
 * Claims a data directory and proves it writable. The lock is a non-blocking flock whose
 * descriptor moves into the returned object, so the directory stays claimed until that object is
 * destroyed. The write check relies on real opens rather than on permission bits, and failures
 * name the path concerned.
 */
#include "data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace kr::app {

namespace {

Error notWritable(const std::string& path, int e) {
  return Error::Plain(Format("{} is not writable: {}", path, std::strerror(e)));
}

// A name the media walk never reports and the start's sweep of temporary
// files removes, should the process die between the two calls.
Result<void> probeDir(const std::string& dir) {
  const std::string probe = dir + "/.write-check.kr-tmp" + std::to_string(::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(notWritable(dir, errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return Fail(notWritable(dir, errno));
  return Ok();
}

}  // namespace

Result<DataDirLock> DataDirLock::Take(const std::string& dir) {
  const std::string path = dir + "/" + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first because access() may overwrite errno. A lock file that exists but can't be
    // opened is named itself; otherwise the directory is blamed.
    const int e = errno;
    return Fail(notWritable(::access(path.c_str(), F_OK) == 0 ? path : dir, e));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(Error::Plain(Format("data directory {} is in use by another process", dir)));
    return Fail(Error::Plain(Format("lock {}: {}", path, std::strerror(e))));
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> CheckWritable(const std::string& dir, const std::string& mediaDir, const std::string& dbFile) {
  if (auto r = probeDir(dir); !r) return r;
  if (auto r = probeDir(mediaDir); !r) return r;
  for (const std::string& f : {dbFile, dbFile + "-wal", dbFile + "-shm"}) {
    // Without O_CREAT the check leaves no file behind; a missing one (ENOENT) passes, as on a
    // first start.
    int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return Fail(notWritable(f, errno));
  }
  return Ok();
}

}  // namespace kr::app
