// Private media: the set of media paths that anonymous visitors may not
// fetch without a signature, and the HMAC signatures with an expiry that let
// a URL through.
//
// PrivateFiles is one set updated in place under a reader-writer lock: a
// private upload adds its path the moment its bytes are stored (no reload,
// so an upload costs the same however many private files exist), and a
// rebuild from the store replaces the whole set. Paths of private uploads
// whose rows are not committed yet stay pending and are part of every
// rebuilt set.
//
// MediaSigner keeps the signing secret (32 random bytes, made on first use)
// in the setting "media_sign_secret", sealed with the store's secret hooks.
// Signature of (path, exp): the first 32 characters of the unpadded base64url
// HMAC-SHA-256 over path + "\n" + exp.
//
// Thread-safety: both classes may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/answer.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::access {

class PrivateFiles {
 public:
  using Set = std::map<std::string, std::string, std::less<>>;  // lower-cased path -> stored path

  // Replaces the set with `paths` and the pending uploads.
  void Rebuild(const std::vector<std::string>& paths);
  // A private upload whose bytes are being stored (before its row exists):
  // in the set at once.
  void AddPending(std::string_view path);
  // Its row is committed (or the upload was given up); the set keeps the
  // path until the next rebuild.
  void DonePending(std::string_view path);

  // Whether `path` (in any letter case) is in the set.
  bool Contains(std::string_view path) const;
  // The stored original of the first candidate (the requested path, then
  // the originals it derives from) that is private, or nothing.
  std::optional<std::string> Original(std::span<const std::string> candidates) const;

 private:
  mutable std::shared_mutex mu_;
  Set set_;
  Set pending_;
};

inline constexpr int64_t kSignedURLDefaultTTL = 86400;
inline constexpr int64_t kSignedURLMinTTL = 60;
inline constexpr int64_t kSignedURLMaxTTL = 2592000;

class MediaSigner {
 public:
  using NowFn = std::function<int64_t()>;
  explicit MediaSigner(store::Store& st, NowFn now = {});

  // The signing secret (raw bytes), read or made once; empty while none
  // could be made (the random source failed), and then every signature is
  // empty and matches nothing.
  std::string Secret();
  std::string Signature(std::string_view path, int64_t exp);
  // "exp=<exp>&sig=<sig>" for now + ttl, and exp.
  std::pair<std::string, int64_t> SignedQuery(std::string_view path, int64_t ttl);
  // The first sig and exp values of the query: a non-empty sig, a decimal
  // exp later than now, and sig equal to the path's signature (constant time).
  bool Valid(std::string_view path, std::span<const std::pair<std::string, std::string>> query);
  // A preview URL "/media/" + urlPath + "?exp=..&sig=..", signed for the
  // original path, expiring at the end of the next full hour.
  std::string PreviewSign(std::string_view originalPath, std::string_view urlPath);

  int64_t Now() const { return now_(); }

 private:
  store::Store& st_;
  NowFn now_;
  std::mutex mu_;
  std::optional<std::string> secret_;
};

// Body of POST /api/v1/files/{id}/signed-url.
struct SignedURLRequest {
  std::optional<int64_t> TTL;
  static const FieldTable<SignedURLRequest>& Fields();
};

// "file.ttlInvalid".
extern const Error ErrTTLInvalid;

// The signed-URL answer for file `id` (any file, private or not).
Answer CreateSignedURL(store::Store& st, MediaSigner& signer, int64_t id, const SignedURLRequest& req);

}  // namespace kr::access
