// The S3 backend's Storage operations, uploads and self-test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/s3.h"
#include "storage/internal/s3.h"
#include "util/crypto.h"

namespace kr::storage {

namespace {

// S3 numbers the parts of an upload from 1 to 10000. With the default part size of 16 MiB that
// allows objects of up to 156.25 GiB.
constexpr int kMaxParts = 10000;

// A request body over a range of a random-access source.
class sectionReader final : public http::BodyReader {
 public:
  // Keeps a reference to src, which must outlive the reader, and a position of its own, so the
  // source's read position plays no part.
  sectionReader(ReaderAt& src, int64_t off, int64_t len) : src_(src), off_(off), left_(len) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    auto k = src_.ReadAt(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_)), off_);
    if (!k) return k;
    // The length has already been promised to the server, so a source that ends early, such as a
    // file cut short meanwhile, is an error and not the end of the body.
    if (*k == 0) return Fail(ErrUnexpectedEOF);
    off_ += static_cast<int64_t>(*k);
    left_ -= static_cast<int64_t>(*k);
    return k;
  }

 private:
  ReaderAt& src_;
  int64_t off_, left_;
};

// Each call starts again at off, so a retry sends the same range from its beginning.
bodyFactory sectionBody(ReaderAt& src, int64_t off, int64_t len) {
  return [&src, off, len] { return std::make_unique<sectionReader>(src, off, len); };
}

// Fills buf from r until it is full or r ends; how many bytes it holds.
Result<size_t> fill(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return Fail(k.error());
    // A read of 0 is the end of r. A result smaller than n therefore proves that the source is
    // used up, which putStream relies on.
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace

// One piece of a multipart upload; size and hash must describe exactly the bytes that body yields.
struct S3::part {
  bodyFactory body;
  int64_t size = 0;
  std::string hash;
};

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Plain("open " + path + ": " + std::strerror(errno)));
  struct stat st{};
  // Only regular files have a fixed size and can be read at any offset, which ReadAt and Size
  // depend on. The descriptor is not yet owned by an object here, so it has to be closed by hand.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::Plain("open " + path + ": not a regular file"));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, path));
}

FileSource::~FileSource() { (void)Close(); }

Result<size_t> FileSource::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(ErrReaderClosed);
  ssize_t k = ::read(fd_, buf, n);
  if (k < 0) return Fail(Error::Plain("read " + path_ + ": " + std::strerror(errno)));
  return static_cast<size_t>(k);
}

Result<int64_t> FileSource::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return Fail(ErrReaderClosed);
  int how = whence == Whence::Set ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, offset, how);
  if (r < 0) return Fail(Error::Plain("seek " + path_ + ": " + std::strerror(errno)));
  return static_cast<int64_t>(r);
}

// Setting fd_ to -1 makes later reads and seeks fail with ErrReaderClosed and keeps a second Close
// from closing a number that may by then belong to another file.
Result<void> FileSource::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return {};
}

Result<size_t> FileSource::ReadAt(char* buf, size_t n, int64_t off) {
  if (fd_ < 0) return Fail(ErrReaderClosed);
  // pread leaves the file position alone, so hashing and sending a range do not disturb Read or
  // Seek.
  ssize_t k = ::pread(fd_, buf, n, off);
  if (k < 0) return Fail(Error::Plain("read " + path_ + ": " + std::strerror(errno)));
  return static_cast<size_t>(k);
}

