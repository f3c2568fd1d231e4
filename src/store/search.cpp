// Site-search documents with their full-text rows, and the daily counts of
// the terms visitors searched for.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "store/migrations.h"
#include "store/records_accounts.h"
#include "store/search.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/fields.h"
#include "util/hex.h"
#include "util/json_exact.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/utf8.h"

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

namespace json = boost::json;

// The facets text in the form facetsJSON writes it, read straight off the
// parsed tree: a search reads it for every candidate, and the general field
// decoder spends most of that on error paths it never takes. False when
// the text holds anything else (a key in another case, a null, an unknown
// key, a wrong type); the general decoder then reads it as it always did.
bool readFacets(const json::value& root, std::map<std::string, SearchFacet>& out) {
  const auto* obj = root.if_object();
  if (obj == nullptr) return false;
  auto text = [](const json::value& v, std::string& to) {
    const auto* s = v.if_string();
    if (s == nullptr) return false;
    to.assign(s->data(), s->size());
    return true;
  };
  for (const auto& member : *obj) {
    const auto* fo = member.value().if_object();
    if (fo == nullptr) return false;
    SearchFacet f;
    for (const auto& kv : *fo) {
      const std::string_view k(kv.key());
      const json::value& v = kv.value();
      if (k == "l" || k == "t" || k == "d") {
        if (!text(v, k == "l" ? f.Label : k == "t" ? f.Type : f.Date)) return false;
      } else if (k == "o") {
        if (!v.is_int64()) return false;
        f.Order = v.get_int64();
      } else if (k == "n") {
        if (v.is_int64()) f.Num = static_cast<double>(v.get_int64());
        else if (v.is_uint64()) f.Num = static_cast<double>(v.get_uint64());
        else if (v.is_double()) f.Num = v.get_double();
        else return false;
      } else if (k == "v") {
        const auto* arr = v.if_array();
        if (arr == nullptr) return false;
        f.Values.clear();
        f.Values.reserve(arr->size());
        for (const auto& e : *arr) {
          const auto* eo = e.if_object();
          if (eo == nullptr) return false;
          SearchValue sv;
          for (const auto& ekv : *eo) {
            const std::string_view ek(ekv.key());
            if (ek != "k" && ek != "l") return false;
            if (!text(ekv.value(), ek == "k" ? sv.Key : sv.Label)) return false;
          }
          f.Values.push_back(std::move(sv));
        }
      } else {
        return false;
      }
    }
    out.insert_or_assign(std::string(member.key()), std::move(f));
  }
  return true;
}

// The facets text read in one pass when it is in the exact form facetsJSON
// writes (no white space, each key once, strings of valid UTF-8 whose \u
// escapes name no surrogate, orders as plain integers); false on anything
// else, which the parsed tree then reads. A search reads the facets of
// every candidate, and building a tree for each cost several times more
// than the rest of the row. A number that is not a plain integer goes
// through the JSON parser alone, so that it reads as the tree would.
class FacetsScan {
 public:
  explicit FacetsScan(std::string_view s) : s_(s) {}

  bool Read(std::map<std::string, SearchFacet>& out) {
    if (!eat('{')) return false;
    if (!eat('}')) {
      std::string name;
      do {
        SearchFacet f;
        if (!str(name) || !eat(':') || !facet(f)) return false;
        if (!out.emplace(std::move(name), std::move(f)).second) return false;  // a name twice
      } while (eat(','));
      if (!eat('}')) return false;
    }
    return i_ == s_.size();
  }

