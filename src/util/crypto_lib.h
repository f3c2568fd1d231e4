// OpenSSL's libcrypto, loaded on first use instead of at start: linked at
// build time its thousands of relocations cost every start of the program
// (a `-version` among them) about two milliseconds, while only hashing,
// signing and sealing need it.
//
// Include this only from a .cpp that calls OpenSSL itself (util/crypto.cpp,
// the secret sealer, the S3 signer); everything else uses util/crypto.h.
// Crypto() may be called from any thread; the table lives until the process
// ends. The members carry the names of the functions they point to.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace kr {

#define KR_CRYPTO_FUNCTIONS(X)                                                                             \
  X(CRYPTO_memcmp)                                                                                          \
  X(SHA256)                                                                                                 \
  X(HMAC)                                                                                                   \
  X(EVP_sha256)                                                                                             \
  X(EVP_MD_fetch)                                                                                           \
  X(EVP_MD_CTX_new)                                                                                         \
  X(EVP_MD_CTX_free)                                                                                        \
  X(EVP_DigestInit_ex)                                                                                      \
  X(EVP_DigestInit_ex2)                                                                                     \
  X(EVP_DigestUpdate)                                                                                       \
  X(EVP_DigestFinal_ex)                                                                                     \
  X(EVP_aes_256_gcm)                                                                                        \
  X(EVP_CIPHER_CTX_new)                                                                                     \
  X(EVP_CIPHER_CTX_free)                                                                                    \
  X(EVP_CIPHER_CTX_ctrl)                                                                                    \
  X(EVP_EncryptInit_ex)                                                                                     \
  X(EVP_EncryptUpdate)                                                                                      \
  X(EVP_EncryptFinal_ex)                                                                                    \
  X(EVP_DecryptInit_ex)                                                                                     \
  X(EVP_DecryptUpdate)                                                                                      \
  X(EVP_DecryptFinal_ex)

struct CryptoLib {
#define KR_CRYPTO_MEMBER(name) decltype(&::name) name;
  KR_CRYPTO_FUNCTIONS(KR_CRYPTO_MEMBER)
#undef KR_CRYPTO_MEMBER
};

// The library, loaded on the first call. A hash has no way to fail softly,
// so a library that cannot be loaded (or lacks a function) ends the process
// with a line naming it and the loader's reason.
const CryptoLib& Crypto();

}  // namespace kr
