// Sign-on: logins linked to accounts, and sign-on sessions.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

// ---- Sign-on: accounts and linked logins ----
// Stores the normalised address (NormEmail); an empty one clears it.
Result<void> SetUserEmail(Store& st, int64_t userID, std::string_view email);
Result<void> SetSSOOnly(Store& st, int64_t userID, bool on);
Result<std::pair<User, UserIdentity>> UserByIdentity(Store& st, std::string_view provider, std::string_view issuer,
                                                     std::string_view subject);
Result<User> UserByEmail(Store& st, std::string_view email);
// Links (provider, issuer, subject) to the account, replacing the account's
// earlier login of that provider; ErrIdentityTaken when another owns it.
Result<UserIdentity> LinkIdentity(Store& st, int64_t userID, std::string_view provider, std::string_view issuer,
                                  std::string_view subject, std::string_view email);
// Best effort: stamps the sign-in time and the current e-mail.
void TouchIdentity(Store& st, int64_t identityID, std::string_view email);
Result<UserIdentity> UnlinkIdentity(Store& st, int64_t userID, int64_t identityID);
// A new SSO-only account named after the address.
Result<User> CreateSSOUser(Store& st, std::string_view email);
Result<int64_t> DeleteStaleIdentities(Store& st, std::string_view provider, std::string_view issuer);
Result<int64_t> DeleteIdentitiesExcept(Store& st, const std::vector<std::string>& providers);
// Returns {updated, deleted}.
Result<std::pair<int64_t, int64_t>> BackfillIdentityIssuers(Store& st,
                                                            const std::map<std::string, std::string>& issuers);

// ---- Sign-on sessions ----
// s supplies provider, subject, sid, (sealed) refresh and ID token.
Result<std::string> CreateSSOSession(Store& st, int64_t userID, const SSOSession& s, int64_t lifetimeSeconds);
// The session row of the token, expired or not.
Result<SSOSession> SessionSSO(Store& st, std::string_view rawToken);
Result<std::vector<SSOSession>> DueSSOSessions(Store& st, int64_t cutoff, int64_t limit);
Result<void> MarkSSOChecked(Store& st, std::string_view tokenHash, std::string_view refresh, int64_t checkedAt);
Result<void> SetSSORefresh(Store& st, std::string_view tokenHash, std::string_view refresh);
Result<std::vector<SSOSession>> SSORefreshesWithPrefix(Store& st, std::string_view prefix);
Result<void> DeleteSessionHash(Store& st, std::string_view tokenHash);
// Ends the provider's sessions (narrowed by subject and sid when given);
// returns the affected account ids.
Result<std::vector<int64_t>> EndSSOSessions(Store& st, std::string_view provider, std::string_view subject,
                                            std::string_view sid);
Result<void> DeletePasswordSessions(Store& st, int64_t userID);

}  // namespace kr::store
