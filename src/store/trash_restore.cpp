// Trash restore: puts an entry's captured rows back in one unit, moving rows
// to new ids, renaming slugs and dropping dead links where the world changed,
// and refusing with a coded error where a conflict needs the user.
//
// Entries can come from outside (bundles), so their rows are outside input:
// rows are taken only from the tables of the entry's kind, and every column
// name is checked against the table's real columns before it goes into SQL.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "store/internal/content.h"
#include "store/languages.h"
#include "store/internal/library.h"
#include "store/pages.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "store/trash.h"
#include "store/internal/trash.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::store {

const FieldTable<TrashRestored>& TrashRestored::Fields() {
  // Pages, ItemIDs, Files and Relinked, which the restore also fills in, stay outside this table;
  // callers in C++ read them from the struct.
  static const FieldTable<TrashRestored> t{
      {"kind", &TrashRestored::Kind},
      {"id", &TrashRestored::ID},
      {"uuid", &TrashRestored::UUID, kOmitEmpty},
      {"title", &TrashRestored::Title},
      {"notes", &TrashRestored::Notes},
      {"root_id", &TrashRestored::RootID, kOmitEmpty},
      {"collection", &TrashRestored::Coll, kOmitEmpty},
  };
  return t;
}

namespace {

// The tables whose rows an entry of each kind may put back; rows of any
// other table in an entry are never read. Built on first use.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& kindTables() {
  // A new kind needs a line here as well as a branch in Run; without the line Run refuses the
  // entry as unknown. Run checks the columns of the listed tables before it inserts anything.
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> tables = {
      {"pen", {"pens"}},
      {"file", {"files"}},
      {"item", {"collection_items"}},
      {"page", {"pages", "page_assets", "redirects", "import_profiles", "revisions"}},
      {"asset", {"assets", "page_assets", "snippet_assets", "revisions"}},
      {"snippet", {"snippets", "snippet_assets", "revisions"}},
      {"workflow", {"workflows", "workflow_kv", "revisions"}},
      {"flow_node", {"flow_nodes", "revisions"}},
      {"collection", {"collections", "collection_items"}},
      {"global_block", {"global_blocks", "revisions"}},
  };
  return tables;
}

// A captured value as a 64-bit integer.
int64_t num(const TrashValue& v) {
  switch (v.type) {
    case TrashValue::Type::Null:
      return 0;
    case TrashValue::Type::Int:
      return v.i;
    case TrashValue::Type::Real:
      return std::isfinite(v.d) ? static_cast<int64_t>(v.d) : 0;
    case TrashValue::Type::Text: {
      // Text is trimmed and read as far as it forms a number: 42 with blanks around it and 42abc
      // both give 42. Text that does not start with a number, or is out of range, leaves the 0.
      int64_t out = 0;
      auto t = TrimSpace(v.s);
      std::from_chars(t.data(), t.data() + t.size(), out);
      return out;
    }
  }
  return 0;
}

// Null gives an empty string, so through cell and text an absent column and a null one read the
// same.
std::string text(const TrashValue& v) {
  switch (v.type) {
    case TrashValue::Type::Text:
      return v.s;
    case TrashValue::Type::Int:
      return std::to_string(v.i);
    case TrashValue::Type::Real: {
      std::string out;
      AppendJSONDouble(out, v.d);
      return out;
    }
    default:
      return {};
  }
}

Arg val(const TrashValue& v) {
  switch (v.type) {
    case TrashValue::Type::Int:
      return Arg(v.i);
    case TrashValue::Type::Real:
      return Arg(v.d);
    case TrashValue::Type::Text:
      // The argument is built from a view of v.s, so the row has to outlive the statement it is
      // bound to.
      return Arg(std::string_view(v.s));
    default:
      return Arg(nullptr);
  }
}

// An absent column reads as null, so callers need no separate test. The reference points into row
// or to the shared null: row must outlive it, and assigning to the same column changes what it
// shows.
const TrashValue& cell(const TrashRow& row, std::string_view col) {
  static const TrashValue null;
  auto it = row.find(col);
  return it == row.end() ? null : it->second;
}

