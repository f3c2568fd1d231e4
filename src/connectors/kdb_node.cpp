// The korvanedb workflow node: its validator, its runner and the filter it
// builds from rules or a JSON tree.
#include <boost/json/parse.hpp>
#include <cmath>

#include "connectors/errors.h"
#include "connectors/kdb_flow.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/engine.h"
#include "workflows/placeholders.h"
#include "workflows/run.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

namespace {

using workflows::Node;
using Msg = json::object;

// This is a template, not a value: primaryKey interpolates it against the message, so a payload of
// {"id": 7} addresses record 7 when the pk setting is blank.
constexpr const char* kDefaultPK = "{{ msg.payload.id }}";
// Page numbers past this are clamped, so that offsets stay within 64 bits.
constexpr double kMaxPage = 1e12;

// The comparison is case-sensitive, so the caller upper-cases first: "sum" in the settings arrives
// here as "SUM".
bool isAggregate(std::string_view fn) {
  for (std::string_view a : {"SUM", "COUNT", "AVG", "MIN", "MAX"}) {
    if (fn == a) return true;
  }
  return false;
}

// Each name here has its own branch in runKorvaneDB. A name added only here would pass validation
// and then end in that function's closing error.
bool isAction(std::string_view a) {
  for (std::string_view k : {"tables", "schema", "list", "get", "create", "update", "delete"}) {
    if (a == k) return true;
  }
  return false;
}

// Only a JSON true counts; a missing key, the text "true" or the number 1 gives false.
bool flagOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Nothing is escaped. The lists passed in come from kdbSplitList, whose parts hold no comma, so
// the joined text stands for exactly one list.
std::string joinComma(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : ",") + p;
  return s;
}

// A memo key part list as one JSON text, so that no part's bytes can pass
// for a separator.
std::string memoKey(std::initializer_list<std::string_view> parts) {
  // The parts "pk", "t1" and "a|b" become ["pk","t1","a|b"], which no other split of the same
  // characters can produce.
  json::array a;
  for (auto p : parts) a.push_back(json::string(p));
  return workflows::CompactJSON(json::value(std::move(a))).value_or("");
}

// The node's outcome when nothing was found: an error with failOnMissing,
// else null.
Result<json::value> missing(const Node& n, std::string msg) {
  if (n.Flag("failOnMissing")) return Fail(Error::Plain(std::move(msg)));
  return json::value(nullptr);
}

// A blank setting falls back to kDefaultPK, and a template that comes out blank is an error. The
// check must come before kdbRecordPath, which would otherwise build a path that names no record.
Result<std::string> primaryKey(const Node& n, const Msg& msg) {
  std::string tpl = n.Str("pk");
  if (TrimSpace(tpl).empty()) tpl = kDefaultPK;
  // The trimmed text is copied into its own string in the same expression, because the
  // interpolated temporary is gone afterwards.
  std::string pk(TrimSpace(workflows::Interpolate(tpl, msg)));
  if (pk.empty()) {
    return Fail(Error::Plain("no primary key (field \xE2\x80\x9CRecord\xE2\x80\x9D, default " + std::string(kDefaultPK) +
                             ")"));
  }
  return pk;
}

// The columns are returned as a copy, since the message is const and the caller moves the result
// into a request body. An array or a text as payload is refused, so a create or update carries one
// record.
Result<json::object> payloadObject(const Msg& msg) {
  auto* p = msg.if_contains("payload");
  if (p == nullptr || !p->is_object()) {
    return Fail(Error::Plain("msg.payload must be an object with the columns of the record"));
  }
  return p->get_object();
}

// The result under `key` in the connector cache for `seconds`, or fresh
// from `load`; failures are never kept.
Result<json::value> memoised(KDBClient& kdb, const KDBConn& c, int64_t seconds, const std::string& key,
                             const std::function<Result<json::value>()>& load) {
  // With 0 or less the cache is neither read nor written.
  if (seconds <= 0) return load();
  // The connection's key keeps equal queries on two connections apart, and the "res" prefix keeps
  // results away from the "tables" and "table" entries of the same cache.
  const std::string full = "res|" + c.key() + "|" + key;
  // A hit is returned as a copy, which the callers rely on: they move records out of the answer,
  // and the kept value must stay whole for the next run.
  if (auto hit = kdb.state().get<json::value>(full)) return *hit;
  auto v = load();
  if (v) kdb.state().put(full, *v, std::chrono::seconds(seconds));
  return v;
}

