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
using internal::JVal;

// A value of the local database, in the bundle's row form.
JVal fromDB(const store::Row& r, int col) {
  JVal v;
  switch (r.Type(col)) {
    case 1: v.K = JVal::Kind::Num, v.S = std::to_string(r.Int(col)); break;
    case 2: {
      v.K = JVal::Kind::Num;
      std::string s;
      AppendJSONDouble(s, r.Real(col));
      v.S = std::move(s);
      break;
    }
    case 3:
    case 4: v.K = JVal::Kind::Str, v.S = std::string(r.TextView(col)); break;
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
  JVal n;
  n.K = JVal::Kind::Num;
  n.S = std::to_string(v);
  for (auto& kv : row)
    if (kv.first == key) {
      kv.second = std::move(n);
      return;
    }
  row.emplace_back(key, std::move(n));
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string idText(const JRow& row) {
  const JVal* id = internal::field(row, "id");
  if (id == nullptr || id->K == JVal::Kind::Null) return "<nil>";
  return id->S;
}

// The value a JSON value is stored as.
struct Owned {
  store::Arg::Kind K = store::Arg::Kind::Null;
  int64_t I = 0;
  double D = 0;
  std::string S;
};
Result<Owned> sqlValue(const JVal& v) {
  Owned o;
  switch (v.K) {
    case JVal::Kind::Null: break;
    case JVal::Kind::Bool: o.K = store::Arg::Kind::Int, o.I = v.B ? 1 : 0; break;
    case JVal::Kind::Str: o.K = store::Arg::Kind::Text, o.S = v.S; break;
    case JVal::Kind::Num: {
      if (auto i = internal::asInt(&v)) {
        o.K = store::Arg::Kind::Int, o.I = *i;
        break;
      }
      char* end = nullptr;
      double d = std::strtod(v.S.c_str(), &end);
      // A number no double holds (1e400) would be stored as infinity, which
      // no bundle can carry back: refused like any value of the wrong kind.
      if (end != v.S.c_str() + v.S.size() || !std::isfinite(d))
        return Fail(Error::Plain("number " + v.S + " out of range"));
      o.K = store::Arg::Kind::Real, o.D = d;
      break;
    }
    case JVal::Kind::Arr:
    case JVal::Kind::Obj: return Fail(Error::Plain("unsupported value: an array or object"));
  }
  return o;
}

Result<std::set<std::string>> tableColumns(const store::Querier& q, std::string_view table) {
  std::set<std::string> cols;
  auto r = q.Query("SELECT name FROM pragma_table_info(?)", {table}, [&](const store::Row& row) { cols.insert(row.Text(0)); });
  if (!r) return Fail(r.error());
  return cols;
}

// Inserts the rows with every column they name; other keys are ignored.
Result<int64_t> insertRows(const store::Querier& q, std::string_view table, const std::vector<JRow>& rows) {
  if (rows.empty()) return 0;
  auto cols = tableColumns(q, table);
  if (!cols) return Fail(cols.error().Wrap(table));
  std::map<std::vector<std::string>, std::string> stmts;  // column list to statement
  std::vector<Owned> owned;
  std::vector<store::Arg> args;
  for (size_t i = 0; i < rows.size(); ++i) {
    const JRow& row = rows[i];
    std::vector<std::string> names;
    owned.clear();
    for (const auto& [k, v] : row) {
      if (!cols->contains(k)) continue;
      auto o = sqlValue(v);
      if (!o) return Fail(o.error().Wrap(std::string(table) + " (id " + idText(row) + ")"));
      names.push_back(k);
      owned.push_back(std::move(*o));
    }
    // A row naming no column (an empty object, `null`) would insert nothing
    // the bundle meant: a bad bundle.
    if (names.empty()) {
      const std::string why = "row " + std::to_string(i) + " names no column";
      return Fail(internal::invalid("tableInvalid", "tables/" + std::string(table) + ".json: " + why,
                                    {{"table", ParamText(table)}, {"error", ParamText(why)}}));
    }
    auto [it, fresh] = stmts.try_emplace(names);
    if (fresh) {
      std::string sql = "INSERT INTO " + std::string(table) + " (";
      std::string marks;
      for (size_t c = 0; c < names.size(); ++c) {
        if (c) sql += ", ", marks += ", ";
        sql += "\"" + names[c] + "\"";
        marks += "?";
      }
      it->second = sql + ") VALUES (" + marks + ")";
    }
    args.clear();
    for (const Owned& o : owned) {
      switch (o.K) {
        case store::Arg::Kind::Int: args.emplace_back(o.I); break;
        case store::Arg::Kind::Real: args.emplace_back(o.D); break;
        case store::Arg::Kind::Text: args.emplace_back(std::string_view(o.S)); break;
        default: args.emplace_back(nullptr); break;
      }
    }
    if (auto r = q.Exec(it->second, store::ArgList(args)); !r)
      return Fail(r.error().Wrap(std::string(table) + " (id " + idText(row) + ")"));
  }
  return int64_t(rows.size());
}

// The header values of data sources sealed with this instance's key.
Result<void> sealHeaders(std::vector<JRow>& sources, const Secrets& secret) {
  for (JRow& row : sources) {
    for (auto& [k, v] : row) {
      if (k != "headers" || v.K != JVal::Kind::Str) continue;
      auto obj = internal::parseJSON(v.S);
      if (!obj || obj->K != JVal::Kind::Obj) continue;
      std::map<std::string, std::string> sealed;
      for (const auto& [name, val] : obj->Obj) {
        std::string text = val.K == JVal::Kind::Str ? val.S : std::string();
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
      v.S = w.Take();
    }
  }
  return Ok();
}

struct Site {
  std::string Domains;
  int64_t Default = 0;
};

size_t indexOf(std::string_view table) {
  for (size_t i = 0; i < kTables.size(); ++i)
    if (kTables[i] == table) return i;
  return kTables.size();
}

bool isRoot(const JRow& row) {
  const JVal* p = internal::field(row, "parent_id");
  return p == nullptr || p->K == JVal::Kind::Null;
}

// The transaction that makes the 16 tables the bundle's.
Result<void> replaceTables(const Context& ctx, store::Store& st, std::vector<std::vector<JRow>>& tables,
                           const ImportOptions& opts, ImportResult& res) {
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

  const auto& collections = tables[indexOf("collections")];
  std::vector<JRow>& items = tables[indexOf("collection_items")];
  constexpr std::string_view kItemsWithSlug =
      "SELECT i.*, c.slug AS _collection_slug FROM collection_items i JOIN collections c ON c.id = i.collection_id "
      "ORDER BY i.rowid";
  std::vector<JRow> localItems;
  std::set<std::string> liveSlugs;
  std::set<int64_t> liveIDs;
  const bool keep = opts.KeepItems;
  const bool defaultMode = !keep && !opts.LiveFromBundle;
  if (keep) {
    auto r = queryRows(q, kItemsWithSlug);
    if (!r) return Fail(r.error());
    localItems = std::move(*r);
  } else if (defaultMode) {
    for (const JRow& c : collections) {
      if (internal::asInt(internal::field(c, "live")).value_or(0) == 0) continue;
      if (const JVal* s = internal::field(c, "slug"); s && s->K != JVal::Kind::Arr && s->K != JVal::Kind::Obj)
        liveSlugs.insert(s->S);
      if (auto id = internal::asInt(internal::field(c, "id"))) liveIDs.insert(*id);
    }
    if (!liveSlugs.empty() || !liveIDs.empty()) {
      auto r = queryRows(q, kItemsWithSlug);
      if (!r) return Fail(r.error());
      for (JRow& row : *r) {
        const JVal* s = internal::field(row, "_collection_slug");
        if (s && liveSlugs.contains(s->S)) localItems.push_back(std::move(row));
      }
    }
  }
  auto notFound = queryRows(q, "SELECT * FROM not_found_log");
  if (!notFound) return Fail(notFound.error());

  for (size_t t = kTables.size(); t-- > 0;) {
    if (auto r = q.Exec("DELETE FROM " + std::string(kTables[t])); !r)
      return Fail(r.error().Wrap("clear " + std::string(kTables[t])));
  }

  std::vector<int64_t> bundleItemIDs;
  for (const JRow& row : items)
    if (auto id = internal::asInt(internal::field(row, "id"))) bundleItemIDs.push_back(*id);
  for (size_t t = 0; t < kTables.size(); ++t) {
    const std::string table(kTables[t]);
    if (table == "collection_items") {
      if (keep) continue;
      if (defaultMode && !liveIDs.empty()) {
        std::erase_if(items, [&](const JRow& row) {
          auto cid = internal::asInt(internal::field(row, "collection_id"));
          return cid && liveIDs.contains(*cid);
        });
      }
    }
    auto n = insertRows(q, table, tables[t]);
    if (!n) return Fail(n.error());
    res.Imported[table] = *n;
  }

  std::map<std::string, int64_t> slugToID;
  for (const JRow& c : collections) {
    auto id = internal::asInt(internal::field(c, "id"));
    const JVal* s = internal::field(c, "slug");
    if (id && s) slugToID[s->S] = *id;
  }
  if (keep) {
    std::vector<JRow> kept;
    for (JRow& row : localItems) {
      const JVal* s = internal::field(row, "_collection_slug");
      auto it = s ? slugToID.find(s->S) : slugToID.end();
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
    std::set<int64_t> taken(bundleItemIDs.begin(), bundleItemIDs.end());
    for (JRow& row : localItems) {
      const JVal* s = internal::field(row, "_collection_slug");
      if (auto it = s ? slugToID.find(s->S) : slugToID.end(); it != slugToID.end())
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

  const auto& pages = tables[indexOf("pages")];
  if (!notFound->empty()) {
    std::set<int64_t> roots;
    for (const JRow& p : pages)
      if (isRoot(p))
        if (auto id = internal::asInt(internal::field(p, "id"))) roots.insert(*id);
    std::erase_if(*notFound, [&](const JRow& row) {
      auto root = internal::asInt(internal::field(row, "root_id"));
      return !root || !roots.contains(*root);
    });
    auto n = insertRows(q, "not_found_log", *notFound);
    if (!n) return Fail(n.error());
    res.NotFoundKept = *n;
  }

  bool bundleDefault = false;
  for (const JRow& p : pages)
    if (isRoot(p) && internal::asInt(internal::field(p, "default_site")).value_or(0) != 0) bundleDefault = true;
  for (const JRow& p : pages) {
    if (!isRoot(p)) continue;
    auto id = internal::asInt(internal::field(p, "id"));
    if (!id) continue;
    auto local = sites.find(*id);
    if (local == sites.end()) continue;
    const JVal* d = internal::field(p, "domains");
    const bool bundleEmpty = d == nullptr || d->K != JVal::Kind::Str || d->S.empty();
    if (bundleEmpty && !local->second.Domains.empty()) {
      if (auto r = q.Exec("UPDATE pages SET domains = ? WHERE id = ?", {local->second.Domains, *id}); !r)
        return Fail(r.error());
      res.DomainsKept.push_back(*id);
    }
    if (!bundleDefault && local->second.Default != 0) {
      if (auto r = q.Exec("UPDATE pages SET default_site = 1 WHERE id = ?", {*id}); !r) return Fail(r.error());
    }
  }
  if (opts.BeforeCommit) opts.BeforeCommit();
  return (*tx)->Commit();
}

// Every media key against every other and against the stored objects: a
// key that is another's folder cannot be moved into place after the
// commit, so the bundle is refused before anything changes.
Result<void> checkKeys(const std::set<std::string>& keys, const std::set<std::string>& stored) {
  auto conflict = [](const std::string& key, const std::string& other, bool isStored) {
    return internal::invalid("pathConflict",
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
  auto tables = internal::decodeTables(a);
  if (!tables) return Fail(tables.error());
  if (opts.Secret && opts.Secret->Seal)
    if (auto r = sealHeaders((*tables)[indexOf("remote_sources")], *opts.Secret); !r) return Fail(r.error());

  // Steps after the transaction, and the clean-up after a failure, must not
  // stop half-way when the client goes away.
  const Context keepOn = ctx.WithoutCancel();
  if (m->NoMedia || opts.Media == nullptr) {
    for (const Entry& e : a.Entries())
      if (auto k = internal::mediaPath(e.Name); !k) return Fail(k.error());
    if (auto r = replaceTables(ctx, st, *tables, opts, res); !r) return Fail(r.error());
    return res;
  }

  storage::Storage& media = *opts.Media;
  {
    std::set<std::string> keys, stored;
    for (const Entry& e : a.Entries()) {
      auto key = internal::mediaPath(e.Name);
      if (!key) return Fail(key.error());
      if (*key) keys.insert(**key);
    }
    if (auto r = media.Walk(ctx, [&](const std::string& key, const storage::Info&) -> Result<void> {
          if (!key.ends_with(kStagingSuffix)) stored.insert(key);
          return Ok();
        });
        !r) {
      return Fail(r.error().Wrap("media"));
    }
    if (auto r = checkKeys(keys, stored); !r) return Fail(r.error());
  }
  std::set<std::string> present;
  std::vector<std::string> staged;
  // The staged objects become durable together, before the transaction
  // that makes the rows refer to them.
  storage::SyncBatch staging;
  auto dropStaged = [&] {
    for (const auto& key : staged) (void)media.Delete(keepOn, key + std::string(kStagingSuffix));
  };
  for (const Entry& e : a.Entries()) {
    if (auto err = ctx.Err()) {
      dropStaged();
      return Fail(*err);
    }
    auto key = internal::mediaPath(e.Name);
    if (!key) {
      dropStaged();
      return Fail(key.error());
    }
    // Not media, or a second entry of a key already seen (the first counts).
    if (!*key || !present.insert(**key).second) continue;
    if (sameFile(ctx, media, **key, e)) {
      ++res.MediaSkipped;
      continue;
    }
    const std::string stage = **key + std::string(kStagingSuffix);
    staged.push_back(**key);
    auto r = a.OpenEntry(e, kMaxEntry);
    Result<void> put = r ? media.PutDeferred(ctx, stage, **r, staging) : Result<void>(Fail(r.error()));
    if (!put) {
      dropStaged();
      return Fail(put.error().Wrap("media/" + **key));
    }
  }

  if (auto r = staging.Sync(); !r) {
    dropStaged();
    return Fail(r.error().Wrap("stage media"));
  }
  if (auto r = replaceTables(ctx, st, *tables, opts, res); !r) {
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
