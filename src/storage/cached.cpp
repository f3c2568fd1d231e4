// The disk cache. Every file of a cached object is named by the SHA-256 of
// its key and a generation number, so that a newer commit of a key never
// overwrites the files an open reader of the older one still reads.
#include "storage/cached.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "storage/s3.h"
#include "storage/internal/s3.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::storage {

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::system_clock;

// Least time between two updates of an entry's last-use time, so that a busy object does not cost
// a file time update on each read.
constexpr auto kTouchEvery = std::chrono::seconds(60);

// ---- times as RFC 3339 text ----

std::string formatTime(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns, sec
  // is 0 and frac is -1; borrowing a second gives sec -1 and frac 999999999, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The fraction is printed with nine digits and then loses its trailing zeros: 500000000 becomes
  // ".5". As frac is not zero here, the trimming stops at a digit before it reaches the dot.
  if (frac) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// Reads what formatTime writes, and numeric zone offsets too. Text without a zone or with anything
// after it gives nullopt, which makes rebuild discard the entry.
std::optional<Clock::time_point> parseTime(std::string_view s) {
  struct tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  int64_t frac = 0;
  if (*end == '.') {
    int digits = 0;
    for (++end; *end >= '0' && *end <= '9'; ++end, ++digits) {
      // Digits past the ninth are skipped but still counted, so a finer fraction is truncated to
      // nanoseconds. Shorter ones are scaled up below: ".5" gives 5 after one digit, then eight
      // multiplications make it 500000000.
      if (digits < 9) frac = frac * 10 + (*end - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (*end == 'Z') {
    ++end;
  } else if (*end == '+' || *end == '-') {
    int hh = 0, mm = 0;
    if (sscanf(end + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (*end == '-' ? -1 : 1);
    end += 6;
  } else {
    return std::nullopt;
  }
  if (*end != '\0') return std::nullopt;
  // The offset is subtracted because the text holds local time: 12:00:00+02:00 has an offset of
  // 7200 and becomes 10:00:00 UTC. timegm is used since mktime would apply the server's own zone.
  int64_t sec = static_cast<int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(frac)));
}

// The JSON content of a .meta file. The key is stored because the file name holds only its hash,
// from which rebuild could not recover it.
struct metaRec {
  std::string Key;
  int64_t Size = 0;
  std::string ModTime;
  static const FieldTable<metaRec>& Fields() {
    static const FieldTable<metaRec> t{{"key", &metaRec::Key}, {"size", &metaRec::Size}, {"mod_time", &metaRec::ModTime}};
    return t;
  }
};

// ---- small file helpers ----

bool writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// A file that cannot be opened reads as empty, so setUp sees a missing cache-id as a mismatch, and
// rebuild gets no valid JSON from an unreadable .meta.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new file "<prefix>XXXXXX" in dir, open for writing; -1 on failure.
int tempIn(const std::string& dir, const char* prefix, std::string& path) {
  path = dir + "/" + prefix + "XXXXXX";
  // mkostemp replaces the X characters inside `path` itself, so the caller gets the final name
  // back through the reference.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

// Continues after partial writes and interrupted calls until all n bytes are out. On failure the
// file may hold part of the data, so callers must throw it away.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads errno, so it has to be called before another library call can change it.
Error sysErr(std::string_view what) { return Error::Plain("media cache: " + std::string(what) + ": " + std::strerror(errno)); }

// A reader over an open file descriptor; closing runs `onClose` once.
class fdObject : public Object, public FileBacked {
 public:
  // Takes ownership of fd. onClose may take the cache's lock, as it does for cached entries, so
  // such a reader must not be closed or destroyed while that lock is held.
  fdObject(int fd, std::function<void()> onClose) : fd_(fd), onClose_(std::move(onClose)) {}
  int FileDescriptor() const override { return fd_; }
  ~fdObject() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Fail(ErrReaderClosed);
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(sysErr("read"));
    }
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_ < 0) return Fail(ErrReaderClosed);
    int w = whence == Whence::Set ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
    off_t at = ::lseek(fd_, offset, w);
    if (at < 0) return Fail(sysErr("seek"));
    return static_cast<int64_t>(at);
  }
  Result<void> Close() override {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    // Cleared even when close failed, because the descriptor must not be closed twice: its number
    // may already belong to another file. A later Close, including the destructor's, then does
    // nothing.
    fd_ = -1;
    // The callback is moved out before it runs, so it runs once, and what it captured, such as the
    // reference that keeps the cache alive, is released right after.
    if (onClose_) std::exchange(onClose_, nullptr)();
    if (rc != 0) return Fail(sysErr("close"));
    return Ok();
  }

 private:
  int fd_;
  std::function<void()> onClose_;
};

// ---- the cache ----

struct centry;
using entryList = std::list<std::shared_ptr<centry>>;

// One cached object. While it is in the cache, `elem` is its own position in the LRU list. `refs`
// counts open readers; a dropped entry is `doomed`, and its files stay on disk until the last of
// them closes. All of it is guarded by the cache's lock, except key, name and info, which do not
// change once the entry is published.
struct centry {
  std::string key;
  std::string name;  // hash + "." + generation
  Info info;
  entryList::iterator elem;
  int refs = 0;
  bool doomed = false;
  Clock::time_point touched;
};

// One download or upload under way. `done` and `err` are guarded by `m`;
// `direct` is set before done; `stale` is guarded by the cache's lock.
struct cfill {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  bool direct = false;
  bool stale = false;
};
using fillMap = std::unordered_map<std::string, std::shared_ptr<cfill>>;

// Copies every byte that passes to the upload into a temporary file while
// it stays within the limit; it never fails the upload itself.
class cacheTee final : public Reader {
 public:
  cacheTee(Reader& src, int fd, int64_t limit) : src_(src), fd_(fd), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = src_.Read(buf, n);
    if (!got || *got == 0) return got;
    // Counted even after copying stopped, so that n_ is the full length that passed. With a limit
    // of 100 and two reads of 60 bytes, the second brings n_ to 120 and sets over_; the file stays
    // at 60 bytes and Put discards it.
    n_ += static_cast<int64_t>(*got);
    if (over_ || err_) return got;
    if (n_ > limit_) {
      over_ = true;
    } else if (!writeAll(fd_, buf, *got)) {
      err_ = true;
    }
    return got;
  }
  int64_t n_ = 0;
  bool over_ = false;
  bool err_ = false;

 private:
  Reader& src_;
  int fd_;
  int64_t limit_;
};

// Wraps another Storage and keeps whole objects on local disk. Reads fill the cache and uploads
// are copied into it on their way through. Slow work, meaning calls to inner_ and copying, runs
// without mu_, so a change of the key in the meantime is signalled through the `stale` flag of the
// fill. Open readers hold a shared reference to the cache, so it has to be owned by a shared_ptr.
class Cached final : public Storage,
                     public Checker,
                     public SizeReporter,
                     public Unwrapper,
                     public std::enable_shared_from_this<Cached> {
 public:
  Cached(std::shared_ptr<Storage> inner, std::string dir, int64_t max, CachedOptions opts)
      : inner_(std::move(inner)),
        dir_(std::move(dir)),
        objDir_(dir_ + "/objects"),
        tmpDir_(dir_ + "/tmp"),
        max_(max),
        maxEntry_(max / 10),
        now_(opts.Now ? std::move(opts.Now) : [] { return Clock::now(); }),
        gen_(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()) {}

  bool setUp();

  Result<void> Delete(const Context& ctx, std::string_view key) override;
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override;
  Result<void> Put(const Context& ctx, std::string_view key, Reader& r) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view key) override;
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override { return inner_->Walk(ctx, fn); }
  Result<void> Check(const Context& ctx) override {
    if (auto* c = Offers<Checker>(inner_)) return c->Check(ctx);
    return Ok();
  }
  // Bytes and number of the entries that can still be found. Dropped entries whose files wait for
  // a reader are not included, so the disk may hold more for a while.
  std::pair<int64_t, int64_t> Size() const override {
    std::lock_guard l(mu_);
    return {total_, static_cast<int64_t>(entries_.size())};
  }
  std::shared_ptr<Storage> Unwrap() const override { return inner_; }

 private:
  // Files are spread over subdirectories named by the first two hex digits of the hash, so that no
  // single directory holds them all.
  std::string subDir(const std::string& name) const { return objDir_ + "/" + name.substr(0, 2); }
  std::string dataPath(const std::string& name) const { return subDir(name) + "/" + name + ".data"; }
  std::string metaPath(const std::string& name) const { return subDir(name) + "/" + name + ".meta"; }
  // The .meta goes first: if the process ends between the two calls, a .data without .meta
  // remains, which rebuild deletes.
  void removeFiles(const std::string& name) const {
    ::unlink(metaPath(name).c_str());
    ::unlink(dataPath(name).c_str());
  }

  void rebuild();
  // The rest run with mu_ held.
  void drop(std::shared_ptr<centry> e);  // by value: the map may hold the only reference
  void invalidate(const std::string& key);
  void evict();
  std::unique_ptr<Object> openEntry(const std::shared_ptr<centry>& e);
  static void staleOut(fillMap& m, const std::string& key);

  void invalidateNow(const std::string& key) {
    std::lock_guard l(mu_);
    invalidate(key);
  }
  void finish(const std::string& key, const std::shared_ptr<cfill>& f, fillMap& m, std::optional<Error> err);
  bool wait(const Context& ctx, cfill& f);
  Result<std::pair<std::unique_ptr<Object>, Info>> download(const Context& ctx, const std::string& key,
                                                            const std::shared_ptr<cfill>& f);
  std::pair<std::unique_ptr<Object>, bool> commit(const std::string& key, const std::shared_ptr<cfill>& f,
                                                  const std::string& tmp, bool open, const Info& info);
  void closed(const std::shared_ptr<centry>& e, std::optional<Clock::time_point> touch);

  const std::shared_ptr<Storage> inner_;
  // dir_ must stay declared before the other two, because members are initialized in this order
  // and both are built from it.
  const std::string dir_, objDir_, tmpDir_;
  const int64_t max_, maxEntry_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  // entries_ and lru_ hold the same entries, and total_ is the sum of their sizes. Insertions and
  // drop change all three together under mu_.
  std::unordered_map<std::string, std::shared_ptr<centry>> entries_;
  entryList lru_;  // most recently used first
  int64_t total_ = 0;
  // Downloads under way by key; an Open that finds one here waits for it instead of starting
  // another.
  fillMap fills_;
  // Uploads under way by key. Nobody waits for these; they are listed so that a change of the key
  // can mark them stale.
  fillMap writes_;
  int64_t gen_;
};

