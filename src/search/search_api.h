// SearchAPI: the site search as a route family and the owner of the search
// index state. It keeps the index current (a dirty mark set by content and
// schema events, the background indexer that rebuilds every website 3 s
// after the first mark, at most one rebuild at a time), answers the public
// search API and the template function search() (installed as the
// renderer's hook), steers the index (status, manual rebuild, settings) and
// records and reports the terms visitors search for.
//
// Thread-safety: handlers and hooks run on request threads at once;
// markDirty never blocks; Indexer runs on one background thread. A rebuild
// renders pages and therefore never runs inside a request or a store
// transaction.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "search/search.h"
#include "util/context.h"
#include "util/time.h"

namespace kr::render {
class Request;
struct SearchResult;
}  // namespace kr::render
namespace kr::stats {
class StatsAPI;
class Visits;
}  // namespace kr::stats
namespace kr::delivery {
class SitemapSources;
}
namespace kr::access {
class TrustedProxies;
}

namespace kr::search {

inline constexpr size_t kMaxSiteDocs = 20000;
inline constexpr size_t kMaxSiteErrors = 5;

// The outcome of building one website.
struct SiteStatus {
  int64_t SiteID = 0;
  std::string Title;
  int64_t Docs = 0, Pages = 0, Items = 0;
  int64_t BuiltAt = 0, DurationMS = 0;
  bool Truncated = false;
  std::vector<std::string> Errors;
  static const FieldTable<SiteStatus>& Fields();
};

// The term to record of a query; "" for one never recorded (e-mail-like,
// a web address, more than 4 digits).
std::string cleanSearchTerm(std::string_view q);

class SearchAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    render::Renderer& Renderer;
    delivery::SitemapSources& Sources;
    const access::TrustedProxies& Proxies;
    std::function<std::optional<api::Principal>(const http::Request&)> Authenticate;
  };
  struct Options {
    std::chrono::steady_clock::duration Delay = std::chrono::seconds(3);  // after the first mark
    std::function<int64_t()> Now = NowUnix;
    // A rebuild stages the changed documents once their text passes this,
    // so that it never holds the text of every page.
    size_t StageBytes = 2u << 20;
  };

  SearchAPI(Deps d, Options o);
  // Stops a manual rebuild at its next path and waits for it.
  ~SearchAPI() override;
  static std::unique_ptr<SearchAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<SearchAPI>> Routes();
  void Link(api::FamilyContext& c) override;

  // Non-blocking; at most one mark is kept.
  void markDirty();
  // The content-event sink: "content.changed" and "schema.changed" mark.
  void onSearchEvent(std::string_view eventName);
  // Rebuilds at once, then `Delay` after each first mark, until ctx ends.
  void Indexer(const Context& ctx);
  // Every website; a rebuild already running only marks the index dirty.
  kr::Result<void> rebuildSearch(const Context& ctx);

  // The renderer's search hook.
  kr::Result<render::SearchResult> templateSearch(const render::Request& req, const Values& fixed);
  // The renderer's seam to templateSearch (render::Renderer::Options::Search);
  // `index` is called at each use: the family is made after the renderer.
  static std::function<kr::Result<render::SearchResult>(const render::Request&, const Values&)> TemplateSearchHook(
      std::function<SearchAPI*()> index);
  // Records the term of a first result page that counts as a visit.
  void trackSearch(const http::Request& r, const store::Page& root, bool signedIn, const search::Result& res);

 private:
  friend struct server::ServerTestAccess;

  kr::Result<SiteStatus> buildSearchSite(const Context& ctx, const store::Page& root);
  kr::Result<search::Result> runSearch(const store::Page& root, std::string_view path, Values params,
                                   std::optional<Values> fixed);
  bool takeDirty();

  kr::Result<http::Reply> searchAPI(http::Request& r);
  kr::Result<http::Reply> searchStatus(http::Request& r);
  kr::Result<http::Reply> searchRebuild(http::Request& r);
  kr::Result<http::Reply> searchSettings(http::Request& r);
  kr::Result<http::Reply> searchTerms(http::Request& r);
  http::Reply statusReply();

  Deps d_;
  Options o_;
  stats::StatsAPI* stats_ = nullptr;
  stats::Visits* visits_ = nullptr;

  // The dirty mark and the indexer's wake-up; shared with the stop callback.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool dirty = false;
    bool stopped = false;
  };
  std::shared_ptr<Signal> sig_ = std::make_shared<Signal>();

  std::mutex mu_;  // running_ and status_
  bool running_ = false;
  std::map<int64_t, SiteStatus> status_;
  std::atomic<bool> statsOff_{false};
  std::atomic<int64_t> rebuilds_{0};  // completed or refused calls, for tests

  // What the last build of each website extracted from each path's HTML,
  // with the stored document it made; only the running rebuild uses it.
  struct Extraction {
    int64_t ID = 0;
    std::string HTMLHash;
    std::string Title, Description;
  };
  std::map<int64_t, std::unordered_map<std::string, Extraction>> extracted_;
  // A manual rebuild asks that every document be written anew, also where
  // its text is unchanged: the one way to mend an index whose tokens went
  // wrong. The next rebuild takes the request; only it reads rewriting_.
  std::atomic<bool> rewriteNext_{false};
  bool rewriting_ = false;

  // Manual rebuilds run here, stopped with the process (or this object).
  Context stop_ = Context::Background().WithCancel();
  std::mutex taskMu_;
  std::thread task_;
  std::atomic<bool> taskBusy_{false};
};

}  // namespace kr::search
