// Importing a bundle: everything decoded first, media staged, the 16 tables
// replaced in one transaction, then the staged media moved into place and
// the media the bundle lacks deleted.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "apierr/text.h"
#include "bundle/bundle.h"
#include "bundle/errors.h"
#include "bundle/internal/decode.h"
#include "media/media.h"
#include "storage/storage.h"
#include "store/db.h"
#include "store/store.h"
#include "store/trash.h"
#include "util/json_writer.h"

namespace kr::bundle {

namespace {

using internal::JRow;

// A value of the local database, in the bundle's row form.
JSONLit fromDB(const store::Row& r, int col) {
  JSONLit v;
  switch (r.Type(col)) {
    case 1: v.K = JSONLit::Kind::Number, v.Text = std::to_string(r.Int(col)); break;
    case 2: {
      v.K = JSONLit::Kind::Number;
      std::string s;
      AppendJSONDouble(s, r.Real(col));
      v.Text = std::move(s);
      break;
    }
    case 3:
    case 4: v.K = JSONLit::Kind::String, v.Text = std::string(r.TextView(col)); break;
    default: break;
  }
  return v;
}

Result<std::vector<JRow>> queryRows(const store::Querier& q, std::string_view sql) {
  std::vector<JRow> out;
  auto r = q.Query(sql, {}, [&](const store::Row& row) {
    JRow cells;
    for (int c = 0; c < row.Columns(); ++c) cells.emplace_back(std::string(row.Name(c)), fromDB(row, c));
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back(std::move(cells));
  });
  if (!r) return Fail(r.error());
  return out;
}

void eraseKey(JRow& row, std::string_view key) {
  std::erase_if(row, [&](const auto& kv) { return kv.first == key; });
}
void setKey(JRow& row, const std::string& key, int64_t v) {
  JSONLit n;
  n.K = JSONLit::Kind::Number;
  n.Text = std::to_string(v);
  for (auto& kv : row)
    if (kv.first == key) {
      kv.second = std::move(n);
      return;
    }
  row.emplace_back(key, std::move(n));
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string idText(const JRow& row) {
  const JSONLit* id = internal::field(row, "id");
  if (id == nullptr || id->K == JSONLit::Kind::Null) return "<nil>";
  return id->Text;
}

// A row of the bundle that does not fit its table: the sender's fault.
Error rowInvalid(std::string_view table, size_t index, const std::string& why) {
  const std::string t(table);
  return internal::invalid(kRowInvalid, "tables/" + t + ".json: row " + std::to_string(index) + ": " + why,
                           {{"table", ParamText(t)}, {"row", ParamInt(int64_t(index))}, {"error", ParamText(why)}});
}

// What a local table takes, from its declaration: every value is checked
// against it before it is bound, so that a bad row is told apart from a
// failing database (the tables take any type of value in any column).
struct Column {
  enum class Type { Int, Text, Any } T = Type::Any;
  bool NotNull = false;
  bool Default = false;
  bool RowID = false;  // the INTEGER PRIMARY KEY: only a 64-bit integer, or null for a new one
};
using Shape = std::map<std::string, Column, std::less<>>;

Result<Shape> tableShape(const store::Querier& q, std::string_view table) {
  Shape cols;
  int keys = 0;
  std::string key;
  auto r = q.Query("SELECT name, upper(type), \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?)", {table},
                   [&](const store::Row& row) {
                     Column c;
                     const std::string type = row.Text(1);
                     // The affinity rules of the database, for the types the schema uses.
                     if (type.find("INT") != std::string::npos) c.T = Column::Type::Int;
                     else if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
                              type.find("TEXT") != std::string::npos)
                       c.T = Column::Type::Text;
                     c.NotNull = row.Int(2) != 0;
                     c.Default = row.Int(3) != 0;
                     if (row.Int(4) > 0) ++keys, key = row.Text(0);
                     if (row.Int(4) > 0 && type == "INTEGER") c.RowID = true;
                     cols[row.Text(0)] = c;
                   });
  if (!r) return Fail(r.error().Wrap(table));
  // Only a single INTEGER key is the row id.
  if (keys != 1)
    for (auto& [name, c] : cols) c.RowID = false;
  return cols;
}

// Why the value does not fit the column; empty when it does.
std::string misfit(const std::string& name, const Column& c, const JSONLit& v) {
  switch (v.K) {
    case JSONLit::Kind::Null:
      return c.NotNull ? "column " + name + " is null" : "";
    case JSONLit::Kind::Array:
    case JSONLit::Kind::Object: return "column " + name + " holds an array or object";
    case JSONLit::Kind::Bool: return c.T == Column::Type::Text ? "column " + name + " holds a boolean, not a text" : "";
    case JSONLit::Kind::String: return c.T == Column::Type::Int ? "column " + name + " holds a text, not an integer" : "";
    case JSONLit::Kind::Number: {
      if (c.T == Column::Type::Text) return "column " + name + " holds a number, not a text";
      if (internal::asInt(&v)) return "";
      if (c.RowID) return "column " + name + " holds " + v.Text + ", not a 64-bit integer";
      char* end = nullptr;
      const double d = std::strtod(v.Text.c_str(), &end);
      // A number no double holds (1e400) would be stored as infinity, which
      // no bundle can carry back.
      if (end != v.Text.c_str() + v.Text.size() || !std::isfinite(d)) return "column " + name + " holds " + v.Text + ", out of range";
      return "";
    }
  }
  return "";
}

// The row against the table: every value it names of a column, and every
// column that must have one.
Result<void> checkRow(const Shape& shape, std::string_view table, size_t index, const JRow& row) {
  size_t named = 0;
  for (const auto& [k, v] : row) {
    auto c = shape.find(k);
    if (c == shape.end()) continue;
    ++named;
    if (std::string why = misfit(k, c->second, v); !why.empty()) return Fail(rowInvalid(table, index, why));
  }
  // A row naming no column (an empty object, `null`) would insert nothing
  // the bundle meant.
  if (named == 0) return Fail(rowInvalid(table, index, "names no column"));
  for (const auto& [name, c] : shape)
    if (c.NotNull && !c.Default && !c.RowID && internal::field(row, name) == nullptr)
      return Fail(rowInvalid(table, index, "column " + name + " is missing"));
  return Ok();
}

// The value a JSON value is bound as; texts are bound from the row itself.
store::Arg sqlValue(const JSONLit& v) {
  switch (v.K) {
    case JSONLit::Kind::Bool: return store::Arg(int64_t(v.B ? 1 : 0));
    case JSONLit::Kind::String: return store::Arg(std::string_view(v.Text));
    case JSONLit::Kind::Number:
      if (auto i = internal::asInt(&v)) return store::Arg(*i);
      return store::Arg(std::strtod(v.Text.c_str(), nullptr));
    default: return store::Arg(nullptr);
  }
}

// Inserts rows with every column they name; other keys are ignored. One
// statement per distinct column list. The bundle's rows are checked first
// and named by their index when the database refuses them; local rows
// (kept entries, the 404 log) fail as the database does.
class rowInserter {
 public:
  static Result<rowInserter> Open(const store::Querier& q, std::string_view table) {
    auto shape = tableShape(q, table);
    if (!shape) return Fail(shape.error());
    return rowInserter(q, table, std::move(*shape));
  }

