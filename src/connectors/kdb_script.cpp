// The script object `kdb`: synchronous calls of the database service from
// workflow scripts, with the run's context.
#include <cmath>

#include "connectors/kdb_flow.h"
#include "js/js.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/run.h"
#include "workflows/script.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

namespace {

using js::Args;
using js::Reply;

constexpr size_t kMaxArgBytes = workflows::kMaxScriptValueBytes;

// A text argument: missing, undefined and null give "".
std::optional<std::string> textArg(const Args& a, size_t i) {
  // Missing arguments take this path too, so callers can't tell a left-out argument from an empty
  // text.
  if (a.IsUndefined(i)) return std::string();
  if (!a.IsString(i)) {
    // The JSON form serves only to recognise null, which would otherwise be turned into text. With
    // no result the callers answer Reply::Rethrow.
    auto j = a.JSON(i, 8, true);
    if (!j) return std::nullopt;
    if (*j && **j == "null") return std::string();
  }
  return a.Text(i);
}

// An array gives the text of each element; a text its comma-separated
// parts, trimmed, empty ones dropped; anything else nothing.
std::vector<std::string> listOption(const json::value* v) {
  // Elements of an array are taken whole, so a column name with a comma survives here, while the
  // text "a, b" gives two entries.
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) out.push_back(workflows::ValueString(e));
  } else if (v->is_string()) {
    out = kdbSplitList(v->get_string());
  }
  return out;
}

// A missing key and a value that is no number look the same to the caller, who keeps the default
// in both cases.
std::optional<double> numberOption(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  return workflows::ToNumber(*v);
}

// Options of the wrong shape are ignored rather than reported: without an object the query is the
// plain first 100 records. Max is not settable from here, so reading all records stops at
// kdbList's own ceiling.
KDBQuery queryOf(const json::value& opts) {
  KDBQuery q;
  q.Limit = 100;
  if (!opts.is_object()) return q;
  const auto& o = opts.get_object();
  // A null filter means no filter, so a script can pass a variable that may be unset.
  if (const auto* w = o.if_contains("where"); w != nullptr && !w->is_null()) q.Where = *w;
  q.Sort = listOption(o.if_contains("sort"));
  q.GroupBy = listOption(o.if_contains("group_by"));
  q.Fields = listOption(o.if_contains("fields"));
  q.View = workflows::ValueString(o.if_contains("view"));
  if (const auto* all = o.if_contains("all")) q.All = all->is_bool() && all->get_bool();
  if (const auto* s = o.if_contains("summary"); s != nullptr && s->is_object()) {
    for (const auto& [col, fn] : s->get_object()) q.Summary[std::string(col)] = UpperASCII(workflows::ValueString(fn));
  }
  // The fraction is cut before the test, so 0.5 keeps the default of 100 instead of becoming 0.
  // This must run before the page is turned into an offset.
  if (auto l = numberOption(o, "limit"); l && std::trunc(*l) >= 1) q.Limit = static_cast<int64_t>(std::min(std::trunc(*l), 1e9));
  // A valid page wins over offset. Page 3 at limit 50 starts at 100; a limit above 1000 counts as
  // 1000, the most kdbList returns per page, so that pages join without gaps.
  if (auto p = numberOption(o, "page"); p && *p >= 1) {
    q.Offset = (static_cast<int64_t>(std::min(std::trunc(*p), 1e12)) - 1) * std::min<int64_t>(q.Limit, 1000);
  } else if (auto off = numberOption(o, "offset")) {
    // Clamped while still a double, because casting an out-of-range double to an integer is
    // undefined. A negative offset gets through here and is raised to 0 by kdbList.
    q.Offset = static_cast<int64_t>(std::clamp(std::trunc(*off), -1e15, 1e15));
  }
  return q;
}

std::string recordsPath(const KDBTable& t) {
  std::string path = "/tables/";
  AppendPathSegmentEscaped(path, t.ID);
  return path + "/records";
}

}  // namespace

