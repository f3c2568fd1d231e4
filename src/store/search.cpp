// Site-search documents with their full-text rows, and the daily counts of
// the terms visitors searched for.
#include "store/records_accounts.h"
#include "store/search.h"
#include "store/store_internal.h"
#include "store/writes_internal.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::store {

const FieldTable<SearchValue>& SearchValue::Fields() {
  static const FieldTable<SearchValue> t{
      {"k", &SearchValue::Key},
      {"l", &SearchValue::Label},
  };
  return t;
}

const FieldTable<SearchFacet>& SearchFacet::Fields() {
  static const FieldTable<SearchFacet> t{
      {"l", &SearchFacet::Label},
      {"t", &SearchFacet::Type},
      {"o", &SearchFacet::Order},
      {"v", &SearchFacet::Values, kOmitEmpty},
      {"n", &SearchFacet::Num, kOmitEmpty},
      {"d", &SearchFacet::Date, kOmitEmpty},
  };
  return t;
}

const FieldTable<SearchTermStat>& SearchTermStat::Fields() {
  static const FieldTable<SearchTermStat> t{
      {"term", &SearchTermStat::Term},
      {"count", &SearchTermStat::Count},
      {"misses", &SearchTermStat::Misses},
  };
  return t;
}

namespace {
// No facets are stored as "".
std::string facetsJSON(const std::map<std::string, SearchFacet>& facets) {
  if (facets.empty()) return {};
  JSONWriter w;
  fields::encodeValue(w, facets);
  return w.Take();
}
}  // namespace

// Body lives in search_fts and is read on its own (SearchBodies); facets that
// do not decode leave the map empty without failing the read.
const FieldTable<SearchDoc>& SearchDoc::Fields() {
  static const FieldTable<SearchDoc> t{
      {"id", &SearchDoc::ID, kRowID},
      {"site_id", &SearchDoc::SiteID},
      {"path", &SearchDoc::Path},
      {"kind", &SearchDoc::Kind},
      {"page_id", &SearchDoc::PageID},
      {"item_id", &SearchDoc::ItemID},
      {"collection", &SearchDoc::Collection},
      {"lang", &SearchDoc::Lang},
      {"section", &SearchDoc::Section},
      {"title", &SearchDoc::Title},
      {"description", &SearchDoc::Description},
      {"facets", &SearchDoc::Facets, FieldOpt::None, facetsJSON},
  };
  return t;
}

namespace {

constexpr int64_t kMaxTermsPerDay = 500;
constexpr std::string_view kOverflowTerm = "(\u2026)";

constexpr std::string_view kDocColumns =
    "d.id, d.site_id, d.path, d.kind, d.page_id, d.item_id, d.collection, d.lang, d.section, d.title,"
    " d.description, d.facets";

// A list as one JSON array parameter, expanded in SQL by json_each.
std::string jsonArray(const std::vector<int64_t>& ids) {
  JSONWriter w;
  fields::encodeValue(w, ids);
  return w.Take();
}

}  // namespace

std::string SearchSection(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return "/" + std::string(path.substr(0, path.find('/')));
}

Result<void> ReplaceSearchDocs(Store& st, int64_t siteID, const std::vector<SearchDoc>& docs) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  if (auto r = q.Exec("DELETE FROM search_fts WHERE rowid IN (SELECT id FROM search_docs WHERE site_id = ?)", {siteID});
      !r) {
    return Fail(r.error());
  }
  if (auto r = q.Exec("DELETE FROM search_docs WHERE site_id = ?", {siteID}); !r) return Fail(r.error());
  static const auto insert = RecordWrite<SearchDoc>::Insert("search_docs");
  for (const auto& d : docs) {
    SearchDoc row = d;
    row.SiteID = siteID;
    auto ins = insert.Exec(q, row);
    if (!ins) return Fail(ins.error());
    // Not a record write: the document's full-text row, keyed by its id.
    auto fts = q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (?, ?, ?)",
                      {ins->lastInsertId, d.Title, d.Body});
    if (!fts) return Fail(fts.error());
  }
  return (*t)->Commit();
}