  Result<void> Insert(const JRow& row, std::optional<size_t> index = std::nullopt) {
    if (index)
      if (auto ok = checkRow(shape_, table_, *index, row); !ok) return Fail(ok.error());
    std::vector<std::string> names;
    args_.clear();
    for (const auto& [k, v] : row) {
      auto c = shape_.find(k);
      if (c == shape_.end()) continue;
      names.push_back(k);
      args_.push_back(sqlValue(v));
    }
    if (names.empty()) return Fail(Error::Plain(table_ + " (id " + idText(row) + "): names no column"));
    auto [it, fresh] = stmts_.try_emplace(names);
    if (fresh) {
      std::string sql = "INSERT INTO " + table_ + " (";
      std::string marks;
      for (size_t c = 0; c < names.size(); ++c) {
        if (c) sql += ", ", marks += ", ";
        sql += "\"" + names[c] + "\"";
        marks += "?";
      }
      it->second = sql + ") VALUES (" + marks + ")";
    }
    if (auto r = q_.Exec(it->second, store::ArgList(args_)); !r) {
      // A key twice, a failed check: the row's fault. Anything else (a
      // full disk, a cancelled request) is the database's.
      if (index && (r.error().Is(store::ErrConstraintUnique) || r.error().Is(store::ErrConstraint)))
        return Fail(rowInvalid(table_, *index, constraintText(r.error())));
      return Fail(r.error().Wrap(table_ + " (id " + idText(row) + ")"));
    }
    ++n_;
    return Ok();
  }
  int64_t Count() const { return n_; }
  const Shape& Columns() const { return shape_; }

