/*
 * Decides whether a media path is private and makes and checks the signatures that open such a
 * path for a limited time. The private set is looked up by lower-cased path and holds the stored
 * spelling as its value. Signing and checking both go through Signature, which fetches the secret
 * from Secret; that reads it from the store or draws a new one, then keeps it in memory. The
 * endpoint at the end turns a file id and a lifetime into a signed URL.
 */
#include "access/media_sign.h"

#include <charconv>

#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/hex.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::access {

namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kSigChars = 32;

// On failure `out` may hold the bytes decoded so far, so it counts only after a true result.
bool decodeHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::optional<int64_t> parseExp(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed first. Trailing characters
  // make the whole value invalid: "120x" gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- Private set ----

void PrivateFiles::Rebuild(const std::vector<std::string>& paths) {
  Set next;
  // Paths that differ only in letter case share one key, and the last one in the list supplies the
  // stored spelling.
  for (const std::string& p : paths) next[LowerUTF8(p)] = p;
  {
    std::unique_lock lock(mu_);
    // Pending paths are merged under the same lock as the swap. An upload added while `next` was
    // being filled from the older list would otherwise vanish from the set.
    for (const auto& [k, v] : pending_) next[k] = v;
    set_.swap(next);
  }
  // The old set is freed here, outside the lock.
}

void PrivateFiles::AddPending(std::string_view path) {
  std::string key = LowerUTF8(path);
  std::unique_lock lock(mu_);
  pending_[key] = std::string(path);
  set_[std::move(key)] = std::string(path);
}

void PrivateFiles::DonePending(std::string_view path) {
  const std::string key = LowerUTF8(path);
  std::unique_lock lock(mu_);
  // Only the pending mark goes. Erasing the path from set_ as well would open the file to everyone
  // until a rebuild brings it back.
  pending_.erase(key);
}

bool PrivateFiles::Contains(std::string_view path) const {
  const std::string key = LowerUTF8(path);
  std::shared_lock lock(mu_);
  return set_.contains(key);
}

std::optional<std::string> PrivateFiles::Original(std::span<const std::string> candidates) const {
  std::shared_lock lock(mu_);
  if (set_.empty()) return std::nullopt;
  for (const std::string& c : candidates) {
    if (auto it = set_.find(LowerUTF8(c)); it != set_.end()) return it->second;
  }
  return std::nullopt;
}

// ---- Signatures ----

MediaSigner::MediaSigner(store::Store& st, NowFn now) : st_(st), now_(now ? std::move(now) : NowFn(NowUnix)) {}

std::string MediaSigner::Secret() {
  // The lock is held across the store access, so two first calls cannot draw different secrets and
  // sign with one that is then overwritten.
  std::lock_guard lock(mu_);
  if (secret_) return *secret_;

  // The secret lets anyone mint URLs for private files, so it is kept sealed
  // like every other stored secret; a value that does not open is replaced.
  auto stored = store::Setting(st_, "media_sign_secret");
  if (stored && !stored->empty() && st_.GetOptions().SecretOpen) {
    std::string raw;
    if (auto hex = st_.GetOptions().SecretOpen(*stored); hex && decodeHex(*hex, raw) && raw.size() >= kSecretBytes) {
      secret_ = raw;
      return raw;
    }
  }

  auto drawn = RandomBytes(kSecretBytes);
  if (!drawn) {
    // Nothing can be signed now; a later call tries again.
    log::Printf("media secret: {}", drawn.error().Message());
    return "";
  }
  std::string fresh = std::move(*drawn);
  if (!st_.GetOptions().SecretSeal) {
    log::Line("media secret: no secret sealing configured; the signing secret lasts until restart");
  } else if (auto sealed = st_.GetOptions().SecretSeal(HexLower(fresh)); !sealed) {
    log::Printf("media secret: {}", sealed.error().Message());
  } else if (auto w = store::SetSetting(st_, "media_sign_secret", *sealed); !w) {
    log::Printf("media secret: {}", w.error().Message());
  }
  // The new secret is used even if sealing or saving it failed. URLs signed with it then work
  // until the process ends.
  secret_ = fresh;
  return fresh;
}

std::string MediaSigner::Signature(std::string_view path, int64_t exp) {
  std::string msg(path);
  // The separator keeps path and expiry apart; without it, "a1" with expiry 2 and "a" with expiry
  // 12 would be the same message.
  msg += '\n';
  msg += std::to_string(exp);
  std::string secret = Secret();
  if (secret.empty()) return "";  // matches no presented signature
  return Base64URL(HmacSha256(secret, msg)).substr(0, kSigChars);
}

std::pair<std::string, int64_t> MediaSigner::SignedQuery(std::string_view path, int64_t ttl) {
  int64_t exp = now_() + ttl;
  return {"exp=" + std::to_string(exp) + "&sig=" + Signature(path, exp), exp};
}

bool MediaSigner::Valid(std::string_view path, std::span<const std::pair<std::string, std::string>> query) {
  const std::string* sig = nullptr;
  const std::string* expText = nullptr;
  for (const auto& [k, v] : query) {
    if (k == "sig" && !sig) sig = &v;
    if (k == "exp" && !expText) expText = &v;
  }
  if (!sig || sig->empty() || !expText) return false;
  auto exp = parseExp(*expText);
  // The expiry second itself is already too late: with exp=1000 the last valid time is 999.
  if (!exp || now_() >= *exp) return false;
  return ConstantTimeEqual(*sig, Signature(path, *exp));
}

std::string MediaSigner::PreviewSign(std::string_view originalPath, std::string_view urlPath) {
  // Rounding keeps the URL the same for a whole clock hour, so a browser can reuse its cached
  // preview. At 7200 and at 10799 the result is 14400, which leaves between 3601 and 7200 seconds
  // of validity.
  int64_t exp = (now_() + 3600) / 3600 * 3600 + 3600;
  return "/media/" + std::string(urlPath) + "?exp=" + std::to_string(exp) + "&sig=" + Signature(originalPath, exp);
}

// ---- Signed-URL endpoint ----

const FieldTable<SignedURLRequest>& SignedURLRequest::Fields() {
  static const FieldTable<SignedURLRequest> t{{"ttl", &SignedURLRequest::TTL}};
  return t;
}

Answer CreateSignedURL(store::Store& st, MediaSigner& signer, int64_t id, const SignedURLRequest& req) {
  auto f = store::GetFile(st, id);
  if (!f) return Fail(f.error());
  int64_t ttl = req.TTL.value_or(kSignedURLDefaultTTL);
  if (ttl < kSignedURLMinTTL || ttl > kSignedURLMaxTTL) return Fail(ErrTTLInvalid);
  // Checked before signing, because SignedQuery would otherwise return a URL with an empty
  // signature, which Valid refuses.
  if (signer.Secret().empty()) return Fail(ErrRandomSource);
  auto [query, exp] = signer.SignedQuery(f->Path, ttl);
  JSONWriter w;
  w.BeginObject().Key("url").String("/media/" + f->Path + "?" + query).Key("expires_at").Int(exp).EndObject();
  return JSONReply(200, w.Take());
}

}  // namespace kr::access