// The restore of one entry inside its unit.
class Restorer {
 public:
  // bound and q belong to the same transaction. e and out are held by reference and owned by
  // RestoreTrash. A failed Run can leave out half filled, so it counts only after success.
  Restorer(Store& bound, Querier q, const TrashEntry& e, TrashRestored& out) : store_(bound), q_(q), e_(e), out_(out) {}

  Result<void> Run();

 private:
  Result<void> restorePen();
  Result<void> restoreFile();
  Result<void> restoreItem();
  Result<void> restorePages();
  Result<void> restoreAsset();
  Result<void> restoreSnippet();
  Result<void> restoreWorkflow();
  Result<void> restoreCollection();
  Result<void> restoreRevisions();
  Result<void> relinkTranslations(std::string_view table, const std::vector<int64_t>& restored);
  Result<void> detach(std::string_view table, const std::vector<int64_t>& ids);
  // The translation group of a row now; nullopt when the row is gone.
  Result<std::optional<std::string>> groupOf(std::string_view table, int64_t id) {
    // No value means no such row; an empty string means a row without a group. relinkTranslations
    // needs the difference: a deleted partner is skipped, an ungrouped one can be grouped again.
    std::optional<std::string> g;
    auto r = q_.QueryRow("SELECT translation_group FROM " + std::string(table) + " WHERE id = ?", {id},
                         [&](const Row& row) { g = row.Text(0); });
    if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
    return g;
  }
  Result<std::vector<int64_t>> membersOf(std::string_view table, std::string_view group) {
    std::vector<int64_t> out;
    auto r = q_.Query("SELECT id FROM " + std::string(table) + " WHERE translation_group = ? ORDER BY id", {group},
                      [&](const Row& row) { out.push_back(row.Int(0)); });
    if (!r) return Fail(r.error());
    return out;
  }
  // A page's effective language, an entry's collection language.
  Result<std::string> langOf(std::string_view table, int64_t id);
  Result<void> setGroup(std::string_view table, int64_t id, std::string_view group) {
    auto r = q_.Exec("UPDATE " + std::string(table) + " SET translation_group = ? WHERE id = ?", {group, id});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // The first row of the entry's main table.
  Result<TrashRow> mainRow(std::string_view table) {
    // Returns a copy, so restore methods can change cells before the insert while the entry stays
    // as captured. An entry whose data did not decode has no rows and ends here.
    const auto& rows = e_.rows(table);
    if (rows.empty()) return Fail(ErrNotFound);
    return rows.front();
  }
  Result<bool> exists(std::string_view sql, std::initializer_list<Arg> args) {
    // ErrNoRows is the ordinary no here; other errors are passed on, so a failed query is not
    // mistaken for a free name or id.
    bool found = false;
    auto r = q_.QueryRow(sql, args, [&](const Row&) { found = true; });
    if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
    return found;
  }
  Result<bool> idTaken(std::string_view table, const TrashRow& row) {
    const TrashValue& id = cell(row, "id");
    if (id.IsNull()) return false;
    return exists("SELECT 1 FROM " + std::string(table) + " WHERE id = ?", {num(id)});
  }
  void addNote(std::string_view note) {
    // Each note is kept once: ten items that all get new ids leave a single new_id.
    if (std::find(out_.Notes.begin(), out_.Notes.end(), note) == out_.Notes.end()) out_.Notes.emplace_back(note);
  }
  Result<void> checkColumns(std::string_view table, const TrashRow& row);
  Result<int64_t> insertRow(std::string_view table, const TrashRow& row, bool newID);
  // Inserts an object row under its own id, or a new one when that is taken.
  Result<int64_t> insertMain(std::string_view table, const TrashRow& row) {
    // Callers must go on with the returned id, not the one in the row: if 7 is in use, the row
    // goes in under a fresh id, and captured rows that point to 7 have to be rewritten.
    auto taken = idTaken(table, row);
    if (!taken) return Fail(taken.error());
    if (*taken) addNote("new_id");
    return insertRow(table, row, *taken);
  }
  // ErrTrashNameTaken when `sql` finds a row.
  Result<void> free(std::string_view sql, const TrashValue& v) {
    // A null value passes, because a comparison with NULL matches no row in SQL.
    auto taken = exists(sql, {val(v)});
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrTrashNameTaken);
    return Ok();
  }

