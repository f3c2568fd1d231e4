// SecretKeeper: seals the secrets the system must use again (sync tokens,
// storage and mail passwords, client secrets, refresh tokens) with AES-256-GCM
// under one instance key, and opens them.
//
// The key material is the configured encryption key, else the text of the
// key file secret.key in the data directory, created (0600, 32 random bytes as
// hex) on first use. The instance key is SHA-256 of the material.
//
// Sealed forms: "v1:" + base64(nonce | ciphertext | tag) and the bound form
// "v2:" whose additional data also carries a caller's context string, so a
// value copied to another place does not open there. The empty string stands
// for no secret.
//
// Thread-safety: all methods may be called concurrently; Configure must be
// called before the first sealing or opening.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::secrets {

// "storage.secretUndecryptable": wrong key, wrong context, damaged value.
extern const Error ErrSecretUndecryptable;
// "storage.keyFileInvalid": the key file's material is shorter than 32 bytes.
extern const Error ErrKeyFileInvalid;

// The prefixes of the two sealed forms.
inline constexpr std::string_view kUnboundPrefix = "v1:";
inline constexpr std::string_view kBoundPrefix = "v2:";

class SecretKeeper {
 public:
  // envKey: the configured key text (may be empty); dataDir: where secret.key lives.
  void Configure(std::string envKey, std::string dataDir);

  // The 32-byte instance key, computed once; failures are not cached.
  Result<std::string> Key();

  Result<std::string> EncryptSecret(std::string_view plain);
  Result<std::string> DecryptSecret(std::string_view sealed);
  Result<std::string> EncryptBound(std::string_view plain, std::string_view context);
  Result<std::string> DecryptBound(std::string_view sealed, std::string_view context);

 private:
  Result<std::string> material();
  Result<std::string> seal(std::string_view prefix, std::string_view plain, std::string_view aad);
  Result<std::string> open(std::string_view prefix, std::string_view sealed, std::string_view aad);

  std::mutex mu_;
  std::string envKey_;
  std::string dataDir_;
  std::optional<std::string> key_;
};

// AES-256-GCM with a 12-byte nonce; out = ciphertext | 16-byte tag.
bool AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad,
                std::string& out);
bool AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view aad,
                std::string& out);

}  // namespace kr::secrets
