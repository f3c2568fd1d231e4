/*
 * Keeps bytes in an unnamed temporary file reached only through its descriptor. Appends and reads
 * pass explicit offsets, so the descriptor's own position plays no part and reading a span does
 * not disturb the end. Moving hands the descriptor over and leaves -1 behind, so one object closes
 * it.
 */
#include "util/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kr {

Result<SpoolFile> SpoolFile::Open(const std::string& dir, std::string_view what) {
  SpoolFile sp;
  sp.what_ = std::string(what);
  if (!dir.empty()) sp.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (sp.fd_ < 0) sp.fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // errno is that of the /tmp attempt.
  if (sp.fd_ < 0) return Fail(Error::Plain("spool the " + sp.what_ + ": " + std::string(std::strerror(errno))));
  return sp;
}

SpoolFile::SpoolFile(SpoolFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), end_(std::exchange(o.end_, 0)), what_(std::move(o.what_)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this == &o) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(o.fd_, -1);
  end_ = std::exchange(o.end_, 0);
  what_ = std::move(o.what_);
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SpoolFile::Append(std::string_view b) {
  if (fd_ < 0) return Fail(Error::Plain("spool the " + what_ + ": no spool file"));
  for (int64_t at = end_; !b.empty();) {
    const ssize_t n = ::pwrite(fd_, b.data(), b.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Plain("spool the " + what_ + ": " + (n < 0 ? std::strerror(errno) : "nothing written")));
    b.remove_prefix(size_t(n));
    at += n;
    // The end moves only once all of b is written: if 30 of 50 bytes land at 100 before a failure,
    // end_ stays 100 and the next Append overwrites them.
    if (b.empty()) end_ = at;
  }
  return Ok();
}

Result<void> SpoolFile::Copy(int64_t off, int64_t n, size_t piece,
                             const std::function<Result<void>(const char*, size_t)>& out) const {
  // With n = 10 and piece = 4, out gets at most 4, 4 and 2 bytes; piece must be positive.
  std::string buf(std::min<int64_t>(int64_t(piece), n), '\0');
  for (int64_t at = off, end = off + n; at < end;) {
    const ssize_t got = ::pread(fd_, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), end - at)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return Fail(Error::Plain("read the spooled " + what_ + ": " + (got < 0 ? std::strerror(errno) : "short")));
    if (auto r = out(buf.data(), size_t(got)); !r) return r;
    at += got;
  }
  return Ok();
}

}  // namespace kr