// Prepares the directory before the cache is shared. On false, NewCached goes on with the inner
// storage alone.
bool Cached::setUp() {
  std::error_code ec;
  fsys::create_directories(dir_, ec);
  if (ec || !fsys::is_directory(dir_)) return false;
  ::chmod(dir_.c_str(), 0700);

  std::string id = "storage";
  if (auto* c = Offers<CacheIdentified>(inner_)) id = c->CacheID();
  const std::string idPath = dir_ + "/cache-id";
  // Entries belong to the storage whose identity is recorded here, so another identity empties the
  // cache. The objects are removed before the new identity is written: if the process ends in
  // between, the old one still mismatches and the next start clears again.
  if (readFile(idPath) != id) {
    fsys::remove_all(objDir_, ec);
    if (!writeFile(idPath + ".tmp", id) || ::rename((idPath + ".tmp").c_str(), idPath.c_str()) != 0) return false;
  }
  // Temporary files of an earlier run belong to no reader or fill of this one.
  fsys::remove_all(tmpDir_, ec);
  if (::mkdir(tmpDir_.c_str(), 0700) != 0) return false;
  if (::mkdir(objDir_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  rebuild();
  return true;
}

// Restores the index from disk. A .meta file leads to its .data, and a pair that fails a check is
// deleted; the survivors are put in order of last use. It reads the directories without the lock,
// so it must run before other threads use the cache.
void Cached::rebuild() {
  struct cand {
    std::string key, name;
    Info info;
    Clock::time_point touched;
    int64_t gen;
  };
  std::unordered_map<std::string, cand> found;
  std::error_code ec;
  for (const auto& sub : fsys::directory_iterator(objDir_, ec)) {
    if (!sub.is_directory(ec)) continue;
    std::vector<std::string> names;
    // The names are collected first, so that files are not deleted while the directory is being
    // read.
    for (const auto& f : fsys::directory_iterator(sub.path(), ec)) names.push_back(f.path().filename().string());
    const std::string dir = sub.path().string() + "/";
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    for (const auto& n : names) {
      // A .data with its .meta is handled when the loop reaches the .meta. Anything else that is
      // not a .meta, such as a .data left alone or a .meta.tmp, comes from an interrupted step and
      // is removed.
      if (n.ends_with(".data") && has(n.substr(0, n.size() - 5) + ".meta")) continue;
      if (!n.ends_with(".meta")) {
        fsys::remove_all(dir + n, ec);
        continue;
      }
      const std::string base = n.substr(0, n.size() - 5);
      auto dropBoth = [&] {
        ::unlink((dir + base + ".meta").c_str());
        ::unlink((dir + base + ".data").c_str());
      };
      size_t dot = base.find('.');
      std::string hash = base.substr(0, dot);
      int64_t gen = 0;
      bool ok = dot != std::string::npos;
      if (ok) {
        std::string g = base.substr(dot + 1);
        char* end = nullptr;
        // strtoll reports overflow only through errno and leaves it alone on success, so an older
        // error has to be cleared first.
        errno = 0;
        long long v = std::strtoll(g.c_str(), &end, 10);
        ok = !g.empty() && end && *end == '\0' && errno == 0;
        gen = v;
      }
      metaRec m;
      ok = ok && DecodeJSON(readFile(dir + n), m).has_value();
      struct stat st{};
      ok = ok && ::stat((dir + base + ".data").c_str(), &st) == 0 && S_ISREG(st.st_mode);
      // The name must be the hash of the stored key and the length must match the stored size, so
      // a truncated or misplaced file is not served under that key.
      ok = ok && hash.size() == 64 && hash == Sha256Hex(m.Key) && st.st_size == m.Size;
      auto mod = ok ? parseTime(m.ModTime) : std::nullopt;
      if (!mod) {
        dropBoth();
        continue;
      }
      // The modification time of the .data file serves as the time of last use; closed() updates
      // it for this purpose. The object's own time comes from the .meta.
      cand c{m.Key, base, Info{m.Size, *mod},
             Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
             gen};
      auto it = found.find(c.key);
      // Two generations of one key can be on disk, for instance when the process ended while a
      // reader held the older one. The higher number is the newer commit and wins: of 5 and 7, the
      // files of 5 are removed, whichever was found first.
      if (it != found.end()) {
        cand& other = it->second;
        const cand& loser = other.gen > c.gen ? c : other;
        removeFiles(loser.name);
        if (other.gen > c.gen) continue;
        other = std::move(c);
        continue;
      }
      found.emplace(c.key, std::move(c));
    }
  }
  std::vector<cand> all;
  for (auto& [k, c] : found) all.push_back(std::move(c));
  // Oldest first, because each entry is pushed to the front below and the most recently used has
  // to end up there.
  std::sort(all.begin(), all.end(), [](const cand& a, const cand& b) { return a.touched < b.touched; });

  std::lock_guard l(mu_);
  for (auto& c : all) {
    auto e = std::make_shared<centry>();
    e->key = c.key;
    e->name = c.name;
    e->info = c.info;
    e->touched = c.touched;
    lru_.push_front(e);
    e->elem = lru_.begin();
    entries_[e->key] = e;
    total_ += e->info.Size;
    // New names must lie above every restored generation, or a later commit could reuse a name or
    // lose to an older file at the next rebuild.
    gen_ = std::max(gen_, c.gen);
  }
  // The limit may be lower than in the run that wrote these files.
  evict();
}

// Takes the entry out of the index at once, but deletes its files only if nobody reads them;
// otherwise closed() does so for the last reader. A second call on the same entry does nothing, so
// total_ is not reduced twice.
void Cached::drop(std::shared_ptr<centry> e) {
  if (e->doomed) return;
  e->doomed = true;
  entries_.erase(e->key);
  lru_.erase(e->elem);
  total_ -= e->info.Size;
  if (e->refs == 0) removeFiles(e->name);
}

// Tells a running fill that its bytes may be outdated, so commit will not publish them. It is also
// taken off the map, so the next Open starts a fresh download instead of joining this one.
void Cached::staleOut(fillMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  it->second->stale = true;
  m.erase(it);
}

// To be called around every change of a key: it removes the finished entry as well as downloads
// and uploads that could still publish one.
void Cached::invalidate(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) drop(it->second);
  staleOut(fills_, key);
  staleOut(writes_, key);
}

void Cached::evict() {
  while (total_ > max_ && !lru_.empty()) drop(lru_.back());
}

// Opens a reader and marks the entry as just used. A null result means that the file could not be
// opened; the entry is then dropped, so the caller's next lookup misses and downloads again.
std::unique_ptr<Object> Cached::openEntry(const std::shared_ptr<centry>& e) {
  int fd = ::open(dataPath(e->name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    drop(e);
    return nullptr;
  }
  ++e->refs;
  // splice moves the node without copying it, so e->elem stays valid.
  lru_.splice(lru_.begin(), lru_, e->elem);
  std::optional<Clock::time_point> touch;
  auto now = now_();
  // The new time is set in memory now, so other readers within the next minute skip this, while
  // the file itself is touched on close, outside the lock.
  if (now - e->touched > kTouchEvery) {
    e->touched = now;
    touch = now;
  }
  return std::make_unique<fdObject>(fd, [self = shared_from_this(), e, touch] { self->closed(e, touch); });
}

// Runs when a reader closes. The file time is set before the reference is given up, since until
// then even a doomed entry still has its files.
void Cached::closed(const std::shared_ptr<centry>& e, std::optional<Clock::time_point> touch) {
  if (touch) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(touch->time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, dataPath(e->name).c_str(), ts, 0);
  }
  std::lock_guard l(mu_);
  if (--e->refs == 0 && e->doomed) removeFiles(e->name);
}

// Ends a fill and wakes its waiters. It leaves the map before `done` is set, so a waiter that
// tries again cannot find the same finished fill. The comparison with f matters because after
// staleOut the key may already belong to a newer fill.
void Cached::finish(const std::string& key, const std::shared_ptr<cfill>& f, fillMap& m, std::optional<Error> err) {
  {
    std::lock_guard l(mu_);
    if (auto it = m.find(key); it != m.end() && it->second == f) m.erase(it);
  }
  std::lock_guard l(f->m);
  f->err = std::move(err);
  f->done = true;
  f->cv.notify_all();
}

// Waits for the fill in short slices so that the waiter's own context ends
// the wait without a callback left on it.
bool Cached::wait(const Context& ctx, cfill& f) {
  std::unique_lock l(f.m);
  while (!f.done) {
    if (ctx.Done()) return false;
    f.cv.wait_for(l, std::chrono::milliseconds(20));
  }
  return true;
}

// Serves from the cache, joins a running download or starts one. The loop repeats whenever the
// state it relied on has changed, and each round looks everything up again under the lock.
Result<std::pair<std::unique_ptr<Object>, Info>> Cached::Open(const Context& ctx, std::string_view key) {
  auto k = CleanKey(key);
  if (!k) return Fail(k.error());
  for (;;) {
    std::unique_lock l(mu_);
    if (auto it = entries_.find(*k); it != entries_.end()) {
      auto e = it->second;
      auto obj = openEntry(e);
      // The lock is released before the reader can be destroyed, because closing it takes mu_
      // again.
      l.unlock();
      if (obj) return std::pair{std::move(obj), e->info};
      continue;
    }
    if (auto it = fills_.find(*k); it != fills_.end()) {
      auto f = it->second;
      l.unlock();
      if (!wait(ctx, *f)) return Fail(*ctx.Err());
      if (f->err) {
        // The download ended because its own caller gave up, which says nothing about this one.
        // Trying again may make this caller the one that downloads. Other errors are shared by all
        // waiters.
        if (f->err->Is(ErrCanceled) || f->err->Is(ErrDeadlineExceeded)) continue;
        return Fail(*f->err);
      }
      bool stale;
      {
        std::lock_guard g(mu_);
        stale = f->stale;
      }
      // No entry to wait for: the object was not taken into the cache, or the key changed during
      // the download and the bytes may be old. Each waiter then reads from the inner storage
      // itself.
      if (f->direct || stale) return inner_->Open(ctx, *k);
      continue;
    }
    auto f = std::make_shared<cfill>();
    // Registered under the same lock as the lookups above, so of several callers that miss at once
    // only one downloads.
    fills_[*k] = f;
    l.unlock();
    return download(ctx, *k, f);
  }
}

// Copies the whole object to a temporary file before returning, then commits it and hands out a
// reader on the local copy. Every way out calls finish, as waiters would otherwise wait until
// their own contexts end.
Result<std::pair<std::unique_ptr<Object>, Info>> Cached::download(const Context& ctx, const std::string& key,
                                                                  const std::shared_ptr<cfill>& f) {
  auto opened = inner_->Open(ctx, key);
  if (!opened) {
    finish(key, f, fills_, opened.error());
    return Fail(opened.error());
  }
  auto& [obj, info] = *opened;
  std::string tmp;
  // An object that is too large, or for which no temporary file can be made, is streamed straight
  // from the inner storage.
  int fd = info.Size <= maxEntry_ ? tempIn(tmpDir_, "fill-", tmp) : -1;
  if (fd < 0) {
    {
      std::lock_guard l(f->m);
      // Must be set before finish, since the waiters look at it as soon as they wake.
      f->direct = true;
    }
    finish(key, f, fills_, std::nullopt);
    return std::move(*opened);
  }

  std::optional<Error> err;
  int64_t n = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = obj->Read(buf.data(), buf.size());
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) break;
    if (!writeAll(fd, buf.data(), *got)) {
      err = sysErr("write " + tmp);
      break;
    }
    n += static_cast<int64_t>(*got);
  }
  (void)obj->Close();
  // A stream that ended early or ran long must not be cached as the complete object.
  if (!err && n != info.Size) err = ErrUnexpectedEOF;
  if (::close(fd) != 0 && !err) err = sysErr("close " + tmp);
  if (err) {
    ::unlink(tmp.c_str());
    finish(key, f, fills_, err);
    return Fail(*err);
  }

  auto [reader, kept] = commit(key, f, tmp, true, info);
  // Only after commit, so that waiters who look again find the new entry.
  finish(key, f, fills_, std::nullopt);
  if (reader) return std::pair{std::move(reader), info};
  // Not kept (invalidated meanwhile, or the files could not be placed):
  // this reader still gets the bytes it downloaded.
  int again = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  // The temporary file is gone if commit had already moved it and could not put it back or removed
  // it as stale. The object is then read from the inner storage.
  if (again < 0) {
    if (!kept) ::unlink(tmp.c_str());
    return inner_->Open(ctx, key);
  }
  // The copy belongs to this reader alone and is deleted when it closes.
  std::unique_ptr<Object> tf = std::make_unique<fdObject>(again, [tmp] { ::unlink(tmp.c_str()); });
  return std::pair{std::move(tf), info};
}

