// s3Client: this system's own client for the S3 REST API, for one bucket of
// one S3-compatible endpoint and object operations only. It addresses the
// bucket (path-style or virtual-hosted), signs every attempt, retries with
// jittered exponential back-off, bounds every attempt by its operation's
// deadline and turns failed answers into S3Error values. Its HTTP client is
// its own (a pool of its own, never shared), with the outbound address guard
// on every connection, no proxy and no redirects followed.
//
// Thread-safety: immutable after construction; any number of threads may run
// operations at once. A cancelBody belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apierr/error.h"
#include "http/client.h"
#include "storage/s3.h"
#include "storage/internal/sigv4.h"
#include "util/context.h"

namespace kr::storage {

using sysTime = std::chrono::system_clock::time_point;

// The answer of the store to a failed request (status 300 or above, or an
// error document inside a 2xx answer).
struct S3Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;  // kept, never printed
  std::string Op;
  std::string Key;

  // "s3 HEAD media/a.jpg: 404: Not Found"
  std::string Text() const;
  // NoSuchKey, or a 404 without a code: the object is missing.
  bool NotExist() const;
};

// A failed client operation. `err` is how the rest of the system sees it (the
// text, and identity: a missing object wraps ErrNotExist, a
// transport failure wraps its cause); `s3` is set when the store answered,
// `net` for a failure below HTTP (netError); `final` when trying again
// cannot help (the body of a successful answer broke off).
struct s3Fail {
  Error err;
  std::optional<S3Error> s3{};
  bool net = false;
  bool final = false;
};
template <class T>
using s3Result = std::expected<T, s3Fail>;

s3Fail fromS3Error(S3Error e);
s3Fail netError(std::string_view op, std::string_view key, const Error& cause);
inline s3Fail plainFail(Error e) { return s3Fail{std::move(e)}; }

// A request body that can be produced again for every attempt.
using bodyFactory = std::function<std::unique_ptr<http::BodyReader>()>;
// Bodies over `bytes`, which must outlive the factory.
bodyFactory viewBody(std::string_view bytes);

struct objectMeta {
  int64_t size = 0;
  sysTime modTime{};
  std::string etag;
};

struct listEntry {
  std::string Key;
  std::string LastModified;
  int64_t Size = 0;
  std::string ETag;
};

struct listPage {
  bool IsTruncated = false;
  std::string NextContinuationToken;
  std::string EncodingType;
  std::vector<listEntry> Contents;
};

struct completedPart {
  int PartNumber = 0;
  std::string ETag;
};

// The streamed body of a GET. Read returns 0 at the end; Close ends the
// exchange (also when the body was not read to its end).
class cancelBody {
 public:
  virtual ~cancelBody() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<void> Close() = 0;
};

struct s3ClientOptions {
  std::string scheme;    // "http" or "https"
  std::string host;      // with its port when the endpoint names one
  std::string basePath;  // escaped, without trailing "/"
  std::string bucket;
  bool pathStyle = false;
  sigV4 signer;
  int attempts = 3;
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(200);
  S3Deadlines deadlines{};
  // Injectable for tests: the signing clock, the jitter source (a uniform
  // draw from 0 to max inclusive), the back-off wait (false when ctx ended
  // first) and extra trusted CAs.
  std::function<sysTime()> now{};
  std::function<int64_t(int64_t max)> jitter{};
  std::function<bool(const Context&, std::chrono::nanoseconds)> wait{};
  std::string caFile{};
};

class s3Client {
 public:
  explicit s3Client(s3ClientOptions o);

  s3Result<objectMeta> headObject(const Context& ctx, const std::string& key) const;
  // From `offset` to `end` (exclusive), or to the object's end when end < 0.
  s3Result<std::unique_ptr<cancelBody>> getObject(const Context& ctx, const std::string& key, int64_t offset,
                                                  const std::string& ifMatch, int64_t end = -1) const;
  // Both send the media type of the key's extension, so that reads straight
  // from the bucket (or a CDN before it) get it.
  s3Result<void> putObject(const Context& ctx, const std::string& key, const bodyFactory& body, int64_t size,
                           const std::string& hash) const;
  s3Result<void> deleteObject(const Context& ctx, const std::string& key) const;
  s3Result<void> copyObject(const Context& ctx, const std::string& source, const std::string& destination) const;
  s3Result<listPage> listObjects(const Context& ctx, const std::string& prefix, const std::string& token,
                                 int maxKeys) const;
  s3Result<std::string> createMultipart(const Context& ctx, const std::string& key) const;
  s3Result<std::string> uploadPart(const Context& ctx, const std::string& key, const std::string& uploadId,
                                   int partNumber, const bodyFactory& body, int64_t size,
                                   const std::string& hash) const;
  s3Result<void> completeMultipart(const Context& ctx, const std::string& key, const std::string& uploadId,
                                   const std::vector<completedPart>& parts) const;
  s3Result<void> abortMultipart(const Context& ctx, const std::string& key, const std::string& uploadId) const;

  // Closes the idle connections.
  void closeIdle() const { hc_->CloseIdle(); }

  struct call;
  struct answer;

 private:
  s3Result<answer> simple(const Context& ctx, const call& c) const;
  s3Result<answer> once(const Context& ctx, const call& c) const;
  s3Result<std::unique_ptr<cancelBody>> onceStream(const Context& ctx, const call& c) const;
  template <class F>
  auto retry(const Context& ctx, F attempt) const -> decltype(attempt());
  http::ClientRequest buildRequest(const call& c, std::string& hashOut) const;
  sysTime now() const;

  s3ClientOptions o_;
  std::shared_ptr<http::Client> hc_;
};

// Pure pieces of the protocol, exposed for tests.
S3Error parseS3Error(int status, std::string_view body);
std::optional<S3Error> bodyError(int status, std::string_view body);
objectMeta metaFromHeader(const http::Headers& h);
bool retryable(const Context& ctx, const s3Fail& f);
// "/" + bucket (slashes encoded) + "/" + key (slashes kept).
std::string copySource(const std::string& bucket, const std::string& key);
std::string completeDocument(const std::vector<completedPart>& parts);
Result<listPage> parseListPage(std::string_view body);
// RFC 3339 with optional fractional seconds; nothing when it does not parse.
std::optional<sysTime> parseRFC3339(std::string_view s);

}  // namespace kr::storage
