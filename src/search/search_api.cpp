// The search family: index state and builder, the search API, template
// search, and search-term statistics.
#include "search/search_api.h"
#include "search/errors.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "api/base_url.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"
#include "render/static_render.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "render/renderer.h"
#include "search/extract.h"
#include "search/internal/facets.h"
#include "stats/stats_api.h"
#include "stats/visits.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/search.h"
#include "store/settings.h"
#include "store/sites.h"
#include "util/fields.h"
#include "util/cpus.h"
#include "util/crypto.h"
#include "util/fold.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::search {

const FieldTable<SiteStatus>& SiteStatus::Fields() {
  static const FieldTable<SiteStatus> t{
      {"site_id", &SiteStatus::SiteID},   {"title", &SiteStatus::Title},
      {"docs", &SiteStatus::Docs},        {"pages", &SiteStatus::Pages},
      {"items", &SiteStatus::Items},      {"built_at", &SiteStatus::BuiltAt},
      {"duration_ms", &SiteStatus::DurationMS}, {"truncated", &SiteStatus::Truncated},
      {"errors", &SiteStatus::Errors},
  };
  return t;
}

namespace {

// The answer of the status route, also sent back after a change of the settings.
struct IndexStatus {
  bool Running = false;
  std::vector<SiteStatus> Sites;
  bool StatsEnabled = true;
  static const FieldTable<IndexStatus>& Fields() {
    static const FieldTable<IndexStatus> t{
        {"running", &IndexStatus::Running}, {"sites", &IndexStatus::Sites}, {"stats_enabled", &IndexStatus::StatsEnabled}};
    return t;
  }
};

struct SettingsPut {
  // Optional, so that a body without the key can be told from one that says false; the former
  // changes nothing.
  std::optional<bool> StatsEnabled;
  static const FieldTable<SettingsPut>& Fields() {
    static const FieldTable<SettingsPut> t{{"stats_enabled", &SettingsPut::StatsEnabled}};
    return t;
  }
};

// The label of the pages facet by language; "en" for any other.
std::string_view pagesLabel(std::string_view lang) {
  constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"de", "Seiten"}, {"en", "Pages"}, {"fr", "Pages"}, {"it", "Pagine"}, {"es", "P\u00e1ginas"}};
  for (auto [l, label] : kLabels)
    if (l == lang) return label;
  return "Pages";
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Measured on the steady clock, so a change of the system time during a build does not distort the
// duration.
int64_t elapsedMS(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// An "@" with a non-space character on both sides.
bool emailLike(std::u32string_view s) {
  // Starts at 1 and stops one short of the end, so both neighbours exist: "a@b" matches, "@b" and
  // "a @ b" do not.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '@' && !IsUnicodeSpace(s[i - 1]) && !IsUnicodeSpace(s[i + 1])) return true;
  }
  return false;
}

}  // namespace

// Decides what the statistics may store, and gives "" for a query that must not be recorded: one
// with more than four digits, or one holding something like an email or web address. "summer 2024"
// passes, "12345" does not. The checks see the whole query, before it is cut.
std::string cleanSearchTerm(std::string_view q) {
  const std::string lower = LowerUTF8(CollapseSpace(q));
  if (lower.empty()) return "";
  std::u32string runes;
  int digits = 0;
  for (size_t i = 0; i < lower.size();) {
    char32_t c = NextCodePoint(lower, i);
    runes.push_back(c);
    if (c >= '0' && c <= '9') ++digits;
  }
  if (digits > 4 || emailLike(runes)) return "";
  for (std::string_view web : {"http://", "https://", "www."}) {
    if (FindFoldASCII(lower, web) != std::string_view::npos) return "";
  }
  std::string out;
  // Cuts at 50 code points, not bytes, so no character is split.
  for (size_t i = 0; i < runes.size() && i < 50; ++i) AppendUTF8(out, runes[i]);
  return out;
}

