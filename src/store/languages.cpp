// Page languages, language tags and translation groups.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "store/collections.h"
#include "store/internal/content.h"
#include "store/languages.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/internal/store.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kr::store {

namespace {
// Expects text that is already lower-cased and uses hyphens, as NormalizeLang makes it. The first
// part has 2 or 3 letters and each further part 2 to 8 letters or digits: `de`, `de-at` and
// `zh-hant-tw` match, while `d`, `de-a` and `de-` do not.
const RE2& langTagRE() {
  static const RE2 re("^[a-z]{2,3}(-[a-z0-9]{2,8})*$");
  return re;
}
// A lang attribute at the start or after white space (not xml:lang, data-lang),
// its value double-quoted, single-quoted or bare.
const RE2& langAttrRE() {
  // One group for each quoting form; at most one of them takes part in a match. A bare value ends
  // at white space, a quote or `>`.
  static const RE2 re(R"re((?i)(?:^|\s)lang\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return re;
}
}  // namespace

// Gives `de-at` for ` de_AT `. Text that is no tag comes back in its cleaned form with valid
// false, so callers must look at the flag and not at an empty tag.
LangTag NormalizeLang(std::string_view s) {
  std::string t = LowerASCII(TrimSpace(s));
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  // Empty counts as valid: it stands for a page without a language of its own.
  if (t.empty()) return {t, true};
  bool ok = RE2::FullMatch(t, langTagRE());
  return {t, ok};
}

std::string LangFromAttrs(std::string_view attrs) {
  re2::StringPiece dq, sq, bare;
  // The first lang attribute decides; if its value is no tag, a later one is not tried.
  if (!RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), langAttrRE(), &dq, &sq, &bare)) return "";
  // Groups that took no part in the match are empty, so the first one with text is the value. For
  // `lang=""` all three are empty and the result is empty too.
  re2::StringPiece p = !dq.empty() ? dq : !sq.empty() ? sq : bare;
  std::string_view v(p.data(), p.size());
  auto n = NormalizeLang(v);
  return n.valid ? n.tag : "";
}

Result<std::string> NewTranslationGroup() {
  auto raw = RandomBytes(10);  // 80 bits: exactly 16 digits, no padding
  if (!raw) return Fail(raw.error());
  return Base32(*raw, "abcdefghijklmnopqrstuvwxyz234567");
}

