// Loopback fakes of the two sibling services, speaking their REST APIs:
// a database service under /api/v1 (version, data sources, tables, table
// details, views, records with paging, one record by escaped key, create,
// change, delete) and a forms service (forms, booking pages, /embed.js).
// A test may take over any request with `intercept` (error bodies, huge or
// slow answers, redirects).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"
#include "util/url.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

// A loopback HTTP server with a handler of the test's.
class Loopback {
 public:
  // Port 0 lets the system pick a free port, which base() reads back through Port(). A failed
  // start aborts the whole test program, not just one test.
  explicit Loopback(http::Handler h) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = std::move(h);
    srv_ = std::make_unique<http::Server>(std::move(o));
    auto started = srv_->Start();
    if (!started) std::abort();
  }
  ~Loopback() { (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }

 private:
  std::unique_ptr<http::Server> srv_;
};

// The JSON of an answer body, or a text naming what it was.
inline json::value parsedBody(const std::string& body) {
  // The error_code overload reports bad input instead of throwing, so a body such as `oops`
  // becomes the string "<not JSON: oops>" and shows up readably in a failed comparison.
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value("<not JSON: " + body + ">") : v;
}

// Returns void, so a handler can answer and leave in one `return writeJSONText(...)`.
inline void writeJSONText(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// One request as it arrived: `path` is still escaped and `query` unparsed, and `body` is empty
// when reading it failed.
struct Seen {
  std::string method, path, query, body, auth;
};

// The public members are the service's data, read on the server's side without a lock shared with
// the test, so change them between requests. Creates, changes and deletes made over HTTP stay in
// `records` for the rest of the test.
class FakeKDB {
 public:
  struct Table {
    std::string id, name, schema, source;  // source: the data source's id
    bool junction = false, publicRead = false;
  };

  // An empty token switches the authorization check off.
  std::string token = "kdb-secret";
  // Ids are kept as text to compare with path segments, but the listings pass them through
  // std::stoi, so they must be numeric. The same holds for table ids.
  std::vector<std::pair<std::string, std::string>> sources = {{"1", "Main"}, {"2", "Shop"}};
  std::vector<Table> tables = {
      {"10", "people", "public", "1"},  {"11", "Orders", "public", "1"}, {"12", "links", "public", "1", true},
      {"20", "orders", "sales", "2"},   {"21", "a/b", "public", "2"},
  };
  // Table details by id; absent ids answer 404.
  std::map<std::string, std::string> details = {
      {"10", R"J({"id":10,"columns":[{"name":"id","ui_type":"number","is_primary_key":true},
          {"effective_name":"age","name":"x","ui_type":"text","db_data_type":"bigint","is_nullable":true},
          {"name":"score","ui_type":"decimal"},{"name":"active","ui_type":"boolean"},
          {"name":"city","ui_type":"text","db_data_type":"varchar(20)","field_kind":"plain"}]})J"},
      {"21", R"({"id":21,"columns":[{"name":"id","ui_type":"text"}]})"},
  };
  std::string views = R"({"views":[{"id":1,"name":"All","view_type":"grid","is_default":true}]})";
  // Records by table id (each with its "id"); groupCounts answered as given.
  std::map<std::string, json::array> records;
  // When set, it is parsed again for each record list, so it has to be valid JSON.
  std::string groupCounts;  // JSON list, or empty
  // When set and it returns true, it has answered the request.
  std::function<bool(http::ResponseWriter&, http::Request&)> intercept;

  FakeKDB() : srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  std::string base() const { return srv_.base(); }
  // Returns a copy made under the lock, so the test can walk it while more requests come in.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Forgets the logged requests only; records and tables keep their changes.
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // The requests whose path starts with `prefix`.
  int hits(const std::string& prefix) {
    // A prefix also counts deeper paths: "/api/v1/datasources" matches the source list and each
    // source's table list.
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.path.starts_with(prefix);
    return n;
  }
  // The query of the last request to `path`, parsed.
  std::map<std::string, std::string> lastQuery(const std::string& path) {
    // Searches from the newest request back, comparing the escaped path. No such request gives an
    // empty map, the same as a request without a query.
    std::lock_guard lock(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->path != path) continue;
      std::map<std::string, std::string> out;
      for (auto& [k, v] : http::ParseQuery(it->query)) out[k] = v;
      return out;
    }
    return {};
  }
  // Appends records with ids 1 to n; a second call for the same table starts again at 1.
  void fill(const std::string& table, int n) {
    json::array& list = records[table];
    for (int i = 1; i <= n; ++i) list.push_back(json::object{{"id", i}, {"name", "r" + std::to_string(i)}});
  }

 private:
  // The unescaped segments of the path after /api/v1.
  static std::vector<std::string> segments(std::string_view raw) {
    // Splits before unescaping, so an escaped slash stays inside its segment:
    // "/api/v1/tables/10/records/a%2Fb" gives "tables", "10", "records", "a/b". A segment that
    // can't be unescaped becomes "".
    std::vector<std::string> out;
    raw.remove_prefix(std::min(raw.size(), std::string_view("/api/v1/").size()));
    while (!raw.empty()) {
      auto cut = raw.find('/');
      out.push_back(PathUnescape(raw.substr(0, cut)).value_or(""));
      if (cut == std::string_view::npos) break;
      raw.remove_prefix(cut + 1);
    }
    return out;
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadAll(1 << 20);
    {
      // The lock ends with this block, before `intercept` runs, so an interceptor may call seen()
      // or hits() without deadlocking. Logging comes first, so intercepted and refused requests
      // are counted too.
      std::lock_guard lock(mu_);
      seen_.push_back({r.Method(), r.RawPath(), r.RawQuery(), body ? *body : "", std::string(r.Header().Get("Authorization"))});
    }
    if (intercept && intercept(w, r)) return;
    if (!r.RawPath().starts_with("/api/v1/")) return writeJSONText(w, 404, R"({"error":"no such path"})");
    if (!token.empty() && r.Header().Get("Authorization") != "Bearer " + token) {
      return writeJSONText(w, 401, R"({"error":{"message":"invalid token"}})");
    }
    // Held until the answer is written, so requests that read or change the data run one after
    // another.
    std::lock_guard lock(dataMu_);
    auto s = segments(r.RawPath());
    const std::string& m = r.Method();
    if (s.size() == 1 && s[0] == "version") return writeJSONText(w, 200, R"({"version":"2.4.1"})");
    if (s.size() == 1 && s[0] == "datasources") {
      json::array list;
      for (auto& [id, name] : sources) list.push_back(json::object{{"id", std::stoi(id)}, {"name", name}});
      return writeJSONText(w, 200, json::serialize(json::object{{"datasources", list}}));
    }
    // An unknown source id gives an empty list with 200, not a 404.
    if (s.size() == 3 && s[0] == "datasources" && s[2] == "tables") {
      json::array list;
      for (auto& t : tables) {
        if (t.source != s[1]) continue;
        list.push_back(json::object{{"id", std::stoi(t.id)}, {"table_name", t.name}, {"schema_name", t.schema},
                                    {"is_junction", t.junction}, {"public_read", t.publicRead}});
      }
      return writeJSONText(w, 200, json::serialize(json::object{{"tables", list}}));
    }
    if (s.size() < 2 || s[0] != "tables") return writeJSONText(w, 404, R"({"error":"no such path"})");
    const std::string& id = s[1];
    if (s.size() == 2) {
      auto it = details.find(id);
      if (it == details.end()) return writeJSONText(w, 404, R"({"error":{"message":"table not found"}})");
      return writeJSONText(w, 200, it->second);
    }
    if (s.size() == 3 && s[2] == "views") return writeJSONText(w, 200, views);
    if (s[2] != "records") return writeJSONText(w, 404, R"({"error":"no such path"})");
    // operator[] creates an empty list for an unknown table, so reading its records answers 200
    // with none.
    json::array& list = records[id];
    if (s.size() == 3 && m == "GET") {
      std::map<std::string, std::string> q;
      for (auto& [k, v] : http::ParseQuery(r.RawQuery())) q[k] = v;
      // Only paging is applied here: `where`, `sort` and `fields` are ignored, so tests check them
      // in the logged query and not by the rows. The limit isn't capped either.
      size_t limit = q.count("limit") ? std::stoul(q["limit"]) : 100;
      size_t offset = q.count("offset") ? std::stoul(q["offset"]) : 0;
      json::array page;
      for (size_t i = offset; i < list.size() && page.size() < limit; ++i) page.push_back(list[i]);
      // totalRows counts the whole list, not the page. With 3 records and limit 2, offset 0 gives
      // hasMore true (0 + 2 < 3) and offset 2 gives false (2 + 1 = 3).
      json::object out{{"records", page},
                       {"pageInfo", {{"totalRows", list.size()}, {"hasMore", offset + page.size() < list.size()}}}};
      if (!groupCounts.empty()) out["groupCounts"] = json::parse(groupCounts);
      if (q.count("summary")) out["summary"] = json::object{{"n", list.size()}};
      return writeJSONText(w, 200, json::serialize(out));
    }
    if (s.size() == 3 && m == "POST") {
      json::value rec = json::parse(body ? *body : "{}");
      // Replaces any id the client sent; with three records stored the new one gets 4.
      rec.as_object()["id"] = list.size() + 1;
      list.push_back(rec);
      return writeJSONText(w, 201, json::serialize(rec));
    }
    if (s.size() != 4) return writeJSONText(w, 404, R"({"error":"no such path"})");
    for (size_t i = 0; i < list.size(); ++i) {
      // Ids are stored as numbers, so they are turned into text to compare with the path segment.
      if (workflows::ValueString(list[i].as_object()["id"]) != s[3]) continue;
      if (m == "GET") return writeJSONText(w, 200, json::serialize(list[i]));
      if (m == "PATCH") {
        json::value change = json::parse(body ? *body : "{}");
        // Merges the sent members into the record; those not sent keep their values.
        for (auto& [k, v] : change.as_object()) list[i].as_object()[k] = v;
        return writeJSONText(w, 200, json::serialize(list[i]));
      }
      if (m == "DELETE") {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        w.WriteHeader(204);
        return;
      }
    }
    writeJSONText(w, 404, R"({"error":{"message":"record not found"}})");
  }

  std::mutex mu_, dataMu_;
  std::vector<Seen> seen_;
  // Declared last so that the mutexes and the log exist before the server can call serve(), and
  // are still there while it shuts down.
  Loopback srv_;
};