  // Needed for calls that take a store handle, such as PruneTranslationGroups; q_ runs this
  // class's own statements in the same transaction.
  Store& store_;
  Querier q_;
  const TrashEntry& e_;
  TrashRestored& out_;
  std::map<std::string, std::vector<std::string>, std::less<>> columns_;  // table -> real columns
  // Filled for each restored page, also when its id stayed the same, so a failed lookup means that
  // the page is not part of the entry.
  std::unordered_map<int64_t, int64_t> pageIDs_;                          // old -> new
  std::optional<PageIndex> pages_;                                        // for languages, once restored
};

Result<std::string> Restorer::langOf(std::string_view table, int64_t id) {
  if (table == "pages") {
    // Built at the first question and then kept, so no page may be inserted or moved afterwards.
    // relinkTranslations asks only once restorePages has put in all pages.
    if (!pages_) {
      auto idx = pageIndex(q_);
      if (!idx) return Fail(idx.error());
      pages_ = std::move(*idx);
    }
    return effectiveLang(*pages_, id);
  }
  // Stays empty for an item that is gone or whose collection has no language; relinkTranslations
  // counts that as no fit.
  std::string lang;
  auto r = q_.QueryRow(
      "SELECT COALESCE(c.lang, '') FROM collection_items ci LEFT JOIN collections c ON c.id = ci.collection_id "
      "WHERE ci.id = ?",
      {id}, [&](const Row& row) { lang = row.Text(0); });
  if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
  return lang;
}

// Restored members that cannot rejoin their partners: among themselves under
// a new group when two or more came back together, else in none.
Result<void> Restorer::detach(std::string_view table, const std::vector<int64_t>& ids) {
  // A single member gets the empty group, since a group of one links nothing. Two or more, say a
  // German and a French page restored together, stay linked under a group of their own.
  std::string group;
  if (ids.size() >= 2) {
    auto g = NewTranslationGroup();
    if (!g) return Fail(g.error());
    group = std::move(*g);
  }
  for (int64_t id : ids)
    if (auto r = setGroup(table, id, group); !r) return r;
  return Ok();
}

