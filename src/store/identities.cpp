// Single sign-on: e-mail addresses, SSO-only mode, linked logins and the
// sign-on part of sessions.
#include <utf8proc.h>

#include "store/accounts.h"
#include "store/internal/accounts.h"
#include "store/identities.h"
#include "store/password.h"
#include "store/records_accounts.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/strings.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::store {

using accounts::identityColumns;
using accounts::scanIdentity;
using accounts::sql;

// Ties the members of SSOSession to columns of the sessions table. CreateSSOSession builds its
// insert from this table and SessionSSO its column list, so an entry added here reaches both. The
// queries that name their columns by hand do not follow. expires_at has no entry, which is why the
// insert adds it separately.
const FieldTable<SSOSession>& SSOSession::Fields() {
  static const FieldTable<SSOSession> t{
      {"token_hash", &SSOSession::TokenHash, kNoJSON},
      {"user_id", &SSOSession::UserID, kNoJSON},
      {"sso_provider", &SSOSession::Provider, kNoJSON},
      {"sso_subject", &SSOSession::Subject, kNoJSON},
      {"sso_sid", &SSOSession::SID, kNoJSON},
      {"sso_refresh", &SSOSession::Refresh, kNoJSON},
      {"sso_id_token", &SSOSession::IDToken, kNoJSON},
      {"sso_checked_at", &SSOSession::CheckedAt, kNoJSON},
  };
  return t;
}

namespace {

// Compared with the size in bytes after trimming and lower-casing: 254 passes, 255 does not.
constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxUsernameBase = 60;
// The bare name counts as the first try, so the last candidate ends in "-99".
constexpr int kUsernameTries = 99;

// Whether a unique violation of a write that gave `email` (normalised) to
// account `userID` (0: a new one) is the address's: another account holds
// it, by the expression and condition of the index users_email. SQLite
// names the failed index only in its message text, so the table is asked.
bool isEmailTaken(Store& st, const Error& e, std::string_view email, int64_t userID) {
  // Any other failure is answered without a query, and the caller passes its own error on.
  if (!IsUniqueViolation(e)) return false;
  // The condition on '' keeps accounts without an address from counting as holders, and the one on
  // id keeps the account from clashing with itself.
  auto n = db(st).QueryInt(
      "SELECT EXISTS(SELECT 1 FROM users WHERE lower(email) = lower(?) AND email <> '' AND id <> ?)", {email, userID});
  // A failed lookup counts as "not taken", so the caller reports the error of the write instead.
  return n && *n != 0;
}

// Refresh tokens arrive sealed by the caller ("v1:" or "v2:" and the
// ciphertext); anything else would be a provider secret in clear text.
Result<void> checkSealed(std::string_view refresh) {
  // An empty token passes, as a session may have none. Only the prefix is looked at; whether the
  // ciphertext opens is not tested here.
  if (refresh.empty() || refresh.starts_with("v1:") || refresh.starts_with("v2:")) return {};
  return Fail(Error::Plain("sso session: refresh token is not sealed"));
}

}  // namespace

// Trims and lower-cases first, then checks the form of what is left. An empty address is a success
// with an empty string, so callers that need one must test for it, as UserByEmail and
// CreateSSOUser do.
Result<std::string> NormEmail(std::string_view email) {
  std::string e = LowerUTF8(TrimSpace(email));
  if (e.empty()) return e;
  size_t at = e.rfind('@');
  bool ok = at != std::string::npos && at != 0 && at != e.size() - 1 && e.size() <= kMaxEmailBytes &&
            e.find_first_of(" \t\r\n<>,;\"") == std::string::npos &&
            e.find('.', at + 1) != std::string::npos;
  if (!ok) return Fail(ErrEmailInvalid);
  return e;
}

// ---- Accounts and linked logins ----

