// S3: the storage backend on one bucket of an S3-compatible object store,
// under an optional key prefix. Reads stream lazily through ranged GETs that
// are pinned to the object's ETag; writes are one PUT up to the part size and
// a multipart upload above it (never left behind on failure); walks page
// through ListObjectsV2; renames are a server-side copy and a delete. Check
// is a live self-test whose failures wrap one of the five sentinel errors
// below, so that callers classify them by identity, never by text.
//
// NewS3 validates and normalises the settings and sends no request.
//
// Thread-safety: an S3 is immutable; every method may be called from any
// number of threads at once. A reader returned by Open is for one thread at
// a time, and is tied to the context given to Open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apierr/error.h"
#include "storage/storage.h"
#include "util/fields_fwd.h"

namespace kr::storage {

// Connection settings as stored (JSON keys in the field comments).
struct S3Config {
  std::string Endpoint;   // "endpoint": http(s) base URL, optionally with a path
  std::string Region;     // "region": empty means "us-east-1"
  std::string Bucket;     // "bucket"
  std::string Prefix;     // "prefix": empty or ending in "/" once normalised
  std::string AccessKey;  // "access_key"
  std::string SecretKey;  // "secret_key": never sent, logged or shown
  bool PathStyle = false; // "path_style"
  static const FieldTable<S3Config>& Fields();
};

extern const Error ErrS3ConfigInvalid;  // "invalid S3 configuration"
extern const Error ErrS3Unreachable;    // "S3 endpoint not reachable"
extern const Error ErrS3AuthFailed;     // "S3 credentials rejected"
extern const Error ErrS3NoBucket;       // "S3 bucket does not exist"
extern const Error ErrS3AccessDenied;   // "S3 access denied"

// Per-attempt deadlines of the client's operations.
struct S3Deadlines {
  std::chrono::milliseconds Simple = std::chrono::seconds(30);  // HEAD, DELETE, LIST, initiate, abort
  std::chrono::milliseconds PutBase = std::chrono::seconds(60);  // PUT and part PUT: this plus
  std::chrono::milliseconds PutPer128KiB = std::chrono::seconds(1);  // this for every full 128 KiB
  std::chrono::milliseconds Copy = std::chrono::minutes(30);
  std::chrono::milliseconds Complete = std::chrono::minutes(10);
  std::chrono::milliseconds Connect = std::chrono::seconds(10);
  std::chrono::milliseconds ResponseHeader = std::chrono::seconds(120);
  std::chrono::milliseconds Check = std::chrono::seconds(30);  // the whole self-test
  std::chrono::milliseconds Abort = std::chrono::seconds(30);  // cleaning up a failed upload
};

// What tests change; the defaults are the production values.
struct S3Options {
  int64_t PartSize = 16 << 20;
  int ListMaxKeys = 1000;
  S3Deadlines Deadlines{};
  std::function<std::chrono::system_clock::time_point()> Now{};
  std::function<int64_t(int64_t max)> Jitter{};
  std::function<bool(const Context&, std::chrono::nanoseconds)> Wait{};
  std::string CAFile{};  // extra trusted CAs (tests only)
};

// A reader that can also be read at any offset without moving it, with a
// known size. Put uploads such a source (from its current position, when it
// is also an Object) from place: ranges are hashed and then sent, never
// copied into memory.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills at most n bytes from `off`; 0 at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  virtual int64_t Size() const = 0;
};

// An open regular file as a source that Put sends from place (from its
// current position). For one thread at a time.
class FileSource final : public Object, public ReaderAt {
 public:
  // Fails for a path that cannot be opened or is no regular file.
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<void> Close() override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  int64_t Size() const override;

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// What Put can send from place: `src` from `start`, `size` bytes.
struct SizedSource {
  ReaderAt* src = nullptr;
  int64_t start = 0;
  int64_t size = 0;
};
// The source when `r` offers random access and a readable position.
std::optional<SizedSource> sizedSource(Reader& r);

class s3Client;
struct s3Setup;

class S3 final : public Storage, public Checker, public CacheIdentified, public Closer {
 public:
  Result<void> Delete(const Context& ctx, std::string_view key) override;
  // Sends a HEAD; the data is fetched lazily by the returned reader.
  Result<std::pair<std::unique_ptr<Object>, Info>> Open(const Context& ctx, std::string_view key) override;
  Result<void> Put(const Context& ctx, std::string_view key, Reader& r) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view key) override;
  // Keys that are not in clean form, probe objects and folder markers are
  // not reported; SkipAll from fn comes back as the result.
  Result<void> Walk(const Context& ctx, const WalkFn& fn) override;

  // Writes, reads back and deletes a probe object; failures wrap a sentinel.
  Result<void> Check(const Context& ctx) override;
  // "s3|" + endpoint without trailing "/" + "|" + bucket + "|" + prefix
  std::string CacheID() const override;
  // Closes idle connections; always succeeds.
  Result<void> Close() override;
  // The normalised settings, secret included: remove it before showing them.
  S3Config Config() const { return cfg_; }

  S3(s3Setup setup, S3Options opts);

 private:
  Result<std::string> objectKey(std::string_view key) const;
  Result<void> putBytes(const Context& ctx, const std::string& key, std::string_view data) const;
  Result<void> putFromPlace(const Context& ctx, const std::string& key, const SizedSource& src) const;
  Result<void> putStream(const Context& ctx, const std::string& key, Reader& r) const;
  struct part;
  Result<void> multipart(const Context& ctx, const std::string& key,
                         const std::function<Result<std::optional<part>>(int n)>& next) const;
  std::chrono::system_clock::time_point now() const;

  S3Config cfg_;
  std::shared_ptr<const s3Client> c_;
  S3Options opts_;
};

Result<std::shared_ptr<S3>> NewS3(S3Config cfg, S3Options opts = {});

}  // namespace kr::storage