// Moves a finished temporary file into the cache and publishes it, with a reader if `open` is set.
// The bool tells whether the entry was kept; on false the caller has to deal with tmp, which may
// or may not still exist. The file work runs without mu_, hence the two checks of `stale`.
std::pair<std::unique_ptr<Object>, bool> Cached::commit(const std::string& key, const std::shared_ptr<cfill>& f,
                                                        const std::string& tmp, bool open, const Info& info) {
  std::string name;
  {
    std::lock_guard l(mu_);
    name = Sha256Hex(key) + "." + std::to_string(++gen_);
    if (f->stale) return {nullptr, false};
  }
  const std::string data = dataPath(name), meta = metaPath(name);
  if (::mkdir(subDir(name).c_str(), 0700) != 0 && errno != EEXIST) return {nullptr, false};
  // Data first, .meta last: rebuild accepts only complete pairs, so an interruption before the
  // last rename leaves nothing that looks valid.
  if (::rename(tmp.c_str(), data.c_str()) != 0) return {nullptr, false};
  metaRec m{key, info.Size, formatTime(info.ModTime)};
  if (!writeFile(meta + ".tmp", ToJSON(m)) || ::rename((meta + ".tmp").c_str(), meta.c_str()) != 0) {
    ::unlink((meta + ".tmp").c_str());
    ::rename(data.c_str(), tmp.c_str());
    return {nullptr, false};
  }

  std::lock_guard l(mu_);
  // The key may have been changed while the files were being placed. From here to the insertion
  // the lock is held, so no change can slip in between.
  if (f->stale) {
    removeFiles(name);
    return {nullptr, false};
  }
  if (auto it = entries_.find(key); it != entries_.end()) drop(it->second);
  auto e = std::make_shared<centry>();
  e->key = key;
  e->name = name;
  e->info = info;
  e->touched = now_();
  lru_.push_front(e);
  e->elem = lru_.begin();
  entries_[key] = e;
  total_ += info.Size;
  std::unique_ptr<Object> reader;
  if (open) {
    // Opened before evict, so that the reader already holds its reference if the entry were ever
    // dropped.
    reader = openEntry(e);
    if (!reader) return {nullptr, false};
  }
  // The new entry is at the front and at most a tenth of the limit, so older ones go first and it
  // stays.
  evict();
  return {std::move(reader), true};
}

