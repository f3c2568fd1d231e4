/*
 * Seals and opens short texts with AES-256-GCM, under a key hashed from configured text or from a
 * key file. Sealing draws a nonce, encrypts, and puts nonce, ciphertext and tag in base64 behind a
 * version prefix; opening takes the same layout apart and lets the tag decide whether the text is
 * returned. Both directions go through Key(), which derives the key under the mutex on first use
 * and then serves the cached copy. The cipher calls themselves hold no lock, as each works on its
 * own context.
 */
#include "secrets/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/crypto.h"
#include "util/crypto_lib.h"
#include "util/strings.h"

namespace kr::secrets {

namespace {

// Fixed for the life of an installation's stored secrets: 20 ASCII bytes.
constexpr std::string_view kLabel = "korvanecms/secret/v1";
// The label is authenticated with each value, so changing a byte of it would stop stored values
// from opening. The assertion notices a changed length only.
static_assert(kLabel.size() == 20);
// Keeps the two forms apart even for an empty context: the bound data is then 21 bytes, the
// unbound label 20.
constexpr char kBoundSeparator = '\x1f';
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kMinMaterial = 32;

Error sysErr(const std::string& what) { return Error::Plain(what + ": " + std::strerror(errno)); }

// Creates the key file exclusively; a partly written file is removed.
Result<std::string> createKeyFile(const std::string& path) {
  // 32 bytes become 64 hex characters. The newline goes to the file only; material() trims it on
  // reading, so both ways hash to the same key.
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  std::string material = HexLower(*raw);
  // O_EXCL refuses a file that appeared since the existence check, so another process's key is
  // never overwritten. The caller gets an error, and a later Key() call reads that file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysErr("open " + path));
  std::string text = material + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close and unlink, which may change errno.
      Error e = sysErr("write " + path);
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(e);
    }
    // write may accept only part of the text; the loop goes on from the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Write errors can surface as late as here, so the key is not handed out for sealing until both
  // calls succeed.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = sysErr("close " + path);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return material;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { Crypto().EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Returns false with out untouched when a size is wrong; after a later cipher failure out may hold
// partial data and must be ignored.
bool AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad,
                std::string& out) {
  const CryptoLib& c = Crypto();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(c.EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 32 || nonce.size() != kNonce) return false;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  if (c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  // The cipher is chosen first, key and nonce follow. 12 bytes is the default nonce length of GCM,
  // so no call to set it is needed.
  if (c.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1) return false;
  // A null output marks the bytes as additional data: authenticated, not encrypted. They have to
  // go in before any plaintext.
  if (!aad.empty() && c.EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // Five bytes of plaintext give 21: ciphertext at 0 to 4, tag at 5 to 20. Empty plaintext leaves
  // the tag alone.
  out.assign(plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!plain.empty() && c.EVP_EncryptUpdate(ctx.get(), o, &n, u(plain), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  int fin = 0;
  if (c.EVP_EncryptFinal_ex(ctx.get(), o + n, &fin) != 1) return false;
  // The tag exists only once the final step has run.
  return c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size()) == 1;
}

bool AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view aad,
                std::string& out) {
  // Exactly 16 bytes is valid and means an empty plaintext; anything shorter cannot hold a tag,
  // and the subtraction below would wrap.
  if (sealed.size() < kTag || key.size() != 32 || nonce.size() != kNonce) return false;
  const CryptoLib& c = Crypto();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(c.EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view ct = sealed.substr(0, sealed.size() - kTag);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTag));
  int len = 0;
  if (c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (c.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1) return false;
  if (!aad.empty() && c.EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  out.assign(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!ct.empty() && c.EVP_DecryptUpdate(ctx.get(), o, &n, u(ct), static_cast<int>(ct.size())) != 1) return false;
  if (c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) return false;
  int fin = 0;
  // The tag is compared here. Until this returns 1 the bytes already in out are unverified, so a
  // caller must drop them on false.
  return c.EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) == 1;
}

void SecretKeeper::Configure(std::string envKey, std::string dataDir) {
  std::lock_guard lock(mu_);
  envKey_ = std::move(envKey);
  dataDir_ = std::move(dataDir);
  // Without this a key derived from the earlier settings would stay in use.
  key_.reset();
}

// Runs with mu_ already held by Key(); locking it again here would deadlock.
Result<std::string> SecretKeeper::material() {
  if (!envKey_.empty()) return envKey_;
  if (dataDir_.empty()) return Fail(Error::Plain("no data directory for secret.key"));
  std::string path = (std::filesystem::path(dataDir_) / "secret.key").string();
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A failed lookup is not taken for a missing file, which would lead to creating a new key.
  if (ec) return Fail(Error::Plain("stat " + path + ": " + ec.message()));
  if (!exists) return createKeyFile(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(sysErr("open " + path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Error::Plain("read " + path + ": read error"));
  std::string m(TrimSpace(text.str()));
  if (m.size() < kMinMaterial) return Fail(ErrKeyFileInvalid);
  return m;
}

Result<std::string> SecretKeeper::Key() {
  // Held through the derivation, so two first callers cannot both try to create the key file.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto m = material();
  if (!m) return Fail(m.error());
  // Hashing brings material of any length to the 32 bytes the cipher demands.
  key_ = Sha256(*m);
  return *key_;
}

Result<std::string> SecretKeeper::seal(std::string_view prefix, std::string_view plain, std::string_view aad) {
  auto key = Key();
  if (!key) return Fail(key.error());
  // GCM must not meet the same nonce twice under one key. A new draw each time also makes equal
  // texts seal to different values.
  auto drawn = RandomBytes(kNonce);
  if (!drawn) return Fail(drawn.error());
  const std::string& nonce = *drawn;
  std::string ct;
  if (!AesGcmSeal(*key, nonce, plain, aad, ct)) return Fail(Error::Plain("seal secret: cipher failure"));
  // Five bytes of text give 12 + 5 + 16 = 33 raw bytes, 44 base64 characters and 47 with the
  // prefix.
  return std::string(prefix) + Base64Std(nonce + ct);
}

Result<std::string> SecretKeeper::open(std::string_view prefix, std::string_view sealed, std::string_view aad) {
  // Answered before the key is needed, so an unset secret opens even when no key can be had.
  if (sealed.empty()) return std::string();
  if (sealed.substr(0, prefix.size()) != prefix) return Fail(ErrSecretUndecryptable);
  std::string raw;
  if (!DecodeBase64Std(sealed.substr(prefix.size()), raw)) return Fail(ErrSecretUndecryptable);
  auto key = Key();
  if (!key) return Fail(key.error());
  // substr throws when its start lies past the end. With exactly 12 bytes the rest is empty and
  // AesGcmOpen rejects it.
  if (raw.size() < kNonce) return Fail(ErrSecretUndecryptable);
  std::string plain;
  if (!AesGcmOpen(*key, std::string_view(raw).substr(0, kNonce), std::string_view(raw).substr(kNonce), aad, plain)) {
    return Fail(ErrSecretUndecryptable);
  }
  return plain;
}

namespace {
std::string boundAAD(std::string_view context) {
  std::string aad(kLabel);
  aad += kBoundSeparator;
  aad += context;
  return aad;
}
}  // namespace

Result<std::string> SecretKeeper::EncryptSecret(std::string_view plain) { return seal(kUnboundPrefix, plain, kLabel); }
Result<std::string> SecretKeeper::DecryptSecret(std::string_view sealed) { return open(kUnboundPrefix, sealed, kLabel); }
Result<std::string> SecretKeeper::EncryptBound(std::string_view plain, std::string_view context) {
  return seal(kBoundPrefix, plain, boundAAD(context));
}
// The context must match the one given to EncryptBound byte for byte, or the tag check fails.
Result<std::string> SecretKeeper::DecryptBound(std::string_view sealed, std::string_view context) {
  return open(kBoundPrefix, sealed, boundAAD(context));
}

}  // namespace kr::secrets