std::span<const api::Route<SearchAPI>> SearchAPI::Routes() {
  using R = api::Route<SearchAPI>;
  // Static, because the returned span points into it. The search itself is open to the public, the
  // status and the statistics need read access, and the rebuild and the settings write access.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/stats/search", api::Access::Read, "searchTerms", &SearchAPI::searchTerms),
      R::guarded("GET", "/api/v1/search", api::Access::Public, "searchAPI", &SearchAPI::searchAPI),
      R::guarded("GET", "/api/v1/search/status", api::Access::Read, "searchStatus", &SearchAPI::searchStatus),
      R::guarded("POST", "/api/v1/search/rebuild", api::Access::Write, "searchRebuild", &SearchAPI::searchRebuild),
      R::guarded("PUT", "/api/v1/search/settings", api::Access::Write, "searchSettings", &SearchAPI::searchSettings),
  };
  return table;
}

SearchAPI::SearchAPI(Deps d, Options o) : d_(std::move(d)), o_(std::move(o)) {
  // The setting is stored as "disabled", with "1" for off. If it cannot be read, statsOff_ keeps
  // its initial value.
  if (auto v = store::Setting(d_.Store, "search_stats_disabled"); v) statsOff_.store(*v == "1");
}

SearchAPI::~SearchAPI() {
  // Cancelled before the join, so that a manual rebuild under way ends at its next check of the
  // context instead of running to its end. The task does not take taskMu_, so joining under that
  // lock cannot deadlock.
  stop_.Cancel();
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

std::unique_ptr<SearchAPI> SearchAPI::New(api::FamilyContext& c) {
  return std::make_unique<SearchAPI>(
      Deps{c.Store, c.Renderer, c.Objects.Need<delivery::SitemapSources>(), c.Options.Proxies, c.Authenticate},
      Options{});
}

// Fetches what New leaves out: until this has run there is no visits object, and trackSearch
// records nothing.
void SearchAPI::Link(api::FamilyContext& c) {
  stats_ = &c.Objects.Need<stats::StatsAPI>();
  visits_ = &c.Objects.Need<stats::Visits>();
  visits_->SetSearchTracker([this](const http::Request& r, const store::Page& root, bool signedIn,
                                   const std::any& native) {
    // Other native values give a null pointer here and are passed over. templateSearch is what
    // puts a Result into one.
    if (const auto* res = std::any_cast<search::Result>(&native)) trackSearch(r, root, signedIn, *res);
  });
}

// ---- Index state and builder ----

void SearchAPI::markDirty() {
  {
    // Set under the lock Indexer waits with; otherwise the mark could fall between its check and
    // its sleep, and the wake-up would be lost.
    std::lock_guard lock(sig_->mu);
    sig_->dirty = true;
  }
  sig_->cv.notify_all();
}

bool SearchAPI::takeDirty() {
  std::lock_guard lock(sig_->mu);
  // Reads and clears in one step under the lock, so a mark set at the same moment is either
  // returned now or kept for the next call.
  return std::exchange(sig_->dirty, false);
}

void SearchAPI::onSearchEvent(std::string_view name) {
  if (name == "content.changed" || name == "schema.changed") markDirty();
}

// The loop that keeps the index current, running until ctx is done: it waits for a mark, pauses
// for the configured delay so that a burst of changes costs one rebuild, and then rebuilds.
void SearchAPI::Indexer(const Context& ctx) {
  std::shared_ptr<Signal> s = sig_;
  Context stop = stop_;
  // Captures copies, not `this`: the callback then needs nothing but the shared signal and the
  // context, whatever happens to this object.
  ctx.OnDone([s, stop] {
    {
      std::lock_guard lock(s->mu);
      s->stopped = true;
    }
    s->cv.notify_all();
    stop.Cancel();  // a manual rebuild stops with the process too
  });
  // Marks the index once at the start, so the first rebuild does not wait for a change.
  markDirty();
  for (;;) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->dirty || s->stopped; });
      if (s->stopped) return;
      // Marks during the pause join the rebuild that follows it.
      if (s->cv.wait_for(lock, o_.Delay, [&] { return s->stopped; })) return;
      // Cleared before the rebuild, not after it: a change made while the rebuild runs marks the
      // index again and leads to another one.
      s->dirty = false;
    }
    // An error after cancellation is the expected end of the build and is not logged.
    if (auto r = rebuildSearch(ctx); !r && !ctx.Done()) log::Printf("search index: {}", r.error());
  }
}

