#include "storage/s3.h"

#include <stdio.h>

#include <boost/url/parse.hpp>
#include <cstring>
#include <mutex>

#include "storage/internal/s3.h"
#include "util/crypto.h"
#include "util/crypto_lib.h"
#include "util/ip.h"
#include "util/strings.h"

namespace kr::storage {

const Error ErrS3ConfigInvalid = Error::Plain("invalid S3 configuration");
const Error ErrS3Unreachable = Error::Plain("S3 endpoint not reachable");
const Error ErrS3AuthFailed = Error::Plain("S3 credentials rejected");
const Error ErrS3NoBucket = Error::Plain("S3 bucket does not exist");
const Error ErrS3AccessDenied = Error::Plain("S3 access denied");
const Error ErrReaderClosed = Error::Plain("file already closed");
const Error ErrUnexpectedEOF = Error::Plain("unexpected EOF");

namespace {

Error wrapSentinel(const Error& sentinel, std::string_view reason) {
  return Error::WithCause(sentinel.Message() + ": " + std::string(reason), sentinel);
}

Error invalid(std::string_view reason) { return wrapSentinel(ErrS3ConfigInvalid, reason); }

bool validBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63 || b.find("..") != std::string_view::npos) return false;
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!edge(b.front()) || !edge(b.back())) return false;
  for (char c : b.substr(1, b.size() - 2))
    if (!edge(c) && c != '.' && c != '-') return false;
  return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---- settings -------------------------------------------------------------

Result<s3Setup> validateS3(S3Config cfg) {
  cfg.Endpoint = std::string(TrimSpace(cfg.Endpoint));
  cfg.Bucket = std::string(TrimSpace(cfg.Bucket));
  cfg.Region = std::string(TrimSpace(cfg.Region));
  cfg.AccessKey = std::string(TrimSpace(cfg.AccessKey));
  if (cfg.Endpoint.empty()) return Fail(invalid("endpoint is required"));
  auto u = boost::urls::parse_uri_reference(cfg.Endpoint);
  if (!u) return Fail(invalid("endpoint is not a URL: " + u.error().message()));
  std::string scheme = LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return Fail(invalid("endpoint must start with http:// or https://"));
  if (!u->has_authority() || u->encoded_host().empty()) return Fail(invalid("endpoint has no host"));
  if (u->has_userinfo() || u->has_query() || u->has_fragment())
    return Fail(invalid("endpoint must not contain credentials, query or fragment"));
  if (cfg.Bucket.empty()) return Fail(invalid("bucket is required"));
  if (!validBucket(cfg.Bucket))
    return Fail(invalid("invalid bucket name " + Quote(cfg.Bucket) + " (3–63 characters: a–z, 0–9, '.', '-')"));
  if (cfg.AccessKey.empty() || cfg.SecretKey.empty()) return Fail(invalid("access key and secret key are required"));
  if (cfg.Region.empty()) cfg.Region = "us-east-1";

  std::string given = cfg.Prefix;
  std::string prefix(TrimSpace(cfg.Prefix));
  for (char& c : prefix)
    if (c == '\\') c = '/';
  size_t first = prefix.find_first_not_of('/');
  prefix = first == std::string::npos ? "" : prefix.substr(first, prefix.find_last_not_of('/') - first + 1);
  if (!prefix.empty()) {
    auto clean = CleanKey(prefix);
    if (!clean) return Fail(invalid("invalid prefix " + Quote(given)));
    prefix = *clean + "/";
  }
  cfg.Prefix = prefix;

  auto hostType = u->host_type();
  bool ipHost = hostType == boost::urls::host_type::ipv4 || hostType == boost::urls::host_type::ipv6 ||
                hostType == boost::urls::host_type::ipvfuture || ParseIP(std::string(u->encoded_host())).has_value();
  if (!cfg.PathStyle && ipHost)
    return Fail(invalid("virtual-hosted style needs a host name, not an IP address – enable path style"));

  s3Setup s;
  s.client.scheme = scheme;
  s.client.host = std::string(u->encoded_host_and_port());
  std::string base(u->encoded_path());
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.client.basePath = base;
  s.client.bucket = cfg.Bucket;
  s.client.pathStyle = cfg.PathStyle;
  s.client.signer = {cfg.AccessKey, cfg.SecretKey, cfg.Region};
  s.cfg = std::move(cfg);
  return s;
}

// ---- self-test classification ----------------------------------------------

