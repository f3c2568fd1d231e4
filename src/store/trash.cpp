// Trash snapshots: before an object is deleted, its rows and the rows that
// vanish with it are copied into one entry, as column -> value maps that keep
// each value's storage class exactly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "store/assets.h"
#include "store/blocks.h"
#include "store/collections.h"
#include "store/internal/content.h"
#include "store/files.h"
#include "store/flownodes.h"
#include "store/internal/library.h"
#include "store/pages.h"
#include "store/pens.h"
#include "store/records_library.h"
#include "store/snippets.h"
#include "store/internal/store.h"
#include "store/trash.h"
#include "store/internal/trash.h"
#include "store/internal/writes.h"
#include "store/workflows.h"
#include "util/fields.h"

namespace kr::store {

namespace {
// Info is stored as a JSON object, "{}" for none.
std::string infoColumn(const std::string& info) { return info.empty() ? std::string("{}") : lib::objectOr(info, "{}"); }
// No media keys are stored as null.
std::string mediaColumn(const std::vector<std::string>& media) {
  if (media.empty()) return "null";
  // The list is written as a field value so that TrashMedia can read it back with
  // decodeColumnText.
  JSONWriter w;
  fields::encodeValue(w, media);
  return w.Take();
}
}  // namespace

// The captured rows are written by AddTrash as the extra column data.
const FieldTable<TrashEntry>& TrashEntry::Fields() {
  // expires_at is marked derived: kTrashColumns does not read it, and scanTrash and AddTrash both
  // compute it as DeletedAt plus kTrashKeepSeconds. The captured rows have no line here because
  // they need their own encoding, tablesJSON.
  static const FieldTable<TrashEntry> t{
      {"id", &TrashEntry::ID, kRowID},
      {"kind", &TrashEntry::Kind},
      {"object_id", &TrashEntry::ObjectID},
      {"title", &TrashEntry::Title},
      {"collection", &TrashEntry::Collection, kOmitEmpty},
      {"author", &TrashEntry::Author},
      {"deleted_at", &TrashEntry::DeletedAt},
      {"expires_at", &TrashEntry::ExpiresAt, kDerived},
      {"info", &TrashEntry::Info, kRaw | kOmitEmpty, infoColumn},
      {"media", &TrashEntry::Media, kNoJSON, mediaColumn},
  };
  return t;
}

// Returns a reference into Tables, or to a shared empty list when the entry holds no such table,
// so callers can loop without a check. With two tables of one name the first wins, which is why
// addTrashRows merges the pages. The reference can dangle once Tables grows, so finish reading
// before another table is appended.
const std::vector<TrashRow>& TrashEntry::rows(std::string_view table) const {
  static const std::vector<TrashRow> none;
  for (const auto& t : Tables)
    if (t.Table == table) return t.Rows;
  return none;
}

namespace trash {

// The kind is appended as a JSON string, so quotes and control characters in it come out escaped
// inside the message.
std::string unknownKind(std::string_view kind) {
  std::string msg = "trash: unknown kind ";
  AppendJSONString(msg, kind);
  return msg;
}

namespace {

// Reals always carry a decimal point or an exponent, so that reading the
// text back tells them from integers.
void appendValue(JSONWriter& w, const TrashValue& v) {
  switch (v.type) {
    case TrashValue::Type::Null:
      w.Null();
      return;
    case TrashValue::Type::Int:
      w.Int(v.i);
      return;
    case TrashValue::Type::Text:
      w.String(v.s);
      return;
    case TrashValue::Type::Real: {
      std::string num;
      AppendJSONDouble(num, v.d);
      // If 3.0 was printed as 3, it becomes 3.0 here and valueOf reads a double again; 2.5 and
      // 1e30 already show their type. The text null is left alone, so such a value comes back as
      // Null.
      if (num != "null" && num.find_first_of(".eE") == std::string::npos) num += ".0";
      w.Raw(num);
      return;
    }
  }
}

// The inverse of appendValue, which writes nulls, numbers and strings. Other JSON kinds are
// accepted too and mapped to something a column can hold: booleans to 1 or 0, arrays and objects
// to their JSON text.
TrashValue valueOf(const JSONView& v) {
  using K = JSONView::Kind;
  switch (v.kind()) {
    case K::Null:
      return TrashValue::Null();
    case K::Bool:
      return TrashValue::Int(v.AsBool() ? 1 : 0);
    case K::Int:
      return TrashValue::Int(v.AsInt());
    case K::Uint:
      // Unsigned numbers stay integers while they fit: 9223372036854775807 does,
      // 9223372036854775808 becomes a real, and larger ones can lose digits that way.
      if (v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return TrashValue::Int(static_cast<int64_t>(v.AsUint()));
      return TrashValue::Real(v.AsDouble());
    case K::Double:
      return TrashValue::Real(v.AsDouble());
    case K::String:
      return TrashValue::Text(std::string(v.AsString()));
    default:
      return TrashValue::Text(v.Text());
  }
}

}  // namespace

// Writes an array of objects, each with its rows and its table name. parseTables looks both up by
// key, so their order here does not matter.
std::string tablesJSON(const std::vector<TrashTable>& tables) {
  JSONWriter w;
  w.BeginArray();
  for (const auto& t : tables) {
    w.BeginObject().Key("rows").BeginArray();
    for (const auto& row : t.Rows) {
      w.BeginObject();
      for (const auto& [col, v] : row) {
        w.Key(col);
        appendValue(w, v);
      }
      w.EndObject();
    }
    w.EndArray().Key("table").String(t.Table).EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Decodes all or nothing: one table without a string name, or one row that is not an object,
// empties the whole result instead of yielding part of an entry. A restore of such an entry then
// stops with ErrNotFound, because it finds no main row.
std::vector<TrashTable> parseTables(std::string_view text) {
  std::vector<TrashTable> out;
  auto doc = JSONDoc::Parse(text);
  if (!doc || doc->Root().kind() != JSONView::Kind::Array) return out;
  JSONView list = doc->Root();
  for (size_t i = 0; i < list.Size(); ++i) {
    JSONView t = list.Item(i);
    if (t.kind() != JSONView::Kind::Object) return {};
    auto name = t.Find("table");
    auto rows = t.Find("rows");
    if (!name || name->kind() != JSONView::Kind::String) return {};
    TrashTable table;
    table.Table = std::string(name->AsString());
    // Rows that are absent or null give a table without rows; any other value that is not an array
    // rejects the text.
    if (rows && rows->kind() == JSONView::Kind::Array) {
      for (size_t r = 0; r < rows->Size(); ++r) {
        JSONView row = rows->Item(r);
        if (row.kind() != JSONView::Kind::Object) return {};
        TrashRow cells;
        // A key that appears twice in a row keeps its last value.
        for (size_t c = 0; c < row.Size(); ++c)
          cells.insert_or_assign(std::string(row.KeyAt(c)), valueOf(row.ValueAt(c)));
        table.Rows.push_back(std::move(cells));
      }
    } else if (rows && !rows->IsNull()) {
      return {};
    }
    out.push_back(std::move(table));
  }
  return out;
}

}  // namespace trash

namespace {

// Nine columns, so the data column that GetTrash appends has index 9, the one scanTrash reads. A
// column added here moves it.
constexpr std::string_view kTrashColumns = "id, kind, object_id, title, collection, author, deleted_at, info, media";

// The cases are SQLite's column type codes. Keeping integer, real and null apart here lets a
// restore bind each value with the type it had.
TrashValue cellOf(const Row& row, int col) {
  switch (row.Type(col)) {
    case 1:
      return TrashValue::Int(row.Int(col));
    case 2:
      return TrashValue::Real(row.Real(col));
    case 5:
      return TrashValue::Null();
    default:  // text, and blobs as text
      return TrashValue::Text(row.Text(col));
  }
}

// Pass withData only for a query that selects data after kTrashColumns. ListTrash passes false,
// which leaves Tables empty and spares it parsing every snapshot.
TrashEntry scanTrash(const Row& row, bool withData) {
  TrashEntry e = ScanRow<TrashEntry>(row);
  e.Info = lib::objectOr(e.Info, "", true);
  e.ExpiresAt = e.DeletedAt + kTrashKeepSeconds;
  if (withData) e.Tables = trash::parseTables(row.TextView(9));
  return e;
}

// The label of an entry: the first text field with a value among the
// usual title names, then any text field, else "#<id>".
std::string itemLabel(const Collection& c, const Item& it) {
  // The order of these names decides, not the order of the fields: a filled title beats a filled
  // label even if label comes first in the collection. The empty last name matches any text field.
  // Null and empty values are passed over, so an item with an empty name and a text field city
  // holding Bonn is labelled Bonn.
  static const std::vector<std::string_view> candidates = {"name", "titel", "title", "label", "bezeichnung", ""};
  auto doc = JSONDoc::Parse(it.Data);
  if (doc && doc->Root().kind() == JSONView::Kind::Object) {
    for (std::string_view cand : candidates) {
      for (const auto& f : c.Fields) {
        if (f.Type != "text" || (!cand.empty() && f.Name != cand)) continue;
        auto v = doc->Root().Find(f.Name);
        if (!v || v->IsNull()) continue;
        // The stored JSON may hold something other than a string for a text field; its JSON text
        // then serves as the label.
        std::string text = v->kind() == JSONView::Kind::String ? std::string(v->AsString()) : v->Text();
        if (!text.empty()) return text;
      }
    }
  }
  return "#" + std::to_string(it.ID);
}

Result<Item> itemByID(const Querier& q, int64_t id) {
  return lib::queryOne<Item>(
      q,
      "SELECT id, collection_id, data, sort, published, publish_at, unpublish_at, translation_group, created_at, "
      "updated_at FROM collection_items WHERE id = ?",
      Args({id}), [](const Row& row) {
        Item it = ScanRow<Item>(row);
        it.Data = lib::objectOr(it.Data, "{}");
        return it;
      });
}

// Values are inserted raw, so each has to be valid JSON already, like true, 12 or an object from
// ToJSON. No facts leave Info empty, which infoColumn stores as an empty object.
void setInfo(TrashEntry& e, const std::map<std::string, std::string>& facts) {
  JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : facts) w.Key(k).Raw(v);
  w.EndObject();
  e.Info = facts.empty() ? std::string() : w.Take();
}

// The page and its descendants, each parent before its children (by id).
// Read down from the page: a batch that deletes pages one by one read the
// whole tree for each of them.
Result<std::vector<int64_t>> subtree(const Querier& q, int64_t id) {
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  // UNION drops rows it has already found, so the recursion ends even if parent links form a loop.
  // Sorting by id puts the children of each parent in id order.
  auto r = q.Query(
      "WITH RECURSIVE sub(id, parent_id) AS (SELECT id, parent_id FROM pages WHERE id = ?"
      " UNION SELECT p.id, p.parent_id FROM pages p JOIN sub ON p.parent_id = sub.id)"
      " SELECT id, parent_id FROM sub ORDER BY id",
      {id}, [&](const Row& row) {
        if (!row.IsNull(1)) children[row.Int(1)].push_back(row.Int(0));
      });
  if (!r) return Fail(r.error());
  std::vector<int64_t> out = {id};
  std::set<int64_t> seen = {id};
  // Walks breadth first while out grows, by index because push_back can move the vector. With 3
  // and 9 under 5 and 4 under 3, the result for 5 is 5, 3, 9, 4, though the query gave 3, 4, 5, 9.
  // restorePages relies on this order to map parent ids. seen keeps a page from being listed
  // twice.
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (int64_t c : it->second)
      if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

// table and cond become part of the SQL text, so callers pass fixed strings and hand values over
// in args. cond may end in an ORDER BY, whose order the captured rows keep. A query that finds
// nothing adds no table.
Result<void> addTrashRows(Store& st, TrashEntry& e, std::string_view table, std::string_view cond, ArgList args) {
  TrashTable t;
  t.Table = std::string(table);
  auto r =
      db(st).Query("SELECT * FROM " + std::string(table) + " WHERE " + std::string(cond), args, [&](const Row& row) {
        TrashRow cells;
        for (int c = 0; c < row.Columns(); ++c) cells.emplace(std::string(row.Name(c)), cellOf(row, c));
        t.Rows.push_back(std::move(cells));
      });
  if (!r) return Fail(r.error());
  if (t.Rows.empty()) return Ok();
  // The pages of a subtree are captured one by one but kept as one table.
  for (auto& have : e.Tables) {
    if (have.Table == table && table == "pages") {
      for (auto& row : t.Rows) have.Rows.push_back(std::move(row));
      return Ok();
    }
  }
  e.Tables.push_back(std::move(t));
  return Ok();
}

// Remembers the translation groups of the captured rows of `table` (pages or
// collection_items): the members outside the entry, with their languages.
Result<void> rememberGroups(Store& st, TrashEntry& e, std::string_view table) {
  // Ids of the captured rows themselves. They are no partners, since they leave and return with
  // the entry.
  std::set<int64_t> held;
  std::vector<std::string> groups;
  for (const auto& row : e.rows(table)) {
    if (auto id = row.find("id"); id != row.end()) held.insert(id->second.i);
    auto g = row.find("translation_group");
    if (g == row.end() || g->second.type != TrashValue::Type::Text || g->second.s.empty()) continue;
    if (std::find(groups.begin(), groups.end(), g->second.s) == groups.end()) groups.push_back(g->second.s);
  }
  if (groups.empty()) return Ok();
  // A page's effective language comes from the page index, built once for all groups; an item's
  // language is joined in from its collection. The empty second column of the page query just
  // gives both queries the same shape.
  const bool pages = table == "pages";
  std::optional<PageIndex> idx;
  if (pages) {
    auto built = pageIndex(db(st));
    if (!built) return Fail(built.error());
    idx = std::move(*built);
  }
  TrashTable memory;
  // The memory travels as one more table of the entry. A restore does not insert its rows;
  // relinkTranslations reads them to find out where the partners are now.
  memory.Table = std::string(trash::kGroupMemory);
  for (const std::string& g : groups) {
    auto r = db(st).Query(pages ? "SELECT id, '' FROM pages WHERE translation_group = ? ORDER BY id"
                                : "SELECT ci.id, COALESCE(c.lang, '') FROM collection_items ci LEFT JOIN collections c "
                                  "ON c.id = ci.collection_id WHERE ci.translation_group = ? ORDER BY ci.id",
                          {g}, [&](const Row& row) {
                            const int64_t id = row.Int(0);
                            if (held.contains(id)) return;
                            memory.Rows.push_back({{"group", TrashValue::Text(g)},
                                                   {"partner", TrashValue::Int(id)},
                                                   {"lang", TrashValue::Text(pages ? effectiveLang(*idx, id) : row.Text(1))}});
                          });
    if (!r) return Fail(r.error());
  }
  if (!memory.Rows.empty()) e.Tables.push_back(std::move(memory));
  return Ok();
}

}  // namespace

// The branch of each known kind first loads the object, so an unknown id fails before any row is
// captured, then sets the title and collects rows through add. r carries the first failure, and
// later add calls are skipped once it is set. Translation memory and revisions come last because
// they build on the rows and ids collected by then. Storing the result is left to AddTrash.
Result<TrashEntry> SnapshotForTrash(Store& st, std::string_view kind, int64_t id, std::string_view uuid) {
  TrashEntry e;
  e.Kind = std::string(kind);
  e.ObjectID = std::to_string(id);
  // The objects whose revisions are captured at the end; a page replaces this with the ids of its
  // whole subtree.
  std::vector<int64_t> revisionIDs = {id};
  auto add = [&](std::string_view table, std::string_view cond, std::initializer_list<Arg> args) {
    return addTrashRows(st, e, table, cond, Args(args));
  };
  Result<void> r;
  if (kind == "pen") {
    auto p = GetPen(st, uuid);
    if (!p) return Fail(p.error());
    e.Title = p->Title;
    e.ObjectID = std::string(uuid);
    r = add("pens", "uuid = ?", {uuid});
  } else if (kind == "file") {
    auto f = GetFile(st, id);
    if (!f) return Fail(f.error());
    e.Title = f->Name;
    // The path goes into Media so that TrashMedia reports it while the entry exists. The full
    // record goes into info, where TrashedPrivatePaths looks up file.path and file.private.
    e.Media = {f->Path};
    setInfo(e, {{"file", ToJSON(*f)}});
    r = add("files", "id = ?", {id});
  } else if (kind == "item") {
    auto it = itemByID(db(st), id);
    if (!it) return Fail(it.error());
    // An entry whose collection cannot be read is captured all the same.
    if (auto c = GetCollection(st, it->CollectionID)) {
      e.Title = itemLabel(*c, *it);
      e.Collection = c->Slug;
    }
    r = add("collection_items", "id = ?", {id});
  } else if (kind == "page") {
    auto p = GetPage(st, id);
    if (!p) return Fail(p.error());
    e.Title = p->Title + " (" + p->Path + ")";
    auto ids = subtree(db(st), id);
    if (!ids) return Fail(ids.error());
    // One query per page keeps the parent-first order of ids, which a single IN query would not
    // promise.
    for (int64_t pid : *ids)
      if (r = add("pages", "id = ?", {pid}); !r) return Fail(r.error());
    // Binds all ids as one JSON array, such as [5,3,9,4], which json_each turns back into rows, so
    // the statement text is the same for any number of pages.
    const std::string idList = lib::idsJSON(*ids);
    r = add("page_assets", "page_id IN (SELECT value FROM json_each(?))", {idList});
    std::map<std::string, std::string> facts = {{"pages", std::to_string(ids->size())}};
    // Redirects and import profiles hang on the site root through root_id, so they are captured
    // only when the deleted page has no parent.
    if (r && !p->ParentID) {
      facts["site"] = "true";
      r = add("redirects", "root_id = ?", {id});
      if (r) r = add("import_profiles", "root_id = ?", {id});
    }
    setInfo(e, facts);
    revisionIDs.clear();
    // SELECT * on pages brings the id column along, so at finds it in each row.
    for (const auto& row : e.rows("pages")) revisionIDs.push_back(row.at("id").i);
  } else if (kind == "asset") {
    auto a = GetAsset(st, id);
    if (!a) return Fail(a.error());
    e.Title = a->Name;
    r = add("assets", "id = ?", {id});
    if (r) r = add("page_assets", "asset_id = ?", {id});
    if (r) r = add("snippet_assets", "asset_id = ?", {id});
  } else if (kind == "snippet") {
    auto s = GetSnippet(st, id);
    if (!s) return Fail(s.error());
    e.Title = s->Name;
    r = add("snippets", "id = ?", {id});
    if (r) r = add("snippet_assets", "snippet_id = ?", {id});
  } else if (kind == "workflow") {
    auto w = GetWorkflow(st, id);
    if (!w) return Fail(w.error());
    e.Title = w->Name;
    r = add("workflows", "id = ?", {id});
    if (r) r = add("workflow_kv", "workflow_id = ?", {id});
  } else if (kind == "flow_node") {
    auto n = GetFlowNode(st, id);
    if (!n) return Fail(n.error());
    e.Title = n->Name;
    r = add("flow_nodes", "id = ?", {id});
  } else if (kind == "collection") {
    auto c = GetCollection(st, id);
    if (!c) return Fail(c.error());
    e.Title = c->Name;
    e.Collection = c->Slug;
    r = add("collections", "id = ?", {id});
    if (r) r = add("collection_items", "collection_id = ? ORDER BY sort, id", {id});
    // Counted from the captured rows: 12 entries are stored as 12, and a collection without
    // entries as 0, since rows then returns the empty list.
    setInfo(e, {{"items", std::to_string(e.rows("collection_items").size())}});
  } else if (kind == "global_block") {
    auto g = GetGlobalBlock(st, id);
    if (!g) return Fail(g.error());
    e.Title = g->Name;
    r = add("global_blocks", "id = ?", {id});
  } else {
    return Fail(Error::Plain(trash::unknownKind(kind)));
  }
  if (!r) return Fail(r.error());
  // Has to follow the capture, since rememberGroups takes the groups and the ids to leave out from
  // the entry's own rows.
  if (kind == "page")
    r = rememberGroups(st, e, "pages");
  else if (kind == "item" || kind == "collection")
    r = rememberGroups(st, e, "collection_items");
  if (!r) return Fail(r.error());
  // Kinds without an entry in this map get no revisions. The map also supplies the name that the
  // revisions table uses for the kind.
  if (auto rk = trashRevisionKinds().find(kind); rk != trashRevisionKinds().end()) {
    const std::string idList = lib::idsJSON(revisionIDs);
    r = add("revisions", "kind = ? AND object_id IN (SELECT value FROM json_each(?)) ORDER BY id",
            {rk->second, idList});
    if (!r) return Fail(r.error());
  }
  return e;
}

// Updates e along the way: DeletedAt before the insert, because it is stored, ID and ExpiresAt
// after it. If the insert fails, e may already carry the new DeletedAt.
Result<void> AddTrash(Store& st, TrashEntry& e) {
  if (e.DeletedAt == 0) e.DeletedAt = now();
  // The statement is built once and reused. data is an extra column beside the declared fields and
  // receives the tables as JSON.
  static const auto insert = RecordWrite<TrashEntry>::Insert("trash", {"data"});
  const std::string data = trash::tablesJSON(e.Tables);
  auto r = insert.Exec(db(st), e, {data});
  if (!r) return Fail(r.error());
  e.ID = r->lastInsertId;
  e.ExpiresAt = e.DeletedAt + kTrashKeepSeconds;
  return Ok();
}

// Sorting by id stands for sorting by age. These entries have no Tables and cannot be restored
// from; RestoreTrash loads the complete entry through GetTrash.
Result<std::vector<TrashEntry>> ListTrash(Store& st) {
  return lib::queryList<TrashEntry>(db(st), "SELECT " + std::string(kTrashColumns) + " FROM trash ORDER BY id DESC", {},
                                    [](const Row& row) { return scanTrash(row, false); });
}

Result<TrashEntry> GetTrash(Store& st, int64_t id) {
  return lib::queryOne<TrashEntry>(db(st), "SELECT " + std::string(kTrashColumns) + ", data FROM trash WHERE id = ?",
                                   Args({id}), [](const Row& row) { return scanTrash(row, true); });
}

Result<void> DeleteTrash(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM trash WHERE id = ?", {id}));
}

// The bound is exclusive: an entry deleted exactly at before is not returned.
Result<std::vector<int64_t>> ExpiredTrash(Store& st, int64_t before) {
  return lib::queryList<int64_t>(db(st), "SELECT id FROM trash WHERE deleted_at < ?", Args({before}),
                                 [](const Row& row) { return row.Int(0); });
}

Result<std::set<std::string>> TrashMedia(Store& st) {
  std::set<std::string> out;
  // mediaColumn writes null for an entry without media, so such rows are filtered out before
  // decoding. A path named by several entries appears once in the set.
  auto r = db(st).Query("SELECT media FROM trash WHERE media <> '' AND media <> 'null'", {}, [&](const Row& row) {
    std::vector<std::string> paths;
    fields::decodeColumnText(row.TextView(0), paths);
    out.insert(paths.begin(), paths.end());
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::vector<std::string>> TrashedPrivatePaths(Store& st) {
  std::vector<std::string> out;
  // json_extract yields 1 for a JSON true, hence the comparison with a number. An entry without a
  // path gives SQL NULL, which fails the last test just like an empty path.
  auto r = db(st).Query(
      "SELECT json_extract(info, '$.file.path') FROM trash WHERE kind = 'file' AND json_valid(info) "
      "AND json_extract(info, '$.file.private') = 1 AND json_extract(info, '$.file.path') <> ''",
      {}, [&](const Row& row) { out.emplace_back(row.TextView(0)); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