// One rebuild runs at a time. A call that finds another under way marks the index and returns
// success at once, leaving the work to a later round of Indexer. A site's failure ends the rebuild
// with its error.
kr::Result<void> SearchAPI::rebuildSearch(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      ++rebuilds_;
      markDirty();
      return {};
    }
    running_ = true;
  }
  // Takes the request for a full rewrite exactly once. Past the check of running_ a single thread
  // gets here, so rewriting_ needs no lock of its own.
  rewriting_ = rewriteNext_.exchange(false);
  // Resets running_ on each way out, including an exception; if it stayed set, every later rebuild
  // would be put off for good.
  struct Clear {
    SearchAPI* self;
    ~Clear() {
      std::lock_guard lock(self->mu_);
      self->running_ = false;
      ++self->rebuilds_;
    }
  } clear{this};
  if (rewriting_)
    if (auto r = store::RetokenizeSearchIndex(d_.Store); !r) return r;
  auto roots = store::RootPages(d_.Store);
  if (!roots) return Fail(roots.error());
  // Collected aside and published at the end, so status requests see the last complete result
  // while a build runs or after it fails.
  std::map<int64_t, SiteStatus> next;
  std::vector<int64_t> ids;
  for (const auto& root : *roots) {
    if (auto e = ctx.Err()) return Fail(*e);
    ids.push_back(root.ID);
    auto st = buildSearchSite(ctx, root);
    if (!st) return Fail(st.error());
    next[root.ID] = std::move(*st);
  }
  // Removes the documents of websites that are gone. It has to wait for the loop, because ids
  // names all remaining websites only then.
  if (auto r = store::DeleteSearchDocsExcept(d_.Store, ids); !r) return r;
  // Declared after `clear` and so released before it; Clear's destructor takes mu_ itself and
  // would otherwise deadlock.
  std::lock_guard lock(mu_);
  status_ = std::move(next);
  return {};
}

namespace {

// What the builder needs of one rendered path, made on a worker.
struct RenderedPath {
  std::optional<Error> Err;
  bool Indexed = false;  // rendered, found, and no search page
  int64_t PageID = 0;
  std::string PageTitle, PageLang;
  std::string HTMLHash;
  // The HTML is the one the stored document was extracted from: Text holds
  // its title and description, its body is the stored one.
  bool Unchanged = false;
  Extracted Text;
  std::exception_ptr Fault;  // thrown on the worker, rethrown by the builder
};

// Renders and extracts the paths of one website on a few workers, handing
// them out in path order. At most `ahead` paths past the one being taken
// are in flight, so the HTML and text of only those are held.
class RenderAhead {
 public:
  using Job = std::function<RenderedPath(size_t)>;
  // Four paths per worker may be ahead: with 2 workers, paths 0 to 7 can start at once, and path 8
  // once path 0 has been taken.
  RenderAhead(size_t n, size_t workers, Job job) : slots_(n), job_(std::move(job)), ahead_(workers * 4) {
    for (size_t i = 0; i < workers && i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  // Workers finish the path they are on, then see the flag and end. Paths not yet begun are
  // dropped, so the builder may leave its loop early.
  ~RenderAhead() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The path at `i`, taken in order 0, 1, 2, ...
  RenderedPath take(size_t i) {
    std::unique_lock lock(mu_);
    taken_ = i;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slots_[i].has_value(); });
    // The result is moved out and its slot emptied before the window shifts, so text already taken
    // does not pile up.
    RenderedPath out = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    cv_.notify_all();
    return out;
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || next_ >= slots_.size() || next_ < taken_ + ahead_; });
        if (stopped_ || next_ >= slots_.size()) return;
        // Claimed under the lock, so no two workers get the same path. The job itself runs without
        // the lock, which lets the workers render side by side.
        i = next_++;
      }
      RenderedPath r;
      try {
        r = job_(i);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it travels in the
        // slot; storing the slot also wakes take, which would otherwise wait forever.
        r.Fault = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(r);
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<RenderedPath>> slots_;
  Job job_;
  const size_t ahead_;
  size_t next_ = 0, taken_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Half the CPUs the process may use, at most 4: the requests keep the rest.
size_t buildWorkers() { return std::clamp<size_t>(UsableCPUs() / 2, 1, 4); }

}  // namespace

