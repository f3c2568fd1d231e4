// Key sets and JWS signature checks for ID and logout tokens, over cjose.
// Only asymmetric algorithms that fit the key are accepted: RS256 and PS256
// with RSA keys, ES256 with P-256 keys; never "none", never an HMAC. The
// claims are checked by the caller.
//
// Thread-safety: a parsed KeySet is immutable and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::sso::internal {

class KeySet {
 public:
  // The signing keys of a JWK set ({"keys": [...]}). Keys of other types,
  // curves or uses, and keys cjose cannot read, are skipped; a text that is
  // no key set fails.
  static Result<KeySet> Parse(std::string_view json);
  size_t Size() const;
  bool HasKid(std::string_view kid) const;

  struct Impl;

 private:
  explicit KeySet(std::shared_ptr<const Impl> d) : d_(std::move(d)) {}
  std::shared_ptr<const Impl> d_;
  friend Result<std::string> verifyJWS(const KeySet&, std::string_view, bool*);
};

// Checks the signature of a compact JWS against the key set and returns its
// payload. `unknownKid` is set when the token names a key id the set lacks
// (worth fetching the set again).
Result<std::string> verifyJWS(const KeySet& keys, std::string_view compact, bool* unknownKid);

}  // namespace kr::sso::internal
