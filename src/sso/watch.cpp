// What keeps sign-on sessions and stored sign-on data in line with the
// providers after the sign-in: the session checker (a refresh at the
// provider about once an hour per session) and the start-up maintenance.
#include <map>

#include "api/loop.h"
#include "content/activity.h"
#include "secrets/secrets.h"
#include "sso/sso_api.h"
#include "store/accounts.h"
#include "store/identities.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace kr::sso {

namespace {

// Checks sign-on sessions against their providers and, at start-up, brings stored logins and seals
// into line. Each pass takes the due sessions, refreshes them at the provider and stores the new
// token, sealed, with the check time. Only that success moves the check time, so a failed session
// stays due for later passes while its age grows towards the grace limit. PrepareSSO runs before
// this: it clears out logins that fit no provider, then binds old seals to their context, the form
// the checker can open.
constexpr int64_t kCheckAge = 3600;       // ssoCheckAge: a session is due when its last check is older
constexpr int64_t kGrace = 24 * 3600;     // ssoGrace: failed checks are tolerated this long
// Limits one pass; twelve passes an hour allow at most 2400 checks.
constexpr int64_t kPassMax = 200;
constexpr auto kCheckerPeriod = std::chrono::minutes(5);
constexpr auto kRefreshTime = std::chrono::seconds(15);

// "24h0m0s".
std::string hms(int64_t s) {
  // For example 3725 gives 1 hour, 62 % 60 = 2 minutes and 5 seconds: "1h2m5s".
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" + std::to_string(s % 60) + "s";
}

}  // namespace

void SSOAPI::SSOSessionChecker(const Context& ctx) {
  api::RunEvery(ctx, kCheckerPeriod, [this](const Context& c) { checkSSOSessions(c, now_()); });
}

void SSOAPI::endSSOSession(const store::SSOSession& s, std::string_view reason) {
  (void)store::DeleteSessionHash(d_.Store, s.TokenHash);
  // The session is deleted before this lookup, so a missing user or activity log costs only the
  // entry.
  auto u = store::GetUser(d_.Store, s.UserID);
  if (!u || !activity_) return;
  store::Activity a;
  a.Kind = "account";
  a.Action = "sso_session_ended";
  a.Author = "SSO";
  a.Title = u->Username;
  JSONWriter d;
  d.BeginObject().Key("provider").String(s.Provider).Key("reason").String(reason).EndObject();
  a.Details = d.Take();
  activity_->logActivity(std::move(a));
}

void SSOAPI::checkSSOSessions(const Context& ctx, int64_t now) {
  auto due = store::DueSSOSessions(d_.Store, now - kCheckAge, kPassMax);
  if (!due || due->empty()) return;
  auto cl = ssoClient();
  if (!cl) return;
  const std::vector<Config> all = ssoAll();
  for (const store::SSOSession& s : *due) {
    if (ctx.Done()) return;
    // Points into `all`, which must therefore stay unchanged during the loop.
    const Config* cfg = nullptr;
    for (const auto& c : all)
      if (c.ID() == s.Provider) cfg = &c;
    if (!cfg || !cfg->Enabled) {
      endSSOSession(s, "provider_removed");
      continue;
    }
    // Time since the last successful check. At 90000 seconds a failing session is over the 86400
    // of kGrace and ends; at exactly 86400 it is still kept.
    const int64_t since = now - s.CheckedAt;
    auto p = ssoProvider(*cfg);
    if (!p) {
      if (since > kGrace) endSSOSession(s, "check_failed");
      continue;
    }
    const std::string context = refreshContext(s.Provider, s.Subject);
    auto refresh = d_.Secrets.DecryptBound(s.Refresh, context);
    if (!refresh) {
      endSSOSession(s, "refresh_unreadable");
      continue;
    }
    auto next = (*cl)->Refresh(ctx.WithTimeout(kRefreshTime), *p, *refresh, s.Subject);
    if (!next) {
      // A revocation is the provider's definite answer and ends the session at once; other errors
      // may be temporary and get the grace time.
      if (next.error().Is(ErrRevoked)) {
        endSSOSession(s, "revoked");
      } else if (since > kGrace) {
        log::Printf("sso {}: session check failed for more than {}, session ended: {}", s.Provider, hms(kGrace),
                    next.error());
        endSSOSession(s, "check_failed");
      } else {
        log::Printf("sso {}: session check failed (kept): {}", s.Provider, next.error());
      }
      continue;
    }
    auto sealed = d_.Secrets.EncryptBound(*next, context);
    if (!sealed) continue;
    (void)store::MarkSSOChecked(d_.Store, s.TokenHash, *sealed, now);
  }
}