// Builds one website's part of the index. Workers render and extract the public paths, while this
// thread takes the results in path order, compares each with the stored document and collects the
// new or changed ones. One swap at the end hands the kept ids and the remaining documents to the
// store; an error or a cancellation returns before it.
kr::Result<SiteStatus> SearchAPI::buildSearchSite(const Context& ctx, const store::Page& root) {
  const auto started = std::chrono::steady_clock::now();
  SiteStatus st;
  st.SiteID = root.ID;
  st.Title = root.Title;
  auto paths = delivery::publicPaths(ctx, delivery::SitemapDeps{d_.Store, d_.Renderer, d_.Sources}, root);
  if (!paths) return Fail(paths.error());
  {
    // A path needs only its page's id, title and language (the render reads
    // the page anew): the rest of each listed page is let go before the build.
    std::map<std::shared_ptr<const store::Page>, std::shared_ptr<const store::Page>> slim;
    for (auto& p : *paths) {
      if (!p.Page) continue;
      // Paths that share a page share its slim copy. The map's keys hold the full pages until the
      // block ends, and then let go of them together.
      auto& s = slim[p.Page];
      if (!s) {
        auto copy = std::make_shared<store::Page>();
        copy->ID = p.Page->ID;
        copy->Title = p.Page->Title;
        copy->EffectiveLang = p.Page->EffectiveLang;
        s = std::move(copy);
      }
      p.Page = s;
    }
  }
  auto colls = store::ListCollections(d_.Store);
  if (!colls) return Fail(colls.error());
  // Points into colls, as refs does, so that list must stay unchanged for the rest of the build.
  std::map<int64_t, const store::Collection*> byID;
  for (const auto& c : *colls) byID[c.ID] = &c;
  RefLabels refs(d_.Store, *colls);
  auto collectionOf = [&](const delivery::PublicPath& p) -> const store::Collection* {
    if (!p.Detail || !p.Item) return nullptr;
    auto c = byID.find(p.Item->CollectionID);
    return c != byID.end() ? c->second : nullptr;
  };

  auto stored = store::SearchDocIDs(d_.Store, root.ID);
  if (!stored) return Fail(stored.error());
  // An earlier build may have staged documents and ended before its swap; they must not mix with
  // those of this one.
  KR_TRY(store::DropStagedSearchDocs(d_.Store, root.ID));
  // What the last build extracted, where the stored document is still its.
  std::unordered_map<std::string, Extraction> last;
  // Used without a lock, because the running_ flag admits one build at a time. The site's entry is
  // taken out here and made anew after the swap, so a build that fails in between makes the next
  // one extract every page again.
  if (auto m = extracted_.find(root.ID); m != extracted_.end()) {
    for (auto& [path, e] : m->second) {
      if (auto s = stored->find(path); s != stored->end() && s->second == e.ID) last.emplace(path, std::move(e));
    }
    extracted_.erase(m);
  }

  // The job reads paths, byID and last by reference from several threads, so none of them may
  // change from here on. Being declared after them, `ahead` is destroyed first and joins its
  // workers while they still exist.
  RenderAhead ahead(paths->size(), buildWorkers(), [&](size_t i) {
    const delivery::PublicPath& p = (*paths)[i];
    RenderedPath out;
    if (auto e = ctx.Err()) return out;  // the builder stops at this path
    // Checked before rendering, so the entries of an excluded collection cost no render.
    if (const auto* coll = collectionOf(p); coll != nullptr && coll->SearchExclude) return out;
    render::StaticRender r = render::renderStaticReq(d_.Store, d_.Renderer, ctx, root, p.Path);
    if (r.Err) {
      out.Err = std::move(r.Err);
      return out;
    }
    if (!r.OK || !r.Req || !r.Req->Searches.empty()) return out;  // a search page is never a hit
    // A path listed without a page takes the one its render has found.
    const store::Page& page = p.Page ? *p.Page : r.Req->Page;
    out.Indexed = true;
    out.PageID = page.ID;
    out.PageTitle = page.Title;
    out.PageLang = page.EffectiveLang;
    out.HTMLHash = Sha256(r.HTML);
    // Extracting is most of a path's work, and the same HTML gives the same text.
    if (auto e = last.find(p.Path); e != last.end() && e->second.HTMLHash == out.HTMLHash) {
      out.Unchanged = true;
      out.Text.Title = e->second.Title;
      out.Text.Description = e->second.Description;
      return out;
    }
    out.Text = Extract(r.HTML);
    return out;
  });

  std::vector<int64_t> keep;
  std::unordered_map<std::string, Extraction> now;  // by path, ids filled after the swap
  std::vector<store::SearchDoc> pending;
  size_t pendingBytes = 0;
  int64_t docs = 0;
  for (size_t i = 0; i < paths->size(); ++i) {
    const delivery::PublicPath& p = (*paths)[i];
    if (auto e = ctx.Err()) return Fail(*e);
    // The limit counts documents, not paths: failed or excluded paths do not use it up.
    if (static_cast<size_t>(docs) >= kMaxSiteDocs) {
      st.Truncated = true;
      break;
    }
    RenderedPath got = ahead.take(i);
    if (got.Fault) std::rethrow_exception(got.Fault);
    if (got.Err) {
      // A failed render costs the site this one path, not the build. The list of messages is
      // capped, and further failures are skipped silently.
      if (st.Errors.size() < kMaxSiteErrors) st.Errors.push_back(p.Path + ": " + got.Err->Message());
      continue;
    }
    if (!got.Indexed) continue;
    const store::Collection* coll = collectionOf(p);
    store::SearchDoc d;
    d.SiteID = root.ID;
    d.Path = p.Path;
    d.Kind = "page";
    d.PageID = got.PageID;
    d.Lang = std::move(got.PageLang);
    d.Section = store::SearchSection(p.Path);
    // Has to copy the title and description before the next lines move them away. It keeps the
    // extracted title, even if empty, not the page title that may replace it. The id stays 0 until
    // the store has given one.
    now[p.Path] = Extraction{0, std::move(got.HTMLHash), got.Text.Title, got.Text.Description};
    d.Title = got.Text.Title.empty() ? std::move(got.PageTitle) : std::move(got.Text.Title);
    d.Description = std::move(got.Text.Description);
    d.Body = std::move(got.Text.Body);
    if (coll != nullptr) {
      d.Kind = "item";
      d.ItemID = p.Item->ID;
      d.Collection = coll->Slug;
      // The language set on the collection beats that of the page that shows the entry.
      if (!coll->Lang.empty()) d.Lang = coll->Lang;
      d.Facets = itemFacets(*coll, *p.Item, refs);
      ++st.Items;
    } else {
      ++st.Pages;
    }
    ++docs;
    // Decides whether the stored document can stay. A full rewrite calls none of them equal; for
    // unchanged HTML the body is left out of the comparison, since d.Body was not extracted and is
    // empty; otherwise everything is compared.
    if (auto old = stored->find(d.Path); old != stored->end()) {
      auto same = rewriting_      ? kr::Result<bool>(false)
                  : got.Unchanged ? store::SearchDocEqualsButBody(d_.Store, old->second, d)
                                  : store::SearchDocEquals(d_.Store, old->second, d);
      if (!same) return Fail(same.error());
      if (*same) {
        keep.push_back(old->second);
        stored->erase(old);  // a second document of the path is new
        continue;
      }
      if (got.Unchanged) {  // the text stays, something else changed
        // Extraction was skipped for this path, so the body is fetched from the old document;
        // without it the new one would be stored with an empty text.
        auto body = store::SearchBodies(d_.Store, {old->second});
        if (!body) return Fail(body.error());
        d.Body = std::move((*body)[old->second]);
      }
    }
    pendingBytes += d.Title.size() + d.Description.size() + d.Body.size();
    pending.push_back(std::move(d));
    // Hands the documents over in portions, so a large website's text is not held in memory as a
    // whole.
    if (pendingBytes >= o_.StageBytes) {
      KR_TRY(store::StageSearchDocs(d_.Store, root.ID, pending));
      pending.clear();
      pendingBytes = 0;
    }
  }
  // Runs once, after the loop, with the ids to keep and the documents not yet staged.
  KR_TRY(store::SwapSearchDocs(d_.Store, root.ID, keep, pending));
  // New documents have ids only now, so they are read back. A failure here is no error of the
  // build: nothing is remembered, and the next build extracts the pages again.
  if (auto ids = store::SearchDocIDs(d_.Store, root.ID)) {
    auto& kept = extracted_[root.ID];
    for (auto& [path, e] : now) {
      if (auto id = ids->find(path); id != ids->end()) {
        e.ID = id->second;
        kept.emplace(path, std::move(e));
      }
    }
  }
  st.Docs = docs;
  st.BuiltAt = o_.Now();
  st.DurationMS = elapsedMS(started);
  return st;
}

