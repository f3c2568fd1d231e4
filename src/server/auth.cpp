// Authentication: who the caller of a request is.
#include <any>

#include "http/http.h"
#include "api/principal.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::server {

namespace {
// Tokens are few; a full table only means a flood of distinct valid tokens.
constexpr size_t kCheckedTokensMax = 1024;
}  // namespace

// The master token or a stored API token; a failed lookup is no caller.
// The store's lookup also stamps last_used_at, whose resolution is one
// second, so a token read again within its second changes nothing there.
std::optional<api::Principal> Server::tokenCaller(std::string_view presented) {
  if (!opts_.MasterToken.empty() && ConstantTimeEqual(presented, opts_.MasterToken)) {
    return api::Principal::ofToken(api::MasterTokenRecord());
  }
  const std::string key = store::hashToken(presented);
  const int64_t second = NowUnix();
  {
    std::lock_guard lock(tokenMu_);
    if (auto it = tokens_.find(key); it != tokens_.end() && it->second.Second == second) {
      return api::Principal::ofToken(it->second.Token);
    }
  }
  auto t = store::LookupAPIToken(store_, presented);
  if (!t) return std::nullopt;
  {
    std::lock_guard lock(tokenMu_);
    if (tokens_.size() >= kCheckedTokensMax) tokens_.clear();
    tokens_[key] = CheckedToken{*t, second};
  }
  return api::Principal::ofToken(std::move(*t));
}

void Server::forgetTokens() {
  std::lock_guard lock(tokenMu_);
  tokens_.clear();
}

std::optional<api::Principal> Server::Authenticate(const http::Request& r) {
  if (api::InternalDepth(r.Ctx()) > 0) return api::Principal::ofToken(api::WorkflowTokenRecord());

  std::string_view authz = r.Header().Get("Authorization");
  if (authz.starts_with("Bearer ")) return tokenCaller(authz.substr(7));

  if (r.Method() == "GET" || r.Method() == "HEAD") {
    if (std::string q = r.Query("token"); !q.empty()) return tokenCaller(q);
  }

  if (Headless()) return std::nullopt;
  auto cookie = r.Cookie("kr_session");
  if (!cookie) return std::nullopt;
  auto u = store::SessionUser(store_, *cookie);
  if (!u) return std::nullopt;
  return api::Principal::ofUser(std::move(*u));
}

}  // namespace kr::server
