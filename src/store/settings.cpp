#include "store/store.h"

namespace kr::store {

Result<std::string> Store::Setting(std::string_view key) {
  std::string value;
  auto r = db().QueryRow("SELECT value FROM settings WHERE key = ?", {key},
                         [&](const Row& row) { value = row.Text(0); });
  if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
  return value;
}

Result<void> Store::SetSetting(std::string_view key, std::string_view value) {
  auto r = db().Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> Store::WriteTokenCount() {
  return db().QueryInt("SELECT COUNT(*) FROM api_tokens WHERE can_write = 1");
}

}  // namespace kr::store