// ---- Searching ----

kr::Result<search::Result> SearchAPI::runSearch(const store::Page& root, std::string_view path, Values params,
                                           std::optional<Values> fixed) {
  search::Options o;
  o.SiteID = root.ID;
  o.Path = std::string(path);
  o.Params = std::move(params);
  o.Fixed = std::move(fixed);
  // A section is a top-level page of the website: its children's listing
  // gives their titles without reading any page's HTML, which imported
  // pages hold in full (a search read every page's before).
  (void)store::EachNavPageOf(d_.Store, root, false, [&](const store::NavRow& n) {
    // A path that equals its own section is a top-level page. The home page is passed over because
    // the next statement names it after the website.
    if (n.Path != "/" && store::SearchSection(n.Path) == n.Path) o.SectionTitle[std::string(n.Path)] = std::string(n.Title);
  });
  o.SectionTitle["/"] = root.Title;
  // Without the list the search still runs, and the type facet shows slugs in place of names.
  if (auto colls = store::ListCollections(d_.Store)) {
    for (const auto& c : *colls) o.CollectionName[c.Slug] = c.Name;
  }
  o.LangName = [](std::string_view code) { return render::LanguageName(code); };
  std::string_view lang = root.EffectiveLang.empty() ? root.Lang : root.EffectiveLang;
  // Cuts the region off: "de-AT" gives "de". Without a hyphen, find returns npos and the whole
  // code stays.
  lang = lang.substr(0, lang.find('-'));
  o.PagesLabel = std::string(pagesLabel(lang));
  return Search(d_.Store, o);
}