// The methods outlive this function, so they hold the helpers and the run's context by value and
// the client by reference. Those that use the client directly name it in their capture list, since
// a plain [=] would copy it.
void setupKDB(workflows::Run& r, KDBClient& kdb) {
  auto vm = r.VM();
  if (!vm) return;
  const Context ctx = r.Context();
  // The name hides the namespace alias only for plain use; before "::" the language looks up just
  // namespaces and types, so json::array below still works.
  auto json = [](Args& a, size_t i) { return workflows::ExportJSON(a, i, kMaxArgBytes); };
  // Too large an argument gets a message of its own; for any other failure the reply is Rethrow.
  auto jsonFailed = [](js::Args::JSONError e) {
    return e == js::Args::JSONError::TooLarge ? Reply::Throw(Format("kdb: argument larger than {} bytes", kMaxArgBytes))
                                              : Reply::Rethrow();
  };
  auto answer = [](const Result<json::value>& v) {
    if (!v) return Reply::Throw(v.error().Message());
    return workflows::ImportJSON(*v);
  };
  // The connection (and, when asked, the table) of a call, or the reply
  // that ends it.
  struct Target {
    KDBConn conn;
    KDBTable table;
  };
  // Shared start of every method: argument 0 is the connection and, if asked for, argument 1 the
  // table. The error side holds a finished reply that the method must return at once.
  auto target = [&kdb, ctx](Args& a, bool withTable) -> std::expected<Target, Reply> {
    auto name = textArg(a, 0);
    if (!name) return std::unexpected(Reply::Rethrow());
    auto conn = kdb.kdbConn(*name);
    if (!conn) return std::unexpected(Reply::Throw(conn.error().Message()));
    Target t{std::move(*conn), {}};
    if (!withTable) return t;
    auto ref = textArg(a, 1);
    if (!ref) return std::unexpected(Reply::Rethrow());
    auto table = kdb.kdbResolveTable(ctx, t.conn, *ref);
    if (!table) return std::unexpected(Reply::Throw(table.error().Message()));
    t.table = std::move(*table);
    return t;
  };
  auto call = [&kdb, ctx](const KDBConn& c, std::string_view method, const std::string& path,
                          std::optional<json::value> body) -> Result<json::value> {
    auto v = kdb.kdbDo(ctx, c, method, path, {}, body);
    if (!v) return Fail(v.error());
    return v->value_or(nullptr);
  };
  // JSON null means a request without a body, not a body holding null.
  auto bodyOf = [](json::value v) { return v.is_null() ? std::nullopt : std::optional<json::value>(std::move(v)); };

  std::vector<js::Method> methods = {
      {"api",
       [=](Args& a) {
         auto t = target(a, false);
         if (!t) return t.error();
         auto m = textArg(a, 1);
         // The path is read only if the method text could be read, so the one test below covers
         // both.
         auto p = m ? textArg(a, 2) : std::nullopt;
         if (!p) return Reply::Rethrow();
         std::string_view path = *p;
         while (path.starts_with("/")) path.remove_prefix(1);
         auto b = json(a, 3);
         if (!b) return jsonFailed(b.error());
         std::string method = UpperASCII(*m);
         // An empty method means GET. Exactly one slash is put in front, so "tables/x" and
         // "/tables/x" reach the same endpoint.
         return answer(call(t->conn, method.empty() ? "GET" : method, "/" + std::string(path), bodyOf(std::move(*b))));
       }},
      {"tables",
       [=, &kdb](Args& a) {
         auto t = target(a, false);
         if (!t) return t.error();
         // Asks for a fresh list, as the node's "tables" action does, so a script sees newly added
         // tables without waiting for the cache.
         auto tables = kdb.kdbTables(ctx, t->conn, true);
         if (!tables) return Reply::Throw(tables.error().Message());
         json::array out;
         for (const auto& tb : **tables) out.push_back(tableJSON(tb));
         return workflows::ImportJSON(out);
       }},
      {"schema",
       [=, &kdb](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto info = kdb.kdbTableInfo(ctx, t->conn, t->table);
         if (!info) return Reply::Throw(info.error().Message());
         return workflows::ImportJSON(**info);
       }},
      {"records",
       [=, &kdb](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto opts = json(a, 2);
         if (!opts) return jsonFailed(opts.error());
         // Called without the node's memoisation, so each call reads from the service.
         return answer(kdb.kdbList(ctx, t->conn, t->table, queryOf(*opts)));
       }},
      {"record",
       [=](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto pk = textArg(a, 2);
         if (!pk) return Reply::Rethrow();
         auto v = call(t->conn, "GET", kdbRecordPath(t->table, *pk), std::nullopt);
         // A missing record is null to the script, so it can be tested without a try block; other
         // failures still throw.
         if (!v && kdbNotFound(v.error())) return workflows::ImportJSON(nullptr);
         return answer(v);
       }},
      {"find",
       [=, &kdb](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto col = textArg(a, 2);
         if (!col) return Reply::Rethrow();
         auto val = json(a, 3);
         if (!val) return jsonFailed(val.error());
         KDBQuery q;
         // The value keeps the type the script gave it. The node converts text by the column's
         // type, but here "7" stays a text and 7 a number.
         q.Where = json::object{{"col", *col}, {"op", "eq"}, {"val", std::move(*val)}};
         q.Limit = 1;
         auto v = kdb.kdbList(ctx, t->conn, t->table, q);
         if (!v) return Reply::Throw(v.error().Message());
         // A successful kdbList result is always an object, so as_object can't fail here.
         const auto* records = v->as_object().if_contains("records");
         if (records == nullptr || !records->is_array() || records->get_array().empty()) {
           return workflows::ImportJSON(nullptr);
         }
         return workflows::ImportJSON(records->get_array().front());
       }},
      {"create",
       [=](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto data = json(a, 2);
         if (!data) return jsonFailed(data.error());
         return answer(call(t->conn, "POST", recordsPath(t->table), bodyOf(std::move(*data))));
       }},
      {"update",
       [=](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto pk = textArg(a, 2);
         if (!pk) return Reply::Rethrow();
         auto data = json(a, 3);
         if (!data) return jsonFailed(data.error());
         return answer(call(t->conn, "PATCH", kdbRecordPath(t->table, *pk), bodyOf(std::move(*data))));
       }},
      {"delete",
       [=](Args& a) {
         auto t = target(a, true);
         if (!t) return t.error();
         auto pk = textArg(a, 2);
         if (!pk) return Reply::Rethrow();
         // The answer is discarded and the script gets undefined; a missing record throws here,
         // unlike in "record".
         auto v = call(t->conn, "DELETE", kdbRecordPath(t->table, *pk), std::nullopt);
         if (!v) return Reply::Throw(v.error().Message());
         return Reply::Undefined();
       }},
  };
  (*vm)->DefineObject("kdb", std::move(methods));
}

}  // namespace kr::connectors