 private:
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  bool facet(SearchFacet& f) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    unsigned seen = 0;
    do {
      char k = 0;
      if (!key(k)) return false;
      const auto at = std::string_view("ltodnv").find(k);
      if (at == std::string_view::npos || (seen & (1u << at)) != 0) return false;
      seen |= 1u << at;
      bool ok = false;
      switch (k) {
        case 'l': ok = str(f.Label); break;
        case 't': ok = str(f.Type); break;
        case 'd': ok = str(f.Date); break;
        case 'o': ok = integer(f.Order); break;
        case 'n': ok = number(f.Num); break;
        default: ok = values(f.Values); break;
      }
      if (!ok) return false;
    } while (eat(','));
    return eat('}');
  }

  bool values(std::vector<SearchValue>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      SearchValue v;
      if (!eat('{')) return false;
      if (!eat('}')) {
        unsigned seen = 0;
        do {
          char k = 0;
          if (!key(k) || (k != 'k' && k != 'l')) return false;
          const unsigned bit = k == 'k' ? 1u : 2u;
          if ((seen & bit) != 0 || !str(bit == 1u ? v.Key : v.Label)) return false;
          seen |= bit;
        } while (eat(','));
        if (!eat('}')) return false;
      }
      out.push_back(std::move(v));
    } while (eat(','));
    return eat(']');
  }

  // A one-letter key and its colon, written without an escape.
  bool key(char& k) {
    if (s_.size() - i_ < 4 || s_[i_] != '"' || s_[i_ + 2] != '"' || s_[i_ + 3] != ':') return false;
    k = s_[i_ + 1];
    i_ += 4;
    return true;
  }

  bool str(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      size_t j = i_;
      bool wide = false;
      while (j < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++j;
      }
      const std::string_view run = s_.substr(i_, j - i_);
      if (wide && !ValidUTF8(run)) return false;
      out += run;
      i_ = j;
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_++] == '"') return true;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (const char c = JSONShortEscape(e)) {
        out += c;
        continue;
      }
      switch (e) {
        case 'u': {
          if (s_.size() - i_ < 4) return false;
          char32_t cp = 0;
          for (int n = 0; n < 4; ++n) {
            const int d = HexValue(s_[i_++]);
            if (d < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          AppendUTF8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // The characters of a number token (its grammar is the parser's to check).
  std::string_view token() {
    const size_t from = i_;
    while (i_ < s_.size() && std::string_view("+-.0123456789eE").find(s_[i_]) != std::string_view::npos) ++i_;
    return s_.substr(from, i_ - from);
  }

  // 0, or up to 18 digits without a leading zero, maybe negative: always
  // an int64, read alike by every parser.
  static bool plainInteger(std::string_view t, int64_t& v) {
    const std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && t.size() != 1)) return false;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc();
  }

  bool integer(int64_t& out) { return plainInteger(token(), out); }

  bool number(std::optional<double>& out) {
    const std::string_view t = token();
    if (int64_t v = 0; plainInteger(t, v)) {
      out = static_cast<double>(v);
      return true;
    }
    unsigned char buf[256];
    json::monotonic_resource mr(buf, sizeof buf);
    json::error_code ec;
    const json::value n = ParseJSONExact(t, ec, &mr);
    if (ec) return false;
    if (n.is_int64()) out = static_cast<double>(n.get_int64());
    else if (n.is_uint64()) out = static_cast<double>(n.get_uint64());
    else if (n.is_double()) out = n.get_double();
    else return false;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void scanFacets(std::string_view text, std::map<std::string, SearchFacet>& out) {
  out.clear();
  if (text.empty()) return;
  if (FacetsScan(text).Read(out)) return;
  out.clear();
  unsigned char buf[4096];
  json::monotonic_resource mr(buf, sizeof buf);
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  json::error_code ec;
  json::value root = ParseJSONExact(text, ec, &mr, opt);
  if (ec) return;  // the general decoder fails on it alike: no facets
  if (readFacets(root, out)) return;
  out.clear();
  fields::decodeColumnText(text, out);
}

// One row of kDocColumns, read by position as the field table reads each
// column by name: a text column of another storage class gives "", an
// integer column holding a real its truncation.
std::string_view cellText(const Row& row, int i) {
  const int t = row.Type(i);
  return t == SqlCell::Text || t == SqlCell::Blob ? row.TextView(i) : std::string_view();
}
int64_t cellInt(const Row& row, int i) {
  const int t = row.Type(i);
  if (t == SqlCell::Int) return row.Int(i);
  if (t == SqlCell::Real) return static_cast<int64_t>(row.Real(i));
  return 0;
}
SearchDoc scanDoc(const Row& row) {
  SearchDoc d;
  d.ID = cellInt(row, 0);
  d.SiteID = cellInt(row, 1);
  d.Path = cellText(row, 2);
  d.Kind = cellText(row, 3);
  d.PageID = cellInt(row, 4);
  d.ItemID = cellInt(row, 5);
  d.Collection = cellText(row, 6);
  d.Lang = cellText(row, 7);
  d.Section = cellText(row, 8);
  d.Title = cellText(row, 9);
  d.Description = cellText(row, 10);
  scanFacets(cellText(row, 11), d.Facets);
  return d;
}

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

namespace {

// Staged documents wait under the negated website id: no website has it, so
// no search finds them, and a rebuild that stopped half-way leaves rows that
// the next one (or DeleteSearchDocsExcept) removes.
int64_t stagedSiteID(int64_t siteID) { return -siteID; }

// The full-text index merges its segments as rows come in, each merge
// rewriting what it merges. While a rebuild stages it merges only when a
// level fills up (crisismerge, so the count stays bounded should the
// rebuild stop), and the swap merges what staging left and restores the
// default: a third less work for a large rebuild, and the same index for
// every query, since merging changes only how the index is laid out.
constexpr int64_t kAutoMerge = 4;        // the full-text index's default
constexpr int64_t kSwapMergePages = 2000;  // pages of merged output at most
// The index keeps new terms in memory until they pass this many bytes (or
// the transaction commits), then writes them out as a segment. A stage of
// plain text (2 MB, SearchAPI's default) takes 6 to 8 MB of them, so here
// each stage is one segment: at the index's default of 1 MB it made four,
// and merging them was a third of a rebuild (1,285 pages: 3.0 s against 2.4
// on one core). The table holds what a stage adds, not the limit.
constexpr int64_t kPendingBytes = 16 << 20;

Result<void> setFTSConfig(const Querier& q, std::string_view key, int64_t n) {
  auto r = q.Exec("INSERT INTO search_fts (search_fts, rank) VALUES (?, ?)", {key, n});
  if (!r) return Fail(r.error());
  return {};
}
Result<void> setAutoMerge(const Querier& q, int64_t n) { return setFTSConfig(q, "automerge", n); }

// Records, in the unit of a write that the triggers just marked, that this
// build's tokenizer wrote the index (the mark stays cleared after a write by
// any other build, and the next start tokenizes the index again).
Result<void> markIndexOurs(const Querier& q) {
  auto r = q.Exec("UPDATE search_index_state SET tokenizer = ? WHERE id = 1", {kTrigramVersion});
  if (!r) return Fail(r.error());
  return {};
}

// A full-text column's text: FTS5 hands a tokenizer a text up to its first
// NUL byte when it deletes or checks a row but all of it when it inserts one,
// so a NUL is written as a space (the tokenizer stops at one, should an
// older row hold it). `buf` holds the copy when one is needed.
std::string_view ftsText(const std::string& s, std::string& buf) {
  if (s.find('\0') == std::string::npos) return s;
  buf = s;
  std::replace(buf.begin(), buf.end(), '\0', ' ');
  return buf;
}

// The documents' rows first, then their full-text rows in the same order:
// a statement on search_docs runs its triggers inside a statement
// savepoint, and opening one makes the full-text index write out the terms
// it holds in memory. Written in turns, every document became a segment of
// its own (a stage of 50 pages, 50 segments to merge), whatever the
// pending-terms limit said.
Result<void> insertDocs(const Querier& q, int64_t siteID, const std::vector<SearchDoc>& docs) {
  static const auto insert = RecordWrite<SearchDoc>::Insert("search_docs");
  std::vector<int64_t> ids;
  ids.reserve(docs.size());
  for (const auto& d : docs) {
    SearchDoc row = d;
    row.SiteID = siteID;
    auto ins = insert.Exec(q, row);
    if (!ins) return Fail(ins.error());
    ids.push_back(ins->lastInsertId);
  }
  std::string title, body;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Not a record write: the document's full-text row, keyed by its id.
    auto fts = q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (?, ?, ?)",
                      {ids[i], ftsText(docs[i].Title, title), ftsText(docs[i].Body, body)});
    if (!fts) return Fail(fts.error());
  }
  return {};
}

// Removes the documents of `siteID` whose ids are not in `keep` (a JSON array).
Result<void> deleteDocs(const Querier& q, int64_t siteID, std::string_view keep) {
  if (auto r = q.Exec("DELETE FROM search_fts WHERE rowid IN (SELECT id FROM search_docs WHERE site_id = ?"
                      " AND id NOT IN (SELECT value FROM json_each(?)))",
                      {siteID, keep});
      !r) {
    return Fail(r.error());
  }
  auto r = q.Exec("DELETE FROM search_docs WHERE site_id = ? AND id NOT IN (SELECT value FROM json_each(?))",
                  {siteID, keep});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Result<void> ReplaceSearchDocs(Store& st, int64_t siteID, const std::vector<SearchDoc>& docs) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  if (auto r = deleteDocs(q, stagedSiteID(siteID), "[]"); !r) return r;
  if (auto r = deleteDocs(q, siteID, "[]"); !r) return r;
  if (auto r = insertDocs(q, siteID, docs); !r) return r;
  if (auto r = markIndexOurs(q); !r) return r;
  return (*t)->Commit();
}

Result<std::map<std::string, int64_t, std::less<>>> SearchDocIDs(Store& st, int64_t siteID) {
  std::map<std::string, int64_t, std::less<>> out;
  auto r = db(st).Query("SELECT path, id FROM search_docs WHERE site_id = ? ORDER BY id", {siteID},
                        [&](const Row& row) { out.emplace(row.Text(0), row.Int(1)); });
  if (!r) return Fail(r.error());
  return out;
}

namespace {
Result<bool> docEquals(Store& st, int64_t id, const SearchDoc& d, bool body) {
  static const std::string columns =
      "SELECT 1 FROM search_docs d JOIN search_fts f ON f.rowid = d.id WHERE d.id = ? AND d.path = ? AND d.kind = ?"
      " AND d.page_id = ? AND d.item_id = ? AND d.collection = ? AND d.lang = ? AND d.section = ? AND d.title = ?"
      " AND d.description = ? AND d.facets = ? AND f.title = ?";
  static const std::string withBody = columns + " AND f.body = ?";
  bool same = false;
  const std::string facets = facetsJSON(d.Facets);
  std::string title, text;
  std::vector<Arg> args{id, d.Path, d.Kind, d.PageID, d.ItemID, d.Collection, d.Lang, d.Section, d.Title,
                        d.Description, facets, ftsText(d.Title, title)};
  if (body) args.emplace_back(ftsText(d.Body, text));
  auto r = db(st).Query(body ? withBody : columns, args, [&](const Row&) { same = true; });
  if (!r) return Fail(r.error());
  return same;
}
}  // namespace

Result<bool> SearchDocEquals(Store& st, int64_t id, const SearchDoc& d) { return docEquals(st, id, d, true); }
Result<bool> SearchDocEqualsButBody(Store& st, int64_t id, const SearchDoc& d) { return docEquals(st, id, d, false); }

Result<void> StageSearchDocs(Store& st, int64_t siteID, const std::vector<SearchDoc>& docs) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  if (auto r = setAutoMerge((*t)->Q(), 0); !r) return r;
  if (auto r = setFTSConfig((*t)->Q(), "hashsize", kPendingBytes); !r) return r;
  if (auto r = insertDocs((*t)->Q(), stagedSiteID(siteID), docs); !r) return r;
  if (auto r = markIndexOurs((*t)->Q()); !r) return r;
  return (*t)->Commit();
}

Result<void> DropStagedSearchDocs(Store& st, int64_t siteID) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  if (auto r = deleteDocs((*t)->Q(), stagedSiteID(siteID), "[]"); !r) return r;
  if (auto r = setAutoMerge((*t)->Q(), kAutoMerge); !r) return r;  // a rebuild that stopped while staging
  if (auto r = markIndexOurs((*t)->Q()); !r) return r;
  return (*t)->Commit();
}