std::function<kr::Result<render::SearchResult>(const render::Request&, const Values&)> SearchAPI::TemplateSearchHook(
    std::function<SearchAPI*()> index) {
  // index is called at each search, not when the hook is made, so the hook can be set up before
  // the SearchAPI exists.
  return [index = std::move(index)](const render::Request& req, const Values& fixed) {
    return index()->templateSearch(req, fixed);
  };
}

kr::Result<render::SearchResult> SearchAPI::templateSearch(const render::Request& req, const Values& fixed) {
  // A RootID of 0 means that the page is itself the root.
  auto root = store::GetPageOutline(d_.Store, req.Page.RootID != 0 ? req.Page.RootID : req.Page.ID);
  if (!root) return Fail(root.error());
  auto res = runSearch(*root, req.Path, req.Query, fixed);
  if (!res) return Fail(res.error());
  render::SearchResult out;
  // The JSON must be made first, as the next line moves the result away.
  out.JSON = ToJSON(*res);
  out.Native = std::move(*res);
  return out;
}

// Records one search term. Later result pages are left out, so paging through one search counts
// once, and so are requests for which visitEvent gives nothing. A failed write is logged and does
// not disturb the answer.
void SearchAPI::trackSearch(const http::Request& r, const store::Page& root, bool signedIn, const search::Result& res) {
  if (statsOff_.load() || res.Query.empty() || res.Page > 1 || visits_ == nullptr) return;
  auto ev = visits_->visitEvent(r, root, signedIn);
  if (!ev) return;
  const std::string term = cleanSearchTerm(res.Query);
  if (term.empty()) return;
  if (auto a = store::AddSearchTerm(d_.Store, ev->Day, root.ID, term, res.Total == 0); !a) {
    log::Printf("search stats: {}", a.error());
  }
}

