// The activity log: who did what to which object. A burst of edits of one
// object by one author folds into one row with a repeat count.
#include <algorithm>
#include <map>

#include "store/activity.h"
#include "store/internal/library.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

namespace {
// Details are stored as a JSON object with members, else as "".
std::string detailsColumn(const std::string& details) { return lib::objectOr(details, "", true); }
}  // namespace

const FieldTable<Activity>& Activity::Fields() {
  static const FieldTable<Activity> t{
      {"id", &Activity::ID, kRowID},
      {"at", &Activity::At},
      {"author", &Activity::Author},
      {"action", &Activity::Action},
      {"kind", &Activity::Kind},
      {"object_id", &Activity::ObjectID},
      {"title", &Activity::Title},
      {"collection", &Activity::Collection, kOmitEmpty},
      {"site_id", &Activity::SiteID, kOmitEmpty},
      {"count", &Activity::Count},
      {"details", &Activity::Details, kRaw | kOmitEmpty, detailsColumn},
      {"ip", &Activity::IP, kOmitEmpty},
      {"country", &Activity::Country, kOmitEmpty},
      {"agent", &Activity::Agent, kOmitEmpty},
  };
  return t;
}

namespace {

// Edits of one object by one author at most this far apart share a row.
constexpr int64_t kMergeWindow = 120;
constexpr int64_t kKeepRows = 20000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

// The text names of a "fields" list, appended once each.
void addFieldNames(const JSONView& obj, std::vector<std::string>& names) {
  auto f = obj.Find("fields");
  if (!f || f->kind() != JSONView::Kind::Array) return;
  for (size_t i = 0; i < f->Size(); ++i) {
    JSONView e = f->Item(i);
    if (e.kind() != JSONView::Kind::String) continue;
    std::string name(e.AsString());
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
}

std::optional<JSONDoc> parseObject(std::string_view text) {
  auto doc = JSONDoc::Parse(text);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return std::nullopt;
  return std::move(*doc);
}

// The newer details over the older ones, with the union of both "fields"
// lists; always a JSON object.
std::string mergeFields(std::string_view older, std::string_view newer) {
  std::map<std::string, std::string> merged;  // key -> value as JSON
  std::vector<std::string> names;
  for (std::string_view text : {older, newer}) {
    auto doc = parseObject(text);
    if (!doc) continue;
    JSONView obj = doc->Root();
    for (size_t i = 0; i < obj.Size(); ++i)
      merged.insert_or_assign(std::string(obj.KeyAt(i)), lib::canonicalJSON(obj.ValueAt(i)));
    addFieldNames(obj, names);
  }
  if (!names.empty()) {
    JSONWriter w;
    w.BeginArray();
    for (const auto& n : names) w.String(n);
    w.EndArray();
    merged["fields"] = w.Take();
  }
  JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : merged) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

}  // namespace

// The merge test and the write take one turn at the connection: each
// statement commits by itself, but the write does not queue again behind
// the readers that came in between.
Result<void> AddActivity(Store& st, Activity& a) {
  return turnUnit(st, [&](const Querier& q) -> Result<void> {
    if (a.Action == "updated" && !a.ObjectID.empty()) {
      Activity last;
      auto r = q.QueryRow(
          "SELECT id, at, details FROM activity_log WHERE author = ? AND kind = ? AND object_id = ? AND "
          "action = 'updated' ORDER BY id DESC LIMIT 1",
          {a.Author, a.Kind, a.ObjectID}, [&](const Row& row) { ScanRow(row, last); });
      if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
      if (r && a.At - last.At <= kMergeWindow) {
        const std::string details = mergeFields(last.Details, a.Details);
        // Not a record write: the repeat folds into the last entry (time, title, count, details).
        auto u = q.Exec(
            "UPDATE activity_log SET at = ?, title = CASE WHEN ? <> '' THEN ? ELSE title END, count = count + 1, "
            "details = ? WHERE id = ?",
            {a.At, a.Title, a.Title, details, last.ID});
        if (!u) return Fail(u.error());
        return Ok();
      }
    }
    static const auto insert = RecordWrite<Activity>::Insert("activity_log");
    a.Count = 1;
    auto r = insert.Exec(q, a);
    if (!r) return Fail(r.error());
    a.ID = r->lastInsertId;
    return Ok();
  });
}

Result<std::vector<Activity>> ListActivity(Store& st, const ActivityFilter& f) {
  std::string sql =
      "SELECT id, at, author, action, kind, object_id, title, collection, site_id, count, details, ip, country, "
      "agent FROM activity_log WHERE 1 = 1";
  std::vector<Arg> args;
  if (f.Before > 0) {
    sql += " AND id < ?";
    args.emplace_back(f.Before);
  }
  if (!f.Author.empty()) {
    sql += " AND author = ?";
    args.emplace_back(f.Author);
  }
  if (!f.Kind.empty()) {
    sql += " AND kind = ?";
    args.emplace_back(f.Kind);
  }
  if (f.Action == "logins") {
    sql += " AND action IN ('login', 'login_failed', 'logout')";
  } else if (!f.Action.empty()) {
    sql += " AND action = ?";
    args.emplace_back(f.Action);
  }
  std::string pattern;
  if (auto q = LowerASCII(TrimSpace(f.Query)); !q.empty()) {
    pattern = "%";
    for (char c : q) {
      if (c == '\\' || c == '%' || c == '_') pattern += '\\';
      pattern += c;
    }
    pattern += "%";
    sql +=
        " AND (lower(title) LIKE ? ESCAPE '\\' OR lower(author) LIKE ? ESCAPE '\\' OR lower(object_id) LIKE ? "
        "ESCAPE '\\' OR lower(collection) LIKE ? ESCAPE '\\')";
    for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(f.Limit >= 1 && f.Limit <= kMaxLimit ? f.Limit : kDefaultLimit);
  return lib::queryList<Activity>(db(st), sql, args, [](const Row& row) {
    Activity a = ScanRow<Activity>(row);
    a.Details = lib::objectOr(a.Details, "", true);
    return a;
  });
}

Result<std::pair<std::vector<std::string>, std::vector<std::string>>> ActivityFacets(Store& st) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto authors = lib::queryList<std::string>(
      db(st), "SELECT DISTINCT author FROM activity_log WHERE author <> '' ORDER BY author COLLATE NOCASE", {},
      [](const Row& row) { return row.Text(0); });
  if (!authors) return Fail(authors.error());
  auto kinds = lib::queryList<std::string>(
      db(st), "SELECT DISTINCT kind FROM activity_log WHERE kind <> '' ORDER BY kind COLLATE NOCASE", {},
      [](const Row& row) { return row.Text(0); });
  if (!kinds) return Fail(kinds.error());
  out.first = std::move(*authors);
  out.second = std::move(*kinds);
  return out;
}

Result<int64_t> PruneActivity(Store& st, int64_t before) {
  auto r = db(st).Exec(
      "DELETE FROM activity_log WHERE at < ? OR id <= (SELECT id FROM activity_log ORDER BY id DESC LIMIT 1 "
      "OFFSET ?)",
      {before, kKeepRows});
  if (!r) return Fail(r.error());
  return r->changes;
}

}  // namespace kr::store