// Asks the system each time, so the size follows a file that changes. A closed file, or one that
// cannot be examined, gives 0.
int64_t FileSource::Size() const {
  struct stat st{};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Describes what is left of r from its current position on, if r can be both read at offsets and
// sought. A source of 100 bytes standing at 30 gives start 30 and size 70; one standing past its
// end gives size 0.
std::optional<SizedSource> sizedSource(Reader& r) {
  auto* at = dynamic_cast<ReaderAt*>(&r);
  auto* seekable = dynamic_cast<Object*>(&r);
  if (!at || !seekable) return std::nullopt;
  auto pos = seekable->Seek(0, Whence::Current);
  if (!pos) return std::nullopt;
  return SizedSource{at, *pos, std::max<int64_t>(0, at->Size() - *pos)};
}

// The configuration is checked before anything is built, so an S3 made here holds only settings
// that passed validateS3.
Result<std::shared_ptr<S3>> NewS3(S3Config cfg, S3Options opts) {
  auto setup = validateS3(std::move(cfg));
  if (!setup) return Fail(setup.error());
  return std::make_shared<S3>(std::move(*setup), std::move(opts));
}

S3::S3(s3Setup setup, S3Options opts) : cfg_(std::move(setup.cfg)), opts_(std::move(opts)) {
  // The client takes its clock, pauses and deadlines from opts_, not from the opts parameter,
  // which has been moved from by now.
  s3ClientOptions& co = setup.client;
  co.deadlines = opts_.Deadlines;
  co.now = opts_.Now;
  co.jitter = opts_.Jitter;
  co.wait = opts_.Wait;
  co.caFile = opts_.CAFile;
  c_ = std::make_shared<const s3Client>(std::move(co));
  if (opts_.PartSize < 1) opts_.PartSize = 16 << 20;
  if (opts_.ListMaxKeys < 1) opts_.ListMaxKeys = 1000;
}

std::chrono::system_clock::time_point S3::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

Result<std::string> S3::objectKey(std::string_view key) const {
  auto clean = CleanKey(key);
  if (!clean) return Fail(clean.error());
  // Simple concatenation with no separator: prefix "site/" and key "a.png" give "site/a.png". Walk
  // cuts off the same prefix again.
  return cfg_.Prefix + *clean;
}

// Trailing slashes of the endpoint are dropped, so two spellings of the same endpoint share one
// identity.
std::string S3::CacheID() const {
  std::string endpoint = cfg_.Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return "s3|" + endpoint + "|" + cfg_.Bucket + "|" + cfg_.Prefix;
}

Result<void> S3::Close() {
  c_->closeIdle();
  return {};
}

// ---- reading ------------------------------------------------------------------

Result<Info> S3::Stat(const Context& ctx, std::string_view key) {
  auto k = objectKey(key);
  if (!k) return Fail(k.error());
  auto m = c_->headObject(ctx, *k);
  if (!m) return Fail(m.error().err);
  return Info{m->size, m->modTime};
}

Result<std::pair<std::unique_ptr<Object>, Info>> S3::Open(const Context& ctx, std::string_view key) {
  auto k = objectKey(key);
  if (!k) return Fail(k.error());
  auto m = c_->headObject(ctx, *k);
  if (!m) return Fail(m.error().err);
  // No object data is fetched yet. The reader gets the size and ETag found by the HEAD request,
  // which tie it to that state of the object, and it keeps ctx for its later requests.
  std::unique_ptr<Object> r = std::make_unique<s3Reader>(c_, ctx, *k, m->size, m->etag);
  return std::pair{std::move(r), Info{m->size, m->modTime}};
}

// Lists page by page and calls fn with keys relative to the prefix. The first error, from ctx, the
// listing or fn itself, ends the walk and is returned.
Result<void> S3::Walk(const Context& ctx, const WalkFn& fn) {
  std::string token;
  while (true) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto page = c_->listObjects(ctx, cfg_.Prefix, token, opts_.ListMaxKeys);
    if (!page) return Fail(page.error().err);
    for (const listEntry& e : page->Contents) {
      if (!e.Key.starts_with(cfg_.Prefix)) continue;
      std::string rel = e.Key.substr(cfg_.Prefix.size());
      // Leaves out probe objects that a running or interrupted Check has put there.
      if (rel.starts_with(".kr-check-")) continue;
      auto clean = CleanKey(rel);
      // Skips keys that CleanKey rejects or would change, since the other operations clean their
      // keys and could not reach such an object under its listed name.
      if (!clean || *clean != rel) continue;
      // A date that cannot be read becomes the clock's epoch, so one odd entry does not stop the
      // walk.
      Info info{e.Size, parseRFC3339(e.LastModified).value_or(std::chrono::system_clock::time_point{})};
      if (auto r = fn(rel, info); !r) return r;
    }
    // A page that claims to be truncated but gives no token also ends the walk; without a token
    // the listing would start over from the first page.
    if (!page->IsTruncated || page->NextContinuationToken.empty()) return {};
    token = page->NextContinuationToken;
  }
}

// ---- writing ------------------------------------------------------------------