// Uploads to the inner storage and keeps a copy if that works out. Trouble with the copy costs
// only the cache entry; the result is that of the inner Put.
Result<void> Cached::Put(const Context& ctx, std::string_view key, Reader& r) {
  auto k = CleanKey(key);
  if (!k) return Fail(k.error());
  invalidateNow(*k);
  // Without a copy, the key is invalidated again after the upload, because an Open during it may
  // have cached the previous object.
  auto direct = [&] {
    auto res = inner_->Put(ctx, *k, r);
    invalidateNow(*k);
    return res;
  };
  // When the size is known beforehand, a copy that would be too large is not even begun.
  if (auto sized = sizedSource(r); sized && sized->size > maxEntry_) return direct();
  std::string tmp;
  int fd = tempIn(tmpDir_, "put-", tmp);
  if (fd < 0) return direct();

  auto w = std::make_shared<cfill>();
  {
    std::lock_guard l(mu_);
    // Of two uploads of one key that overlap, the one registered earlier may no longer match what
    // is stored at the end, so it loses the right to publish.
    staleOut(writes_, *k);
    writes_[*k] = w;
  }
  cacheTee tee(r, fd, maxEntry_);
  auto res = inner_->Put(ctx, *k, tee);
  if (::close(fd) != 0) tee.err_ = true;

  bool kept = false;
  if (res && !tee.err_ && !tee.over_) {
    // Stat supplies the modification time that the storage assigned, and its size must equal the
    // bytes that passed through the tee, or the copy is not what is stored.
    if (auto st = inner_->Stat(ctx, *k); st && st->Size == tee.n_) kept = commit(*k, w, tmp, false, *st).second;
  }
  if (!kept) ::unlink(tmp.c_str());
  {
    std::lock_guard l(mu_);
    // Without a kept copy, or when another change came in meanwhile, no entry may remain.
    // Otherwise the entry stays, and only downloads still running are marked stale, as they may
    // have begun with the old object.
    if (!kept || w->stale) {
      invalidate(*k);
    } else {
      staleOut(fills_, *k);
    }
  }
  finish(*k, w, writes_, std::nullopt);
  return res;
}