Result<void> SwapSearchDocs(Store& st, int64_t siteID, const std::vector<int64_t>& keep,
                            const std::vector<SearchDoc>& docs) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  if (auto r = deleteDocs(q, siteID, jsonArray(keep)); !r) return r;
  auto staged = q.Exec("UPDATE search_docs SET site_id = ? WHERE site_id = ?", {siteID, stagedSiteID(siteID)});
  if (!staged) return Fail(staged.error());
  if (auto r = insertDocs(q, siteID, docs); !r) return r;
  if (staged->changes > 0) {
    if (auto r = setAutoMerge(q, kAutoMerge); !r) return r;
    auto m = q.Exec("INSERT INTO search_fts (search_fts, rank) VALUES ('merge', ?)", {-kSwapMergePages});
    if (!m) return Fail(m.error());
  }
  if (auto r = markIndexOurs(q); !r) return r;
  return (*t)->Commit();
}

Result<void> DeleteSearchDocsExcept(Store& st, const std::vector<int64_t>& siteIDs) {
  std::string keep = jsonArray(siteIDs);
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  auto r = q.Exec(
      "DELETE FROM search_fts WHERE rowid IN (SELECT id FROM search_docs WHERE site_id NOT IN"
      " (SELECT value FROM json_each(?)))",
      {keep});
  if (!r) return Fail(r.error());
  r = q.Exec("DELETE FROM search_docs WHERE site_id NOT IN (SELECT value FROM json_each(?))", {keep});
  if (!r) return Fail(r.error());
  if (auto m = markIndexOurs(q); !m) return m;
  return (*t)->Commit();
}