// The forms service: GET /api/v1/forms and /api/v1/booking-pages/embed in
// the mode a test sets, and /embed.js.
class FakeForms {
 public:
  // Atomic because the test sets them while the server may be reading. A status of 400 or more
  // swaps the list for an error body.
  std::atomic<int> formsStatus{200}, bookingsStatus{200};
  std::string forms = R"([{"key":"contact","name":"Contact","version":2},{"key":"draft","name":"Draft","version":0}])";
  std::string bookings = R"([{"key":"visit","name":"Visit","version":0},{"key":"call","name":"Call"}])";
  std::atomic<int> formsHits{0}, bookingsHits{0};
  // Overwritten by each request, /embed.js included; read it once the answer is in.
  std::string lastAuth;

  FakeForms() : srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  std::string base() const { return srv_.base(); }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    lastAuth = std::string(r.Header().Get("Authorization"));
    if (r.Path() == "/embed.js") {
      w.Header().Set("Content-Type", "text/javascript");
      w.WriteHeader(200);
      w.Write("/* embed */");
      return;
    }
    if (r.Path() == "/api/v1/forms") {
      ++formsHits;
      return writeJSONText(w, formsStatus, formsStatus < 400 ? forms : R"({"error":"no"})");
    }
    if (r.Path() == "/api/v1/booking-pages/embed") {
      ++bookingsHits;
      return writeJSONText(w, bookingsStatus, bookingsStatus < 400 ? bookings : R"({"error":"no"})");
    }
    writeJSONText(w, 404, R"({"error":"not found"})");
  }
  Loopback srv_;
};

}  // namespace kr::connectors