Result<void> S3::Delete(const Context& ctx, std::string_view key) {
  auto k = objectKey(key);
  if (!k) return Fail(k.error());
  if (auto r = c_->deleteObject(ctx, *k); !r) return Fail(r.error().err);
  return {};
}

Result<void> S3::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  auto src = objectKey(from);
  if (!src) return Fail(src.error());
  auto dst = objectKey(to);
  if (!dst) return Fail(dst.error());
  // Copying an object onto itself and then deleting the source would destroy it. The HEAD request
  // still makes renaming a missing object fail.
  if (*src == *dst) {
    if (auto m = c_->headObject(ctx, *src); !m) return Fail(m.error().err);
    return {};
  }
  // S3 has no rename, so the copy comes first and the source goes only once it has succeeded. If
  // the delete fails, both objects exist and the error is returned.
  if (auto r = c_->copyObject(ctx, *src, *dst); !r) return Fail(r.error().err);
  if (auto r = c_->deleteObject(ctx, *src); !r) return Fail(r.error().err);
  return {};
}

// A source that can be read at offsets is uploaded straight from its place; any other passes
// through a buffer.
Result<void> S3::Put(const Context& ctx, std::string_view key, Reader& r) {
  auto k = objectKey(key);
  if (!k) return Fail(k.error());
  if (auto src = sizedSource(r)) return putFromPlace(ctx, *k, *src);
  return putStream(ctx, *k, r);
}

Result<void> S3::putBytes(const Context& ctx, const std::string& key, std::string_view data) const {
  auto r = c_->putObject(ctx, key, viewBody(data), static_cast<int64_t>(data.size()), Sha256Hex(data));
  if (!r) return Fail(r.error().err);
  return {};
}

Result<void> S3::putFromPlace(const Context& ctx, const std::string& key, const SizedSource& s) const {
  const int64_t ps = opts_.PartSize;
  if (s.size <= ps) {
    // The hash is signed with the request, so the section is read twice: here for the hash, then
    // again as the body is sent.
    auto hash = hashSection(*s.src, s.start, s.size);
    if (!hash) return Fail(hash.error());
    auto r = c_->putObject(ctx, key, sectionBody(*s.src, s.start, s.size), s.size, *hash);
    if (!r) return Fail(r.error().err);
    return {};
  }
  return multipart(ctx, key, [&](int n) -> Result<std::optional<part>> {
    // Part n starts after n - 1 full parts. With 16 MiB parts, 40 MiB gives parts of 16, 16 and 8;
    // for part 4 done is 48, past the end, which finishes the upload.
    int64_t done = static_cast<int64_t>(n - 1) * ps;
    if (done >= s.size) return std::optional<part>{};
    int64_t len = std::min(ps, s.size - done);
    auto hash = hashSection(*s.src, s.start + done, len);
    if (!hash) return Fail(hash.error());
    return std::optional<part>{part{sectionBody(*s.src, s.start + done, len), len, *hash}};
  });
}

Result<void> S3::putStream(const Context& ctx, const std::string& key, Reader& r) const {
  const size_t ps = static_cast<size_t>(opts_.PartSize);
  std::unique_ptr<std::string> buf = getBuf(opts_.PartSize);
  struct giveBack {
    std::unique_ptr<std::string>& b;
    ~giveBack() { putBuf(std::move(b)); }
  } back{buf};
  // Reads one byte more than a part, so the buffer must hold ps + 1 bytes. If that byte does not
  // arrive, the whole object fits into a single PUT.
  auto got = fill(r, buf->data(), ps + 1);
  if (!got) return Fail(got.error());
  if (*got <= ps) return putBytes(ctx, key, std::string_view(buf->data(), *got));

  // Part 1 is the first part-size bytes; the byte after them is look-ahead
  // that proves another part follows, so no part is ever empty.
  bool done = false;
  // With parts of 4 bytes and the input "abcdefghij", the first fill holds "abcde" and part 1 is
  // "abcd". Part 2 moves "e" to the front, reads "fghi" and sends "efgh". Part 3 starts with "i",
  // gets only "j", and sets done.
  return multipart(ctx, key, [&](int n) -> Result<std::optional<part>> {
    size_t valid = ps;
    if (n > 1) {
      if (done) return std::optional<part>{};
      (*buf)[0] = (*buf)[ps];
      auto more = fill(r, buf->data() + 1, ps);
      if (!more) return Fail(more.error());
      valid = 1 + *more;
      if (valid <= ps) done = true;
      else valid = ps;
    }
    std::string_view bytes(buf->data(), valid);
    // All parts share the one buffer, so the next part may be requested only after the upload of
    // this one has returned, as multipart does.
    return std::optional<part>{part{viewBody(bytes), static_cast<int64_t>(valid), Sha256Hex(bytes)}};
  });
}