Result<void> SetUserEmail(Store& st, int64_t userID, std::string_view email) {
  auto e = NormEmail(email);
  if (!e) return Fail(e.error());
  auto r = db(st).Exec("UPDATE users SET email = ? WHERE id = ?", {*e, userID});
  // Passing userID leaves the account's own row out of the search, so the error means that a
  // different account holds the address.
  if (!r && isEmailTaken(st, r.error(), *e, userID)) return Fail(ErrEmailTaken);
  return affected(r);
}

// Switching on has two conditions: the account has a linked login, and some other account is not
// SSO-only. Both stand in the UPDATE itself, so no other write can come between check and change.
// Switching off has none.
Result<void> SetSSOOnly(Store& st, int64_t userID, bool on) {
  if (!on) return affected(db(st).Exec("UPDATE users SET sso_only = 0 WHERE id = ?", {userID}));
  auto r = db(st).Exec(
      "UPDATE users SET sso_only = 1 WHERE id = ?1"
      " AND EXISTS (SELECT 1 FROM user_identities WHERE user_id = ?1)"
      " AND EXISTS (SELECT 1 FROM users WHERE id <> ?1 AND sso_only = 0)",
      {userID});
  if (!r) return Fail(r.error());
  // SQLite counts matched rows even when the value stays the same, so switching on twice succeeds
  // here while the conditions hold.
  if (r->changes > 0) return {};
  // Nothing matched, and the statement does not say why. The account is read to tell the cases
  // apart: it is missing, has no login, or is the last one not SSO-only.
  auto u = GetUser(st, userID);
  if (!u) return Fail(u.error());
  if (u->Identities.empty()) return Fail(ErrSSOOnlyNoLogin);
  // If the flag is already set, only the condition on other accounts failed. The state is the
  // requested one, so the call ends in success.
  if (!u->SSOOnly) return Fail(ErrLastPasswordAccount);
  return {};
}

Result<std::pair<User, UserIdentity>> UserByIdentity(Store& st, std::string_view provider, std::string_view issuer,
                                                     std::string_view subject) {
  // An empty issuer marks rows whose issuer was not recorded (see BackfillIdentityIssuers).
  // Without this test such a row could match on provider and subject alone.
  if (issuer.empty()) return Fail(ErrNotFound);
  UserIdentity ident;
  auto r = db(st).QueryRow(
      sql("SELECT ", identityColumns(), " FROM user_identities WHERE provider = ? AND issuer = ? AND subject = ?"),
      {provider, issuer, subject}, [&](const Row& row) { ident = scanIdentity(row); });
  if (!r) return Fail(notFound(r.error()));
  auto u = GetUser(st, ident.UserID);
  if (!u) return Fail(u.error());
  return std::pair{std::move(*u), std::move(ident)};
}

Result<User> UserByEmail(Store& st, std::string_view email) {
  auto e = NormEmail(email);
  // A malformed address is reported as not found, not as invalid. An empty one must stop here,
  // because accounts without an address store '' and would match.
  if (!e || e->empty()) return Fail(ErrNotFound);
  int64_t id = 0;
  auto r =
      db(st).QueryRow("SELECT id FROM users WHERE lower(email) = ?", {*e}, [&](const Row& row) { id = row.Int(0); });
  if (!r) return Fail(notFound(r.error()));
  return GetUser(st, id);
}