namespace {

// Clears the group of every row whose group has fewer than two members, in
// each table on its own.
Result<void> pruneGroups(const Querier& q) {
  // Members are counted per table: a group of one page and one entry has a single member in each
  // and is dissolved in both.
  for (std::string_view table : {"pages", "collection_items"}) {
    std::string t(table);
    // "> ''" and not "!= ''": the group's index then gives only the rows
    // in groups, where a scan of every row made each of a batch's deletes
    // cost as much as the site (5 ms at 100,000 entries).
    auto r = q.Exec("UPDATE " + t + " SET translation_group = '' WHERE translation_group IN (SELECT translation_group FROM " +
                    t + " WHERE translation_group > '' GROUP BY translation_group HAVING COUNT(*) < 2)");
    if (!r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

Result<int64_t> LangRoot(Store& st, int64_t id) {
  auto idx = pageIndex(db(st));
  if (!idx) return Fail(idx.error());
  if (!idx->contains(id)) return Fail(ErrNotFound);
  int64_t cur = id;
  // Goes up while the page has no language of its own and its parent is in the index. In a stored
  // loop without any language the step limit ends the walk on some page of the loop.
  for (int step = 0; step < kMaxDepth; ++step) {
    auto it = idx->find(cur);
    if (it == idx->end() || !it->second.lang.empty() || !it->second.parent) break;
    if (!idx->contains(*it->second.parent)) break;
    cur = *it->second.parent;
  }
  return cur;
}

Result<std::vector<Page>> PageGroupMembers(Store& st, std::string_view group) {
  // An empty group means "in no group"; the query would otherwise return every ungrouped page.
  if (group.empty()) return std::vector<Page>{};
  std::string sql = "SELECT ";
  sql += pageColumns();
  sql += " FROM pages WHERE translation_group = ? ORDER BY id";
  auto pages = queryPages(db(st), sql, {group});
  // Without members the page index, which covers the whole tree, is not built.
  if (!pages || pages->empty()) return pages;
  auto idx = pageIndex(db(st));
  if (!idx) return Fail(idx.error());
  for (auto& p : *pages) {
    complete(*idx, p);
    p.HTML.clear();
    p.Head.clear();
    p.Blocks.clear();
  }
  return pages;
}

Result<Item> GetItemByID(Store& st, int64_t id) {
  auto collection = db(st).QueryInt("SELECT collection_id FROM collection_items WHERE id = ?", {id});
  if (!collection) return Fail(notFound(collection.error()));
  return GetItem(st, *collection, id);
}

Result<std::vector<Item>> ItemGroupMembers(Store& st, std::string_view group) {
  std::vector<Item> out;
  if (group.empty()) return out;
  // The keys are read to the end first; GetItem then runs its own queries per entry. One entry
  // that cannot be read fails the whole list.
  std::vector<std::pair<int64_t, int64_t>> keys;  // collection, entry
  auto r = db(st).Query("SELECT collection_id, id FROM collection_items WHERE translation_group = ? ORDER BY id",
                        {group}, [&](const Row& row) { keys.emplace_back(row.Int(0), row.Int(1)); });
  if (!r) return Fail(r.error());
  for (auto [collection, id] : keys) {
    auto it = GetItem(st, collection, id);
    if (!it) return Fail(it.error());
    out.push_back(std::move(*it));
  }
  return out;
}

Result<std::vector<std::string>> CollectionGroups(Store& st, int64_t collectionID) {
  std::vector<std::string> out;
  auto r = db(st).Query(
      "SELECT DISTINCT translation_group FROM collection_items WHERE collection_id = ? AND translation_group != ''",
      {collectionID}, [&](const Row& row) { out.push_back(row.Text(0)); });
  if (!r) return Fail(r.error());
  return out;
}

namespace {
Result<void> setGroups(const Querier& q, std::string_view table, std::string_view group,
                       const std::vector<int64_t>& ids) {
  // An empty `group` takes the rows out of their groups.
  const std::string sql = "UPDATE " + std::string(table) + " SET translation_group = ? WHERE id = ?";
  for (int64_t id : ids) {
    auto r = q.Exec(sql, {group, id});
    if (!r) return Fail(r.error());
    // SQLite counts a matched row as changed even when it already had the value, so 0 means that
    // no row has this id.
    if (r->changes == 0) return Fail(ErrNotFound);
  }
  // Pruning has to wait until all ids are set: after the first id a new group still has one member
  // and would be dissolved at once. It also clears groups that the moved rows left with a single
  // member.
  return pruneGroups(q);
}
}  // namespace

Result<void> SetPageGroups(Store& st, std::string_view group, const std::vector<int64_t>& ids) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = setGroups((*unit)->Q(), "pages", group, ids); !r) return r;
  return (*unit)->Commit();
}

Result<void> SetItemGroups(Store& st, std::string_view group, const std::vector<int64_t>& ids) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = setGroups((*unit)->Q(), "collection_items", group, ids); !r) return r;
  return (*unit)->Commit();
}

Result<void> PruneTranslationGroups(Store& st) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  if (auto r = pruneGroups((*unit)->Q()); !r) return r;
  return (*unit)->Commit();
}

Result<std::string> PageLangConflict(Store& st, int64_t id, const std::optional<std::string>& lang,
                                     std::optional<int64_t> parentID) {
  auto built = pageIndex(db(st));
  if (!built) return Fail(built.error());
  // The index is a copy in memory, so the edits below try the change out without storing anything.
  PageIndex& idx = *built;
  auto self = idx.find(id);
  if (self == idx.end()) return Fail(ErrNotFound);
  if (lang) self->second.lang = *lang;
  // A missing parentID leaves the parent as it is; this call cannot describe a move to the top
  // level.
  if (parentID) self->second.parent = *parentID;

  // Groups of the changed page and of every page below it.
  std::unordered_set<std::string_view> affected;
  // Pages below the changed one may inherit its language, so their groups can collide as well. The
  // set holds views into the index, which must not change from here on.
  for (const auto& [pid, node] : idx) {
    if (node.group.empty()) continue;
    std::optional<int64_t> cur = pid;
    // Checks the page itself and up to kMaxDepth ancestors.
    for (int step = 0; step <= kMaxDepth && cur; ++step) {
      if (*cur == id) {
        affected.insert(node.group);
        break;
      }
      auto it = idx.find(*cur);
      if (it == idx.end()) break;
      cur = it->second.parent;
    }
  }
  if (affected.empty()) return std::string();

  std::unordered_map<std::string_view, std::set<std::string>> seen;
  for (const auto& [pid, node] : idx) {
    if (!affected.contains(node.group)) continue;
    std::string l = effectiveLang(idx, pid);
    // A failed insert means an earlier member of the group already has this language. With page 3
    // in `de` and page 7 in `en`, trying `de` for page 7 makes the second insert fail and returns
    // `de`.
    if (!seen[node.group].insert(l).second) return l;
  }
  return std::string();
}

}  // namespace kr::store