Result<void> S3::multipart(const Context& ctx, const std::string& key,
                           const std::function<Result<std::optional<part>>(int n)>& next) const {
  // Asks next for parts 1, 2, 3 and so on, uploading each before requesting the following one,
  // until next returns an empty optional. The parts list is thus in ascending order, as completing
  // the upload requires.
  auto id = c_->createMultipart(ctx, key);
  if (!id) return Fail(id.error().err);
  std::vector<completedPart> parts;
  auto upload = [&]() -> Result<void> {
    for (int n = 1;; ++n) {
      auto p = next(n);
      if (!p) return Fail(p.error());
      if (!*p) {
        if (auto r = c_->completeMultipart(ctx, key, *id, parts); !r) return Fail(r.error().err);
        return {};
      }
      // Checked after next has answered, so exactly 10000 parts still succeed and only an actual
      // further part fails.
      if (n > kMaxParts) return Fail(Error::Plain("s3 PUT " + key + ": object too large (more than 10000 parts)"));
      auto etag = c_->uploadPart(ctx, key, *id, n, (*p)->body, (*p)->size, (*p)->hash);
      if (!etag) return Fail(etag.error().err);
      parts.push_back({n, *etag});
    }
  };
  auto r = upload();
  if (!r) {
    // Independent of the caller's cancellation, so that no parts stay behind.
    Context cleanup = Context::Background().WithTimeout(opts_.Deadlines.Abort);
    (void)c_->abortMultipart(cleanup, key, *id);
  }
  return r;
}

// ---- self-test ------------------------------------------------------------------

Result<void> S3::Check(const Context& parent) {
  // Writes, reads back and deletes a small object, which exercises the permissions that the
  // storage needs. A single deadline covers all the steps.
  Context ctx = parent.WithTimeout(opts_.Deadlines.Check);
  // Ends ctx on every return path, so nothing still tied to it runs on after the check.
  struct end {
    Context& c;
    ~end() { c.Cancel(); }
  } ender{ctx};
  // A random name keeps checks that run at the same time from touching each other's probe.
  auto rnd = RandomBytes(8);
  if (!rnd) return Fail(rnd.error());
  const std::string probe = cfg_.Prefix + ".kr-check-" + HexLower(*rnd);
  const std::string content = "KorvaneCMS storage check " + formatUTC(now(), "%Y-%m-%dT%H:%M:%SZ");
  auto removeProbe = [&] { return c_->deleteObject(ctx, probe); };

  if (auto w = c_->putObject(ctx, probe, viewBody(content), static_cast<int64_t>(content.size()), Sha256Hex(content));
      !w)
    return Fail(checkErr(cfg_, "write", w.error()));
  auto body = c_->getObject(ctx, probe, 0, "");
  if (!body) {
    (void)removeProbe();
    return Fail(checkErr(cfg_, "read", body.error()));
  }
  // One byte larger than the content, so an answer that is too long shows up as a difference
  // instead of being cut to fit.
  std::string got(content.size() + 1, '\0');
  size_t have = 0;
  while (have < got.size()) {
    auto k = (*body)->Read(got.data() + have, got.size() - have);
    if (!k) {
      (void)(*body)->Close();
      (void)removeProbe();
      return Fail(checkErr(cfg_, "read", netError("GET", probe, k.error())));
    }
    if (*k == 0) break;
    have += *k;
  }
  (void)(*body)->Close();
  got.resize(have);
  if (got != content) {
    (void)removeProbe();
    return Fail(Error::Plain("S3 check: read back different content than written (" + std::to_string(have) + " of " +
                             std::to_string(content.size()) + " bytes)"));
  }
  // On success the removal is itself part of the test, so its failure is reported; the earlier
  // paths ignore it in favour of the first error.
  if (auto d = removeProbe(); !d) return Fail(checkErr(cfg_, "delete", d.error()));
  return {};
}

}  // namespace kr::storage
