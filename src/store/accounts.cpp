// Accounts, password sessions and API tokens.
#include <unordered_map>

#include "store/accounts.h"
#include "store/internal/accounts.h"
#include "store/identities.h"
#include "store/password.h"
#include "store/records_accounts.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::store {

const FieldTable<UserIdentity>& UserIdentity::Fields() {
  static const FieldTable<UserIdentity> t{
      {"id", &UserIdentity::ID, kRowID},
      {"user_id", &UserIdentity::UserID},
      {"provider", &UserIdentity::Provider},
      {"issuer", &UserIdentity::Issuer, kNoJSON},
      {"subject", &UserIdentity::Subject, kNoJSON},
      {"email", &UserIdentity::Email},
      {"created_at", &UserIdentity::CreatedAt},
      {"last_login_at", &UserIdentity::LastLoginAt},
  };
  return t;
}

// password_hash is deliberately absent from this table: insertUser supplies it as an extra column
// and CheckPassword reads it by position, so a User never carries the hash.
const FieldTable<User>& User::Fields() {
  static const FieldTable<User> t{
      {"id", &User::ID, kRowID},
      {"username", &User::Username},
      {"email", &User::Email},
      {"sso_only", &User::SSOOnly},
      {"created_at", &User::CreatedAt, kOmitEmpty},
      {"last_login_at", &User::LastLoginAt, kOmitEmpty | kNoWrite},  // stampLogin
      {"identities", &User::Identities, kOmitEmpty | kDerived},
  };
  return t;
}

// token_hash has no entry here. CreateAPIToken adds it as an extra column, and ListAPITokenHashes
// returns it beside the record instead of inside it.
const FieldTable<APIToken>& APIToken::Fields() {
  static const FieldTable<APIToken> t{
      {"id", &APIToken::ID, kRowID},
      {"name", &APIToken::Name},
      {"prefix", &APIToken::Prefix},
      {"can_write", &APIToken::CanWrite},
      {"created_at", &APIToken::CreatedAt},
      {"last_used_at", &APIToken::LastUsedAt, kNoWrite},  // LookupAPIToken
  };
  return t;
}

// The statement is built once, on the first call. The extra value list must match the extra column
// list in number and order.
Result<ExecResult> accounts::insertUser(const Querier& q, const User& u, std::string_view passwordHash) {
  static const auto insert = RecordWrite<User>::Insert("users", {"password_hash"});
  return insert.Exec(q, u, {passwordHash});
}

using accounts::identityColumns;
using accounts::scanIdentity;
using accounts::sql;

namespace {

// In seconds: 14 * 86,400 = 1,209,600. The computed expiry is stored in each session row, so a
// changed value applies only to sessions created afterwards.
constexpr int64_t kSessionLifetime = 14 * 24 * 3600;

// Derived from the field table, so the SELECTs built on it follow a change to the fields without
// being edited.
const std::string& userColumns() {
  static const std::string cols = User::Fields().ColumnList();
  return cols;
}

const std::string& tokenColumns() {
  static const std::string cols = APIToken::Fields().ColumnList();
  return cols;
}

}  // namespace

// The token carries 256 random bits in URL-safe text. If the random source fails, the error goes
// to the caller and no token is made.
Result<std::string> randomToken() {
  auto b = RandomBytes(32);
  if (!b) return Fail(b.error());
  return Base64URL(*b);
}

// Unsalted and deterministic, because the tables are searched by equality on this value; the
// randomness of the token stands in for a salt. Changing the digest would make every stored
// session and API token unfindable.
std::string hashToken(std::string_view token) { return Sha256Hex(token); }

// ---- Accounts ----

Result<int64_t> UserCount(Store& st) { return db(st).QueryInt("SELECT COUNT(*) FROM users"); }

Result<std::vector<UserIdentity>> listIdentities(Store& st, int64_t userID) {
  std::vector<UserIdentity> out;
  std::string q = sql("SELECT ", identityColumns(), " FROM user_identities");
  Result<void> r;
  auto add = [&](const Row& row) { out.push_back(scanIdentity(row)); };
  // Only a positive id filters; the other branch reads the whole table. In both, id settles the
  // order of several logins with the same provider.
  if (userID > 0) {
    r = db(st).Query(q + " WHERE user_id = ? ORDER BY provider, id", {userID}, add);
  } else {
    r = db(st).Query(q + " ORDER BY provider, id", {}, add);
  }
  if (!r) return Fail(r.error());
  return out;
}