 private:
  rowInserter(const store::Querier& q, std::string_view table, Shape shape)
      : q_(q), table_(table), shape_(std::move(shape)) {}
  // "UNIQUE constraint failed: pages.slug" from whatever the store put before it.
  static std::string constraintText(const Error& e) {
    const std::string& m = e.Message();
    const size_t at = m.rfind("constraint failed");
    if (at == std::string::npos) return m;
    const size_t start = m.rfind(": ", at);
    return start == std::string::npos ? m : m.substr(start + 2);
  }
  store::Querier q_;
  std::string table_;
  Shape shape_;
  std::map<std::vector<std::string>, std::string> stmts_;  // column list to statement
  std::vector<store::Arg> args_;
  int64_t n_ = 0;
};

Result<int64_t> insertRows(const store::Querier& q, std::string_view table, const std::vector<JRow>& rows) {
  if (rows.empty()) return 0;
  auto ins = rowInserter::Open(q, table);
  if (!ins) return Fail(ins.error());
  for (const JRow& row : rows)
    if (auto r = ins->Insert(row); !r) return Fail(r.error());
  return ins->Count();
}

// The first row of a bundle table that refers to a row the bundle lacks
// (checked before the commit, where the database would only say that one
// does): its index is found again in the entry, by its row id, or by its
// place where the table has none (those rows go in in entry order).
Result<void> checkReferences(const store::Querier& q, const Archive& a) {
  for (std::string_view table : kTables) {
    std::optional<std::pair<int64_t, std::string>> bad;  // rowid, parent table
    auto r = q.Query("PRAGMA foreign_key_check(" + std::string(table) + ")", {}, [&](const store::Row& row) {
      if (!bad) bad = {row.Int(1), row.Text(2)};
    });
    if (!r) return Fail(r.error());
    if (!bad) continue;
    const std::string why = "refers to a " + bad->second + " row the bundle lacks";
    auto shape = tableShape(q, table);
    if (!shape) return Fail(shape.error());
    std::string rowid;
    for (const auto& [name, c] : *shape)
      if (c.RowID) rowid = name;
    if (rowid.empty()) {
      if (bad->first >= 1) return Fail(rowInvalid(table, size_t(bad->first - 1), why));
    } else {
      auto rows = internal::RowStream::Open(a, table);
      if (!rows) return Fail(rows.error());
      for (;;) {
        auto next = rows->Next();
        if (!next) return Fail(next.error());
        if (!*next) break;
        if (internal::asInt(internal::field(**next, rowid)) == bad->first) return Fail(rowInvalid(table, rows->Index(), why));
      }
    }
    return Fail(Error::Plain(std::string(table) + " (rowid " + std::to_string(bad->first) + "): " + why));
  }
  return Ok();
}

// The header values of data sources sealed with this instance's key.
Result<void> sealHeaders(std::vector<JRow>& sources, const Secrets& secret) {
  for (JRow& row : sources) {
    for (auto& [k, v] : row) {
      if (k != "headers" || v.K != JSONLit::Kind::String) continue;
      auto obj = internal::parseJSON(v.Text, internal::kMaxRowValues);
      if (!obj || obj->K != JSONLit::Kind::Object) continue;
      std::map<std::string, std::string> sealed;
      for (const auto& [name, val] : obj->Members) {
        std::string text = val.K == JSONLit::Kind::String ? val.Text : std::string();
        if (!text.empty()) {
          auto s = secret.Seal(name, text);
          if (!s) return Fail(s.error().Wrap("remote_sources (id " + idText(row) + "): header " + name));
          text = std::move(*s);
        }
        sealed[name] = std::move(text);
      }
      JSONWriter w;
      w.BeginObject();
      for (const auto& [name, val] : sealed) w.Key(name).String(val);
      w.EndObject();
      v.Text = w.Take();
    }
  }
  return Ok();
}

struct Site {
  std::string Domains;
  int64_t Default = 0;
};

bool isRoot(const JRow& row) {
  const JSONLit* p = internal::field(row, "parent_id");
  return p == nullptr || p->K == JSONLit::Kind::Null;
}

const JSONLit* slugOf(const JRow& collection) {
  const JSONLit* s = internal::field(collection, "slug");
  return s && s->K != JSONLit::Kind::Array && s->K != JSONLit::Kind::Object ? s : nullptr;
}

// The transaction that makes the 16 tables the bundle's. The bundle's rows
// are read one at a time and go straight in; what later steps need of them
// is kept only where it meets local state (local entries, websites, the 404
// log), so memory follows the instance, not the bundle. `trial`: the same
// work rolled back at its end, so that every row the database would refuse
// is found before anything changes.
Result<void> replaceTables(const Context& ctx, store::Store& st, const Archive& a,
                           const std::set<std::string>& liveSlugs, const ImportOptions& opts, ImportResult& res,
                           bool trial) {
  auto tx = store::Tx::Begin(st.RawDB(), ctx);
  if (!tx) return Fail(tx.error());
  const store::Querier q = (*tx)->Q();
  if (auto r = q.Exec("PRAGMA defer_foreign_keys = ON"); !r) return Fail(r.error());

  std::map<int64_t, Site> sites;
  if (auto r = q.Query("SELECT id, domains, default_site FROM pages WHERE parent_id IS NULL", {},
                       [&](const store::Row& row) { sites[row.Int(0)] = {row.Text(1), row.Int(2)}; });
      !r) {
    return Fail(r.error());
  }

  constexpr std::string_view kItemsWithSlug =
      "SELECT i.*, c.slug AS _collection_slug FROM collection_items i JOIN collections c ON c.id = i.collection_id "
      "ORDER BY i.rowid";
  std::vector<JRow> localItems;
  const bool keep = opts.KeepItems;
  const bool defaultMode = !keep && !opts.LiveFromBundle;
  if (keep || (defaultMode && !liveSlugs.empty())) {
    auto r = queryRows(q, kItemsWithSlug);
    if (!r) return Fail(r.error());
    for (JRow& row : *r) {
      const JSONLit* s = internal::field(row, "_collection_slug");
      if (keep || (s && liveSlugs.contains(s->Text))) localItems.push_back(std::move(row));
    }
  }
  std::set<std::string> localSlugs;
  std::set<int64_t> localLiveIDs;
  for (const JRow& row : localItems) {
    if (const JSONLit* s = internal::field(row, "_collection_slug")) localSlugs.insert(s->Text);
    if (auto id = internal::asInt(internal::field(row, "id"))) localLiveIDs.insert(*id);
  }
  auto notFound = queryRows(q, "SELECT * FROM not_found_log");
  if (!notFound) return Fail(notFound.error());
  std::set<int64_t> notFoundRoots;
  for (const JRow& row : *notFound)
    if (auto root = internal::asInt(internal::field(row, "root_id"))) notFoundRoots.insert(*root);

  for (size_t t = kTables.size(); t-- > 0;) {
    if (auto r = q.Exec("DELETE FROM " + std::string(kTables[t])); !r)
      return Fail(r.error().Wrap("clear " + std::string(kTables[t])));
  }

  // What the steps after the insertion need of the bundle's rows.
  std::map<std::string, int64_t> slugToID;  // for the slugs of local entries
  std::vector<int64_t> liveIDs;             // the bundle's live collections
  std::set<int64_t> taken;                  // local live ids a bundle entry has
  std::set<int64_t> roots;                  // bundle roots with a local 404 log
  struct rootDomains {
    int64_t ID;
    bool Empty;
  };
  std::vector<rootDomains> localRoots;  // bundle roots with a local website, in bundle order
  bool bundleDefault = false;

  for (size_t t = 0; t < kTables.size(); ++t) {
    const std::string table(kTables[t]);
    if (table == "collection_items" && keep) continue;
    auto rows = internal::RowStream::Open(a, table);
    if (!rows) return Fail(rows.error());
    std::optional<rowInserter> ins;
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      auto next = rows->Next();
      if (!next) return Fail(next.error());
      if (!*next) break;
      JRow& row = **next;
      if (table == "pages" && isRoot(row)) {
        if (internal::asInt(internal::field(row, "default_site")).value_or(0) != 0) bundleDefault = true;
        if (auto id = internal::asInt(internal::field(row, "id"))) {
          if (notFoundRoots.contains(*id)) roots.insert(*id);
          if (sites.contains(*id)) {
            const JSONLit* d = internal::field(row, "domains");
            localRoots.push_back({*id, d == nullptr || d->K != JSONLit::Kind::String || d->Text.empty()});
          }
        }
      } else if (table == "collections") {
        auto id = internal::asInt(internal::field(row, "id"));
        if (id && internal::asInt(internal::field(row, "live")).value_or(0) != 0) liveIDs.push_back(*id);
        if (const JSONLit* s = internal::field(row, "slug"); id && s && localSlugs.contains(s->Text)) slugToID[s->Text] = *id;
      } else if (table == "collection_items") {
        if (auto id = internal::asInt(internal::field(row, "id")); id && localLiveIDs.contains(*id)) taken.insert(*id);
        if (defaultMode) {
          auto cid = internal::asInt(internal::field(row, "collection_id"));
          if (cid && std::binary_search(liveIDs.begin(), liveIDs.end(), *cid)) continue;
        }
      } else if (table == "remote_sources" && opts.Secret && opts.Secret->Seal) {
        std::vector<JRow> one;
        one.push_back(std::move(row));
        if (auto r = sealHeaders(one, *opts.Secret); !r) return Fail(r.error());
        row = std::move(one.front());
      }
      if (!ins) {
        auto opened = rowInserter::Open(q, table);
        if (!opened) return Fail(opened.error());
        ins.emplace(std::move(*opened));
      }
      if (auto r = ins->Insert(row, rows->Index()); !r) return Fail(r.error());
    }
    if (table == "collections") std::sort(liveIDs.begin(), liveIDs.end());
    res.Imported[table] = ins ? ins->Count() : 0;
  }