Result<UserIdentity> LinkIdentity(Store& st, int64_t userID, std::string_view provider, std::string_view issuer,
                                  std::string_view subject, std::string_view email) {
  // A row without an issuer could not be found by UserByIdentity and would be removed by
  // BackfillIdentityIssuers.
  if (issuer.empty()) return Fail(Error::Plain("link identity: issuer missing"));
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  int64_t owner = 0;
  auto r = q.QueryRow("SELECT user_id FROM user_identities WHERE provider = ? AND issuer = ? AND subject = ?",
                      {provider, issuer, subject}, [&](const Row& row) { owner = row.Int(0); });
  // A login that already belongs to this account is no conflict: it is deleted and inserted again
  // below, with a new id and new times.
  if (r && owner != userID) return Fail(ErrIdentityTaken);
  // No row is the normal case for a login not linked before; other errors end the call.
  if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
  // Goes by provider, not subject, so an earlier login with another subject goes too. It shares
  // the transaction with the insert, and the commit comes only after both succeeded.
  if (auto d = q.Exec("DELETE FROM user_identities WHERE user_id = ? AND provider = ?", {userID, provider}); !d) {
    return Fail(d.error());
  }
  UserIdentity ident;
  ident.UserID = userID;
  ident.Provider = std::string(provider);
  ident.Issuer = std::string(issuer);
  ident.Subject = std::string(subject);
  // Lower-cased only, without the checks of NormEmail, so an address of unusual form does not
  // prevent linking.
  ident.Email = LowerUTF8(email);
  ident.CreatedAt = ident.LastLoginAt = now();
  static const auto insert = RecordWrite<UserIdentity>::Insert("user_identities");
  auto ins = insert.Exec(q, ident);
  if (!ins) return Fail(ins.error());
  ident.ID = ins->lastInsertId;
  KR_TRY((*t)->Commit());
  return ident;
}

// Replaces the address kept with the login, even by an empty one. The account's own address in
// users is not touched.
void TouchIdentity(Store& st, int64_t identityID, std::string_view email) {
  (void)db(st).Exec("UPDATE user_identities SET last_login_at = ?, email = ? WHERE id = ?",
                    {now(), LowerUTF8(email), identityID});
}

// Looks for the login among those of the account, so an id belonging to someone else ends in
// ErrNotFound. The later delete by id alone relies on this.
Result<UserIdentity> UnlinkIdentity(Store& st, int64_t userID, int64_t identityID) {
  auto u = GetUser(st, userID);
  if (!u) return Fail(u.error());
  const UserIdentity* found = nullptr;
  for (const auto& i : u->Identities) {
    if (i.ID == identityID) found = &i;
  }
  if (found == nullptr) return Fail(ErrNotFound);
  // An SSO-only account keeps its last login; SSO-only mode has to be switched off first.
  if (u->SSOOnly && u->Identities.size() == 1) return Fail(ErrSSOOnlyNoLogin);
  UserIdentity removed = *found;
  // Sessions carry no identity id, so those of this login are found by account, provider and
  // subject. Password sessions and those of other providers stay.
  KR_TRY(db(st).Exec("DELETE FROM user_identities WHERE id = ?", {identityID}));
  (void)db(st).Exec("DELETE FROM sessions WHERE user_id = ? AND sso_provider = ? AND sso_subject = ?",
                    {userID, removed.Provider, removed.Subject});
  return removed;
}

Result<User> CreateSSOUser(Store& st, std::string_view email) {
  auto e = NormEmail(email);
  if (!e) return Fail(e.error());
  // NormEmail lets an empty address through, but here the username is made from it.
  if (e->empty()) return Fail(ErrEmailInvalid);
  // A password nobody knows: the raw token is dropped at once.
  auto unknown = randomToken();
  if (!unknown) return Fail(unknown.error());
  auto hash = password::Hash(unknown->substr(0, 40));
  if (!hash) return Fail(hash.error());
  std::string base(CutUTF8(*e, kMaxUsernameBase));
  User row;
  row.Email = *e;
  row.SSOOnly = true;
  row.CreatedAt = now();
  for (int n = 1; n <= kUsernameTries; ++n) {
    row.Username = n == 1 ? base : base + "-" + std::to_string(n);
    auto r = accounts::insertUser(db(st), row, *hash);
    if (r) {
      // Only these four members are filled in; the creation time, for one, is stored but not
      // returned. GetUser reads the full account.
      User u;
      u.ID = r->lastInsertId;
      u.Username = std::move(row.Username);
      u.Email = *e;
      u.SSOOnly = true;
      return u;
    }
    // Tested before the retry, since another username cannot help when the address is taken. A
    // unique violation that is not the address's is put down to the username and leads to the next
    // candidate.
    if (isEmailTaken(st, r.error(), *e, 0)) return Fail(ErrEmailTaken);
    if (!IsUniqueViolation(r.error())) return Fail(r.error());
  }
  return Fail(ErrUsernameTaken);
}