namespace {

// Tokens of another tokenizer match nothing this one makes of a query, and
// deleting such a row reads as a damaged index: every row is tokenized again
// from its stored text.
Result<bool> retokenize(Store& st, bool always) {
  auto t = begin(st);
  if (!t) return Fail(t.error());
  Querier q = (*t)->Q();
  auto v = q.QueryInt("SELECT tokenizer FROM search_index_state WHERE id = 1");
  if (!v) return Fail(v.error());
  if (*v == kTrigramVersion && !always) return false;
  auto any = q.QueryInt("SELECT EXISTS (SELECT 1 FROM search_docs)");
  if (!any) return Fail(any.error());
  if (*any != 0)
    KR_TRY(q.Exec("INSERT INTO search_fts (search_fts) VALUES ('rebuild')"));
  KR_TRY(markIndexOurs(q));
  KR_TRY((*t)->Commit());
  return *any != 0;
}

}  // namespace

Result<bool> RetokenizeForeignSearchIndex(Store& st) { return retokenize(st, false); }

Result<void> RetokenizeSearchIndex(Store& st) {
  KR_TRY(retokenize(st, true));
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
  auto add = [&](const Row& row) { out.push_back(scanDoc(row)); };
  if (query.empty()) {
    static const std::string listSQL = "SELECT " + std::string(kDocColumns) +
                                       " FROM search_docs d WHERE d.site_id = ?"
                                       " ORDER BY d.title COLLATE NOCASE, d.path LIMIT ?";
    KR_TRY(db(st).Query(listSQL, {siteID, limit}, add));
    return out;
  }
  // The ranking alone, without a look-up of each match for its website, over
  // the row ids from the website's first document to its last: a website's
  // documents are written in one unit, so that run normally holds no other
  // website's. When one of those (or a full-text row without its document)
  // is among the rows kept, or the cut falls between rows of equal score
  // (one row past the limit shows it: the order by path could then keep
  // other rows than the ranking by score did), the full ranking decides.
  std::optional<int64_t> lo, hi;
  auto span = db(st).QueryRow(
      "SELECT (SELECT MIN(id) FROM search_docs WHERE site_id = ?1), (SELECT MAX(id) FROM search_docs WHERE site_id = ?1)",
      {siteID}, [&](const Row& row) {
        lo = row.OptInt(0);
        hi = row.OptInt(1);
      });
  if (!span) return Fail(span.error());
  if (lo && hi && limit > 0 && limit < std::numeric_limits<int64_t>::max()) {
    static const std::string rangeSQL =
        "SELECT " + std::string(kDocColumns) +
        ", m.score FROM (SELECT rowid AS id, bm25(search_fts, 10.0, 1.0) AS score FROM search_fts"
        " WHERE search_fts MATCH ? AND rowid BETWEEN ? AND ? ORDER BY score LIMIT ?) m"
        " LEFT JOIN search_docs d ON d.id = m.id";
    // One block for the rows, filled in place: a search reads up to 2,000
    // candidates, and growing or copying a vector of them costs more in
    // fresh pages touched than reading them does.
    std::vector<SearchDoc> rows;
    std::vector<std::pair<double, size_t>> keys;  // score, position in rows
    const auto room = static_cast<size_t>(std::min<int64_t>(limit + 1, 4096));
    rows.reserve(room);
    keys.reserve(room);
    bool foreign = false;
    auto r = db(st).Query(rangeSQL, {query, *lo, *hi, limit + 1}, [&](const Row& row) {
      if (row.IsNull(0) || row.Int(1) != siteID) foreign = true;
      keys.emplace_back(row.Real(12), rows.size());
      rows.push_back(scanDoc(row));
    });
    if (!r) return Fail(r.error());
    if (!foreign) {
      // Best first, then by path (byte order, as SQL compares text).
      std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return rows[a.second].Path < rows[b.second].Path;
      });
      const auto cut = static_cast<size_t>(limit);
      if (keys.size() <= cut || keys[cut].first != keys[cut - 1].first) {
        // Put the rows in that order, cycle by cycle, without a second block.
        std::vector<size_t> from(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].second;
        for (size_t i = 0; i < from.size(); ++i) {
          if (from[i] == i) continue;
          SearchDoc held = std::move(rows[i]);
          size_t j = i;
          while (from[j] != i) {
            const size_t k = from[j];
            rows[j] = std::move(rows[k]);
            from[j] = j;
            j = k;
          }
          rows[j] = std::move(held);
          from[j] = j;
        }
        if (keys.size() > cut) keys.resize(cut);
        rows.resize(keys.size());
        return rows;
      }
    }
  }
  // The ranking sorts every match, so it carries only the keys; the
  // columns are read for the candidates it keeps.
  static const std::string matchSQL =
      "SELECT " + std::string(kDocColumns) +
      " FROM (SELECT search_fts.rowid AS id, bm25(search_fts, 10.0, 1.0) AS score, d.path AS path"
      " FROM search_fts JOIN search_docs d ON d.id = search_fts.rowid"
      " WHERE search_fts MATCH ? AND d.site_id = ? ORDER BY score, path LIMIT ?) m"
      " CROSS JOIN search_docs d ON d.id = m.id ORDER BY m.score, m.path";
  KR_TRY(db(st).Query(matchSQL, {query, siteID, limit}, add));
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
