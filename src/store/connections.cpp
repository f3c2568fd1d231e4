// Sync connections to other instances. The peer token is sealed through the
// SecretSeal hook given at Open before it is written and opened on every read.
#include "store/connections.h"
#include "store/internal/library.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"

namespace kr::store {

// Stores connection records in the connections table, keeping the peer token sealed in the row and
// plain in memory. Both reads share one SELECT and pass each row through scanConnection, which
// opens the token and derives its display prefix. Create and update send the token through
// sealToken before they touch the database, so a token that cannot be sealed leaves the table
// unchanged. Sync state is written apart from the editable fields: SyncedConnection sets it, and
// UpdateConnection clears it when the URL changes.
const FieldTable<Connection>& Connection::Fields() {
  static const FieldTable<Connection> t{
      {"id", &Connection::ID, kRowID},
      {"name", &Connection::Name},
      {"url", &Connection::URL},
      {"token", &Connection::Token, kNoJSON},
      {"token_prefix", &Connection::TokenPrefix, kDerived},
      // The sync state (SyncedConnection).
      {"local_fp", &Connection::LocalFP, kNoJSON | kNoWrite},
      {"remote_fp", &Connection::RemoteFP, kNoJSON | kNoWrite},
      {"last_sync_at", &Connection::LastSyncAt, kNoWrite},
      {"last_sync", &Connection::LastSync, kNoWrite},
      {"created_at", &Connection::CreatedAt},
  };
  return t;
}

namespace {

constexpr std::string_view kSealedPrefix = "ENC:";

// A token shorter than kTokenPrefixLen gives an empty prefix; one of exactly that length comes
// back whole.
std::string tokenPrefix(const std::string& token) {
  return token.size() >= kTokenPrefixLen ? token.substr(0, kTokenPrefixLen) : std::string();
}

const std::string& connectionSelect() {
  static const std::string s = "SELECT " + Connection::Fields().ColumnList() + " FROM connections";
  return s;
}

bool isSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

// An empty token returns before the hook is looked up, so a connection without a token can be
// saved with no sealing configured.
Result<std::string> sealToken(const Store& st, std::string_view plain) {
  if (plain.empty()) return std::string();
  const auto& sealFn = StoreCore::options(st).SecretSeal;
  if (!sealFn) return Fail(Error::Plain("connection: no secret sealing configured; token not stored"));
  auto sealed = sealFn(plain);
  if (!sealed) return Fail(sealed.error());
  return std::string(kSealedPrefix) + *sealed;
}

// Text without the marker is returned as it stands. A missing hook and a failed open both give an
// empty string, which UpdateConnection relies on to detect an unreadable token.
std::string openToken(const Store& st, std::string_view stored) {
  if (!isSealed(stored)) return std::string(stored);
  const auto& openFn = StoreCore::options(st).SecretOpen;
  if (!openFn) return {};
  auto plain = openFn(stored.substr(kSealedPrefix.size()));
  return plain ? *plain : std::string();
}

Connection scanConnection(const Store& st, const Row& row) {
  Connection c = ScanRow<Connection>(row);
  c.Token = openToken(st, c.Token);
  // Must follow the opening, or the prefix would be cut from the sealed text.
  c.TokenPrefix = tokenPrefix(c.Token);
  return c;
}

}  // namespace

// The SecretOpen hook runs inside the row callback, while this thread holds the connection, so a
// hook that called the unbound store would be refused.
Result<std::vector<Connection>> ListConnections(Store& st) {
  return lib::queryList<Connection>(db(st), connectionSelect() + " ORDER BY name", {},
                                    [&st](const Row& row) { return scanConnection(st, row); });
}

Result<Connection> GetConnection(Store& st, int64_t id) {
  return lib::queryOne<Connection>(db(st), connectionSelect() + " WHERE id = ?", Args({id}),
                                   [&st](const Row& row) { return scanConnection(st, row); });
}

Result<void> CreateConnection(Store& st, Connection& c) {
  auto sealed = sealToken(st, c.Token);
  if (!sealed) return Fail(sealed.error());
  static const auto insert = RecordWrite<Connection>::Insert("connections");
  c.CreatedAt = now();
  // The sealed text goes into a copy, so the caller's c keeps its plain token.
  Connection row = c;
  row.Token = std::move(*sealed);
  auto r = insert.Exec(db(st), row);
  if (!r) return Fail(r.error());
  c.ID = r->lastInsertId;
  c.TokenPrefix = tokenPrefix(c.Token);
  return Ok();
}

// The CASE tests see the row's old url, as SQL evaluates SET expressions before assigning.
// Renaming keeps the sync state; changing the url from "a" to "b" empties it.
Result<void> UpdateConnection(Store& st, const Connection& c) {
  auto sealed = sealToken(st, c.Token);
  if (!sealed) return Fail(sealed.error());
  // Reading the stored token and replacing it share one transaction, so no other write can come
  // between them.
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  const Querier q = (*unit)->Q();
  std::string stored;
  auto cur =
      q.QueryRow("SELECT token FROM connections WHERE id = ?", {c.ID}, [&](const Row& row) { stored = row.Text(0); });
  if (!cur) return Fail(notFound(cur.error()));
  // A caller that could not open the stored token gets it back as empty and
  // passes that on; keep the sealed text rather than destroy it.
  std::string token = *sealed;
  // With an empty c.Token, a stored "ENC:x" that fails to open is kept, while one that opens to
  // "abc" is cleared.
  if (c.Token.empty() && isSealed(stored) && openToken(st, stored).empty()) token = stored;
  // Not a plain record write: the statement resets the sync state when the URL changes.
  auto r =
      affected(q.Exec("UPDATE connections SET name = ?, url = ?, token = ?, "
                      "local_fp = CASE WHEN url = ? THEN local_fp ELSE '' END, "
                      "remote_fp = CASE WHEN url = ? THEN remote_fp ELSE '' END, "
                      "last_sync = CASE WHEN url = ? THEN last_sync ELSE '' END, "
                      "last_sync_at = CASE WHEN url = ? THEN last_sync_at ELSE 0 END WHERE id = ?",
                      {c.Name, c.URL, token, c.URL, c.URL, c.URL, c.URL, c.ID}));
  if (!r) return r;
  return (*unit)->Commit();
}

Result<void> SyncedConnection(Store& st, int64_t id, std::string_view lastSync, std::string_view localFP,
                              std::string_view remoteFP) {
  // One statement sets all four columns, so the fingerprints and time belong to the same sync.
  return affected(
      db(st).Exec("UPDATE connections SET local_fp = ?, remote_fp = ?, last_sync_at = ?, last_sync = ? WHERE id = ?",
                  {localFP, remoteFP, now(), lastSync, id}));
}

Result<void> DeleteConnection(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM connections WHERE id = ?", {id}));
}

}  // namespace kr::store