// Finds the website, runs the search and adds what the public API needs on top: absolute URLs and
// the data of entries. `site` may be the id of a root page or a host name; without it the
// request's own host decides.
kr::Result<http::Reply> SearchAPI::searchAPI(http::Request& r) {
  Values params;
  for (auto& [k, v] : r.QueryValues()) params[k].push_back(std::move(v));
  std::optional<store::Page> root;
  auto site = params.find("site");
  if (site != params.end() && !site->second.empty() && !site->second.front().empty()) {
    const std::string& s = site->second.front();
    if (auto id = parseDecimal(s)) {
      auto p = store::GetPageOutline(d_.Store, *id);
      // Only a root page stands for a website: the id of a page below it ends in the not-found
      // error, with no second try as a host name.
      if (p && !p->ParentID) root = std::move(*p);
    } else if (auto p = store::SiteForHost(d_.Store, s)) {
      root = std::move(*p);
    }
  } else if (auto p = store::SiteForHost(d_.Store, api::requestHost(r, d_.Proxies))) {
    root = std::move(*p);
  }
  if (!root) return Fail(ErrSiteNotFound);
  // Removed before the search, because its links repeat the request's parameters and would carry
  // the token along.
  params.erase("site");
  params.erase("token");
  std::string path;
  if (auto p = params.find("path"); p != params.end() && !p->second.empty()) path = p->second.front();
  auto res = runSearch(*root, path, std::move(params), std::nullopt);
  if (!res) return Fail(res.error());

  const std::string base = api::siteBase(r, &*root, d_.Proxies).Base;
  std::map<int64_t, bool> publicColl;
  std::map<std::string, int64_t> collID;
  if (auto colls = store::ListCollections(d_.Store)) {
    for (const auto& c : *colls) {
      publicColl[c.ID] = c.PublicAPI;
      collID[c.Slug] = c.ID;
    }
  }
  for (auto& h : res->Hits) {
    h.URL = base + h.Path;
    if (h.ItemID == 0) continue;
    auto cid = collID.find(h.Collection);
    // Entry data goes out only for collections opened to the API; hits of others keep their title
    // and excerpt but get no item.
    if (cid == collID.end() || !publicColl[cid->second]) continue;
    auto it = store::GetItemByID(d_.Store, h.ItemID);
    // The index may lag behind the store, so the entry is read again: one unpublished or moved to
    // another collection since the build gives no data.
    if (!it || !it->Published || it->CollectionID != cid->second) continue;
    // The entry's id first, then its data in stored order (a data key named
    // id replaces the id's value in its place; a repeated key, the last wins).
    std::vector<std::pair<std::string, std::string>> item{{"id", std::to_string(it->ID)}};
    std::map<std::string, size_t, std::less<>> at{{"id", 0}};
    if (auto data = JSONDoc::Parse(it->Data); data && data->Root().kind() == JSONView::Kind::Object) {
      const JSONView o = data->Root();
      for (size_t i = 0; i < o.Size(); ++i) {
        // Remembers where each key went. For entry 7 with {"name":"A","id":9}, "name" is appended
        // as position 1 and "id" is found at 0, which gives {"id":9,"name":"A"}.
        auto [pos, fresh] = at.try_emplace(std::string(o.KeyAt(i)), item.size());
        if (fresh) item.emplace_back(pos->first, "");
        item[pos->second].second = o.ValueAt(i).Text();
      }
    }
    JSONWriter jw;
    jw.BeginObject();
    // The values are JSON text already and go in as they are.
    for (const auto& [k, v] : item) jw.Key(k).Raw(v);
    jw.EndObject();
    h.Item = jw.Take();
  }

  const auto caller = d_.Authenticate ? d_.Authenticate(r) : std::nullopt;
  // A caller without a user, or a request without a caller, counts as not signed in.
  trackSearch(r, *root, caller && caller->User.has_value(), *res);
  http::Reply out = http::Reply::Value(200, *res);
  out.Headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
  return out;
}

