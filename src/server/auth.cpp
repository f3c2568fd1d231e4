// Authentication: who the caller of a request is.
#include <any>
#include <atomic>
#include <unordered_map>

#include "http/http.h"
#include "api/principal.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::server {

// One stored token and the second it was last stamped in by this process,
// which a request claims before it stamps (once a second per token).
struct Server::TokenTable {
  struct Entry {
    explicit Entry(store::APIToken t) : Token(std::move(t)), Stamped(Token.LastUsedAt.value_or(0)) {}
    store::APIToken Token;
    mutable std::atomic<int64_t> Stamped;
  };
  std::unordered_map<std::string, Entry> ByHash;
};

// The master token or a stored API token; a failed lookup is no caller.
std::optional<api::Principal> Server::tokenCaller(std::string_view presented) {
  if (!opts_.MasterToken.empty() && ConstantTimeEqual(presented, opts_.MasterToken)) {
    return api::Principal::ofToken(api::MasterTokenRecord());
  }
  auto table = tokens_.Get(store_, [](store::Store& st) -> Result<TokenTable> {
    auto list = store::ListAPITokenHashes(st);
    if (!list) return Fail(list.error());
    TokenTable t;
    t.ByHash.reserve(list->size());
    for (auto& [hash, token] : *list) t.ByHash.try_emplace(std::move(hash), std::move(token));
    return t;
  });
  if (!table) return std::nullopt;
  const auto it = (*table)->ByHash.find(store::hashToken(presented));
  if (it == (*table)->ByHash.end()) {
    // Not in the table: made by another process on this database (such as
    // -create-token beside a running server), or no token at all.
    auto t = store::LookupAPIToken(store_, presented);
    if (!t) return std::nullopt;
    tokens_.Drop();
    return api::Principal::ofToken(std::move(*t));
  }
  const TokenTable::Entry& e = it->second;
  const int64_t second = NowUnix();
  // The stamp is best effort and never fails the check.
  if (int64_t seen = e.Stamped.load(std::memory_order_relaxed);
      seen != second && e.Stamped.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    (void)store::StampAPIToken(store_, e.Token.ID, second);
  }
  return api::Principal::ofToken(e.Token);
}

void Server::forgetTokens() { tokens_.Drop(); }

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