  if (keep) {
    std::vector<JRow> kept;
    for (JRow& row : localItems) {
      const JSONLit* s = internal::field(row, "_collection_slug");
      auto it = s ? slugToID.find(s->Text) : slugToID.end();
      if (it == slugToID.end()) {
        ++res.DroppedItems;
        continue;
      }
      eraseKey(row, "_collection_slug");
      setKey(row, "collection_id", it->second);
      kept.push_back(std::move(row));
    }
    auto n = insertRows(q, "collection_items", kept);
    if (!n) return Fail(n.error());
    res.KeptItems = *n;
  } else if (!localItems.empty()) {
    for (JRow& row : localItems) {
      const JSONLit* s = internal::field(row, "_collection_slug");
      if (auto it = s ? slugToID.find(s->Text) : slugToID.end(); it != slugToID.end())
        setKey(row, "collection_id", it->second);
      eraseKey(row, "_collection_slug");
      if (auto id = internal::asInt(internal::field(row, "id")); id && taken.contains(*id)) eraseKey(row, "id");
    }
    // Entries that keep their id go in first: a new id is one above the
    // largest, and taken before them it could be one that a later entry keeps.
    std::stable_partition(localItems.begin(), localItems.end(),
                          [](const JRow& row) { return internal::field(row, "id") != nullptr; });
    auto n = insertRows(q, "collection_items", localItems);
    if (!n) return Fail(n.error());
    res.LiveKept = *n;
  }