// Rows with an empty issuer differ from the given one too and are deleted. To keep them,
// BackfillIdentityIssuers has to run first.
Result<int64_t> DeleteStaleIdentities(Store& st, std::string_view provider, std::string_view issuer) {
  auto r = db(st).Exec("DELETE FROM user_identities WHERE provider = ? AND issuer <> ?", {provider, issuer});
  if (!r) return Fail(r.error());
  return r->changes;
}

Result<int64_t> DeleteIdentitiesExcept(Store& st, const std::vector<std::string>& providers) {
  auto providersJSON = [&] {
    JSONWriter w;
    fields::encodeValue(w, providers);
    return w.Take();
  };
  // The list travels as one JSON parameter, so the statement is the same for any number of
  // providers.
  auto r = db(st).Exec("DELETE FROM user_identities WHERE provider NOT IN (SELECT value FROM json_each(?))",
                       {providersJSON()});
  if (!r) return Fail(r.error());
  return r->changes;
}

Result<std::pair<int64_t, int64_t>> BackfillIdentityIssuers(Store& st,
                                                            const std::map<std::string, std::string>& issuers) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  int64_t updated = 0;
  for (const auto& [provider, issuer] : issuers) {
    // Rows of such a provider stay blank and fall to the delete below.
    if (issuer.empty()) continue;
    auto r = q.Exec("UPDATE user_identities SET issuer = ? WHERE provider = ? AND issuer = ''", {issuer, provider});
    if (!r) return Fail(r.error());
    updated += r->changes;
  }
  // Must follow the updates, as it removes each row still without an issuer. With two blank rows
  // of a provider in the map and one of a provider outside it, the result is {2, 1}.
  auto d = q.Exec("DELETE FROM user_identities WHERE issuer = ''");
  if (!d) return Fail(d.error());
  KR_TRY((*t)->Commit());
  return std::pair{updated, d->changes};
}

// ---- Sign-on sessions ----

Result<std::string> CreateSSOSession(Store& st, int64_t userID, const SSOSession& s, int64_t lifetimeSeconds) {
  // Comes before the first write, so a refused token leaves no login stamp behind.
  KR_TRY(checkSealed(s.Refresh));
  auto raw = randomToken();
  if (!raw) return Fail(raw.error());
  const std::string& token = *raw;
  // One reading of the clock serves the login stamp, the check time and the expiry: at 1000 with a
  // lifetime of 3600 the session expires at 4600.
  int64_t t = now();
  accounts::stampLogin(db(st), userID, t);
  SSOSession row = s;
  // Only the hash is stored; the raw token exists in the return value alone. Hash, account and
  // check time replace whatever the caller put in s.
  row.TokenHash = hashToken(token);
  row.UserID = userID;
  row.CheckedAt = t;
  static const auto insert = RecordWrite<SSOSession>::Insert("sessions", {"expires_at"});
  auto r = insert.Exec(db(st), row, {t + lifetimeSeconds});
  if (!r) return Fail(r.error());
  return token;
}

// Password sessions are found as well; their Provider is empty.
Result<SSOSession> SessionSSO(Store& st, std::string_view rawToken) {
  SSOSession s;
  static const std::string q = "SELECT " + SSOSession::Fields().ColumnList() + " FROM sessions WHERE token_hash = ?";
  auto r = db(st).QueryRow(q, {hashToken(rawToken)}, [&](const Row& row) { ScanRow(row, s); });
  if (!r) return Fail(notFound(r.error()));
  return s;
}

