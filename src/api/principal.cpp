// The principal and the cached authentication result in a request's context.
#include "api/principal.h"

#include <any>

namespace kr::api {

namespace {
// Only their addresses matter; nothing outside this file can set them.
const char ctxKey = 0;
const char authKey = 0;
}  // namespace

store::APIToken MasterTokenRecord() {
  store::APIToken t;
  t.Name = "Master-Token";
  t.CanWrite = true;
  return t;
}

store::APIToken WorkflowTokenRecord() {
  store::APIToken t;
  t.Name = "Workflow";
  t.CanWrite = true;
  return t;
}

Context WithCachedAuth(const Context& ctx, AuthResult a) { return ctx.WithValue(&authKey, std::move(a)); }
const AuthResult* CachedAuth(const Context& ctx) {
  const std::any* v = ctx.Value(&authKey);
  return v ? std::any_cast<AuthResult>(v) : nullptr;
}

Context WithPrincipal(const Context& ctx, Principal p) { return ctx.WithValue(&ctxKey, std::move(p)); }
const Principal* PrincipalIn(const Context& ctx) {
  const std::any* v = ctx.Value(&ctxKey);
  return v ? std::any_cast<Principal>(v) : nullptr;
}

}  // namespace kr::api
