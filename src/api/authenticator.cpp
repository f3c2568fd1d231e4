// The request's caller: the token table and the session lookup.
#include "api/authenticator.h"

#include <atomic>
#include <unordered_map>

#include "api/events.h"
#include "store/accounts.h"
#include "store/records_accounts.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/time.h"

namespace kr::api {

// One stored token and the second it was last stamped in by this process,
// which a request claims before it stamps (once a second per token).
struct Authenticator::TokenTable {
  struct Entry {
    explicit Entry(store::APIToken t) : Token(std::move(t)), Stamped(Token.LastUsedAt.value_or(0)) {}
    store::APIToken Token;
    mutable std::atomic<int64_t> Stamped;
  };
  std::unordered_map<std::string, Entry> ByHash;
};

Authenticator::Authenticator(store::Store& st, Options o) : store_(st), opts_(std::move(o)) {}
Authenticator::~Authenticator() = default;

std::optional<Principal> Authenticator::tokenCaller(std::string_view presented) {
  if (!opts_.MasterToken.empty() && ConstantTimeEqual(presented, opts_.MasterToken)) {
    return Principal::ofToken(MasterTokenRecord());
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
    return Principal::ofToken(std::move(*t));
  }
  const TokenTable::Entry& e = it->second;
  const int64_t second = NowUnix();
  // The stamp is best effort and never fails the check.
  if (int64_t seen = e.Stamped.load(std::memory_order_relaxed);
      seen != second && e.Stamped.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    (void)store::StampAPIToken(store_, e.Token.ID, second);
  }
  return Principal::ofToken(e.Token);
}

void Authenticator::ForgetTokens() { tokens_.Drop(); }

std::optional<Principal> Authenticator::Authenticate(const http::Request& r) {
  if (InternalDepth(r.Ctx()) > 0) return Principal::ofToken(WorkflowTokenRecord());

  std::string_view authz = r.Header().Get("Authorization");
  if (authz.starts_with("Bearer ")) return tokenCaller(authz.substr(7));

  if (r.Method() == "GET" || r.Method() == "HEAD") {
    if (std::string q = r.Query("token"); !q.empty()) return tokenCaller(q);
  }

  if (opts_.CookiesOff && opts_.CookiesOff()) return std::nullopt;
  auto cookie = r.Cookie("kr_session");
  if (!cookie) return std::nullopt;
  auto u = store::SessionUser(store_, *cookie);
  if (!u) return std::nullopt;
  return Principal::ofUser(std::move(*u));
}

}  // namespace kr::api
