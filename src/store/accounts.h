// Accounts, password sessions and API tokens. Raw tokens appear only in the
// results of the operations that make them; the tables hold their SHA-256.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

// ---- Accounts ----
// Number of accounts; 0 means first-run setup is due.
Result<int64_t> UserCount(Store& st);
// Linked logins ordered by provider; userID 0 lists those of every account.
Result<std::vector<UserIdentity>> listIdentities(Store& st, int64_t userID);
// Every account ordered by username (byte order), with its identities.
Result<std::vector<User>> ListUsers(Store& st);
Result<User> GetUser(Store& st, int64_t id);
// Hashes the password (password::Hash); returns only the id and username. A
// taken username is the database's unique-constraint error.
Result<User> CreateUser(Store& st, std::string_view username, std::string_view password);
// The password account with that exact name and password (id and username);
// ErrNotFound otherwise. Always spends one bcrypt comparison.
Result<User> CheckPassword(Store& st, std::string_view username, std::string_view password);
// Stores a new hash and ends SSO-only mode.
Result<void> SetPassword(Store& st, int64_t userID, std::string_view password);
// Never removes the last account nor the last one with password login
// (ErrLastAccount, ErrLastPasswordAccount).
Result<void> DeleteUser(Store& st, int64_t userID);

// ---- Sessions ----
// A new password session of 14 days; returns the raw token.
Result<std::string> CreateSession(Store& st, int64_t userID);
// The account of a live session (id, username, email, sso_only).
Result<User> SessionUser(Store& st, std::string_view rawToken);
Result<void> DeleteSession(Store& st, std::string_view rawToken);
Result<void> DeleteUserSessions(Store& st, int64_t userID);
Result<void> DeleteOtherSessions(Store& st, int64_t userID, std::string_view keepRawToken);
// Removes sessions whose expiry has come.
Result<void> PurgeSessions(Store& st);

// ---- API tokens ----
// Returns the record and the raw token, which the caller shows once.
Result<std::pair<APIToken, std::string>> CreateAPIToken(Store& st, std::string_view name, bool canWrite);
// The token's record as it was before this use; stamps last_used_at.
Result<APIToken> LookupAPIToken(Store& st, std::string_view rawToken);
Result<std::vector<APIToken>> ListAPITokens(Store& st);
// Every token with the hash it is looked up by (hashToken of the raw token),
// for a table kept in memory; the list stamps nothing.
Result<std::vector<std::pair<std::string, APIToken>>> ListAPITokenHashes(Store& st);
// Sets last_used_at to `second` (a no-op when it holds that already). Its
// resolution is one second, so a caller stamps at most once a second.
Result<void> StampAPIToken(Store& st, int64_t id, int64_t second);
Result<void> DeleteAPIToken(Store& st, int64_t id);

}  // namespace kr::store
