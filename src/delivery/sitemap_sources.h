// SitemapSources: the detail paths of catch-all pages whose sitemap source
// names a workflow or a table of the database service, loaded through
// seams to those subsystems and kept for ten minutes per page.
//
// A list is fresh for 600 s after a successful load. When a reload fails
// and a list of the same key exists, that list is kept and counts as fresh
// for another 60 s; without one the failure is returned. Only one load runs
// at a time in the whole process: a caller that finds a stale or missing
// entry waits for the load in progress, reads the entry again and loads only
// when it is still not fresh.
//
// Thread-safety: every member may be called from any thread; the entry
// table has its own mutex that is never held across a load. The loaders
// must tolerate concurrent calls (the preview loads without the cache).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "content/page_rules.h"
#include "delivery/sitemaps.h"
#include "store/records_content.h"
#include "util/context.h"
#include "util/json_tree.h"

namespace kr::delivery {

// At most this many records are listed and paths built per source.
inline constexpr size_t kSourceMaxPaths = 500000;

// A table of the database service as its connection resolved it.
struct KDBTable {
  std::string Connection;
  std::string ID;
};

// The record listing of the database service.
struct KDBQuery {
  JSONValue Where;  // null: no filter
  std::vector<std::string> Sort;
  std::string View;
  bool All = false;
  int64_t Max = 0;
  std::vector<std::string> Fields;
};

// The seams to the workflow engine and the database service. An empty one
// fails with a coded "not built" error, which the sources treat like any
// failing load.
struct SitemapLoaders {
  // Runs the workflow whose HTTP input serves `path` as a template call
  // (GET, no memo); the answer decoded as JSON.
  std::function<Result<JSONValue>(const Context& ctx, std::string_view path,
                                  const std::map<std::string, std::string>& params)>
      Workflow;
  // The connection by name and the table by reference.
  std::function<Result<KDBTable>(const Context& ctx, std::string_view connection, std::string_view table)>
      ResolveTable;
  // Column name -> type ("number", "decimal", "boolean", ...).
  std::function<Result<std::map<std::string, std::string>>(const Context& ctx, const KDBTable& t)> ColumnTypes;
  // The listing answer: an object whose "records" member lists the records.
  std::function<Result<JSONValue>(const Context& ctx, const KDBTable& t, const KDBQuery& q)> List;
};

// A record value as "YYYY-MM-DD" in UTC (numbers as seconds, or
// milliseconds above 1e11; texts in four date forms), else "".
std::string lastModOf(const JSONValue* v);

class SitemapSources {
 public:
  struct Options {
    SitemapLoaders Loaders;
    std::function<int64_t()> Now;  // Unix seconds; the wall clock when empty
  };
  explicit SitemapSources(Options o) : opts_(std::move(o)) {}

  // The detail paths of the page's source through the cache. The page must
  // carry its id, updated_at, raw sitemap_source and path.
  Result<std::vector<DetailPath>> Paths(const Context& ctx, const store::Page& page, const content::SitemapSource& src);
  // The same without the cache.
  Result<std::vector<DetailPath>> Load(const Context& ctx, const store::Page& page, const content::SitemapSource& src) const;

 private:
  friend struct server::ServerTestAccess;
  struct Entry {
    std::string key;
    std::vector<DetailPath> paths;
    int64_t fetched = 0;
    std::string err;
  };
  int64_t now() const;
  // The entry's paths when it has this key and is fresh.
  std::optional<std::vector<DetailPath>> fresh(int64_t pageID, const std::string& key);

  Options opts_;
  std::mutex mu_;
  std::map<int64_t, Entry> entries_;
  std::mutex loading_;
};

}  // namespace kr::delivery