// ---- Steering ----

http::Reply SearchAPI::statusReply() {
  IndexStatus out;
  {
    std::lock_guard lock(mu_);
    out.Running = running_;
    // Lists the websites that exist now, not those last built: a new one appears with zero counts,
    // a deleted one no longer.
    if (auto roots = store::RootPages(d_.Store)) {
      for (const auto& root : *roots) {
        auto it = status_.find(root.ID);
        SiteStatus s = it != status_.end() ? it->second : SiteStatus{};
        s.SiteID = root.ID;
        s.Title = root.Title;
        out.Sites.push_back(std::move(s));
      }
    }
  }
  out.StatsEnabled = !statsOff_.load();
  return http::Reply::Value(200, out);
}

kr::Result<http::Reply> SearchAPI::searchStatus(http::Request&) { return statusReply(); }

kr::Result<http::Reply> SearchAPI::searchRebuild(http::Request&) {
  // Set before a rebuild is started or marked, so whichever begins next finds the request and
  // writes every document anew.
  rewriteNext_.store(true);
  std::lock_guard lock(taskMu_);
  if (taskBusy_.load()) {
    // The task under way finds the rebuild running and marks, or rebuilds
    // after this: either way one more rebuild follows.
    markDirty();
  } else {
    // The earlier task is done but its thread still needs joining: assigning over a joinable
    // std::thread ends the process.
    if (task_.joinable()) task_.join();
    // Set before the thread starts. Set afterwards, it could overwrite the task's own reset and
    // make each later request believe a task is running.
    taskBusy_.store(true);
    task_ = std::thread([this] {
      if (auto r = rebuildSearch(stop_); !r && !stop_.Done()) log::Printf("search index: {}", r.error());
      taskBusy_.store(false);
    });
  }
  return http::Reply::Empty(202);
}

kr::Result<http::Reply> SearchAPI::searchSettings(http::Request& r) {
  SettingsPut put;
  KR_TRY(api::decodeBody(r, put));
  if (put.StatsEnabled) {
    // Stored first and switched in memory second, so a failed write leaves both as they were.
    if (auto s = store::SetSetting(d_.Store, "search_stats_disabled", *put.StatsEnabled ? "" : "1"); !s) {
      return Fail(s.error());
    }
    statsOff_.store(!*put.StatsEnabled);
  }
  return statusReply();
}

kr::Result<http::Reply> SearchAPI::searchTerms(http::Request& r) {
  auto range = stats_->statsRange(r);
  if (!range) return Fail(range.error());
  // At most 100 terms; misses=1 asks for the searches that trackSearch stored as having found
  // nothing.
  auto terms = store::SearchTerms(d_.Store, range->From, range->To, range->RootID, r.Query("misses") == "1", 100);
  if (!terms) return Fail(terms.error());
  return http::Reply::Value(200, *terms);
}

}  // namespace kr::search