Result<void> DeleteSearchDocsExcept(Store& st, const std::vector<int64_t>& siteIDs) {
  std::string keep = jsonArray(siteIDs);
  auto r = db(st).Exec(
      "DELETE FROM search_fts WHERE rowid IN (SELECT id FROM search_docs WHERE site_id NOT IN"
      " (SELECT value FROM json_each(?)))",
      {keep});
  if (!r) return Fail(r.error());
  r = db(st).Exec("DELETE FROM search_docs WHERE site_id NOT IN (SELECT value FROM json_each(?))", {keep});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::map<int64_t, int64_t>> SearchDocCount(Store& st) {
  std::map<int64_t, int64_t> out;
  auto r = db(st).Query("SELECT site_id, COUNT(*) FROM search_docs GROUP BY site_id", {},
                        [&](const Row& row) { out[row.Int(0)] = row.Int(1); });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::vector<SearchDoc>> SearchMatch(Store& st, int64_t siteID, std::string_view query, int64_t limit) {
  std::vector<SearchDoc> out;
  auto add = [&](const Row& row) { out.push_back(ScanRow<SearchDoc>(row)); };
  Result<void> r;
  if (!query.empty()) {
    // The ranking sorts every match, so it carries only the keys; the
    // columns are read for the candidates it keeps.
    static const std::string matchSQL =
        "SELECT " + std::string(kDocColumns) +
        " FROM (SELECT search_fts.rowid AS id, bm25(search_fts, 10.0, 1.0) AS score, d.path AS path"
        " FROM search_fts JOIN search_docs d ON d.id = search_fts.rowid"
        " WHERE search_fts MATCH ? AND d.site_id = ? ORDER BY score, path LIMIT ?) m"
        " CROSS JOIN search_docs d ON d.id = m.id ORDER BY m.score, m.path";
    r = db(st).Query(matchSQL, {query, siteID, limit}, add);
  } else {
    static const std::string listSQL = "SELECT " + std::string(kDocColumns) +
                                       " FROM search_docs d WHERE d.site_id = ?"
                                       " ORDER BY d.title COLLATE NOCASE, d.path LIMIT ?";
    r = db(st).Query(listSQL, {siteID, limit}, add);
  }
  if (!r) return Fail(r.error());
  return out;
}

Result<std::map<int64_t, std::string>> SearchBodies(Store& st, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::string> out;
  if (ids.empty()) return out;
  auto r = db(st).Query("SELECT rowid, body FROM search_fts WHERE rowid IN (SELECT value FROM json_each(?))",
                        {jsonArray(ids)}, [&](const Row& row) { out[row.Int(0)] = row.Text(1); });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> AddSearchTerm(Store& st, std::string_view day, int64_t siteID, std::string_view term, bool miss) {
  // One unit, so concurrent searches cannot pass the daily limit together.
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  auto known = q.QueryInt("SELECT COUNT(*) FROM stats_search WHERE day = ? AND root_id = ? AND term = ?",
                          {day, siteID, term});
  if (known.value_or(0) == 0) {
    auto terms = q.QueryInt("SELECT COUNT(*) FROM stats_search WHERE day = ? AND root_id = ?", {day, siteID});
    if (terms.value_or(0) >= kMaxTermsPerDay) term = kOverflowTerm;
  }
  // Not a record write: one more search of the term that day.
  auto r = q.Exec(
      "INSERT INTO stats_search (day, root_id, term, count, misses) VALUES (?, ?, ?, 1, ?)"
      " ON CONFLICT (day, root_id, term) DO UPDATE SET count = count + 1, misses = misses + excluded.misses",
      {day, siteID, term, miss});
  if (!r) return Fail(r.error());
  return (*t)->Commit();
}

Result<std::vector<SearchTermStat>> SearchTerms(Store& st, std::string_view from, std::string_view to, int64_t siteID,
                                                bool missesOnly, int64_t limit) {
  std::string q = "SELECT term, SUM(count) AS count, SUM(misses) AS misses FROM stats_search WHERE day >= ? AND day <= ?";
  std::vector<Arg> args{Arg(from), Arg(to)};
  if (siteID != 0) {
    q += " AND root_id = ?";
    args.emplace_back(siteID);
  }
  q += " GROUP BY term";
  q += missesOnly ? " HAVING SUM(misses) > 0 ORDER BY SUM(misses) DESC, term" : " ORDER BY SUM(count) DESC, term";
  q += " LIMIT ?";
  args.emplace_back(limit);
  std::vector<SearchTermStat> out;
  auto r = db(st).Query(q, args, [&](const Row& row) { out.push_back(ScanRow<SearchTermStat>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
