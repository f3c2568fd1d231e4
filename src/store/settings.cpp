// Stored settings and the count of API tokens that may write.
#include "store/settings.h"
#include "store/internal/store.h"

namespace kr::store {

Result<std::string> Setting(Store& st, std::string_view key) {
  std::string value;
  auto r =
      db(st).QueryRow("SELECT value FROM settings WHERE key = ?", {key}, [&](const Row& row) { value = row.Text(0); });
  // A missing row is not a failure: the callback never ran, so the value is still empty. A key
  // stored with empty text therefore reads the same as one never written.
  if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
  return value;
}

Result<void> SetSetting(Store& st, std::string_view key, std::string_view value) {
  // The upsert overwrites an existing key in one statement, so callers need not check for it
  // first.
  auto r = db(st).Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> WriteTokenCount(Store& st) {
  return db(st).QueryInt("SELECT COUNT(*) FROM api_tokens WHERE can_write = 1");
}

}  // namespace kr::store