// Two reads are joined in memory, which avoids one identity query per account. Identities arrive
// sorted by provider, and appending them one by one keeps that order within each account.
Result<std::vector<User>> ListUsers(Store& st) {
  std::vector<User> users;
  std::unordered_map<int64_t, size_t> pos;
  auto r = db(st).Query(sql("SELECT ", userColumns(), " FROM users ORDER BY username"), {}, [&](const Row& row) {
    users.push_back(ScanRow<User>(row));
    // An index, not a pointer, since the vector may move its elements as it grows. Accounts with
    // ids 7 and 3, read in that order, give 7 -> 0 and 3 -> 1.
    pos[users.back().ID] = users.size() - 1;
  });
  if (!r) return Fail(r.error());
  auto ids = listIdentities(st, 0);
  if (!ids) return Fail(ids.error());
  for (auto& i : *ids) {
    auto it = pos.find(i.UserID);
    // On the unbound handle an account can appear between the two reads; its identities have no
    // entry in pos and are passed over.
    if (it != pos.end()) users[it->second].Identities.push_back(std::move(i));
  }
  return users;
}

Result<User> GetUser(Store& st, int64_t id) {
  User u;
  auto r = db(st).QueryRow(sql("SELECT ", userColumns(), " FROM users WHERE id = ?"), {id},
                           [&](const Row& row) { u = ScanRow<User>(row); });
  if (!r) return Fail(notFound(r.error()));
  auto ids = listIdentities(st, id);
  if (!ids) return Fail(ids.error());
  u.Identities = std::move(*ids);
  return u;
}

Result<User> CreateUser(Store& st, std::string_view username, std::string_view pw) {
  // Hashing comes before any database work, so a password that cannot be hashed leaves no row
  // behind.
  auto hash = password::Hash(pw);
  if (!hash) return Fail(hash.error());
  User row;
  row.Username = std::string(username);
  row.CreatedAt = now();
  auto r = accounts::insertUser(db(st), row, *hash);
  if (!r) return Fail(r.error());
  User u;
  u.ID = r->lastInsertId;
  u.Username = std::move(row.Username);
  return u;
}

Result<User> CheckPassword(Store& st, std::string_view username, std::string_view pw) {
  User u;
  std::string hash;
  // An SSO-only account is filtered out here, so it takes the same path as an unknown name, dummy
  // comparison included.
  auto r = db(st).QueryRow("SELECT id, username, password_hash FROM users WHERE username = ? AND sso_only = 0",
                           {username}, [&](const Row& row) {
                             ScanRow(row, u);  // the hash (last column) is no field of the user
                             hash = row.Text(2);
                           });
  if (!r) {
    // The same bcrypt work as for a known name, so timing tells nothing.
    (void)password::Matches(pw, password::DummyHash());
    return Fail(notFound(r.error()));
  }
  // A wrong password gives the same error as an unknown name, so the caller cannot tell which of
  // the two was wrong.
  if (!password::Matches(pw, hash)) return Fail(ErrNotFound);
  return u;
}

Result<void> SetPassword(Store& st, int64_t userID, std::string_view pw) {
  auto hash = password::Hash(pw);
  if (!hash) return Fail(hash.error());
  // One statement stores the hash and clears sso_only, so password login is not enabled without
  // its new hash. Sessions are left alone; a caller that wants them ended uses DeleteOtherSessions
  // or DeleteUserSessions.
  return affected(db(st).Exec("UPDATE users SET password_hash = ?, sso_only = 0 WHERE id = ?", {*hash, userID}));
}

Result<void> DeleteUser(Store& st, int64_t userID) {
  // The guard and the deletion are one statement, so two deletions can
  // never both pass it.
  auto r = db(st).Exec(
      "DELETE FROM users WHERE id = ? AND (SELECT COUNT(*) FROM users) > 1"
      " AND (sso_only = 1 OR (SELECT COUNT(*) FROM users WHERE sso_only = 0) > 1)",
      {userID});
  if (!r) return Fail(r.error());
  if (r->changes > 0) return {};
  // Nothing was deleted, and the reads from here on only choose the error to report. With one
  // password account and one SSO-only account, deleting the password account passes the total
  // check (2 > 1) but not the password check (1 > 1), so it ends at ErrLastPasswordAccount; the
  // SSO-only one could be deleted.
  auto exists = db(st).QueryInt("SELECT COUNT(*) FROM users WHERE id = ?", {userID});
  if (!exists || *exists == 0) return Fail(ErrNotFound);
  auto total = UserCount(st);
  if (!total) return Fail(total.error());
  if (*total <= 1) return Fail(ErrLastAccount);
  return Fail(ErrLastPasswordAccount);
}

// ---- Sessions ----

Result<std::string> CreateSession(Store& st, int64_t userID) {
  auto raw = randomToken();
  if (!raw) return Fail(raw.error());
  const std::string& token = *raw;
  // One clock reading serves both the login stamp and the expiry, so the two agree. The stamp's
  // outcome is ignored and cannot stop the sign-in.
  int64_t t = now();
  accounts::stampLogin(db(st), userID, t);
  // Not a record write: a password session is its key, user and expiry; the sign-on columns keep their defaults.
  auto r = db(st).Exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
                       {hashToken(token), userID, t + kSessionLifetime});
  if (!r) return Fail(r.error());
  return token;
}

