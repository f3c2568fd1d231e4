// Row readers and writes shared by accounts.cpp and identities.cpp (store-internal).
#pragma once

#include <string>
#include <string_view>

#include "store/db.h"
#include "store/records_accounts.h"
#include "util/fields.h"

namespace kr::store::accounts {

// The columns of UserIdentity::Fields(), for SELECT lists.
inline const std::string& identityColumns() {
  static const std::string cols = UserIdentity::Fields().ColumnList();
  return cols;
}

inline UserIdentity scanIdentity(const Row& row) { return ScanRow<UserIdentity>(row); }

// "<head><cols><tail>": a statement over one of the column lists above.
inline std::string sql(std::string_view head, std::string_view cols, std::string_view tail) {
  std::string s(head);
  s += cols;
  s += tail;
  return s;
}

// Inserts an account row: the user's columns and its password hash.
Result<ExecResult> insertUser(const Querier& q, const User& u, std::string_view passwordHash);

// Sets the account's last_login_at; best effort, like every sign-in stamp.
inline void stampLogin(const Querier& q, int64_t userID, int64_t t) {
  (void)q.Exec("UPDATE users SET last_login_at = ? WHERE id = ?", {t, userID});
}

}  // namespace kr::store::accounts