// Text that is no number, zero and negative numbers give 100. Fractions are cut, so "250.9" gives
// 250, and the cap at 1e9 is applied before the cast to keep it in range.
int64_t limitOf(std::string_view text) {
  auto d = workflows::ToNumber(text);
  if (!d || *d <= 0) return 100;
  return static_cast<int64_t>(std::min(std::trunc(*d), 1e9));
}

// Pages count from 1, and anything below that or not a number means the first page. The limit is
// cut to 1000 because kdbList returns no more per page: page 3 at limit 50 starts at 100, and page
// 2 at limit 5000 starts at 1000, not 5000.
int64_t offsetOf(std::string_view pageText, int64_t limit) {
  auto d = workflows::ToNumber(pageText);
  if (!d || *d < 1) return 0;
  const auto page = static_cast<int64_t>(std::min(std::trunc(*d), kMaxPage));
  return (page - 1) * std::min<int64_t>(limit, 1000);
}

}  // namespace

// Rules, summary, filter and output are checked whatever the action is, so a bad leftover setting
// fails a node that would not use it. Table and connection are only checked for being filled in;
// whether they exist shows when the node runs.
Result<void> validateKDBNode(const workflows::Engine& e, const Node& n) {
  const std::string action = n.Str("action");
  if (!isAction(action))
    return Fail(e.NodeError(n, kNodeActionUnknown, "unknown action " + Quote(action), "action", action));
  if (TrimSpace(n.Str("connection")).empty()) return Fail(e.NodeError(n, kNodeConnectionMissing, "connection missing"));
  if (action != "tables" && TrimSpace(n.Str("table")).empty()) {
    return Fail(e.NodeError(n, kNodeTableMissing, "table missing"));
  }
  for (const json::object* r : n.List("rules")) {
    const std::string op = textOf(*r, "op");
    if (!kdbOperator(op))
      return Fail(e.NodeError(n, kNodeOperatorUnknown, "unknown comparison " + Quote(op), "operator", op));
  }
  for (const json::object* s : n.List("summary")) {
    const std::string fn = UpperASCII(textOf(*s, "fn"));
    if (!isAggregate(fn)) {
      return Fail(e.NodeError(n, kNodeAggregateUnknown, "unknown aggregation " + Quote(fn), "aggregate", fn));
    }
  }
  const std::string where(TrimSpace(n.Str("where")));
  // A filter with placeholders may only become JSON once values are inserted, so it is left for
  // kdbWhere to parse at run time.
  if (!where.empty() && where.find("{{") == std::string::npos) {
    boost::system::error_code ec;
    (void)json::parse(where, ec);
    if (ec) return Fail(e.NodeError(n, kNodeFilterInvalidJSON, "filter (JSON) is not valid JSON"));
  }
  const std::string output = n.Str("output");
  if (!output.empty() && output != "records" && output != "full" && output != "groups" && output != "first") {
    return Fail(e.NodeError(n, kNodeOutputUnknown, "unknown output " + Quote(output), "output", output));
  }
  return Ok();
}

// A JSON filter, when filled in, wins outright and the rules are ignored. Otherwise each usable
// rule becomes a {"col","op","val"} object, and the list is wrapped under one "and" or "or".
Result<std::optional<json::value>> kdbWhere(const Node& n, const Msg& msg,
                                            const std::function<std::map<std::string, std::string>()>& types) {
  const std::string where(TrimSpace(n.Str("where")));
  if (!where.empty()) {
    boost::system::error_code ec;
    json::parse_options po;
    po.max_depth = workflows::kMaxDepth;
    json::value v = json::parse(workflows::InterpolateJSON(where, msg), ec, {}, po);
    if (ec) return Fail(Error::Plain("filter (JSON) invalid after inserting values: " + ec.message()));
    return std::optional<json::value>(std::move(v));
  }
  const bool keepEmpty = n.Flag("keepEmpty");
  std::optional<std::map<std::string, std::string>> colTypes;
  json::array conds;
  for (const json::object* r : n.List("rules")) {
    const std::string col(TrimSpace(textOf(*r, "col")));
    if (col.empty()) continue;
    const std::string op = textOf(*r, "op");
    json::object c{{"col", col}, {"op", op}};
    // The two null tests take no value, so they must skip the empty-value check below, which would
    // drop them.
    if (op != "is_null" && op != "is_not_null") {
      const std::string val = workflows::Interpolate(textOf(*r, "val"), msg);
      // A rule whose value comes out blank is dropped unless keepEmpty is set. This widens the
      // listing: if no rule is left, there is no filter at all and every record qualifies.
      if (!keepEmpty && TrimSpace(val).empty()) continue;
      // Fetched on the first rule that gets this far and kept for the rest, so a node without such
      // rules costs no lookup of the table.
      if (!colTypes) colTypes = types();
      auto t = colTypes->find(col);
      c["val"] = kdbRuleValue(op, val, t == colTypes->end() ? "" : t->second);
    }
    conds.push_back(std::move(c));
  }
  if (conds.empty()) return std::optional<json::value>();
  // Any match setting other than "or" means "and". A single rule is wrapped too, for example
  // {"and": [{"col": "age", "op": "gt", "val": 30}]}.
  return std::optional<json::value>(json::object{{n.Str("match") == "or" ? "or" : "and", std::move(conds)}});
}