  if (!notFound->empty()) {
    std::erase_if(*notFound, [&](const JRow& row) {
      auto root = internal::asInt(internal::field(row, "root_id"));
      return !root || !roots.contains(*root);
    });
    auto n = insertRows(q, "not_found_log", *notFound);
    if (!n) return Fail(n.error());
    res.NotFoundKept = *n;
  }

  for (const rootDomains& r : localRoots) {
    const Site& local = sites[r.ID];
    if (r.Empty && !local.Domains.empty()) {
      if (auto u = q.Exec("UPDATE pages SET domains = ? WHERE id = ?", {local.Domains, r.ID}); !u)
        return Fail(u.error());
      res.DomainsKept.push_back(r.ID);
    }
    if (!bundleDefault && local.Default != 0) {
      if (auto u = q.Exec("UPDATE pages SET default_site = 1 WHERE id = ?", {r.ID}); !u) return Fail(u.error());
    }
  }
  if (auto r = checkReferences(q, a); !r) return Fail(r.error());
  if (trial) return Ok();  // rolled back as the transaction goes
  if (opts.BeforeCommit) opts.BeforeCommit();
  return (*tx)->Commit();
}

// The slugs of the bundle's live collections that name a local collection
// (the entries of those stay): read before the transaction, so that the
// local entries it keeps can be read before the bundle's rows go in.
Result<std::set<std::string>> liveLocalSlugs(store::Store& st, const Archive& a) {
  std::set<std::string> local;
  if (auto r = st.RawDB().Plain().Query("SELECT slug FROM collections", {},
                                        [&](const store::Row& row) { local.insert(row.Text(0)); });
      !r) {
    return Fail(r.error());
  }
  std::set<std::string> out;
  auto rows = internal::RowStream::Open(a, "collections");
  if (!rows) return Fail(rows.error());
  for (;;) {
    auto next = rows->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    if (internal::asInt(internal::field(**next, "live")).value_or(0) == 0) continue;
    if (const JSONLit* s = slugOf(**next); s && local.contains(s->Text)) out.insert(s->Text);
  }
  return out;
}

// Every media key against every other and against the stored objects: a
// key that is another's folder cannot be moved into place after the
// commit, so the bundle is refused before anything changes.
Result<void> checkKeys(const std::set<std::string>& keys, const std::set<std::string>& stored) {
  auto conflict = [](const std::string& key, const std::string& other, bool isStored) {
    return internal::invalid(kPathConflict,
                             "file path " + Quote(key) + " conflicts with " + (isStored ? "the stored " : "") + Quote(other),
                             {{"path", ParamText(key)}, {"other", ParamText(other)}});
  };
  for (const std::string& key : keys) {
    for (size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1)) {
      const std::string folder = key.substr(0, p);
      if (keys.contains(folder)) return Fail(conflict(key, folder, false));
      if (stored.contains(folder)) return Fail(conflict(key, folder, true));
    }
    const std::string below = key + "/";
    if (auto it = stored.lower_bound(below); it != stored.end() && it->starts_with(below))
      return Fail(conflict(key, *it, true));
  }
  return Ok();
}