// Takes restored pages or entries back into their translation groups. The
// partners are those the entry remembers (an entry without that memory: the
// rows that still carry the captured group). They rejoin the group the
// partners share now, or a group made anew when the partners' own dissolved
// at the delete. The restored ones come back without partners, noted, when
// no partner is left, the partners went separate ways, or two members would
// share a language. Dissolved groups are pruned last, as on every restore.
Result<void> Restorer::relinkTranslations(std::string_view table, const std::vector<int64_t>& restored) {
  // For example, page 7 comes back with captured group g and remembered partner 8, in another
  // language. If 8 is still in g, 7 stays in g. If 8 has no group any more, both get g and 8 is
  // listed in Relinked. If 8 has moved to h, 7 follows it to h. If partners 8 and 9 are now in h
  // and k, 7 comes back alone.
  std::map<std::string, std::vector<int64_t>, std::less<>> remembered;  // captured group -> partners
  for (const auto& row : e_.rows(trash::kGroupMemory)) {
    const TrashValue& g = cell(row, "group");
    if (g.type == TrashValue::Type::Text && !g.s.empty()) remembered[g.s].push_back(num(cell(row, "partner")));
  }
  // Restored rows do not count as partners, even where they carry the same group, so they are
  // filtered out of each member list below.
  const std::set<int64_t> mine(restored.begin(), restored.end());
  std::vector<std::pair<std::string, std::vector<int64_t>>> groups;  // captured group -> restored ids
  // The rows were inserted with their captured group, so the table still tells which group they
  // were deleted from. Rows without a group need no linking.
  for (int64_t id : restored) {
    auto g = groupOf(table, id);
    if (!g) return Fail(g.error());
    if (!*g || (*g)->empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == **g; });
    if (it == groups.end())
      groups.push_back({**g, {id}});
    else
      it->second.push_back(id);
  }
  auto others = [&](std::string_view group) -> Result<std::vector<int64_t>> {
    auto m = membersOf(table, group);
    if (!m) return Fail(m.error());
    std::erase_if(*m, [&](int64_t id) { return mine.contains(id); });
    return m;
  };
  for (const auto& [captured, back] : groups) {
    auto memory = remembered.find(captured);
    std::vector<int64_t> alive;
    // Without memory, the rows that still carry the captured group stand in for the partners, and
    // the loop below only collects their groups.
    if (memory == remembered.end()) {
      auto o = others(captured);
      if (!o) return Fail(o.error());
      alive = std::move(*o);
    }
    std::set<std::string> now;  // the partners' groups today
    bool ungrouped = false;
    for (int64_t p : memory == remembered.end() ? alive : memory->second) {
      if (mine.contains(p)) continue;
      auto g = groupOf(table, p);
      if (!g) return Fail(g.error());
      if (!*g) continue;  // deleted since
      // A partner named by two memory rows is listed once; listed twice, it would clash with its
      // own language in the check below.
      if (memory != remembered.end() && std::find(alive.begin(), alive.end(), p) == alive.end()) alive.push_back(p);
      if ((*g)->empty())
        ungrouped = true;
      else
        now.insert(**g);
    }
    if (alive.empty()) {
      if (memory == remembered.end()) continue;  // nothing to rejoin: pruning dissolves a lone member
      addNote("translations_dropped");
      if (auto r = detach(table, back); !r) return r;
      continue;
    }
    std::string target;
    std::vector<int64_t> members;  // the group's members besides the restored ones
    // All partners that have a group agree on it. Its members are read anew, so rows that joined
    // since the delete take part in the language check. Partners without a group are left as they
    // are in this case.
    if (now.size() == 1) {
      target = *now.begin();
      auto o = others(target);
      if (!o) return Fail(o.error());
      members = std::move(*o);
    } else if (now.empty() && ungrouped) {
      // No living partner has a group, so the captured name is used again, unless other rows carry
      // it by now; a new name then keeps the two sets apart. The partners themselves become the
      // members and are moved into the target below.
      target = captured;
      auto o = others(captured);
      if (!o) return Fail(o.error());
      if (!o->empty()) {
        auto g = NewTranslationGroup();
        if (!g) return Fail(g.error());
        target = std::move(*g);
      }
      members = alive;
    }
    // target is still empty when the partners are spread over two or more groups, which alone
    // rules out a fit. Otherwise restored rows and members form one list in which each needs a
    // language of its own: de, en, fr fits; de, en, de does not, nor does an empty language.
    bool fits = !target.empty();
    std::vector<int64_t> all = back;
    all.insert(all.end(), members.begin(), members.end());
    std::set<std::string> langs;
    for (size_t i = 0; fits && i < all.size(); ++i) {
      auto l = langOf(table, all[i]);
      if (!l) return Fail(l.error());
      fits = !l->empty() && langs.insert(*l).second;
    }
    if (!fits) {
      addNote("translations_dropped");
      if (auto r = detach(table, back); !r) return r;
      continue;
    }
    for (int64_t id : back)
      if (auto r = setGroup(table, id, target); !r) return r;
    for (int64_t id : members) {
      // Members already in the target are skipped, so Relinked names only rows outside the entry
      // that this restore changed.
      auto g = groupOf(table, id);
      if (!g) return Fail(g.error());
      if (*g && **g == target) continue;
      if (auto r = setGroup(table, id, target); !r) return r;
      out_.Relinked.push_back(id);
    }
  }
  // Runs on the bound handle, so it sees the groups set above and belongs to the same unit.
  return store::PruneTranslationGroups(store_);
}

