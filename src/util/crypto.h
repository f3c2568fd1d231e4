// Hashing, secure randomness and the encodings that go with them.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr {

// SHA-256 digest as 32 raw bytes / as 64 lower-case hex characters.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// The digest of the parts' concatenation, without making it.
std::string Sha256(std::span<const std::string_view> parts);
// SHA-256 over data handed in as it comes, for inputs too large to hold.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(std::string_view data);
  // The digest of everything added, as 64 lower-case hex characters.
  Result<std::string> Hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};
std::string HmacSha256(std::string_view key, std::string_view data);

std::string HexLower(std::string_view bytes);

// n bytes from the kernel's secure random source. Fails (ErrRandomSource)
// when the source does: the caller then makes nothing and fails its
// request, which is answered 500.
extern const Error ErrRandomSource;
Result<std::string> RandomBytes(size_t n);

// Fault injection: while one of these lives, every RandomBytes call fails as
// a broken source would. For tests of the callers' failure paths.
class RandomSourceFault {
 public:
  RandomSourceFault();
  ~RandomSourceFault();
  RandomSourceFault(const RandomSourceFault&) = delete;
  RandomSourceFault& operator=(const RandomSourceFault&) = delete;
};

// Unpadded base32 over a 32-symbol alphabet, 5 bits a symbol, most
// significant first (a last partial group is filled with zero bits).
std::string Base32(std::string_view bytes, std::string_view alphabet);
std::string Base64Std(std::string_view bytes);             // padded
std::string Base64URL(std::string_view bytes);             // unpadded
bool DecodeBase64Std(std::string_view in, std::string& out);
bool DecodeBase64URL(std::string_view in, std::string& out);

// Constant-time comparison; the time depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kr
