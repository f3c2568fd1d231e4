// The connector to the sibling database service: the named connections in
// the settings (tokens sealed), the one call to the service (kdbDo), table
// listing and resolution, table details, record listings with paging and
// grouping, and the small cache that every reader shares.
//
// No HTTP handler lives here: the routes (ServicesAPI), the workflow node,
// the script object and the sitemap sources all call this.
//
// Errors: coded "korvanedb." errors; the service's own refusals are plain
// errors (kdbError), those of status 404 marked so (kdbNotFound).
// Every answer is bounded to 10 MiB and every call to its deadline (15 s,
// or the caller's context when that ends sooner).
//
// Thread-safety: every method may be called from any thread at once. The
// cache has one mutex that is never held during a call to the service; the
// connection list has no lock (each lookup reads the settings anew).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/json_tree.h"

namespace kr::http {
class Client;
}
namespace kr::secrets {
class SecretKeeper;
}

namespace kr::connectors {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What both connectors are made from: the settings' store, the keeper of
// sealed secrets and the shared outbound client (all outlive them).
struct ConnectorDeps {
  store::Store& Store;
  secrets::SecretKeeper& Secrets;
  const http::Client& Client;
};

// The comma-separated parts of a text, each trimmed, empty ones dropped.
std::vector<std::string> kdbSplitList(std::string_view text);

// One connection as stored ({"name", "url", "token_enc"}) and used (Token
// in clear, only in memory).
struct KDBConn {
  std::string Name;
  std::string URL;
  std::string Token;
  std::string TokenEnc;
  // 16 hex digits naming (URL, token) inside cache keys.
  std::string key() const;
};

// A refusal of the service: "KorvaneDB: msg" for 404, else
// "KorvaneDB: HTTP <status> msg". It carries no code.
Error kdbError(int status, std::string_view msg);
// Whether a kdbError of status 404 is anywhere in the chain.
bool kdbNotFound(const Error& e);

// The connector cache: entries with an expiry; at most 500, and a put into
// a full map starts a new empty one. Stored values are never changed.
// A value is looked up with the type it was stored with (a key family has
// one type); another type reads as a miss.
class KDBState {
 public:
  static constexpr size_t kMaxEntries = 500;
  explicit KDBState(SteadyClock now = {});
  template <class T>
  std::shared_ptr<const T> get(const std::string& key) {
    auto p = getAny(key);
    const T* v = p ? std::any_cast<T>(p.get()) : nullptr;
    return v ? std::shared_ptr<const T>(p, v) : nullptr;
  }
  template <class T>
  void put(const std::string& key, T v, std::chrono::steady_clock::duration life) {
    putAny(key, std::make_shared<const std::any>(std::move(v)), life);
  }
  void reset();
  size_t size();

 private:
  std::shared_ptr<const std::any> getAny(const std::string& key);
  void putAny(const std::string& key, std::shared_ptr<const std::any> v, std::chrono::steady_clock::duration life);
  struct Entry {
    std::shared_ptr<const std::any> value;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  SteadyClock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
};

struct KDBTable {
  std::string ID, Name, Schema, Source, SourceID, Ref;
  bool PublicRead = false;
};
JSONObject tableJSON(const KDBTable& t);

// The text of o[key] as a workflow value reads (missing: "").
std::string textOf(const JSONObject& o, std::string_view key);

// A record listing request.
struct KDBQuery {
  std::optional<JSONValue> Where;
  std::vector<std::string> Sort, GroupBy, Fields;
  std::map<std::string, std::string> Summary;
  std::string View;
  int64_t Limit = 0;
  int64_t Offset = 0;
  bool All = false;
  int64_t Max = 0;
  // The query parameters of one records request.
  std::map<std::string, std::string> values(int64_t limit, int64_t offset) const;
  // A canonical text of every member (equal queries, equal texts).
  std::string canonical() const;
};

// The filter operators rules accept.
bool kdbOperator(std::string_view op);

// A value of a filter rule on a column of `type`: a boolean or a number
// where the type asks and the text reads as one, else the text unchanged.
JSONValue kdbCoerce(std::string_view value, std::string_view type);
// For "in" and "not_in" the comma-separated parts (trimmed, empty ones
// dropped), each coerced; else the whole text coerced.
JSONValue kdbRuleValue(std::string_view op, std::string_view value, std::string_view type);
// Column name -> type of a table's details ("number" for a text ui type
// over a numeric database type).
std::map<std::string, std::string> kdbColumnTypes(const JSONValue& info);
// The records nested into groups, one level per column.
JSONArray kdbGroups(const JSONArray& records, const std::vector<std::string>& cols, const JSONArray* counts);
// "/tables/<id>/records/<pk>", both escaped as one path segment.
std::string kdbRecordPath(const KDBTable& t, std::string_view pk);

class KDBClient {
 public:
  using Deps = ConnectorDeps;
  struct Options {
    std::chrono::milliseconds Deadline = std::chrono::seconds(15);
    SteadyClock Now;  // the cache's clock
  };
  KDBClient(Deps d, Options o);

  Result<std::vector<KDBConn>> kdbConns();
  Result<void> storeKDBConns(const std::vector<KDBConn>& conns);
  // By name, trimmed and case-folded; the settings are read anew each time.
  Result<KDBConn> kdbConn(std::string_view name);
  // One call: the decoded answer, none for a blank one; parsed into `sp`
  // when given (the listing keeps its pages in one arena).
  Result<std::optional<JSONValue>> kdbDo(const Context& ctx, const KDBConn& c, std::string_view method,
                                         std::string_view path, const std::map<std::string, std::string>& query,
                                         const std::optional<JSONValue>& body, JSONStorage sp = {});

  Result<std::shared_ptr<const std::vector<KDBTable>>> kdbTables(const Context& ctx, const KDBConn& c, bool fresh);
  Result<KDBTable> kdbResolveTable(const Context& ctx, const KDBConn& c, std::string_view ref);
  Result<std::shared_ptr<const JSONValue>> kdbTableInfo(const Context& ctx, const KDBConn& c, const KDBTable& t);
  Result<JSONValue> kdbList(const Context& ctx, const KDBConn& c, const KDBTable& t, const KDBQuery& q);

  KDBState& state() { return state_; }

 private:
  Deps d_;
  Options o_;
  KDBState state_;
};

}  // namespace kr::connectors
