// Local: objects as files below one directory, reached without following
// symbolic links below it (a link left by a restored archive must not let the
// media route read the database or the key file).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/errors.h"
#include "storage/storage.h"

namespace kr::storage {

namespace {

// The bound of directory nesting a walk enters (one descriptor per level).
constexpr int kMaxWalkDepth = 64;

std::atomic<uint64_t> tmpCounter{0};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool missingErrno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

// `what` failed with errno `e`; a full disk or quota is the one coded error.
Error errnoErr(std::string what, int e) {
  if (e == ENOSPC || e == EDQUOT) return ErrNoSpace;
  return Error::Plain(what + ": " + std::strerror(e));
}

Error sysErr(std::string_view op, std::string_view key, int e) {
  std::string msg = std::string(op) + " " + std::string(key);
  if (missingErrno(e)) return ErrNotExist.Wrap(msg);
  return errnoErr(std::move(msg), e);
}

Error notExist(std::string_view op, std::string_view key) { return ErrNotExist.Wrap(std::string(op) + " " + std::string(key)); }

std::vector<std::string> segments(const std::string& clean) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = clean.find('/', start);
    out.emplace_back(clean.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Info infoOf(const struct stat& st) {
  Info in;
  in.Size = st.st_size;
  in.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return in;
}

// The open directories from the root down to the parent of a key's last
// segment: dirs[0] is the root, dirs[k] the directory segs[0..k).
struct Chain {
  std::vector<std::string> segs;
  std::vector<Fd> dirs;
  // The shallowest of dirs that gets a new entry: the leaf's parent, or the
  // parent of the first directory made for the chain.
  size_t syncFrom = 0;
  int parent() const { return dirs.back().get(); }
  const std::string& leaf() const { return segs.back(); }

  // The path of dirs[k] below `root`.
  std::string dirPath(const std::string& root, size_t k) const {
    std::string p = root;
    for (size_t i = 0; i < k; ++i) p += "/" + segs[i];
    return p;
  }

  // Makes the entries written in the chain durable, deepest first: without
  // this a power loss can lose the name of a file renamed into place. With
  // a batch the directories are noted for its Sync instead.
  Result<void> syncEntries(std::string_view op, std::string_view key, const std::string& root,
                           SyncBatch* batch) const {
    for (size_t k = dirs.size(); k-- > syncFrom;) {
      if (batch) batch->AddDir(dirPath(root, k));
      else if (::fsync(dirs[k].get()) != 0) return Fail(sysErr(op, key, errno));
    }
    return Ok();
  }

  // Removes the directories above the leaf that are empty now, deepest
  // first, stopping at the first that is not; never the root.
  void prune() const {
    for (size_t k = dirs.size() - 1; k >= 1; --k) {
      if (::unlinkat(dirs[k - 1].get(), segs[k - 1].c_str(), AT_REMOVEDIR) != 0) return;
    }
  }
};

// Opens the chain of `key` below `root`; with `create` missing directories
// are made (mode 0755). No directory below the root is entered through a
// link: such a path does not exist (open) or cannot be written (create).
Result<Chain> openChain(const std::string& root, std::string_view op, std::string_view key, bool create) {
  auto clean = CleanKey(key);
  if (!clean) return Fail(clean.error());
  Chain c;
  c.segs = segments(*clean);
  c.syncFrom = c.segs.size() - 1;
  // A directory is made only when opening it finds nothing: most keys go
  // into directories that exist, and a failing mkdir per level cost a
  // system call each.
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0 && create && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    top = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (top.get() < 0) return Fail(sysErr(op, *clean, errno));
  c.dirs.push_back(std::move(top));
  for (size_t i = 0; i + 1 < c.segs.size(); ++i) {
    const char* name = c.segs[i].c_str();
    int at = c.dirs.back().get();
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd d(::openat(at, name, kDirFlags));
    if (d.get() < 0 && create && errno == ENOENT) {
      if (::mkdirat(at, name, 0755) == 0) c.syncFrom = std::min(c.syncFrom, i);
      else if (errno != EEXIST) return Fail(sysErr(op, *clean, errno));
      d = Fd(::openat(at, name, kDirFlags));
    }
    if (d.get() < 0) {
      int e = errno;
      if (create && missingErrno(e)) return Fail(Error::Plain(std::string(op) + " " + *clean + ": not a directory"));
      return Fail(sysErr(op, *clean, e));
    }
    c.dirs.push_back(std::move(d));
  }
  return c;
}

// The regular file `name` in `dir` (not a link), or nothing.
std::optional<struct stat> regularAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

class LocalObject final : public Object, public FileBacked {
 public:
  LocalObject(Fd fd, std::string key) : fd_(std::move(fd)), key_(std::move(key)) {}
  int FileDescriptor() const override { return fd_.get(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_.get() < 0) return Fail(Error::Plain("read " + key_ + ": file already closed"));
    for (;;) {
      ssize_t k = ::read(fd_.get(), buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return Fail(sysErr("read", key_, errno));
    }
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_.get() < 0) return Fail(Error::Plain("seek " + key_ + ": file already closed"));
    int w = whence == Whence::Set ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_.get(), offset, w);
    if (r < 0) return Fail(sysErr("seek", key_, errno));
    return static_cast<int64_t>(r);
  }
  Result<void> Close() override {
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(sysErr("close", key_, errno));
    return Ok();
  }

 private:
  Fd fd_;
  std::string key_;
};

Result<void> writeAllOrFail(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoErr("write", errno));
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

// Copies `r` to `fd`; the copy error or the write error. With `sync` the
// bytes are durable before the file is renamed into place; without, their
// writing to disk is only begun, so that the batch's later sync finds most
// of them written.
Result<void> copyInto(int fd, Reader& r, bool sync) {
  if (auto* bytes = dynamic_cast<BytesReader*>(&r)) {
    // Bytes in memory are written as they are: a copy buffer cost more
    // (its allocation and first touch) than writing a small file.
    const std::string_view all = bytes->Take();
    if (auto w = writeAllOrFail(fd, all.data(), all.size()); !w) return w;
  } else {
    // Left uninitialised: zeroing it cost more than the copy of a small file.
    constexpr size_t kBuf = 256 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
    for (;;) {
      auto n = r.Read(buf.get(), kBuf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto w = writeAllOrFail(fd, buf.get(), *n); !w) return w;
    }
  }
  if (!sync) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return Ok();
  }
  if (::fdatasync(fd) != 0) return Fail(errnoErr("sync", errno));
  return Ok();
}

Result<void> put(const std::string& root, std::string_view key, Reader& r, SyncBatch* batch,
                 const Local::Options& o) {
  auto c = openChain(root, "put", key, true);
  if (!c) return Fail(c.error());
  // The process id once: the server never forks without exec.
  static const pid_t pid = ::getpid();
  std::string tmp = c->leaf() + ".kr-tmp" + std::to_string(pid) + "-" + std::to_string(++tmpCounter);
  int parent = c->parent();
  Fd fd(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(sysErr("put", key, errno));
  auto dropTmp = [&] { ::unlinkat(parent, tmp.c_str(), 0); };
  Fd hooked(o.BytesTo ? o.BytesTo() : -1);
  if (auto w = copyInto(hooked.get() >= 0 ? hooked.get() : fd.get(), r, batch == nullptr); !w) {
    fd.reset();
    dropTmp();
    return w;
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    dropTmp();
    return Fail(sysErr("put", key, e));
  }
  if (::renameat(parent, tmp.c_str(), parent, c->leaf().c_str()) != 0) {
    int e = errno;
    dropTmp();
    return Fail(sysErr("put", key, e));
  }
  if (batch) batch->AddFile(c->dirPath(root, c->dirs.size() - 1) + "/" + c->leaf());
  return c->syncEntries("put", key, root, batch);
}

Result<void> rename(const std::string& root, std::string_view from, std::string_view to, SyncBatch* batch) {
  auto clean = CleanKey(to);
  if (!clean) return Fail(clean.error());
  auto src = openChain(root, "rename", from, false);
  if (!src) return Fail(src.error());
  if (!regularAt(src->parent(), src->leaf().c_str())) return Fail(notExist("rename", from));
  auto dst = openChain(root, "rename", *clean, true);
  if (!dst) return Fail(dst.error());
  if (::renameat(src->parent(), src->leaf().c_str(), dst->parent(), dst->leaf().c_str()) != 0) {
    return Fail(sysErr("rename", from, errno));
  }
  if (auto s = dst->syncEntries("rename", *clean, root, batch); !s) return s;
  // The name left the source directory too (unless it is the same one).
  if (src->segs.size() != dst->segs.size() ||
      !std::equal(src->segs.begin(), src->segs.end() - 1, dst->segs.begin())) {
    if (batch) batch->AddDir(src->dirPath(root, src->dirs.size() - 1));
    else if (::fsync(src->parent()) != 0) return Fail(sysErr("rename", from, errno));
  }
  src->prune();
  return Ok();
}

// Opens `path` and syncs it (`dir`: a directory and all of it, else the
// file's bytes).
Result<void> syncPath(const std::string& path, bool dir) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : O_NONBLOCK);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Fail(sysErr("sync", path, errno));
  if ((dir ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) return Fail(sysErr("sync", path, errno));
  return Ok();
}

// Walks the directory open at `dir` whose keys begin with `prefix`. A true
// `stop` ends every level (the callback asked to skip everything). `temps`
// reports only the temporary files of Put, which the walk otherwise skips.
Result<void> walkDir(const Context& ctx, int dir, const std::string& prefix, int depth, const WalkFn& fn,
                     bool& stop, bool temps) {
  std::vector<std::string> names;
  {
    int dup = ::dup(dir);
    if (dup < 0) return Fail(sysErr("walk", prefix, errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int e = errno;
      ::close(dup);
      return Fail(sysErr("walk", prefix, e));
    }
    ::rewinddir(d);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return Fail(sysErr("walk", prefix, e));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto err = ctx.Err()) return Fail(*err);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string key = prefix + name;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxWalkDepth) return Fail(Error::Plain("walk " + key + ": directories nested too deeply"));
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return Fail(sysErr("walk", key, errno));
      if (auto r = walkDir(ctx, sub.get(), key + "/", depth + 1, fn, stop, temps); !r || stop) return r;
      continue;
    }
    if ((name.find(".kr-tmp") != std::string::npos) != temps || !S_ISREG(st.st_mode)) continue;
    if (auto r = fn(key, infoOf(st)); !r) {
      if (IsSkipAll(r.error())) {
        stop = true;
        return Ok();
      }
      return r;
    }
  }
  return Ok();
}