Result<void> SSOAPI::rebindSSOSecrets() {
  std::lock_guard lock(ssoSaveMu_);
  auto list = ssoStored();
  if (!list) return Fail(list.error());
  bool changed = false;
  for (auto& c : *list) {
    // Seals without this prefix are left alone, so running this again changes nothing that was
    // already bound.
    if (!c.SecretEnc.starts_with(secrets::kUnboundPrefix)) continue;
    auto plain = d_.Secrets.DecryptSecret(c.SecretEnc);
    if (!plain) {
      log::Printf("sso {}: stored client secret unreadable: {}", c.ID(), plain.error());
      // An unreadable secret stays as it is and does not stop the others. A sealing error below
      // does return, before anything is saved.
      continue;
    }
    auto sealed = d_.Secrets.EncryptBound(*plain, secretContext(c.Provider));
    if (!sealed) return Fail(sealed.error());
    c.SecretEnc = std::move(*sealed);
    changed = true;
  }
  if (!changed) return Ok();
  return ssoSave(std::move(*list));
}

Result<void> SSOAPI::PrepareSSO() {
  // Everything below deletes what belongs to providers that are gone; with
  // the stored list unreadable every stored provider would look gone.
  KR_TRY(ssoStored());
  // Taken once from the environment and stored providers together; both steps below compare linked
  // logins with these issuers.
  std::map<std::string, std::string> issuers;
  for (const auto& c : ssoAll()) issuers[c.ID()] = c.Provider.Issuer;

  auto filled = store::BackfillIdentityIssuers(d_.Store, issuers);
  if (!filled) return Fail(filled.error());
  if (filled->first > 0 || filled->second > 0)
    log::Printf("sso: {} linked logins bound to their issuer, {} of removed providers deleted", filled->first,
                filled->second);
  for (const auto& [id, issuer] : issuers) {
    auto n = store::DeleteStaleIdentities(d_.Store, id, issuer);
    if (!n) return Fail(n.error());
    if (*n > 0) log::Printf("sso {}: issuer changed, {} linked logins removed", id, *n);
  }
  auto pruned = pruneDeletedProviders();
  if (!pruned) return Fail(pruned.error());
  if (*pruned > 0) log::Printf("sso: {} linked logins of removed providers deleted", *pruned);
  // Takes ssoSaveMu_ itself, so PrepareSSO must not hold it here.
  if (auto r = rebindSSOSecrets(); !r) return r;

  auto unbound = store::SSORefreshesWithPrefix(d_.Store, secrets::kUnboundPrefix);
  if (!unbound) return Fail(unbound.error());
  for (const auto& s : *unbound) {
    auto plain = d_.Secrets.DecryptSecret(s.Refresh);
    // A session whose refresh token cannot be read could never be checked again, so it is deleted.
    if (!plain) {
      (void)store::DeleteSessionHash(d_.Store, s.TokenHash);
      continue;
    }
    auto sealed = d_.Secrets.EncryptBound(*plain, refreshContext(s.Provider, s.Subject));
    if (!sealed) return Fail(sealed.error());
    // Each token is written on its own, so after a failure the ones already bound remain bound.
    if (auto r = store::SetSSORefresh(d_.Store, s.TokenHash, *sealed); !r) return r;
  }
  return Ok();
}

}  // namespace kr::sso
