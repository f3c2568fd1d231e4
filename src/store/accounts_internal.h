// Row readers shared by accounts.cpp and identities.cpp (store-internal).
#pragma once

#include <string>
#include <string_view>

#include "store/db.h"
#include "store/records_accounts.h"

namespace kr::store::accounts {

inline constexpr std::string_view kIdentityColumns =
    "id, user_id, provider, issuer, subject, email, created_at, last_login_at";

inline UserIdentity scanIdentity(const Row& row) {
  UserIdentity i;
  i.ID = row.Int(0);
  i.UserID = row.Int(1);
  i.Provider = row.Text(2);
  i.Issuer = row.Text(3);
  i.Subject = row.Text(4);
  i.Email = row.Text(5);
  i.CreatedAt = row.Int(6);
  i.LastLoginAt = row.Int(7);
  return i;
}

// "<head><cols><tail>": a statement over one of the column lists above.
inline std::string sql(std::string_view head, std::string_view cols, std::string_view tail) {
  std::string s(head);
  s += cols;
  s += tail;
  return s;
}

// Sets the account's last_login_at; best effort, like every sign-in stamp.
inline void stampLogin(const Querier& q, int64_t userID, int64_t t) {
  (void)q.Exec("UPDATE users SET last_login_at = ? WHERE id = ?", {t, userID});
}

}  // namespace kr::store::accounts