Error checkErr(const S3Config& cfg, std::string_view op, const s3Fail& f) {
  std::string endpoint = cfg.Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (f.s3) {
    const S3Error& e = *f.s3;
    const std::string& code = e.Code;
    std::string lower = LowerASCII(e.Message);
    if (code == "NoSuchBucket") return wrapSentinel(ErrS3NoBucket, "bucket " + Quote(cfg.Bucket) + " not found");
    if (code == "AccessDenied" || code == "AllAccessDisabled") {
      if (contains(lower, "invalid signature")) return wrapSentinel(ErrS3AuthFailed, "secret key is wrong (" + e.Message + ")");
      if (contains(lower, "no such key"))
        return wrapSentinel(ErrS3AuthFailed, "access key " + Quote(cfg.AccessKey) + " is unknown (" + e.Message + ")");
      return wrapSentinel(ErrS3AccessDenied, "the key may not " + std::string(op) + " objects in bucket " +
                                                 Quote(cfg.Bucket) + " (" + e.Message + ")");
    }
    if (code == "InvalidToken" || code == "ExpiredToken" || code == "RequestTimeTooSkewed")
      return wrapSentinel(ErrS3AuthFailed, code + " " + e.Message);
    if (code == "InvalidAccessKeyId")
      return wrapSentinel(ErrS3AuthFailed, "access key " + Quote(cfg.AccessKey) + " is unknown (" + e.Message + ")");
    if (code == "SignatureDoesNotMatch") return wrapSentinel(ErrS3AuthFailed, "secret key is wrong (" + e.Message + ")");
    if (code == "InvalidRegion" || code == "AuthorizationHeaderMalformed")
      return wrapSentinel(ErrS3AuthFailed, "check the region " + Quote(cfg.Region) + " (" + e.Message + ")");
    if (e.Status == 403) return wrapSentinel(ErrS3AuthFailed, e.Text());
    if (e.Status == 404 || code.empty())
      return wrapSentinel(ErrS3Unreachable, endpoint + " did not answer like an S3 server for bucket " +
                                                Quote(cfg.Bucket) + " (" + e.Text() + ")");
    return Error::WithCause("S3 check (" + std::string(op) + "): " + f.err.Message(), f.err);
  }
  if (f.net || f.err.Is(ErrDeadlineExceeded)) {
    Error cause = f.err.Cause().value_or(f.err);
    return wrapSentinel(ErrS3Unreachable, endpoint + " (" + cause.Message() + ")");
  }
  return Error::WithCause("S3 check (" + std::string(op) + "): " + f.err.Message(), f.err);
}

// ---- hashing and buffers ----------------------------------------------------

Result<std::string> hashSection(ReaderAt& src, int64_t offset, int64_t length) {
  const CryptoLib& c = Crypto();
  std::unique_ptr<EVP_MD_CTX, decltype(c.EVP_MD_CTX_free)> md(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  c.EVP_DigestInit_ex(md.get(), c.EVP_sha256(), nullptr);
  std::string buf(256 * 1024, '\0');
  while (length > 0) {
    auto n = src.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrUnexpectedEOF);
    c.EVP_DigestUpdate(md.get(), buf.data(), *n);
    offset += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  c.EVP_DigestFinal_ex(md.get(), out, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

namespace {
constexpr int64_t kPooledPart = 16 << 20;
constexpr size_t kPoolMax = 4;  // buffers kept for later writes
std::mutex poolMu;
std::vector<std::unique_ptr<std::string>> pool;
}  // namespace

std::unique_ptr<std::string> getBuf(int64_t partSize) {
  if (partSize == kPooledPart) {
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      auto b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>(static_cast<size_t>(partSize + 1), '\0');
}

void putBuf(std::unique_ptr<std::string> buf) {
  if (!buf || buf->size() != static_cast<size_t>(kPooledPart + 1)) return;
  std::lock_guard lock(poolMu);
  if (pool.size() < kPoolMax) pool.push_back(std::move(buf));
}

// ---- the reader -------------------------------------------------------------

Result<size_t> s3Reader::Read(char* p, size_t n) {
  if (closed_) return Fail(ErrReaderClosed);
  if (pos_ >= size_) return size_t{0};
  if (n == 0) return size_t{0};
  bool bodyHere = body_ && bodyPos_ == pos_;
  if (pos_ < static_cast<int64_t>(head_.size()) && !bodyHere) {
    size_t k = std::min(n, head_.size() - static_cast<size_t>(pos_));
    std::memcpy(p, head_.data() + pos_, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  Error last = ErrUnexpectedEOF;
  for (int tries = 0; tries < 3; ++tries) {
    if (body_ && (bodyPos_ != pos_ || bodyPos_ == bodyEnd_)) (void)body_->Close(), body_.reset();
    if (!body_) {
      const int64_t end = until_ > pos_ && until_ < size_ ? until_ : -1;
      auto b = c_->getObject(ctx_, key_, pos_, etag_, end);
      if (!b) return Fail(b.error().err);
      body_ = std::move(*b);
      bodyPos_ = pos_;
      bodyEnd_ = end < 0 ? size_ : end;
    }
    auto got = body_->Read(p, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), bodyEnd_ - pos_)));
    size_t k = got ? *got : 0;
    if (k > 0 && bodyPos_ < 1024 && bodyPos_ == static_cast<int64_t>(head_.size()))
      head_.append(p, std::min<size_t>(1024 - static_cast<size_t>(bodyPos_), k));
    bodyPos_ += static_cast<int64_t>(k);
    pos_ += static_cast<int64_t>(k);
    if (got && k == 0) {  // the body ended
      (void)body_->Close(), body_.reset();
      if (pos_ < size_) return Fail(ErrUnexpectedEOF);
      return size_t{0};
    }
    if (!got) {
      (void)body_->Close(), body_.reset();
      if (k > 0) return k;
      last = got.error();
      if (ctx_.Done()) break;
      continue;
    }
    return k;
  }
  return Fail(last);
}

Result<int64_t> s3Reader::Seek(int64_t offset, Whence whence) {
  if (closed_) return Fail(ErrReaderClosed);
  int64_t base;
  switch (whence) {
    case Whence::Set: base = 0; break;
    case Whence::Current: base = pos_; break;
    case Whence::End: base = size_; break;
    default: return Fail(Error::Plain("s3: invalid whence"));
  }
  if (offset > 0 && base > INT64_MAX - offset) return Fail(Error::Plain("s3: position out of range"));
  int64_t next = base + offset;
  if (next < 0) return Fail(Error::Plain("s3: negative position"));
  pos_ = next;
  return pos_;
}

Result<void> s3Reader::Close() {
  if (body_) (void)body_->Close(), body_.reset();
  closed_ = true;
  return {};
}

}  // namespace kr::storage