// The expiry is tested on each lookup, so a session is refused on time even if PurgeSessions has
// not run. The inner join also refuses a session whose account row is gone.
Result<User> SessionUser(Store& st, std::string_view rawToken) {
  User u;
  auto r = db(st).QueryRow(
      "SELECT u.id, u.username, u.email, u.sso_only FROM sessions s JOIN users u ON u.id = s.user_id"
      " WHERE s.token_hash = ? AND s.expires_at > ?",
      {hashToken(rawToken), now()}, [&](const Row& row) { ScanRow(row, u); });
  if (!r) return Fail(notFound(r.error()));
  return u;
}

Result<void> DeleteSession(Store& st, std::string_view rawToken) {
  return DeleteSessionHash(st, hashToken(rawToken));
}

Result<void> DeleteUserSessions(Store& st, int64_t userID) {
  // The count of deleted rows is not examined: an account without sessions is a success, unlike
  // the deletions that go through affected.
  auto r = db(st).Exec("DELETE FROM sessions WHERE user_id = ?", {userID});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> DeleteOtherSessions(Store& st, int64_t userID, std::string_view keepRawToken) {
  // The kept session is recognised by its hash. If the given token matches none of this account's
  // sessions, all of them are deleted.
  auto r = db(st).Exec("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", {userID, hashToken(keepRawToken)});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> PurgeSessions(Store& st) {
  // The exact complement of the test in SessionUser: a session with expires_at 1000 is live at
  // 999, and at 1000 it is both refused and removable.
  auto r = db(st).Exec("DELETE FROM sessions WHERE expires_at <= ?", {now()});
  if (!r) return Fail(r.error());
  return {};
}

// ---- API tokens ----

Result<std::pair<APIToken, std::string>> CreateAPIToken(Store& st, std::string_view name, bool canWrite) {
  auto raw = randomToken();
  if (!raw) return Fail(raw.error());
  // The marker is part of what gets hashed, so LookupAPIToken must be given the whole string,
  // marker included.
  std::string token = std::string(kAPITokenMarker) + *raw;
  APIToken t;
  t.Name = std::string(name);
  // The only part of the token kept in readable form, counted from the start of the marker.
  t.Prefix = token.substr(0, kTokenPrefixLen);
  t.CanWrite = canWrite;
  t.CreatedAt = now();
  static const auto insert = RecordWrite<APIToken>::Insert("api_tokens", {"token_hash"});
  auto r = insert.Exec(db(st), t, {hashToken(token)});
  if (!r) return Fail(r.error());
  t.ID = r->lastInsertId;
  return std::pair{std::move(t), std::move(token)};
}

Result<APIToken> LookupAPIToken(Store& st, std::string_view rawToken) {
  APIToken t;
  // The hash is the sole condition: a token works until DeleteAPIToken removes its row.
  auto r = db(st).QueryRow(sql("SELECT ", tokenColumns(), " FROM api_tokens WHERE token_hash = ?"),
                           {hashToken(rawToken)}, [&](const Row& row) { t = ScanRow<APIToken>(row); });
  if (!r) return Fail(notFound(r.error()));
  // The stamp has a resolution of one second: when the stored second is
  // already now, writing it again would change nothing but would cost every
  // authenticated read a committed write. Best effort: a failed stamp never
  // fails the lookup.
  if (const int64_t t0 = now(); t.LastUsedAt != t0) (void)StampAPIToken(st, t.ID, t0);
  return t;
}

Result<void> StampAPIToken(Store& st, int64_t id, int64_t second) {
  // IS NOT treats NULL as an ordinary value, so a NULL stamp is replaced; with <> the comparison
  // would yield NULL and skip the row. A stored 500 with second 500 matches no row, which still
  // counts as success.
  auto r = db(st).Exec("UPDATE api_tokens SET last_used_at = ? WHERE id = ? AND last_used_at IS NOT ?", {second, id, second});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<std::pair<std::string, APIToken>>> ListAPITokenHashes(Store& st) {
  std::vector<std::pair<std::string, APIToken>> out;
  // token_hash must stay first in the SELECT, because it is read by position as column 0.
  auto r = db(st).Query(sql("SELECT token_hash, ", tokenColumns(), " FROM api_tokens ORDER BY id"), {},
                        [&](const Row& row) { out.emplace_back(row.Text(0), ScanRow<APIToken>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::vector<APIToken>> ListAPITokens(Store& st) {
  std::vector<APIToken> out;
  auto r = db(st).Query(sql("SELECT ", tokenColumns(), " FROM api_tokens ORDER BY id"), {},
                        [&](const Row& row) { out.push_back(ScanRow<APIToken>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> DeleteAPIToken(Store& st, int64_t id) {
  // LookupAPIToken reads the table and so refuses the token from then on; a table kept in memory
  // from ListAPITokenHashes has to drop its entry separately.
  return affected(db(st).Exec("DELETE FROM api_tokens WHERE id = ?", {id}));
}

}  // namespace kr::store
