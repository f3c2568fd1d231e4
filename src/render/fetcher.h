// Fetcher: reads remote data sources, stored descriptions of an HTTP request
// that answers JSON. It fills the placeholders of a source, sends the request
// through the guarded outbound client, decodes the answer, picks the list the
// source names, normalises its numbers for templates and keeps successful
// answers for the source's cache time.
//
// Placeholders {name} take the caller's variables, escaped for their place
// (URL, JSON body, header value). {env.NAME} reads a process variable, but
// only one named in the allow-list and never one beginning with KR_; its
// value never shows in results or error texts, which write the placeholder
// in its place.
//
// Thread-safety: one Fetcher per process, shared by every render. Fetch and
// Invalidate may be called from any number of threads; the cache lock is
// never held during I/O. Cached values are shared read-only between callers:
// nobody may change them.
#pragma once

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
#include "store/records_library.h"
#include "tmpl/value.h"
#include "util/context.h"
#include "util/json_tree.h"

namespace kr::http {
class Client;
}

namespace kr::render {

// One answer of a source; also the JSON of the source test endpoint.
struct FetchResult {
  int Status = 0;           // HTTP status; 200 for a cache hit
  std::string URL;          // the expanded URL, environment values shown as their placeholders
  int64_t DurationMs = 0;   // sending to the end of the body; 0 for a cache hit
  tmpl::Value Data;         // the value at the list path, numbers normalised
  std::optional<JSONValue> Raw;  // the whole decoded body; absent for hits
  bool Cached = false;
};
// {"status", "url", "duration_ms", "data", "raw" (when present), "cached"}.
std::string FetchResultJSON(const FetchResult& r);

// What a fetch gives: on failures after the answer arrived both a result and
// an error, on earlier ones only the error, on success only the result.
struct FetchAnswer {
  std::optional<FetchResult> Result;
  std::optional<Error> Err;
};

struct FetcherOptions {
  // The process variables that {env.NAME} may read (exact names); names
  // beginning with KR_ are refused even when listed.
  std::vector<std::string> EnvAllow;
  // The cache's clock; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // Opens a header value as the store keeps it (sealed by the sources
  // API) for sending; absent: stored values are sent as they are.
  std::function<Result<std::string>(std::string_view name, std::string_view stored)> OpenHeader;
  // KR_SOURCE_ENV: names separated by commas or white space.
  static FetcherOptions FromEnvironment();
};

class Fetcher {
 public:
  static constexpr int64_t kMaxBody = 10 << 20;
  static constexpr size_t kMaxEntries = 500;

  // A fetcher over the given client with an empty cache.
  Fetcher(std::shared_ptr<const http::Client> client, FetcherOptions opts);
  // A fetcher over the guarded outbound client.
  static std::shared_ptr<Fetcher> New(FetcherOptions opts);

  // vars are the placeholder values; useCache lets an unexpired answer of an
  // identical request answer at once. A success with a cache time is stored
  // either way.
  FetchAnswer Fetch(const Context& ctx, const store::RemoteSource& src,
                    const std::map<std::string, std::string>& vars, bool useCache) const;
  // A stored source with its header values opened for sending (OpenHeader);
  // fails when one does not open. Sources that were never stored (the
  // test route's) go to Fetch as they are.
  Result<store::RemoteSource> Opened(const store::RemoteSource& stored) const;
  // Empties the whole cache.
  void Invalidate() const;
  size_t CacheSize() const;

  // Whether a process variable is never readable from a source: its trimmed,
  // upper-cased name begins with KR_.
  static bool EnvBlocked(std::string_view name);
  // The variable's value when it is allowed and set.
  std::optional<std::string> EnvValue(std::string_view name) const;

 private:
  struct Entry {
    tmpl::Value value;
    std::chrono::steady_clock::time_point expires;
  };
  using Cache = std::unordered_map<std::string, Entry>;
  std::chrono::steady_clock::time_point now() const;
  void store(const std::string& key, const tmpl::Value& v, std::chrono::seconds ttl) const;
  void trim(Cache& c) const;  // the caller holds mu_

  std::shared_ptr<const http::Client> client_;
  FetcherOptions opts_;
  mutable std::mutex mu_;
  mutable Cache cache_;
};

// The identity of data that is not there: a name that is neither a
// collection nor a source (data.h), and a list path that names nothing in a
// source's answer. Every other fetch failure is the remote's fault.
// Compare with Is().
extern const Error ErrDataNotFound;

// The JSON-string content of a text (no quotes): quote, backslash and
// controls escaped, < > & and U+2028/U+2029 as \u escapes, bad UTF-8 as U+FFFD.
std::string JSONEscape(std::string_view s);
// The template text with each placeholder ({name}, {env.NAME}) replaced by
// `standIn`: what a check of the text outside its placeholders reads.
std::string WithPlaceholdersAs(std::string_view tpl, std::string_view standIn);
// The value a dotted list path names ("items.0.title"); "" names the whole.
// A path that names nothing fails with ErrDataNotFound as its cause.
Result<const JSONValue*> ExtractPath(const JSONValue& v, std::string_view path);

}  // namespace kr::render