// openat2 with its resolve flags; ENOSYS on a kernel without it.
int openResolved(int at, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

std::atomic<bool> noOpenat2{false};

// The regular file `path` (the root and a clean key joined), opened in one
// walk that refuses every link on the way: a file answer costs four system
// calls instead of two per directory level plus four. Nothing when the walk
// finds a link, a special file or no file: the caller then takes the walk
// one directory at a time, which tells these apart.
std::optional<std::pair<Fd, struct stat>> openDirect(const std::string& path) {
  struct stat pre {};
  // Special files are never opened, as in the walk by directories.
  if (::fstatat(AT_FDCWD, path.c_str(), &pre, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(pre.st_mode)) return std::nullopt;
  Fd fd(openResolved(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  if (fd.get() < 0) {
    // EPERM: a system call filter that does not know it.
    if (errno == ENOSYS || errno == EPERM) noOpenat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct stat st {};
  // The file looked at is the file opened (no swap in between).
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != pre.st_dev || st.st_ino != pre.st_ino)
    return std::nullopt;
  return std::pair{std::move(fd), st};
}

}  // namespace

Result<std::pair<std::unique_ptr<Object>, Info>> Local::Open(const Context&, std::string_view key) {
  // A root reached through a link (allowed) would fail every direct walk:
  // that is learnt once.
  if (rootLinked_.load(std::memory_order_relaxed) != 2 && !noOpenat2.load(std::memory_order_relaxed)) {
    auto clean = CleanKey(key);
    if (!clean) return Fail(clean.error());
    if (auto direct = openDirect(dir_ + "/" + *clean)) {
      if (rootLinked_.load(std::memory_order_relaxed) == 0) rootLinked_.store(1, std::memory_order_relaxed);
      std::unique_ptr<Object> obj = std::make_unique<LocalObject>(std::move(direct->first), std::string(key));
      return std::pair{std::move(obj), infoOf(direct->second)};
    }
    if (rootLinked_.load(std::memory_order_relaxed) == 0) {
      Fd root(openResolved(AT_FDCWD, dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS));
      if (root.get() >= 0) rootLinked_.store(1, std::memory_order_relaxed);
      else if (errno == ELOOP) rootLinked_.store(2, std::memory_order_relaxed);
    }
  }
  auto c = openChain(dir_, "open", key, false);
  if (!c) return Fail(c.error());
  const char* leaf = c->leaf().c_str();
  // Special files are never opened: a FIFO would block, a device may act.
  if (!regularAt(c->parent(), leaf)) return Fail(notExist("open", key));
  Fd fd(::openat(c->parent(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysErr("open", key, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysErr("open", key, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notExist("open", key));
  std::unique_ptr<Object> obj = std::make_unique<LocalObject>(std::move(fd), std::string(key));
  return std::pair{std::move(obj), infoOf(st)};
}

Result<Info> Local::Stat(const Context&, std::string_view key) {
  auto c = openChain(dir_, "stat", key, false);
  if (!c) return Fail(c.error());
  auto st = regularAt(c->parent(), c->leaf().c_str());
  if (!st) return Fail(notExist("stat", key));
  return infoOf(*st);
}

Result<void> Local::Put(const Context&, std::string_view key, Reader& r) { return put(dir_, key, r, nullptr, opts_); }

Result<void> Local::PutDeferred(const Context&, std::string_view key, Reader& r, SyncBatch& b) {
  return put(dir_, key, r, &b, opts_);
}

Result<void> Local::Delete(const Context&, std::string_view key) {
  auto c = openChain(dir_, "delete", key, false);
  if (!c) return IsNotExist(c.error()) ? Ok() : Fail(c.error());
  const char* leaf = c->leaf().c_str();
  if (::unlinkat(c->parent(), leaf, 0) != 0) {
    int e = errno;
    // An empty directory named by the key goes as well, as a file would.
    if (e == EISDIR && ::unlinkat(c->parent(), leaf, AT_REMOVEDIR) == 0) {
    } else if (!missingErrno(e)) {
      return Fail(sysErr("delete", key, e));
    }
  }
  c->prune();
  return Ok();
}

Result<void> Local::Rename(const Context&, std::string_view from, std::string_view to) {
  return rename(dir_, from, to, nullptr);
}

Result<void> Local::RenameDeferred(const Context&, std::string_view from, std::string_view to, SyncBatch& b) {
  return rename(dir_, from, to, &b);
}

namespace {

Result<void> walkRoot(const Context& ctx, const std::string& root, const WalkFn& fn, bool temps) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(sysErr("walk", root, errno));
  }
  bool stop = false;
  return walkDir(ctx, top.get(), "", 0, fn, stop, temps);
}

}  // namespace

Result<void> Local::Walk(const Context& ctx, const WalkFn& fn) { return walkRoot(ctx, dir_, fn, false); }

Result<int> Local::RemoveTemporary(const Context& ctx, std::chrono::system_clock::time_point before) {
  std::vector<std::string> left;
  auto walked = walkRoot(ctx, dir_, [&](const std::string& key, const Info& in) -> Result<void> {
    if (in.ModTime < before) left.push_back(key);
    return Ok();
  }, true);
  if (!walked) return Fail(walked.error());
  int removed = 0;
  for (const auto& key : left) {
    // Delete prunes the directories the file leaves empty, as a crashed
    // upload into a new month would leave one.
    KR_TRY(Delete(ctx, key));
    ++removed;
  }
  return removed;
}

// Files first: a directory entry is worth keeping only once the bytes it
// names are on disk.
Result<void> SyncBatch::Sync() {
  std::vector<std::string> files = std::exchange(files_, {});
  std::vector<std::string> dirs(dirs_.begin(), dirs_.end());
  dirs_.clear();
  for (const auto& f : files)
    if (auto r = syncPath(f, false); !r) return r;
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(dirs.begin(), dirs.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  for (const auto& d : dirs)
    if (auto r = syncPath(d, true); !r) return r;
  return Ok();
}

}  // namespace kr::storage
