// Who the caller of a request is, and what the route guard lets it do:
// the access levels of routes, the principal the guard stores in a request's
// context, and the context entries that carry it.
//
// Thread-safety: plain values and pure functions; any thread.
#pragma once

#include <optional>

#include "store/records_accounts.h"
#include "util/context.h"

namespace kr::api {

// The access level of a guarded route.
enum class Access {
  Public,   // everybody
  Read,     // any principal
  Write,    // a session user or a token with write permission
  Session,  // a session user only
};

// The authenticated caller of one request: exactly one of the two is set.
struct Principal {
  std::optional<store::User> User;
  std::optional<store::APIToken> Token;

  static Principal ofUser(store::User u) {
    Principal p;
    p.User = std::move(u);
    return p;
  }
  static Principal ofToken(store::APIToken t) {
    Principal p;
    p.Token = std::move(t);
    return p;
  }
  bool canWrite() const { return User.has_value() || (Token && Token->CanWrite); }
};

// The caller as the rate limit found it, kept for the guard so that an API
// request is authenticated once. No principal means an anonymous caller.
struct AuthResult {
  std::optional<Principal> Caller;
};

// The token records that do not come from the store.
store::APIToken MasterTokenRecord();
store::APIToken WorkflowTokenRecord();

Context WithCachedAuth(const Context& ctx, AuthResult a);
// The cached result, or nullptr when the request carries none.
const AuthResult* CachedAuth(const Context& ctx);

// The principal the guard stored, or nullptr.
const Principal* PrincipalIn(const Context& ctx);
Context WithPrincipal(const Context& ctx, Principal p);

}  // namespace kr::api
