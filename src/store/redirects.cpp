// Redirects of each website and its log of paths that found no page.
#include <boost/url/parse.hpp>

#include "store/records_content.h"
#include "store/redirects.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::store {

// Keeps two sets of rows for each website: redirects, keyed by website and source path, and a log
// that counts the paths that found no page. They meet when a redirect is created singly or in a
// batch, as the log entry of its source is then removed. Within these functions only PageMoved
// calls NormalizePath; the others store and compare paths as given, so callers pass them in
// canonical form. PageMoved, ApplyRedirects and ApplyIgnoredNotFound run their statements in one
// unit from begin(), which ends with Commit().
const FieldTable<Redirect>& Redirect::Fields() {
  // The hit columns stay out of record writes because HitRedirect counts them in SQL; saving a
  // record read earlier must not put an old count back.
  static const FieldTable<Redirect> t{
      {"id", &Redirect::ID, kRowID},
      {"root_id", &Redirect::RootID, kNoUpdate},
      {"source", &Redirect::Source},
      {"target", &Redirect::Target},
      {"status", &Redirect::Status},
      {"auto", &Redirect::Auto},
      {"hits", &Redirect::Hits, kNoWrite},  // HitRedirect
      {"last_hit_at", &Redirect::LastHitAt, kNoWrite},
      {"created_at", &Redirect::CreatedAt, kNoUpdate},
  };
  return t;
}

const FieldTable<NotFoundEntry>& NotFoundEntry::Fields() {
  static const FieldTable<NotFoundEntry> t{
      {"path", &NotFoundEntry::Path},
      {"hits", &NotFoundEntry::Hits},
      {"first_at", &NotFoundEntry::FirstAt},
      {"last_at", &NotFoundEntry::LastAt},
      {"referer", &NotFoundEntry::Referer},
      {"ignored", &NotFoundEntry::Ignored},
  };
  return t;
}