// Picks unexpired sign-on sessions that hold a refresh token and were last checked before the
// cutoff: with 1000, a check at 999 is due and one at 1000 is not. The longest unchecked come
// first, so the limit postpones the most recent. The ID token is not selected.
Result<std::vector<SSOSession>> DueSSOSessions(Store& st, int64_t cutoff, int64_t limit) {
  std::vector<SSOSession> out;
  auto r = db(st).Query(
      "SELECT token_hash, user_id, sso_provider, sso_subject, sso_sid, sso_refresh, sso_checked_at"
      " FROM sessions WHERE sso_provider <> '' AND sso_refresh <> '' AND sso_checked_at < ? AND expires_at > ?"
      " ORDER BY sso_checked_at LIMIT ?",
      {cutoff, now(), limit}, [&](const Row& row) { out.push_back(ScanRow<SSOSession>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

// Takes the hash, as DueSSOSessions returns it, not the raw token. An empty refresh token is
// accepted and takes the session out of later DueSSOSessions results. A session that has ended
// meanwhile is no error.
Result<void> MarkSSOChecked(Store& st, std::string_view tokenHash, std::string_view refresh, int64_t checkedAt) {
  if (auto sealed = checkSealed(refresh); !sealed) return sealed;
  auto r = db(st).Exec("UPDATE sessions SET sso_refresh = ?, sso_checked_at = ? WHERE token_hash = ?",
                       {refresh, checkedAt, tokenHash});
  if (!r) return Fail(r.error());
  return {};
}

// Leaves the check time alone, so storing a token again does not postpone the session's next
// check.
Result<void> SetSSORefresh(Store& st, std::string_view tokenHash, std::string_view refresh) {
  if (auto sealed = checkSealed(refresh); !sealed) return sealed;
  auto r = db(st).Exec("UPDATE sessions SET sso_refresh = ? WHERE token_hash = ?", {refresh, tokenHash});
  if (!r) return Fail(r.error());
  return {};
}

// Each byte gives two hex digits, hence twice the prefix size: "v1:" is compared as the first six
// digits, 76313A. Case matters and no character acts as a wildcard.
Result<std::vector<SSOSession>> SSORefreshesWithPrefix(Store& st, std::string_view prefix) {
  std::vector<SSOSession> out;
  // Compared as bytes, so the prefix length counts bytes, not characters.
  auto r = db(st).Query(
      "SELECT token_hash, user_id, sso_provider, sso_subject, sso_refresh FROM sessions"
      " WHERE sso_provider <> '' AND substr(hex(sso_refresh), 1, ?) = hex(?)",
      {static_cast<int64_t>(2 * prefix.size()), prefix}, [&](const Row& row) { out.push_back(ScanRow<SSOSession>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> DeleteSessionHash(Store& st, std::string_view tokenHash) {
  auto r = db(st).Exec("DELETE FROM sessions WHERE token_hash = ?", {tokenHash});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<int64_t>> EndSSOSessions(Store& st, std::string_view provider, std::string_view subject,
                                            std::string_view sid) {
  // The condition and its arguments grow together and serve both statements, so the accounts
  // reported are chosen by the same rule as the sessions deleted. Without sid and subject it
  // covers all sessions of the provider.
  std::string where = " WHERE sso_provider = ?";
  std::vector<Arg> args{Arg(provider)};
  if (!sid.empty()) {
    where += " AND sso_sid = ?";
    args.emplace_back(sid);
  }
  if (!subject.empty()) {
    where += " AND sso_subject = ?";
    args.emplace_back(subject);
  }
  std::vector<int64_t> users;
  // Read before the delete, since the rows are gone afterwards. An account with several matching
  // sessions appears once.
  auto r = db(st).Query("SELECT DISTINCT user_id FROM sessions" + where, args,
                        [&](const Row& row) { users.push_back(row.Int(0)); });
  if (!r) return Fail(r.error());
  auto d = db(st).Exec("DELETE FROM sessions" + where, args);
  if (!d) return Fail(d.error());
  return users;
}

// An empty sso_provider marks a session opened without single sign-on; the account's other
// sessions stay.
Result<void> DeletePasswordSessions(Store& st, int64_t userID) {
  auto r = db(st).Exec("DELETE FROM sessions WHERE user_id = ? AND sso_provider = ''", {userID});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kr::store