// What the import may write: the tables' rows (twice, with the log) and
// the staged media.
Result<void> checkRoom(const ImportOptions& opts, uint64_t need) {
  if (!opts.FreeSpace) return Ok();
  auto free = opts.FreeSpace();
  if (!free) return Ok();  // unknown: the writes report a full disk themselves
  constexpr uint64_t kMargin = uint64_t(64) << 20;
  if (need + kMargin <= *free) return Ok();
  const int64_t needMB = int64_t((need + kMargin) >> 20), freeMB = int64_t(*free >> 20);
  return Fail(Error::Of(kNoSpace,
                        "not enough free disk space: the import needs about " + std::to_string(needMB) + " MB, " +
                            std::to_string(freeMB) + " MB are free",
                        {{"need_mb", ParamInt(needMB)}, {"free_mb", ParamInt(freeMB)}}));
}

uint64_t tableBytes(const Archive& a) {
  uint64_t n = 0;
  for (std::string_view t : kTables)
    if (const Entry* e = a.Find("tables/" + std::string(t) + ".json")) n += 2 * e->Size;
  return n;
}

// Whether the storage holds the entry's bytes already.
bool sameFile(const Context& ctx, storage::Storage& media, const std::string& key, const Entry& e) {
  auto opened = media.Open(ctx, key);
  if (!opened) return false;
  auto& [obj, info] = *opened;
  if (uint64_t(info.Size) != e.Size) return false;
  uLong crc = crc32_z(0, nullptr, 0);
  std::string buf(256 << 10, '\0');
  for (;;) {
    auto n = obj->Read(buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), *n);
  }
  return crc == e.CRC;
}

}  // namespace

