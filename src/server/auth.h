// Callers and access levels of the route guard.
#pragma once

#include <optional>

#include "store/records_accounts.h"
#include "util/context.h"

namespace kr::server {

// The access level of a guarded route.
enum Access : int {
  accessPublic = 0,   // everybody
  accessRead = 1,     // any principal
  accessWrite = 2,    // a session user or a token with write permission
  accessSession = 3,  // a session user only
};

// The authenticated caller of one request: exactly one of the two is set.
struct principal {
  std::optional<store::User> User;
  std::optional<store::APIToken> Token;

  static principal ofUser(store::User u) {
    principal p;
    p.User = std::move(u);
    return p;
  }
  static principal ofToken(store::APIToken t) {
    principal p;
    p.Token = std::move(t);
    return p;
  }
  bool canWrite() const { return User.has_value() || (Token && Token->CanWrite); }
};

// The caller as the rate limit found it, kept for the guard so that an API
// request is authenticated once. No principal means an anonymous caller.
struct authResult {
  std::optional<principal> caller;
};

// The token records that do not come from the store.
store::APIToken MasterTokenRecord();
store::APIToken WorkflowTokenRecord();

Context WithCachedAuth(const Context& ctx, authResult a);
// The cached result, or nullptr when the request carries none.
const authResult* CachedAuth(const Context& ctx);

// The principal the guard stored, or nullptr.
const principal* PrincipalIn(const Context& ctx);
Context WithPrincipal(const Context& ctx, principal p);

}  // namespace kr::server
