// What a database service offers: its tables (with the refs people write),
// table resolution, table details and column types, record listings with
// paging and grouping, and the value conversion of filter rules.
#include <re2/re2.h>

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <cmath>

#include "connectors/errors.h"
#include "connectors/kdb.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

namespace {

// Used for the details of a single table as well, so a changed column may take up to a minute to
// show.
constexpr auto kTableListLife = std::chrono::seconds(60);
// The most records asked for in one request; larger limits are cut to it. The page arithmetic of
// the node and the script object uses the same 1000 and has to change along with it.
constexpr int64_t kMaxLimit = 1000;
// The ceiling for reading all records when the query sets no Max of its own.
constexpr int64_t kDefaultMax = 10000;

std::string segment(std::string_view s) {
  std::string out;
  AppendPathSegmentEscaped(out, s);
  return out;
}

bool isTrue(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The result points into the given value, so it must not outlive it. A wrong shape at either level
// gives null, which callers treat as an empty list.
const json::array* listOf(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto* m = v->get_object().if_contains(key);
  return m != nullptr && m->is_array() ? &m->get_array() : nullptr;
}

// A whole number as an integer, else the double.
json::value number(double d) {
  // Below 9e15 a double holds every whole number exactly, so the cast loses nothing: 3.0 becomes
  // 3, while 2.5 stays as it is.
  if (d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

void joined(std::map<std::string, std::string>& out, const char* key, const std::vector<std::string>& parts) {
  // An empty list leaves the parameter out altogether instead of sending it with no value.
  if (parts.empty()) return;
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
  out[key] = std::move(s);
}

}  // namespace

json::object tableJSON(const KDBTable& t) {
  return {{"id", t.ID},   {"name", t.Name},          {"schema", t.Schema},        {"source", t.Source},
          {"source_id", t.SourceID}, {"ref", t.Ref}, {"public_read", t.PublicRead}};
}

bool kdbOperator(std::string_view op) {
  for (std::string_view k : {"eq", "neq", "gt", "gte", "lt", "lte", "like", "in", "not_in", "is_null", "is_not_null"}) {
    if (op == k) return true;
  }
  return false;
}

// ---- Filter values ----

json::value kdbCoerce(std::string_view value, std::string_view type) {
  if (type == "boolean") {
    const std::string t = LowerASCII(TrimSpace(value));
    for (const char* yes : {"1", "ja", "on", "yes", "true"})
      if (t == yes) return true;
    for (const char* no : {"0", "nein", "no", "off", "false"})
      if (t == no) return false;
    return json::string(value);
  }
  if (type == "number" || type == "decimal") {
    // ToNumber refuses what is not finite, so Inf and NaN stay text.
    if (auto d = workflows::ToNumber(value)) return number(*d);
  }
  return json::string(value);
}

// Without a comma left, find gives npos and substr takes the whole rest, which is the last part.
// The text "a, ,b" gives "a" and "b".
std::vector<std::string> kdbSplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t cut = text.find(',');
    std::string_view part = TrimSpace(text.substr(0, cut));
    if (!part.empty()) out.emplace_back(part);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

// The two list operators take several values in one text: "1, 2" on a number column becomes [1,
// 2]. With any other operator a comma is part of the value.
json::value kdbRuleValue(std::string_view op, std::string_view value, std::string_view type) {
  if (op != "in" && op != "not_in") return kdbCoerce(value, type);
  json::array out;
  for (const auto& part : kdbSplitList(value)) out.push_back(kdbCoerce(part, type));
  return out;
}

// Maps each column name to the type that kdbCoerce understands. A response without columns gives
// an empty map, and values then stay text.
std::map<std::string, std::string> kdbColumnTypes(const json::value& info) {
  // Static, so the pattern is compiled once. It is anchored at the start only, so "BIGINT" and
  // "decimal(10,2)" both match.
  static const RE2 numeric(R"((?i)^(tiny|small|medium|big)?int|^(real|float|double|decimal|numeric|number|money))");
  std::map<std::string, std::string> out;
  const json::array* cols = listOf(&info, "columns");
  if (cols == nullptr) return out;
  for (const auto& c : *cols) {
    if (!c.is_object()) continue;
    const auto& o = c.get_object();
    std::string name = textOf(o, "effective_name");
    if (name.empty()) name = textOf(o, "name");
    std::string type = textOf(o, "ui_type");
    // The three types that kdbCoerce knows are kept as they are. This check must come before the
    // database type is looked at: a boolean column stored as tinyint would otherwise turn into a
    // number.
    if (type != "number" && type != "decimal" && type != "boolean") {
      const std::string db = textOf(o, "db_data_type");
      if (RE2::PartialMatch(db, numeric)) type = "number";
    }
    out[name] = std::move(type);
  }
  return out;
}

// Both parts go through the segment escaping, because a key is free text from a message or script
// and must stay one part of the path.
std::string kdbRecordPath(const KDBTable& t, std::string_view pk) {
  return "/tables/" + segment(t.ID) + "/records/" + segment(pk);
}

// ---- Queries ----

std::map<std::string, std::string> KDBQuery::values(int64_t limit, int64_t offset) const {
  // Limit and offset come from the caller, not from the query's own fields, because kdbList moves
  // the offset on from page to page. All and Max steer that loop and are not sent.
  std::map<std::string, std::string> out{{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}};
  if (Where) out["where"] = workflows::CompactJSON(*Where).value_or("null");
  joined(out, "sort", Sort);
  joined(out, "group_by", GroupBy);
  joined(out, "fields", Fields);
  if (!Summary.empty()) {
    json::object s;
    for (const auto& [k, v] : Summary) s[k] = v;
    out["summary"] = workflows::CompactJSON(json::value(std::move(s))).value_or("{}");
  }
  if (!View.empty()) out["view"] = View;
  return out;
}

// One text for the whole query, used in the node's memo key. It also covers All and Max, which are
// never sent but change the result, so a new field that affects the result has to be added here
// too.
std::string KDBQuery::canonical() const {
  auto list = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.push_back(json::string(s));
    return a;
  };
  json::object summary;
  for (const auto& [k, v] : Summary) summary[k] = v;
  json::object o{{"where", Where ? *Where : json::value(nullptr)},
                 {"has_where", Where.has_value()},
                 {"sort", list(Sort)},
                 {"group_by", list(GroupBy)},
                 {"fields", list(Fields)},
                 {"summary", std::move(summary)},
                 {"view", View},
                 {"limit", Limit},
                 {"offset", Offset},
                 {"all", All},
                 {"max", Max}};
  return workflows::CompactJSON(json::value(std::move(o))).value_or("");
}

// ---- Tables ----

Result<std::shared_ptr<const std::vector<KDBTable>>> KDBClient::kdbTables(const Context& ctx, const KDBConn& c,
                                                                          bool fresh) {
  const std::string key = "tables|" + c.key();
  if (!fresh) {
    if (auto hit = state_.get<std::vector<KDBTable>>(key)) return hit;
  }
  // One request lists the data sources, then one more follows for each of them. If any fails, the
  // whole call fails, so a partial list is never cached.
  auto sources = kdbDo(ctx, c, "GET", "/datasources", {}, std::nullopt);
  if (!sources) return Fail(sources.error());
  std::vector<KDBTable> out;
  if (const json::array* list = listOf(sources->has_value() ? &**sources : nullptr, "datasources")) {
    for (const auto& s : *list) {
      if (!s.is_object()) continue;
      const std::string id = textOf(s.get_object(), "id");
      const std::string name = textOf(s.get_object(), "name");
      auto tables = kdbDo(ctx, c, "GET", "/datasources/" + segment(id) + "/tables", {}, std::nullopt);
      if (!tables) return Fail(tables.error());
      const json::array* tl = listOf(tables->has_value() ? &**tables : nullptr, "tables");
      if (tl == nullptr) continue;
      for (const auto& t : *tl) {
        // Tables marked as junctions are left out, so they can't be resolved by name or ID either.
        if (!t.is_object() || isTrue(t.get_object(), "is_junction")) continue;
        const auto& o = t.get_object();
        out.push_back(KDBTable{textOf(o, "id"), textOf(o, "table_name"), textOf(o, "schema_name"), name, id, "",
                               isTrue(o, "public_read")});
      }
    }
  }
  // Names are counted without regard to case, because kdbResolveTable compares them that way. If
  // CRM has "Orders" and Shop has "orders", the refs become "CRM/Orders" and "Shop/orders"; a name
  // that occurs once is its own ref.
  std::map<std::string, int> seen;
  for (const auto& t : out) ++seen[LowerUTF8(t.Name)];
  for (auto& t : out) t.Ref = seen[LowerUTF8(t.Name)] > 1 ? t.Source + "/" + t.Name : t.Name;
  std::stable_sort(out.begin(), out.end(), [](const KDBTable& a, const KDBTable& b) {
    return a.Source != b.Source ? a.Source < b.Source : a.Name < b.Name;
  });
  auto shared = std::make_shared<const std::vector<KDBTable>>(std::move(out));
  state_.put(key, *shared, kTableListLife);
  // Hands out the cached copy if there is one, so that callers share it; otherwise the list built
  // here is returned.
  if (auto stored = state_.get<std::vector<KDBTable>>(key)) return stored;
  return shared;
}

// Accepts an ID, a name, "schema.name", or either name form with "source/" in front. The refs
// built by kdbTables are meant to be typed back in here.
Result<KDBTable> KDBClient::kdbResolveTable(const Context& ctx, const KDBConn& c, std::string_view reference) {
  const std::string ref(TrimSpace(reference));
  if (ref.empty()) return Fail(Error::Of(kDBTableRequired));
  std::string source, name = ref;
  // Split at the last slash, so "a/b/orders" means table "orders" in source "a/b". A slash in
  // first place is no separator and stays part of the name.
  if (auto slash = ref.rfind('/'); slash != std::string::npos && slash > 0) {
    source = ref.substr(0, slash);
    name = ref.substr(slash + 1);
  }
  const std::string folded = LowerUTF8(name), sourceFolded = LowerUTF8(source);
  // The first pass may use the cached list. Only if nothing matches is the list fetched anew, so a
  // table created a moment ago is found without waiting for the cache to expire.
  for (bool fresh : {false, true}) {
    auto tables = kdbTables(ctx, c, fresh);
    if (!tables) return Fail(tables.error());
    const KDBTable* found = nullptr;
    int candidates = 0;
    for (const KDBTable& t : **tables) {
      // IDs are compared over the whole list before any name, so an ID match wins over a table
      // that happens to bear that text as its name.
      if (t.ID == ref) return t;
    }
    for (const KDBTable& t : **tables) {
      if (!source.empty() && LowerUTF8(t.Source) != sourceFolded) continue;
      if (LowerUTF8(t.Name) == folded || LowerUTF8(t.Schema + "." + t.Name) == folded) {
        if (found == nullptr) found = &t;
        ++candidates;
      }
    }
    // The pointer leads into this pass's list, so the table is copied out before the list is
    // released.
    if (candidates == 1) return *found;
    // Several matches end the search at once, without a fresh list, since guessing could read or
    // write the wrong table.
    if (candidates > 1) {
      return Fail(Error::Of(kDBTableAmbiguous,
                            "KorvaneDB: table \xE2\x80\x9C" + ref +
                                "\xE2\x80\x9D exists in several data sources \xE2\x80\x93 please specify it as "
                                "\xE2\x80\x9C"
                                "data source/" +
                                name + "\xE2\x80\x9D",
                            {{"table", ParamText(ref)}, {"name", ParamText(name)}}));
    }
  }
  return Fail(kdbError(404, "table \xE2\x80\x9C" + ref + "\xE2\x80\x9D not found (or no read access)"));
}

Result<std::shared_ptr<const json::value>> KDBClient::kdbTableInfo(const Context& ctx, const KDBConn& c,
                                                                   const KDBTable& t) {
  const std::string key = "table|" + c.key() + "|" + t.ID;
  // Keyed by the table's ID, so different references to one table share an entry.
  if (auto hit = state_.get<json::value>(key)) return hit;
  auto v = kdbDo(ctx, c, "GET", "/tables/" + segment(t.ID), {}, std::nullopt);
  if (!v) return Fail(v.error());
  // Checked before storing, so the cache never holds anything but an object here.
  if (!v->has_value() || !(*v)->is_object()) return Fail(Error::Plain("KorvaneDB: unexpected response for the table"));
  state_.put(key, **v, kTableListLife);
  if (auto stored = state_.get<json::value>(key)) return stored;
  return std::make_shared<const json::value>(std::move(**v));
}

Result<json::value> KDBClient::kdbList(const Context& ctx, const KDBConn& c, const KDBTable& t, const KDBQuery& q) {
  const std::string path = "/tables/" + segment(t.ID) + "/records";
  // The result lies between 1 and 1000, so the divisions by it further down can't divide by zero.
  const int64_t limit = q.Limit <= 0 ? 100 : std::min(q.Limit, kMaxLimit);
  const int64_t offset = std::max<int64_t>(q.Offset, 0);
  const int64_t max = q.Max <= 0 ? kDefaultMax : q.Max;
  // The pages are parsed into one arena that the result keeps: records
  // move into it without a copy, and nothing is freed piece by piece.
  json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  json::array records(sp);
  json::value first(sp);
  while (true) {
    auto page = kdbDo(ctx, c, "GET", path,
                      q.values(q.All ? kMaxLimit : limit, offset + static_cast<int64_t>(records.size())), std::nullopt,
                      sp);
    if (!page) return Fail(page.error());
    if (!page->has_value() || !(*page)->is_object()) return Fail(Error::Plain("KorvaneDB: unexpected response"));
    json::object& o = (*page)->get_object();
    bool more = false;
    if (auto* pi = o.if_contains("pageInfo"); pi != nullptr && pi->is_object()) more = isTrue(pi->get_object(), "hasMore");
    size_t got = 0;
    if (auto* r = o.if_contains("records"); r != nullptr && r->is_array()) {
      got = r->get_array().size();
      for (auto& rec : r->get_array()) records.push_back(std::move(rec));
      // The moved-from records are dropped, so the first page is kept without a list of empty
      // values.
      r->get_array().clear();
    }
    // The first answer alone gives pageInfo, summary and groupCounts.
    if (first.is_null()) first = std::move(**page);
    // An empty page ends the loop even if the service says there is more; the offset would not
    // move on and the same request would repeat forever.
    if (!q.All || got == 0 || !more) break;
    if (static_cast<int64_t>(records.size()) >= max) break;
  }
  // Never more than Max, also when the last page held more.
  if (q.All && static_cast<int64_t>(records.size()) > max) records.resize(static_cast<size_t>(max));

  const json::object& fo = first.get_object();
  // Without a usable totalRows the total is 0, and has_more is then false whatever was returned.
  double total = 0;
  if (auto* pi = fo.if_contains("pageInfo"); pi != nullptr && pi->is_object()) {
    if (auto* tr = pi->get_object().if_contains("totalRows")) total = workflows::ToNumber(*tr).value_or(0);
  }
  json::object out(sp);
  const double returned = static_cast<double>(records.size());
  out["total"] = number(total);
  out["limit"] = limit;
  out["offset"] = offset;
  // With 250 in total, offset 100 and 50 records returned, 250 is above 150 and there is more.
  // When all are read, this shows that Max cut the result short.
  out["has_more"] = total > static_cast<double>(offset) + returned;
  if (!q.All) {
    out["page"] = offset / limit + 1;
    // Rounds up: 250 records at limit 100 give (250 + 99) / 100 = 3 pages, and offset 100 is page
    // 2. Both are left out when all are read, as the limit doesn't set the page size then.
    out["pages"] = (static_cast<int64_t>(std::trunc(total)) + limit - 1) / limit;
  }
  if (auto* s = fo.if_contains("summary"); s != nullptr && s->is_object() && !s->get_object().empty()) {
    out["summary"] = *s;
  }
  const json::array* counts = listOf(&first, "groupCounts");
  // The service's counts are passed through only for a view without grouping in the query; with
  // grouping they go into the groups instead.
  if (q.GroupBy.empty() && !q.View.empty() && counts != nullptr && !counts->empty()) out["group_counts"] = *counts;
  // Has to run before the records are moved into the result on the next line, because kdbGroups
  // reads them.
  if (!q.GroupBy.empty()) out["groups"] = kdbGroups(records, q.GroupBy, counts);
  out["records"] = std::move(records);
  return json::value(std::move(out));
}

// ---- Grouping ----

namespace {

// One entry of the service's groupCounts: the texts of its group values, outermost column first,
// and the number of records behind them.
struct CountEntry {
  std::vector<std::string> values;
  double n = 0;
};

// Builds one level of the group tree and calls itself for the next column. The path holds the
// group texts from the outermost level down to this one, and each call leaves it as it found it.
// The records are only pointed to, so their array must outlive the call.
json::array groupLevel(std::vector<const json::value*> recs, const std::vector<std::string>& cols, size_t level,
                       std::vector<std::string>& path, const std::vector<CountEntry>* counts) {
  const std::string& col = cols[level];
  std::vector<std::string> order;
  std::map<std::string, std::vector<const json::value*>> byKey;
  for (const json::value* r : recs) {
    const json::value* v = r->is_object() ? r->get_object().if_contains(col) : nullptr;
    // Records are grouped by the text of the value, so values that read the same fall into one
    // group. Groups appear in the order in which they are first met, which keeps the query's
    // sorting; the map alone would order them by key.
    std::string key = workflows::ValueString(v);
    auto [it, added] = byKey.try_emplace(key);
    if (added) order.push_back(key);
    it->second.push_back(r);
  }
  json::array out;
  for (const std::string& key : order) {
    const auto& members = byKey[key];
    path.push_back(key);
    double count = static_cast<double>(members.size());
    // The service's counts replace the number of records at hand, which may be just one page of
    // the group. With A,x = 3 and A,y = 2, group A gets 5 and x within it 3.
    if (counts != nullptr) {
      count = 0;
      for (const auto& e : *counts) {
        // The size test comes first because std::equal reads as many values from the entry as the
        // path has.
        if (e.values.size() >= path.size() && std::equal(path.begin(), path.end(), e.values.begin())) count += e.n;
      }
    }
    // The group shows its first record's own value, not the text key, so a number stays a number
    // and a missing column gives null.
    const json::value* raw = members.front()->is_object() ? members.front()->get_object().if_contains(col) : nullptr;
    json::object g{{"column", col}, {"value", raw ? *raw : json::value(nullptr)}, {"count", number(count)}};
    if (level + 1 < cols.size()) {
      g["groups"] = groupLevel(members, cols, level + 1, path, counts);
    } else {
      json::array list;
      // Copied, not moved, because the same records are also returned in the flat list.
      for (const json::value* m : members) list.push_back(*m);
      g["records"] = std::move(list);
    }
    path.pop_back();
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// The guard for no columns matters, since groupLevel reads its column without checking.
json::array kdbGroups(const json::array& records, const std::vector<std::string>& cols, const json::array* counts) {
  if (cols.empty()) return {};
  std::vector<CountEntry> entries;
  if (counts != nullptr) {
    for (const auto& e : *counts) {
      if (!e.is_object()) continue;
      CountEntry ce;
      if (const json::array* vals = listOf(&e, "values")) {
        for (const auto& v : *vals) ce.values.push_back(workflows::ValueString(v));
      }
      // A count that is missing or no number adds 0 instead of spoiling the sum.
      if (auto* n = e.get_object().if_contains("count")) ce.n = workflows::ToNumber(*n).value_or(0);
      entries.push_back(std::move(ce));
    }
  }
  std::vector<const json::value*> recs;
  recs.reserve(records.size());
  for (const auto& r : records) recs.push_back(&r);
  std::vector<std::string> path;
  // Without entries a null pointer is passed, so groupLevel counts the records themselves; an
  // empty list would make every count 0.
  return groupLevel(std::move(recs), cols, 0, path, entries.empty() ? nullptr : &entries);
}

}  // namespace kr::connectors
