// Authenticator: who the caller of a request is. In this order: an
// in-process workflow call, a bearer token, a token query parameter on
// GET/HEAD, the session cookie (not while cookies are off: started headless
// or the admin app switched off). A token is the master token or a stored
// API token, found in a table of the stored tokens by their hash that is
// kept until a write changes the tokens, so that a token-checked read takes
// no turn at the connection while other data is written. A token's last use is stamped at
// most once a second per token, on the request that finds it.
//
// Lifetime: made with the store it reads, which must outlive it; its options
// are fixed from then on.
// Thread-safety: Authenticate and ForgetTokens from any number of threads.
// Failure: never fails a request; a token or session that cannot be checked
// (unknown, expired, the store unreadable) is no caller, and a failed stamp
// is ignored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/principal.h"
#include "http/http.h"
#include "store/snapshot.h"
#include "store/store_fwd.h"

namespace kr::api {

class Authenticator {
 public:
  struct Options {
    std::string MasterToken;  // empty: no master token
    // True while session cookies are not believed; empty: always believed.
    std::function<bool()> CookiesOff;
  };

  Authenticator(store::Store& st, Options o);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The caller of the request, or nothing.
  std::optional<Principal> Authenticate(const http::Request& r);
  // Drops the kept token table (after a token is deleted).
  void ForgetTokens();

 private:
  // The master token or a stored API token; a failed lookup is no caller.
  std::optional<Principal> tokenCaller(std::string_view presented);

  store::Store& store_;
  const Options opts_;
  struct TokenTable;
  store::ReadSnapshot<TokenTable> tokens_{{"api_tokens"}};
};

}  // namespace kr::api