namespace {

// Names the columns of Redirect::Fields() in the same order; a new field has to be added in both
// places.
constexpr std::string_view kRedirectColumns = "id, root_id, source, target, status, auto, hits, last_hit_at, created_at";
constexpr size_t kMaxLoggedPath = 500;
constexpr size_t kMaxReferer = 300;
constexpr int kMaxOpenEntries = 1000;
constexpr int kMaxIgnoredEntries = 5000;

// `where` is pasted into the SQL, so callers pass fixed text and hand values over in `args`. No
// match gives an empty list.
Result<std::vector<Redirect>> queryRedirects(const Querier& q, std::string_view where, std::initializer_list<Arg> args) {
  std::vector<Redirect> out;
  auto r = q.Query("SELECT " + std::string(kRedirectColumns) + " FROM redirects " + std::string(where), args,
                   [&](const Row& row) { out.push_back(ScanRow<Redirect>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<Redirect> oneRedirect(const Querier& q, std::string_view where, std::initializer_list<Arg> args) {
  Redirect out;
  auto r = q.QueryRow("SELECT " + std::string(kRedirectColumns) + " FROM redirects " + std::string(where), args,
                      [&](const Row& row) { ScanRow(row, out); });
  // Only a missing row becomes ErrNotFound; other database errors reach the caller unchanged.
  if (!r) return Fail(r.error().Is(ErrNoRows) ? ErrNotFound : r.error());
  return out;
}

// A redirect write that hit the (website, source) key.
template <class T>
Result<T> uniqueErr(Result<T> r) {
  if (!r && IsUniqueViolation(r.error())) return Fail(ErrRedirectExists);
  return r;
}

Result<ExecResult> insertRedirect(const Querier& q, const Redirect& r) {
  static const auto insert = RecordWrite<Redirect>::Insert("redirects");
  return uniqueErr(insert.Exec(q, r));
}

}  // namespace

std::string NormalizePath(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.find("://") != std::string::npos) {
    auto u = boost::urls::parse_uri_reference(s);
    if (u) s = std::string(u->encoded_path());
  }
  // The query and fragment go before decoding, so an encoded "%3F" or "%23" stays part of the path
  // as a literal character.
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  if (auto d = PathUnescape(s)) s = std::move(*d);
  // Checked after decoding, so "%0A" is refused like a raw line break.
  if (!s.starts_with('/') || s.find_first_of("\r\n") != std::string::npos) return "";
  // Erases one slash at a time until no pair is left, so "///a" becomes "//a" and then "/a".
  for (size_t i; (i = s.find("//")) != std::string::npos;) s.erase(i, 1);
  // The size check keeps the root "/" from becoming empty.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return LowerUTF8(s);
}

Result<std::vector<Redirect>> ListRedirects(Store& st, int64_t rootID) {
  return queryRedirects(db(st), "WHERE root_id = ? ORDER BY source", {rootID});
}

Result<Redirect> GetRedirect(Store& st, int64_t id) { return oneRedirect(db(st), "WHERE id = ?", {id}); }

Result<Redirect> FindRedirect(Store& st, int64_t rootID, std::string_view source) {
  return oneRedirect(db(st), "WHERE root_id = ? AND source = ?", {rootID, source});
}

// Sets CreatedAt and ID in the caller's record. Auto is stored as given, unlike in ApplyRedirects,
// which clears it.
Result<void> CreateRedirect(Store& st, Redirect& r) {
  r.CreatedAt = now();
  auto ins = insertRedirect(db(st), r);
  if (!ins) return Fail(ins.error());
  r.ID = ins->lastInsertId;
  auto del = db(st).Exec("DELETE FROM not_found_log WHERE root_id = ? AND path = ?", {r.RootID, r.Source});
  if (!del) return Fail(del.error());
  return Ok();
}

// Giving the redirect a source that another one of the website already has fails with
// ErrRedirectExists.
Result<void> UpdateRedirect(Store& st, const Redirect& r) {
  static const auto update = RecordWrite<Redirect>::Update("redirects");
  Redirect row = r;
  row.Auto = false;  // an edited redirect is the editor's own
  auto u = uniqueErr(update.Exec(db(st), row));
  if (!u) return Fail(u.error());
  return Ok();
}

Result<void> DeleteRedirect(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM redirects WHERE id = ?", {id}));
}

Result<void> HitRedirect(Store& st, int64_t id) {
  // The database adds the hit itself, so no count read earlier can overwrite a newer one.
  auto r = db(st).Exec("UPDATE redirects SET hits = hits + 1, last_hit_at = ? WHERE id = ?", {now(), id});
  if (!r) return Fail(r.error());
  return Ok();
}

// Keeps old addresses working after pages moved, without building chains. With /a -> /b stored,
// moving /b to /c first repoints /a to /c and then adds /b -> /c, so both reach the page in one
// hop.
Result<void> PageMoved(Store& st, int64_t rootID, const std::map<std::string, std::string>& moves) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  const int64_t t = now();
  for (const auto& [oldPath, newPath] : moves) {
    const std::string from = NormalizePath(oldPath);
    const std::string to = NormalizePath(newPath);
    // Paths equal in canonical form, such as "/About" and "/about/", would make a redirect that
    // points at itself.
    if (from.empty() || to.empty() || from == to) continue;
    // A page now lives at the new path, so a redirect from there has to go, even one made by hand.
    // Moving /a to /b and back thus drops /a -> /b before /b -> /a is stored; otherwise the two
    // would form a loop.
    if (auto r = q.Exec("DELETE FROM redirects WHERE root_id = ? AND source = ?", {rootID, to}); !r)
      return Fail(r.error());
    if (auto r = q.Exec("UPDATE redirects SET target = ? WHERE root_id = ? AND target = ?", {newPath, rootID, oldPath});
        !r)
      return Fail(r.error());
    // Not a record write: the automatic redirect of a move, made or pointed anew.
    auto up = q.Exec(
        "INSERT INTO redirects (root_id, source, target, status, auto, created_at) VALUES (?, ?, ?, 301, 1, ?)"
        " ON CONFLICT (root_id, source) DO UPDATE SET target = excluded.target, status = 301, auto = 1",
        {rootID, from, newPath, t});
    // Where the old path already had a redirect, it is repointed and marked automatic, while its
    // hits and creation time stay.
    if (!up) return Fail(up.error());
  }
  return (*unit)->Commit();
}

// Deletes run first, so a new redirect can take a source freed in the same batch. One taken source
// fails the whole call before Commit().
Result<void> ApplyRedirects(Store& st, int64_t rootID, const std::vector<Redirect>& creates,
                            const std::vector<Redirect>& updates, const std::vector<int64_t>& deleteIDs) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  for (int64_t id : deleteIDs) {
    // The website condition means that an id belonging to another website changes nothing; the
    // updates below do the same.
    KR_TRY(q.Exec("DELETE FROM redirects WHERE id = ? AND root_id = ?", {id, rootID}));
  }
  for (const auto& u : updates) {
    // Not a record write: a batch edit sets the target and status of a redirect of this website.
    auto r = q.Exec("UPDATE redirects SET target = ?, status = ?, auto = 0 WHERE id = ? AND root_id = ?",
                    {u.Target, u.Status, u.ID, rootID});
    if (!r) return Fail(r.error());
  }
  const int64_t t = now();
  for (const auto& c : creates) {
    // Works on a copy, so the caller's records do not receive the new ids.
    Redirect row = c;
    row.RootID = rootID;
    row.Auto = false;
    row.CreatedAt = t;
    auto r = insertRedirect(q, row);
    if (!r) return Fail(r.error());
    if (auto d = q.Exec("DELETE FROM not_found_log WHERE root_id = ? AND path = ?", {rootID, c.Source}); !d)
      return Fail(d.error());
  }
  return (*unit)->Commit();
}

// A first miss stores 1 hit with equal first and last times; later ones raise the count and last
// time. An empty referer keeps the stored one, and the ignored mark is left alone.
Result<void> LogNotFound(Store& st, int64_t rootID, std::string_view path, std::string_view referer) {
  // Cut before it becomes the key, so long paths that differ only after the cut share one entry.
  const std::string_view p = CutUTF8(path, kMaxLoggedPath);
  const std::string_view ref = CutUTF8(referer, kMaxReferer);
  const int64_t t = now();
  // Not a record write: one more miss of the path, counted in the statement.
  auto up = db(st).Exec(
      "INSERT INTO not_found_log (root_id, path, hits, first_at, last_at, referer) VALUES (?, ?, 1, ?, ?, ?)"
      " ON CONFLICT (root_id, path) DO UPDATE SET hits = hits + 1, last_at = excluded.last_at,"
      " referer = CASE WHEN excluded.referer != '' THEN excluded.referer ELSE referer END",
      {rootID, p, t, t, ref});
  if (!up) return Fail(up.error());
  // Open and ignored entries are trimmed separately, so a flood of new misses cannot push out
  // ignored ones. With 1001 open entries, the offset skips the 1000 latest and the one missed
  // longest ago is deleted.
  for (auto [ignored, limit] : {std::pair{0, kMaxOpenEntries}, std::pair{1, kMaxIgnoredEntries}}) {
    auto trim = db(st).Exec(
        "DELETE FROM not_found_log WHERE root_id = ? AND ignored = ? AND path IN (SELECT path FROM not_found_log"
        " WHERE root_id = ? AND ignored = ? ORDER BY last_at DESC LIMIT -1 OFFSET ?)",
        {rootID, ignored, rootID, ignored, limit});
    if (!trim) return Fail(trim.error());
  }
  return Ok();
}

Result<std::vector<NotFoundEntry>> ListNotFound(Store& st, int64_t rootID) {
  std::vector<NotFoundEntry> out;
  auto r = db(st).Query(
      "SELECT path, hits, first_at, last_at, referer, ignored FROM not_found_log WHERE root_id = ?"
      " ORDER BY hits DESC, last_at DESC",
      {rootID}, [&](const Row& row) { out.push_back(ScanRow<NotFoundEntry>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> SetNotFoundIgnored(Store& st, int64_t rootID, std::string_view path, bool ignored) {
  // An empty path means the whole website; the extra condition leaves rows that already have the
  // flag untouched.
  auto r = path.empty() ? db(st).Exec("UPDATE not_found_log SET ignored = ? WHERE root_id = ? AND ignored != ?",
                                      {ignored, rootID, ignored})
                        : db(st).Exec("UPDATE not_found_log SET ignored = ? WHERE root_id = ? AND path = ?",
                                      {ignored, rootID, path});
  if (!r) return Fail(r.error());
  return Ok();
}

// `add` creates missing entries with 0 hits, whereas `ignore` and `restore` change only existing
// ones. Restoring comes last, so a path in several lists ends up open.
Result<void> ApplyIgnoredNotFound(Store& st, int64_t rootID, const std::vector<std::string>& add,
                                  const std::vector<std::string>& ignore, const std::vector<std::string>& restore) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  const int64_t t = now();
  for (const auto& p : add) {
    // Not a record write: a path ignored in advance, or an entry marked ignored.
    auto r = q.Exec(
        "INSERT INTO not_found_log (root_id, path, hits, first_at, last_at, referer, ignored)"
        " VALUES (?, ?, 0, ?, ?, '', 1) ON CONFLICT (root_id, path) DO UPDATE SET ignored = 1",
        {rootID, p, t, t});
    if (!r) return Fail(r.error());
  }
  for (auto [list, flag] : {std::pair{&ignore, 1}, std::pair{&restore, 0}}) {
    for (const auto& p : *list) {
      auto r = q.Exec("UPDATE not_found_log SET ignored = ? WHERE root_id = ? AND path = ?", {flag, rootID, p});
      if (!r) return Fail(r.error());
    }
  }
  return (*unit)->Commit();
}

Result<void> DeleteNotFound(Store& st, int64_t rootID, std::string_view path) {
  // An empty path clears the website's whole log, ignored entries included.
  auto r = path.empty() ? db(st).Exec("DELETE FROM not_found_log WHERE root_id = ?", {rootID})
                        : db(st).Exec("DELETE FROM not_found_log WHERE root_id = ? AND path = ?", {rootID, path});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kr::store