Result<void> Cached::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  auto f = CleanKey(from);
  if (!f) return Fail(f.error());
  auto t = CleanKey(to);
  if (!t) return Fail(t.error());
  // Both keys change their content. They are cleared before the call so that old entries are not
  // served during it, and after it because a read in the meantime may have cached either one's old
  // state.
  auto both = [&] {
    std::lock_guard l(mu_);
    invalidate(*f);
    invalidate(*t);
  };
  both();
  auto res = inner_->Rename(ctx, *f, *t);
  both();
  return res;
}

Result<void> Cached::Delete(const Context& ctx, std::string_view key) {
  auto k = CleanKey(key);
  if (!k) return Fail(k.error());
  invalidateNow(*k);
  auto res = inner_->Delete(ctx, *k);
  // Repeated even when the deletion failed, since the inner storage may have acted before it
  // reported the error. The next Open then asks it again.
  invalidateNow(*k);
  return res;
}

// A cached entry answers without a call to the inner storage. It does not count as a use, so the
// LRU order stays as it is.
Result<Info> Cached::Stat(const Context& ctx, std::string_view key) {
  auto k = CleanKey(key);
  if (!k) return Fail(k.error());
  {
    std::lock_guard l(mu_);
    if (auto it = entries_.find(*k); it != entries_.end()) return it->second->info;
  }
  return inner_->Stat(ctx, *k);
}

}  // namespace

// The cache is optional: with no size, no directory or a failed setUp, the caller gets the inner
// storage unchanged and without an error.
std::shared_ptr<Storage> NewCached(std::shared_ptr<Storage> inner, const std::string& dir, int64_t size,
                                   CachedOptions opts) {
  if (size <= 0 || dir.empty()) return inner;
  auto c = std::make_shared<Cached>(inner, dir, size, std::move(opts));
  if (!c->setUp()) return inner;
  return c;
}

}  // namespace kr::storage