std::string EncodeResult(const ImportResult& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("manifest").Raw(EncodeManifest(r.Read));
  w.Key("imported").BeginObject();
  for (const auto& [k, v] : r.Imported) w.Key(k).Int(v);
  w.EndObject();
  w.Key("kept_items").Int(r.KeptItems);
  w.Key("dropped_items").Int(r.DroppedItems);
  w.Key("live_kept").Int(r.LiveKept);
  w.Key("notfound_kept").Int(r.NotFoundKept);
  w.Key("domains_kept");
  if (r.DomainsKept.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (int64_t id : r.DomainsKept) w.Int(id);
    w.EndArray();
  }
  w.Key("media_written").Int(r.MediaWritten);
  w.Key("media_skipped").Int(r.MediaSkipped);
  w.Key("media_removed").Int(r.MediaRemoved);
  if (!r.Backup.empty()) w.Key("backup").String(r.Backup);
  w.EndObject();
  return w.Take();
}

Result<ImportResult> Import(const Context& ctx, store::Store& st, const Archive& a, const ImportOptions& opts) {
  ImportResult res;
  auto m = ReadManifest(a, store::Store::SchemaVersion());
  if (!m) return Fail(m.error());
  res.Read = *m;
  // Every table is read once before anything changes (and again, row by
  // row, inside the transaction): a bad one is refused with nothing staged.
  if (auto r = internal::checkTables(a); !r) return Fail(r.error());
  std::set<std::string> liveSlugs;
  if (!opts.KeepItems && !opts.LiveFromBundle) {
    auto l = liveLocalSlugs(st, a);
    if (!l) return Fail(l.error());
    liveSlugs = std::move(*l);
  }
  std::set<std::string> present;
  std::vector<std::pair<std::string, const Entry*>> entries;  // the first of each key, in archive order
  for (const Entry& e : a.Entries()) {
    auto key = internal::mediaPath(e.Name);
    if (!key) return Fail(key.error());
    if (*key && present.insert(**key).second) entries.emplace_back(**key, &e);
  }

  const bool withMedia = !m->NoMedia && opts.Media != nullptr;
  if (withMedia) {
    std::set<std::string> stored;
    if (auto r = opts.Media->Walk(ctx, [&](const std::string& key, const storage::Info&) -> Result<void> {
          if (!key.ends_with(kStagingSuffix)) stored.insert(key);
          return Ok();
        });
        !r) {
      return Fail(r.error().Wrap("media"));
    }
    if (auto r = checkKeys(present, stored); !r) return Fail(r.error());
  }
  // What is new or changed, and room for it and the rows, before the
  // backup and the first write.
  std::vector<std::pair<std::string, const Entry*>> changed;
  uint64_t need = tableBytes(a);
  for (const auto& [key, e] : entries) {
    if (!withMedia) break;
    if (auto err = ctx.Err()) return Fail(*err);
    if (sameFile(ctx, *opts.Media, key, *e)) {
      ++res.MediaSkipped;
      continue;
    }
    changed.emplace_back(key, e);
    need += DiskBytes(*e);
  }
  if (auto r = checkRoom(opts, need); !r) return Fail(r.error());
  // Every row goes in once on trial, rolled back: a row the database would
  // refuse is found before anything is staged, backed up or changed.
  {
    ImportResult trial;
    if (auto r = replaceTables(ctx, st, a, liveSlugs, opts, trial, true); !r) return Fail(r.error());
  }
  if (opts.BeforeChanges)
    if (auto r = opts.BeforeChanges(); !r) return Fail(r.error());

  // Steps after the transaction, and the clean-up after a failure, must not
  // stop half-way when the client goes away.
  const Context keepOn = ctx.WithoutCancel();
  if (!withMedia) {
    if (auto r = replaceTables(ctx, st, a, liveSlugs, opts, res, false); !r) return Fail(r.error());
    return res;
  }
  storage::Storage& media = *opts.Media;

  std::vector<std::string> staged;
  // The staged objects become durable together, before the transaction
  // that makes the rows refer to them.
  storage::SyncBatch staging;
  auto dropStaged = [&] {
    for (const auto& key : staged) (void)media.Delete(keepOn, key + std::string(kStagingSuffix));
  };
  for (const auto& [key, e] : changed) {
    if (auto err = ctx.Err()) {
      dropStaged();
      return Fail(*err);
    }
    const std::string stage = key + std::string(kStagingSuffix);
    staged.push_back(key);
    auto r = a.OpenEntry(*e, kMaxEntry);
    Result<void> put = r ? media.PutDeferred(ctx, stage, **r, staging) : Result<void>(Fail(r.error()));
    if (!put) {
      dropStaged();
      return Fail(put.error().Wrap("media/" + key));
    }
  }

  if (auto r = staging.Sync(); !r) {
    dropStaged();
    return Fail(r.error().Wrap("stage media"));
  }
  if (auto r = replaceTables(ctx, st, a, liveSlugs, opts, res, false); !r) {
    dropStaged();
    return Fail(r.error());
  }
  // The new names become durable together too, before any stale object goes.
  storage::SyncBatch moved;
  for (const auto& key : staged) {
    if (auto r = media.RenameDeferred(keepOn, key + std::string(kStagingSuffix), key, moved); !r) {
      (void)moved.Sync();
      return Fail(r.error().Wrap("move file into place"));
    }
    ++res.MediaWritten;
  }
  if (auto r = moved.Sync(); !r) return Fail(r.error().Wrap("move file into place"));

  auto held = store::TrashMedia(st);
  const std::set<std::string> trash = held ? std::move(*held) : std::set<std::string>{};
  std::vector<std::string> stale;
  (void)media.Walk(keepOn, [&](const std::string& key, const storage::Info&) -> Result<void> {
    if (key.ends_with(kStagingSuffix) || present.contains(key)) return Ok();
    for (const auto& src : media::Media::OriginalPath(key))
      if (trash.contains(src)) return Ok();
    stale.push_back(key);
    return Ok();
  });
  for (const auto& key : stale)
    if (media.Delete(keepOn, key)) ++res.MediaRemoved;
  return res;
}

}  // namespace kr::bundle