Result<void> Restorer::checkColumns(std::string_view table, const TrashRow& row) {
  // The columns of a table are read once per restore and kept. A table that SQLite does not know
  // yields no columns, so any cell in its rows is refused.
  auto it = columns_.find(table);
  if (it == columns_.end()) {
    std::vector<std::string> cols;
    // `table` is one of the fixed names of this file, never an entry's text.
    auto r =
        q_.Query("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& rr) { cols.push_back(rr.Text(0)); });
    if (!r) return Fail(r.error());
    it = columns_.emplace(std::string(table), std::move(cols)).first;
  }
  for (const auto& [col, v] : row)
    if (std::find(it->second.begin(), it->second.end(), col) == it->second.end()) return Fail(ErrTrashUnknownColumn);
  return Ok();
}

Result<int64_t> Restorer::insertRow(std::string_view table, const TrashRow& row, bool newID) {
  // Checked here as well as in Run, because restore methods can add cells such as root_id that the
  // captured row did not have. It must come before the names are joined into the SQL text.
  KR_TRY(checkColumns(table, row));
  std::string cols, marks;
  std::vector<Arg> args;
  for (const auto& [col, v] : row) {
    if (newID && col == "id") continue;
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += '"' + col + '"';
    marks += '?';
    args.push_back(val(v));
  }
  auto r = q_.Exec("INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ")", args);
  if (!r) return Fail(r.error());
  // With newID the id cell was left out and SQLite assigned one. Otherwise the row's own id is
  // returned, or 0 if it has none; callers that insert link rows ignore the result.
  return newID ? r->lastInsertId : num(cell(row, "id"));
}

Result<void> Restorer::restorePen() {
  auto row = mainRow("pens");
  if (!row) return Fail(row.error());
  // A pen is addressed by its uuid, which is not exchanged like a row id: a uuid in use refuses
  // the restore, while a taken id is just replaced.
  if (auto r = free("SELECT 1 FROM pens WHERE uuid = ?", cell(*row, "uuid")); !r) return r;
  auto id = insertMain("pens", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  out_.UUID = text(cell(*row, "uuid"));
  return Ok();
}

Result<void> Restorer::restoreFile() {
  auto row = mainRow("files");
  if (!row) return Fail(row.error());
  if (const TrashValue& folder = cell(*row, "folder_id"); !folder.IsNull()) {
    auto found = exists("SELECT 1 FROM folders WHERE id = ?", {num(folder)});
    if (!found) return Fail(found.error());
    if (!*found) (*row)["folder_id"] = TrashValue::Null();  // lands at the top level
  }
  // The path is not changed to make room: if another file uses it, the restore is refused.
  if (auto r = free("SELECT 1 FROM files WHERE path = ?", cell(*row, "path")); !r) return r;
  auto id = insertMain("files", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  out_.Files = e_.Media;
  return Ok();
}

Result<void> Restorer::restoreItem() {
  auto row = mainRow("collection_items");
  if (!row) return Fail(row.error());
  // The item goes back under its stored collection_id. If that collection is gone, the plain
  // no-rows error becomes ErrTrashCollectionMissing, so the caller can tell the reason.
  const int64_t coll = num(cell(*row, "collection_id"));
  bool singleton = false;
  auto c = q_.QueryRow("SELECT singleton FROM collections WHERE id = ?", {coll},
                       [&](const Row& r) { singleton = r.Bool(0); });
  if (!c) return Fail(c.error().Is(ErrNoRows) ? ErrTrashCollectionMissing : c.error());
  // A singleton collection takes at most one entry. The check runs before the insert, so any row
  // it finds is another entry.
  if (singleton) {
    auto full = exists("SELECT 1 FROM collection_items WHERE collection_id = ?", {coll});
    if (!full) return Fail(full.error());
    if (*full) return Fail(ErrTrashSingletonFull);
  }
  auto id = insertMain("collection_items", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  out_.ItemIDs = {*id};
  out_.Coll = e_.Collection;
  return relinkTranslations("collection_items", out_.ItemIDs);
}

// The domains of a restored website's stored list, split at commas and blanks.
std::vector<std::string> splitDomains(std::string_view list) {
  // Runs of separators give no empty parts: one and two with a comma and three blanks between them
  // yield just those two names.
  std::vector<std::string> out;
  std::string cur;
  for (char ch : list) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // name.
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Result<void> Restorer::restorePages() {
  const auto& rows = e_.rows("pages");
  if (rows.empty()) return Fail(ErrNotFound);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows come parent first, as subtree listed them, and row 0 is the deleted page itself. It is
    // the one that meets pages outside the entry, so its slug, domains and default flag are
    // compared with them. Changes go into a copy; rows[i] keeps the old id for pageIDs_.
    TrashRow row = rows[i];
    const TrashValue& parent = cell(row, "parent_id");
    if (i == 0 && !parent.IsNull()) {
      const int64_t pid = num(parent);
      auto found = exists("SELECT 1 FROM pages WHERE id = ?", {pid});
      if (!found) return Fail(found.error());
      if (!*found) return Fail(ErrTrashParentMissing);
      const std::string slug = text(cell(row, "slug"));
      // Counts up until the slug is free under the parent: with about and about-2 in use, about
      // comes back as about-3.
      std::string candidate = slug;
      for (int n = 2;; ++n) {
        auto taken = exists("SELECT 1 FROM pages WHERE parent_id = ? AND slug = ?", {pid, candidate});
        if (!taken) return Fail(taken.error());
        if (!*taken) break;
        candidate = slug + "-" + std::to_string(n);
      }
      if (candidate != slug) {
        row["slug"] = TrashValue::Text(candidate);
        addNote("slug_changed");
      }
    } else if (i == 0) {
      const std::string domains(TrimSpace(text(cell(row, "domains"))));
      for (const auto& d : splitDomains(domains)) {
        // Both sides are framed in commas so that only whole names match: a stored list shop,blog
        // is compared as ,shop,blog, and matches %,blog,% but not %,log,%.
        auto owned = exists(
            "SELECT 1 FROM pages WHERE parent_id IS NULL AND "
            "(','||replace(replace(domains, char(10), ','), ' ', '')||',') LIKE ?",
            {"%," + d + ",%"});
        if (!owned) return Fail(owned.error());
        if (*owned) {
          // One domain in use clears the whole list, so the search can stop there.
          row["domains"] = TrashValue::Text("");
          addNote("domains_cleared");
          break;
        }
      }
      // If another site root already is the default, this one gives up the flag, without a note.
      if (num(cell(row, "default_site")) == 1) {
        auto other = exists("SELECT 1 FROM pages WHERE parent_id IS NULL AND default_site = 1", {});
        if (!other) return Fail(other.error());
        if (*other) row["default_site"] = TrashValue::Int(0);
      }
    } else if (!parent.IsNull()) {
      // Children follow a parent whose id was taken: if page 5 came back as 12, a child with
      // parent_id 5 gets 12. The parent's mapping exists by now because its row was handled in an
      // earlier round.
      if (auto it = pageIDs_.find(num(parent)); it != pageIDs_.end()) row["parent_id"] = TrashValue::Int(it->second);
    }
    auto id = insertMain("pages", row);
    if (!id) return Fail(id.error());
    pageIDs_[num(cell(rows[i], "id"))] = *id;
    out_.Pages.push_back(*id);
  }
  out_.ID = out_.Pages.front();

  for (TrashRow link : e_.rows("page_assets")) {
    // A link is kept if its page came back with the entry and its asset still exists. Checking
    // first avoids links that point nowhere.
    auto page = pageIDs_.find(num(cell(link, "page_id")));
    bool keep = page != pageIDs_.end();
    if (keep) {
      auto asset = exists("SELECT 1 FROM assets WHERE id = ?", {num(cell(link, "asset_id"))});
      if (!asset) return Fail(asset.error());
      keep = *asset;
    }
    if (!keep) {
      addNote("assets_dropped");
      continue;
    }
    link["page_id"] = TrashValue::Int(page->second);
    KR_TRY(insertRow("page_assets", link, false));
  }
  for (std::string_view table : {"redirects", "import_profiles"}) {
    for (TrashRow row : e_.rows(table)) {
      // These rows belong to the site root, whose id may have changed. Their own ids are replaced
      // without a note when taken, since no other captured row is mapped through them.
      row["root_id"] = TrashValue::Int(out_.ID);
      bool taken = false;
      if (row.contains("id")) {
        auto t = idTaken(table, row);
        if (!t) return Fail(t.error());
        taken = *t;
      }
      KR_TRY(insertRow(table, row, taken));
    }
  }
  return relinkTranslations("pages", out_.Pages);
}

Result<void> Restorer::restoreAsset() {
  auto row = mainRow("assets");
  if (!row) return Fail(row.error());
  auto id = insertMain("assets", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  // Links to pages and snippets that are gone are left out without a note.
  struct Link {
    std::string_view table, owner, ownerTable;
  };
  // Both link tables take the same steps: owner is the column that points to the page or snippet,
  // ownerTable the table where it is looked up. The owners lie outside the entry, so their ids are
  // used as stored and only asset_id is rewritten.
  for (const Link& l : {Link{"page_assets", "page_id", "pages"}, Link{"snippet_assets", "snippet_id", "snippets"}}) {
    for (TrashRow link : e_.rows(l.table)) {
      auto alive = exists("SELECT 1 FROM " + std::string(l.ownerTable) + " WHERE id = ?", {num(cell(link, l.owner))});
      if (!alive) return Fail(alive.error());
      if (!*alive) continue;
      link["asset_id"] = TrashValue::Int(*id);
      KR_TRY(insertRow(l.table, link, false));
    }
  }
  return Ok();
}

Result<void> Restorer::restoreSnippet() {
  auto row = mainRow("snippets");
  if (!row) return Fail(row.error());
  // A name in use refuses the restore; snippets are not renamed the way page slugs are.
  if (auto r = free("SELECT 1 FROM snippets WHERE name = ?", cell(*row, "name")); !r) return r;
  auto id = insertMain("snippets", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  for (TrashRow link : e_.rows("snippet_assets")) {
    auto asset = exists("SELECT 1 FROM assets WHERE id = ?", {num(cell(link, "asset_id"))});
    if (!asset) return Fail(asset.error());
    if (!*asset) {
      addNote("assets_dropped");
      continue;
    }
    link["snippet_id"] = TrashValue::Int(*id);
    KR_TRY(insertRow("snippet_assets", link, false));
  }
  return Ok();
}

Result<void> Restorer::restoreWorkflow() {
  auto row = mainRow("workflows");
  if (!row) return Fail(row.error());
  auto id = insertMain("workflows", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  for (TrashRow kv : e_.rows("workflow_kv")) {
    // The captured workflow_id is the old one; without this the pairs would not follow a workflow
    // that got a new id.
    kv["workflow_id"] = TrashValue::Int(*id);
    KR_TRY(insertRow("workflow_kv", kv, false));
  }
  return Ok();
}

Result<void> Restorer::restoreCollection() {
  auto row = mainRow("collections");
  if (!row) return Fail(row.error());
  const TrashValue slug = TrashValue::Text(text(cell(*row, "slug")));
  // Collections and remote sources are both searched, so a slug in use by either refuses the
  // restore.
  if (auto r = free("SELECT 1 FROM collections WHERE slug = ?", slug); !r) return r;
  if (auto r = free("SELECT 1 FROM remote_sources WHERE slug = ?", slug); !r) return r;
  auto id = insertMain("collections", *row);
  if (!id) return Fail(id.error());
  out_.ID = *id;
  out_.Coll = slug.s;
  for (TrashRow it : e_.rows("collection_items")) {
    // Items move to the collection's present id, and each can get a new id of its own if its old
    // one is taken.
    it["collection_id"] = TrashValue::Int(*id);
    auto itemID = insertMain("collection_items", it);
    if (!itemID) return Fail(itemID.error());
    out_.ItemIDs.push_back(*itemID);
  }
  // Called once after the last insert, so that items of one group are seen together and not one by
  // one as lone members.
  return relinkTranslations("collection_items", out_.ItemIDs);
}

Result<void> Restorer::restoreRevisions() {
  const bool page = e_.Kind == "page";
  for (TrashRow rev : e_.rows("revisions")) {
    // For kinds other than page, the revisions go to the one restored object. A page entry carries
    // those of its whole subtree, so each is sent to its own page through pageIDs_, and one whose
    // page is not in the entry is left out.
    int64_t target = out_.ID;
    if (page) {
      auto it = pageIDs_.find(num(cell(rev, "object_id")));
      if (it == pageIDs_.end()) continue;
      target = it->second;
    }
    rev["object_id"] = TrashValue::Int(target);
    auto taken = idTaken("revisions", rev);
    if (!taken) return Fail(taken.error());
    KR_TRY(insertRow("revisions", rev, *taken));
  }
  return Ok();
}

// The order matters: kind and columns are checked before the first insert, the object goes in
// before its revisions, which need out_.ID and pageIDs_, and the entry is deleted last.
Result<void> Restorer::Run() {
  const std::string& k = e_.Kind;
  auto tables = kindTables().find(k);
  if (tables == kindTables().end()) return Fail(Error::Plain(trash::unknownKind(k)));
  // Refuse a forged entry whole, before any row goes in.
  for (std::string_view table : tables->second)
    for (const auto& row : e_.rows(table))
      if (auto c = checkColumns(table, row); !c) return c;
  Result<void> r;
  if (k == "pen")
    r = restorePen();
  else if (k == "file")
    r = restoreFile();
  else if (k == "item")
    r = restoreItem();
  else if (k == "page")
    r = restorePages();
  else if (k == "asset")
    r = restoreAsset();
  else if (k == "snippet")
    r = restoreSnippet();
  else if (k == "workflow")
    r = restoreWorkflow();
  else if (k == "collection")
    r = restoreCollection();
  else if (k == "flow_node" || k == "global_block") {
    // These two kinds have one main row and no links, so they need no method of their own. A flow
    // node's key has to be free; a global block has no such test.
    const char* table = k == "flow_node" ? "flow_nodes" : "global_blocks";
    auto row = mainRow(table);
    if (!row) return Fail(row.error());
    if (k == "flow_node") {
      if (auto f = free("SELECT 1 FROM flow_nodes WHERE key = ?", cell(*row, "key")); !f) return f;
    }
    auto id = insertMain(table, *row);
    if (!id) return Fail(id.error());
    out_.ID = *id;
  } else {
    return Fail(Error::Plain(trash::unknownKind(k)));
  }
  if (!r) return r;
  if (auto rv = restoreRevisions(); !rv) return rv;
  // Deleted in the same transaction as the inserts, so the entry goes away exactly when its rows
  // are back.
  auto del = q_.Exec("DELETE FROM trash WHERE id = ?", {e_.ID});
  if (!del) return Fail(del.error());
  return Ok();
}

}  // namespace

Result<TrashRestored> RestoreTrash(Store& st, int64_t id) {
  // Loaded with its captured rows before the unit starts; it has to outlive the Restorer, which
  // only refers to it.
  auto entry = GetTrash(st, id);
  if (!entry) return Fail(entry.error());
  TrashRestored out;
  out.Kind = entry->Kind;
  out.Title = entry->Title;
  bool applied = false;
  auto r = st.WithTx(Context::Background(), [&](Store& bound) -> Result<void> {
    Restorer restorer(bound, db(bound), *entry, out);
    if (auto rr = restorer.Run(); !rr) return rr;
    applied = true;
    return Ok();
  });
  if (!r) {
    if (applied && IsUniqueViolation(r.error())) return Fail(ErrTrashNameTaken);
    return Fail(r.error());
  }
  // The path can differ from the captured title, for example after a changed slug or a renamed
  // parent, so title and root are read again once the pages are in place. If that read fails, the
  // captured title stays and the restore still counts as done.
  if (out.Kind == "page") {
    if (auto p = GetPage(st, out.ID)) {
      out.Title = p->Title + " (" + p->Path + ")";
      out.RootID = p->RootID;
    }
  }
  return out;
}

}  // namespace kr::store