// The connection is resolved first, then the table, which all actions but "tables" need. What
// follows works with the resolved table, so its ID and not the typed reference goes into paths and
// memo keys.
Result<json::value> runKorvaneDB(KDBClient& kdb, const Context& ctx, const Node& n, const Msg& msg) {
  auto conn = kdb.kdbConn(workflows::Interpolate(n.Str("connection"), msg));
  if (!conn) return Fail(conn.error());
  const std::string action = n.Str("action");
  if (action == "tables") {
    // The true asks for a fresh list instead of the cached one; kdbTables then renews the cache
    // with it.
    auto tables = kdb.kdbTables(ctx, *conn, true);
    if (!tables) return Fail(tables.error());
    json::array out;
    for (const auto& t : **tables) out.push_back(tableJSON(t));
    return json::value(std::move(out));
  }
  auto table = kdb.kdbResolveTable(ctx, *conn, workflows::Interpolate(n.Str("table"), msg));
  // An unknown table is an error even without failOnMissing, which only governs missing records
  // and keys.
  if (!table) return Fail(table.error());
  const std::vector<std::string> fields = kdbSplitList(workflows::Interpolate(n.Str("fields"), msg));
  const int64_t cache = n.Num("cache", 0);
  // A failed lookup gives an empty map rather than ending the node; kdbCoerce then gets no type
  // and leaves the values as text.
  auto types = [&] {
    auto info = kdb.kdbTableInfo(ctx, *conn, *table);
    return info ? kdbColumnTypes(**info) : std::map<std::string, std::string>{};
  };

  if (action == "list") {
    auto where = kdbWhere(n, msg, types);
    if (!where) return Fail(where.error());
    KDBQuery q;
    q.Where = std::move(*where);
    q.View = workflows::Interpolate(n.Str("view"), msg);
    q.All = n.Flag("all");
    q.Fields = fields;
    for (const json::object* s : n.List("sort")) {
      std::string col(TrimSpace(textOf(*s, "col")));
      // A leading minus marks descending order, so "age" with desc set is sent as "-age".
      if (!col.empty()) q.Sort.push_back(flagOf(*s, "desc") ? "-" + col : col);
    }
    for (const json::object* g : n.List("group")) {
      std::string col(TrimSpace(textOf(*g, "col")));
      if (!col.empty()) q.GroupBy.push_back(std::move(col));
    }
    for (const json::object* s : n.List("summary")) {
      std::string col(TrimSpace(textOf(*s, "col")));
      // The summary is keyed by column, so of two entries for the same column the later one
      // counts.
      if (!col.empty()) q.Summary[col] = UpperASCII(textOf(*s, "fn"));
    }
    q.Limit = limitOf(workflows::Interpolate(n.Str("limit"), msg));
    // The limit has to be set before this line, since the offset is a multiple of it.
    q.Offset = offsetOf(workflows::Interpolate(n.Str("page"), msg), q.Limit);
    // The key is built from the finished query, after all placeholders are filled in, so two
    // messages with different values never share an entry.
    auto answer = memoised(kdb, *conn, cache, memoKey({"list", table->ID, q.canonical()}),
                           [&] { return kdb.kdbList(ctx, *conn, *table, q); });
    if (!answer) return Fail(answer.error());
    json::object& o = answer->as_object();
    const std::string output = n.Str("output");
    if (output == "full") return std::move(*answer);
    if (output == "groups") {
      if (auto* g = o.if_contains("groups")) return std::move(*g);
      return Fail(Error::Plain("output \xE2\x80\x9CGroups\xE2\x80\x9D needs at least one grouping column"));
    }
    auto* records = o.if_contains("records");
    if (output == "first") {
      if (records != nullptr && records->is_array() && !records->get_array().empty()) {
        return std::move(records->get_array().front());
      }
      return missing(n, "no matching record");
    }
    return records != nullptr ? std::move(*records) : json::value(nullptr);
  }

  if (action == "get") {
    const std::string field(TrimSpace(n.Str("field")));
    if (!field.empty()) {
      const std::string value = workflows::Interpolate(n.Str("value"), msg);
      // A blank value would search for records with an empty column, so it counts as nothing found
      // and follows failOnMissing.
      if (TrimSpace(value).empty()) return missing(n, "no value for the column \xE2\x80\x9C" + field + "\xE2\x80\x9D");
      auto colTypes = types();
      auto t = colTypes.find(field);
      KDBQuery q;
      q.Where = json::object{{"col", field}, {"op", "eq"}, {"val", kdbCoerce(value, t == colTypes.end() ? "" : t->second)}};
      q.Limit = 1;
      q.Fields = fields;
      // The value goes into the key as text, before conversion. An empty result is a successful
      // answer and is kept as well, unlike a missing record in the lookup by key below.
      auto answer = memoised(kdb, *conn, cache, memoKey({"get", table->ID, field, value, joinComma(fields)}),
                             [&] { return kdb.kdbList(ctx, *conn, *table, q); });
      if (!answer) return Fail(answer.error());
      auto* records = answer->as_object().if_contains("records");
      if (records != nullptr && records->is_array() && !records->get_array().empty()) {
        return std::move(records->get_array().front());
      }
      return missing(n, "no record with " + field + " = " + value);
    }
    auto pk = primaryKey(n, msg);
    // Having no key is treated like having no record: null, or an error with failOnMissing. Update
    // and delete are stricter and always fail here.
    if (!pk) return missing(n, pk.error().Message());
    std::map<std::string, std::string> query;
    if (!fields.empty()) query["fields"] = joinComma(fields);
    std::string form = query.empty() ? "" : "fields=" + query["fields"];
    auto answer = memoised(kdb, *conn, cache, memoKey({"pk", table->ID, *pk, form}), [&]() -> Result<json::value> {
      auto v = kdb.kdbDo(ctx, *conn, "GET", kdbRecordPath(*table, *pk), query, std::nullopt);
      if (!v) return Fail(v.error());
      return v->value_or(nullptr);
    });
    if (!answer) {
      // The not-found answer reaches this point as a failure, so memoised has not kept it, and the
      // next run asks the service again.
      if (kdbNotFound(answer.error())) return missing(n, "no record " + *pk);
      return Fail(answer.error());
    }
    return std::move(*answer);
  }

  // An answer without a body becomes null, so msg.payload is still set after such a write.
  auto call = [&](std::string_view method, const std::string& path,
                  std::optional<json::value> body) -> Result<json::value> {
    auto v = kdb.kdbDo(ctx, *conn, method, path, {}, body);
    if (!v) return Fail(v.error());
    return v->value_or(nullptr);
  };
  if (action == "create") {
    auto payload = payloadObject(msg);
    if (!payload) return Fail(payload.error());
    std::string path = "/tables/";
    AppendPathSegmentEscaped(path, table->ID);
    return call("POST", path + "/records", json::value(std::move(*payload)));
  }
  if (action == "update") {
    auto pk = primaryKey(n, msg);
    if (!pk) return Fail(pk.error());
    auto payload = payloadObject(msg);
    if (!payload) return Fail(payload.error());
    return call("PATCH", kdbRecordPath(*table, *pk), json::value(std::move(*payload)));
  }
  if (action == "delete") {
    auto pk = primaryKey(n, msg);
    if (!pk) return Fail(pk.error());
    // The service's answer is dropped and the key is reported instead, for example {"deleted":
    // "7"}; the key is text even for numeric ids. A failure leaves the function at this line.
    KR_TRY(call("DELETE", kdbRecordPath(*table, *pk), std::nullopt));
    return json::value(json::object{{"deleted", *pk}});
  }
  if (action == "schema") {
    auto info = kdb.kdbTableInfo(ctx, *conn, *table);
    if (!info) return Fail(info.error());
    // Copies the value, because the details themselves are shared with the cache.
    return **info;
  }
  return Fail(Error::Plain("unknown action " + Quote(action)));
}

void registerKDBNode(workflows::Engine& e, KDBClient& kdb) {
  workflows::NodeType t;
  t.Label = "KorvaneDB";
  t.Validate = validateKDBNode;
  t.Run = [&kdb](workflows::Run& r, const Node& n, Msg msg) -> Result<workflows::OutputLists> {
    auto v = runKorvaneDB(kdb, r.Context(), n, msg);
    if (!v) return Fail(v.error());
    // Only payload is replaced; the message's other members travel on. On an error the function
    // has already returned, so no message goes out.
    msg.insert_or_assign("payload", std::move(*v));
    return workflows::One(std::move(msg));
  };
  e.Register("korvanedb", std::move(t));
}

}  // namespace kr::connectors
