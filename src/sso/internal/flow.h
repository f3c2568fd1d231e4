// The sign-in state sealed into the flow cookie: AES-256-GCM under a key
// derived from the client's key, the cookie name as additional data, the
// nonce in front, unpadded base64url.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::sso::internal {

struct Flow {
  std::string p, s, n, v, r, d;  // provider, state, nonce, verifier, redirect URI, caller data
  int64_t e = 0;                  // expiry, Unix seconds
};

class FlowCipher {
 public:
  FlowCipher(std::string_view key, std::string cookieName);
  Result<std::string> seal(const Flow& f) const;
  // Fails with "invalid" for anything that is not a flow sealed here.
  Result<Flow> open(std::string_view value) const;

 private:
  std::string key_, name_;
};

}  // namespace kr::sso::internal
