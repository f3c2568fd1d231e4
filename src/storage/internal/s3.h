// Pieces of the S3 backend that its tests reach directly: validation of the
// settings, the classification of self-test failures, the lazy reader and the
// upload paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/s3.h"
#include "storage/internal/s3_client.h"

namespace kr::storage {

struct s3Setup {
  S3Config cfg;  // normalised
  s3ClientOptions client;
};
// Checks and normalises the settings; every failure wraps ErrS3ConfigInvalid.
Result<s3Setup> validateS3(S3Config cfg);

// A self-test failure of step `op` ("write", "read", "delete") as one of the
// sentinel errors where it can be told.
Error checkErr(const S3Config& cfg, std::string_view op, const s3Fail& f);

// The lowercase hex SHA-256 of `length` bytes of `src` from `offset`.
Result<std::string> hashSection(ReaderAt& src, int64_t offset, int64_t length);

// Part buffers of the default size are pooled across writes.
std::unique_ptr<std::string> getBuf(int64_t partSize);
void putBuf(std::unique_ptr<std::string> buf);

// The reader of Open: fetches nothing until the first Read, keeps the first
// KiB so that a rewind to 0 costs no request, and retries a failed read with
// a new ranged GET. Told where reading ends (ReadUntil), a GET asks for the
// bytes up to there only; a read past them opens a GET for the rest.
class s3Reader final : public Object, public ReadBounded {
 public:
  s3Reader(std::shared_ptr<const s3Client> c, Context ctx, std::string key, int64_t size, std::string etag)
      : c_(std::move(c)), ctx_(std::move(ctx)), key_(std::move(key)), size_(size), etag_(std::move(etag)) {}
  ~s3Reader() override { (void)Close(); }

  Result<size_t> Read(char* p, size_t n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<void> Close() override;
  void ReadUntil(int64_t end) override { until_ = end; }

 private:
  std::shared_ptr<const s3Client> c_;
  Context ctx_;
  std::string key_;
  int64_t size_;
  std::string etag_;
  int64_t pos_ = 0;
  std::unique_ptr<cancelBody> body_;
  int64_t bodyPos_ = 0;
  int64_t bodyEnd_ = 0;  // where the open body ends
  int64_t until_ = -1;   // where the caller's reading ends; -1: not said
  std::string head_;
  bool closed_ = false;
};

extern const Error ErrReaderClosed;     // "file already closed"
extern const Error ErrUnexpectedEOF;    // "unexpected EOF"

}  // namespace kr::storage
