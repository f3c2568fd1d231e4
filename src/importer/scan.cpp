// The site scan: start page, robots.txt, sitemaps, crawl, host analysis.
#include "importer/internal/scan.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "importer/errors.h"
#include "importer/internal/fetch.h"
#include "importer/internal/site.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::importer {

// Scans a website for pages that can be imported and returns the list as JSON. StartScan checks
// the options and hands the manager a job, in which Scan::run fetches the start page, then
// robots.txt, then the sitemaps, and follows links if asked to or if no sitemap could be read.
// Pages enter the list through addPage, which needs the site identity, the start key and the
// robots rules to be set before it. Crawl threads fetch and tokenise on their own, and their
// findings are merged by one thread once a level is done. A few parsed documents are kept aside
// for the host analysis at the end.
const FieldTable<ScanOptions>& ScanOptions::Fields() {
  // Built once, on first use, and static so that the returned reference stays valid; the tables
  // below work the same way.
  static const FieldTable<ScanOptions> t{
      {"url", &ScanOptions::URL},
      {"crawl", &ScanOptions::Crawl},
      {"max_pages", &ScanOptions::MaxPages},
      {"respect_robots", &ScanOptions::RespectRobots},
  };
  return t;
}

const FieldTable<FoundPage>& FoundPage::Fields() {
  static const FieldTable<FoundPage> t{
      {"url", &FoundPage::URL},
      {"path", &FoundPage::Path},
      {"title", &FoundPage::Title, kOmitEmpty},
      {"source", &FoundPage::Source},
      {"excluded", &FoundPage::Excluded, kOmitEmpty},
  };
  return t;
}

const FieldTable<ScanResult>& ScanResult::Fields() {
  static const FieldTable<ScanResult> t{
      {"base", &ScanResult::Base},
      {"sitemaps", &ScanResult::Sitemaps},
      {"pages", &ScanResult::Pages},
      {"hosts", &ScanResult::Hosts},
      {"js_rendered", &ScanResult::JSRendered},
  };
  return t;
}

namespace {

// Text directly inside these elements is not what a visitor reads, so looksJSRendered leaves it
// out of its count. A null node counts as not hidden.
bool hiddenParent(const GumboNode* n) {
  return n && (isTag(n, GUMBO_TAG_SCRIPT) || isTag(n, GUMBO_TAG_STYLE) || isTag(n, GUMBO_TAG_NOSCRIPT));
}

// Drops a namespace prefix, so that "sm:url" and "url" are treated alike. pugixml keeps the prefix
// as part of the name.
std::string localName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// The working state of one scan.
class Scan {
 public:
  Scan(const Manager& m, const Context& ctx, Job& j, ScanOptions opts)
      : m_(m), ctx_(ctx), j_(j), opts_(std::move(opts)) {}

  RunOutcome run(const URL& start);

 private:
  // True means newly listed and not excluded, which is what crawl needs to know before it fetches
  // the page. False covers foreign hosts, non-page files, pages already listed, the limit and
  // robots exclusions.
  bool addPage(const URL& u, std::string_view source);  // under mu_
  void markUnreachable(const std::string& key);         // under mu_
  // What one crawled page gave.
  struct Visit {
    // Stays false on a failed fetch, a cancelled scan or a response that is not HTML; crawl then
    // ignores the rest of the visit.
    bool fetched = false;
    std::string address;  // what its links are resolved against
    std::string title;
    std::vector<std::string> hrefs;
    std::shared_ptr<Doc> doc;  // parsed when kept for the host analysis
  };
  void crawl(const std::string* startBody);
  // Runs on several threads at once. It takes the lock only to mark a failed page and returns
  // everything else in the Visit. A non-null handed is the start page's body, used in place of a
  // fetch.
  Visit crawlTask(const std::string& key, const std::string* handed, bool keep);
  // Counts every listed page, including the start page and those marked as excluded.
  bool limitReached() const { return static_cast<int64_t>(pages_.size()) >= opts_.MaxPages; }  // under mu_

  const Manager& m_;
  const Context ctx_;
  Job& j_;
  const ScanOptions opts_;
  Site site_;
  // The start page's address after redirects and its own key: its
  // document stands for "/", and its links are resolved against it.
  std::string startURL_, startKey_ = "/";
  bool limitHit_ = false;  // a page was left out for max_pages
  // Unset when robots.txt could not be fetched; no page is excluded then.
  std::optional<Robots> robots_;
  // Needed while crawl threads run, since a failed fetch changes pages_ from the thread that made
  // it.
  std::mutex mu_;
  // Found pages by page key. Each key stands in order_ exactly once as well, so both must be
  // extended together.
  std::map<std::string, FoundPage> pages_;
  // Keys in the order they were found, with "/" first. The sample fetches in run rely on that
  // position.
  std::vector<std::string> order_;
  // Parsed documents for analyzeHosts, each with the address or key it was found under. The start
  // document comes first if it could be parsed.
  std::vector<std::pair<std::string, std::shared_ptr<Doc>>> kept_;
  // Keys that were put into some crawl level, so that a page linked from many others is not looked
  // at again.
  std::set<std::string> queued_;
};

bool Scan::addPage(const URL& u, std::string_view source) {
  if (!site_.same(u) || !isPagePath(u.Path)) return false;
  const std::string key = pageKey(u);
  // The start document is already listed as "/". If the scan began at "/de/", startKey_ is "/de",
  // and a link there must not list the same document a second time.
  if (pages_.contains(key) || key == startKey_) return false;
  // Checked after the duplicate test, so that a repeated link to a known page does not report the
  // limit as reached. With MaxPages 1 only the start page is listed, and the next new page sets
  // limitHit_.
  if (limitReached()) {
    limitHit_ = true;
    return false;
  }
  FoundPage p;
  p.URL = site_.base + key;
  p.Path = key;
  p.Source = source;
  order_.push_back(key);
  // An excluded page is still recorded, with its reason, so that the user can choose it anyway;
  // only the return value keeps the crawl from following it.
  const bool excluded = opts_.RespectRobots && key != "/" && !allowed(robots_, key);
  if (excluded) p.Excluded = "robots";
  pages_.emplace(key, std::move(p));
  return !excluded;
}

// A page the scan could not fetch stays listed, marked, so that importing
// the whole list does not fail on it unseen.
void Scan::markUnreachable(const std::string& key) {
  // A reason that is already set stays, so a page marked "robots" is not counted as unreachable
  // too.
  if (auto it = pages_.find(key); it != pages_.end() && it->second.Excluded.empty())
    it->second.Excluded = "unreachable";
}

// Only an unreachable start page or a cancelled scan ends without a result. Failures of
// robots.txt, sitemaps or single pages are tolerated and the scan goes on with what it has.
RunOutcome Scan::run(const URL& start) {
  j_.setPhase("Loading start page", "import.phaseStartPage");
  auto first = getIf(m_, ctx_, start.Text, kPageCap, "");
  if (!first) {
    return {"", Error::Of(kStartUnreachable, "start page not reachable: " + first.error().Message(),
                          errParams(first.error()))};
  }
  auto landed = parseURL(first->URL);
  // The site is identified by where the start request landed, not by what was typed. After a
  // redirect to another host, links there count as the site's own.
  site_ = newSite(landed ? *landed : start);
  startURL_ = landed ? landed->Text : start.Text;
  if (auto u = parseURL(startURL_)) startKey_ = pageKey(*u);
  // The fragment is cut because this address becomes the base for links and may be stored as the
  // root page's URL.
  if (auto cut = startURL_.find('#'); cut != std::string::npos) startURL_.resize(cut);
  ScanResult res;
  res.Base = site_.base;

  j_.setPhase("Reading robots.txt and sitemap", "import.phaseSitemap");
  // Must come before the first addPage, which consults the rules, and before the choice of sitemap
  // seeds below.
  if (auto r = getIf(m_, ctx_, site_.base + "/robots.txt", kRobotsCap, ""); r) robots_ = parseRobots(r->Body);

  auto startDoc = parseHTML(first->Body);
  {
    std::lock_guard lock(mu_);
    // The start document stands for "/" whatever path the start had.
    FoundPage root;
    // Fetched again from where it was found, which is not the site's root
    // when the start address has a path.
    root.URL = startKey_ == "/" ? site_.base + "/" : startURL_;
    root.Path = "/";
    root.Source = "start";
    pages_.emplace("/", std::move(root));
    order_.push_back("/");
    // If parsing fails the scan still continues: the root stays listed without a title, and crawl
    // can fill it in from the tokens.
    if (startDoc) {
      pages_["/"].Title = docTitle((*startDoc)->root());
      res.JSRendered = looksJSRendered((*startDoc)->root());
    }
  }

  std::vector<std::string> seeds;
  // Addresses named in robots.txt replace the default location rather than adding to it.
  if (robots_ && !robots_->sitemaps.empty()) seeds = robots_->sitemaps;
  else seeds.push_back(site_.base + "/sitemap.xml");
  auto [locs, read] = readSitemaps(m_, ctx_, j_, seeds);
  res.Sitemaps = read;
  {
    std::lock_guard lock(mu_);
    // Entries that do not parse as an address are passed over; addPage drops those of other hosts
    // and of file types that are not pages.
    for (const std::string& loc : locs)
      if (auto u = parseURL(loc)) addPage(*u, "sitemap");
  }
  bool crawlOn = opts_.Crawl;
  if (!read.empty()) {
    j_.logc("info", "", "import.sitemapsRead",
            Format("{} sitemap(s) with {} entries read.", read.size(), locs.size()),
            {{"count", ParamInt(static_cast<long long>(locs.size()))},
             {"sitemaps", ParamInt(static_cast<long long>(read.size()))}});
  } else {
    j_.logc("info", "", "import.noSitemap", "No sitemap found \u2013 following the links instead.");
    // Without a sitemap the links are the only source of pages, so this overrides the option.
    crawlOn = true;
  }

  // Done before crawl, which counts the documents already kept to decide how many more to parse.
  if (startDoc) kept_.emplace_back(startURL_, *startDoc);
  if (crawlOn) {
    crawl(&first->Body);
  } else {
    std::vector<std::string> sample;
    // Starts at 1 because the start page at index 0 has already been fetched. Without a crawl,
    // only these sampled pages get a title and a check that they can be reached.
    for (size_t i = 1; i < order_.size() && sample.size() < kSampleFetches; ++i) sample.push_back(order_[i]);
    for (const std::string& key : sample) {
      if (ctx_.Done()) break;
      auto f = getIf(m_, ctx_, site_.base + key, kPageCap, "");
      if (!f) {
        // A fetch that failed because the scan was cancelled says nothing about the page, so it is
        // not marked.
        if (!ctx_.Done()) {
          std::lock_guard lock(mu_);
          markUnreachable(key);
        }
        continue;
      }
      auto d = parseHTML(std::move(f->Body));
      if (!d) continue;
      std::lock_guard lock(mu_);
      if (kept_.size() < kKeptDocs) kept_.emplace_back(key, *d);
      pages_[key].Title = docTitle((*d)->root());
    }
  }
  // A cancelled scan returns its error instead of a partial list that could be taken for complete.
  if (ctx_.Done()) return {"", ctx_.Err().value_or(ErrCanceled)};

  j_.setPhase("Analysing external files", "import.phaseHosts");
  res.Hosts = analyzeHosts(m_, ctx_, site_, kept_);

  std::vector<std::string> keys = order_;
  // Sorted by key for the result, so that pages of the same branch stand near each other however
  // they were found.
  std::stable_sort(keys.begin(), keys.end());
  int64_t excluded = 0, unreachable = 0;
  for (const std::string& k : keys) {
    res.Pages.push_back(pages_[k]);
    if (res.Pages.back().Excluded == "robots") ++excluded;
    if (res.Pages.back().Excluded == "unreachable") ++unreachable;
  }
  const auto n = static_cast<int64_t>(res.Pages.size());
  j_.update([n](JobState& s) { s.Done = s.Total = n; });
  j_.logEnd("info", "import.pagesFound", Format("{} pages found.", n), {{"count", ParamInt(n)}});
  if (limitHit_) {
    j_.logc("warn", "", "import.pageLimitReached",
            Format("The limit of {} pages was reached; further pages of the site were not recorded.", opts_.MaxPages),
            {{"max_pages", ParamInt(opts_.MaxPages)}});
  }
  if (excluded > 0) {
    j_.logc("warn", "", "import.robotsExcluded",
            Format("{} page(s) are blocked for search engines by robots.txt and therefore deselected \u2013 check "
                   "whether you want to import them anyway (e.g. legal notice, privacy policy).",
                   excluded),
            {{"count", ParamInt(excluded)}});
  }
  if (unreachable > 0) {
    j_.logc("warn", "", "import.unreachableExcluded",
            Format("{} page(s) could not be fetched and are therefore deselected.", unreachable),
            {{"count", ParamInt(unreachable)}});
  }
  return {ToJSON(res), std::nullopt};
}

// Each level is worked by kCrawlSlots threads that take its pages in
// order: a thread per page spent more on making and unmapping threads than
// on the pages. What the pages of a level found is recorded in the level's
// order once it is done, so that a scan of the same site finds the same
// pages in the same order, whichever fetch ends first.
void Scan::crawl(const std::string* startBody) {
  j_.setPhase("Following links", "import.phaseCrawl");
  std::vector<std::string> level{"/"};
  queued_.insert("/");
  // When the start address had a path, its own key must count as visited too, or the same document
  // would be crawled under a second key.
  queued_.insert(startKey_);
  // Level 0 is the start page, level 1 the pages it links to, and so on. The walk ends when a
  // level finds nothing new, at the depth limit or on cancellation.
  for (int depth = 0; depth < kMaxCrawlLevels && !level.empty() && !ctx_.Done(); ++depth) {
    // Sized before the threads start: each thread writes only the slots whose index it took, so no
    // lock is needed and nothing is moved meanwhile.
    std::vector<Visit> visits(level.size());
    std::atomic<size_t> taken{0};
    // Level 0 holds only "/", whose body run has already fetched. It is not kept again either,
    // since run has added its document to kept_.
    const std::string* handed = depth == 0 ? startBody : nullptr;
    // The first pages in crawl order are the ones kept for the host analysis.
    const size_t keepFrom = kept_.size();
    auto work = [&] {
      // The atomic counter gives each index to exactly one thread.
      for (size_t i = taken++; i < level.size(); i = taken++)
        visits[i] = crawlTask(level[i], handed, !handed && keepFrom + i < kKeptDocs);
    };
    std::vector<std::thread> workers;
    // Counting starts at 1 because the calling thread works as well: a level of 3 pages starts at
    // most 2 threads, and a level of one page starts none.
    for (size_t n = 1; n < std::min<size_t>(kCrawlSlots, level.size()); ++n) workers.emplace_back(work);
    work();
    // All visits must be complete before they are read below, and the threads refer to locals of
    // this loop pass.
    for (auto& t : workers) t.join();
    std::vector<std::string> next;
    // Held until the end of this pass, so it is released before the next level's threads start and
    // may need it.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < level.size(); ++i) {
      Visit& v = visits[i];
      if (!v.fetched) continue;
      // A title that run has already set for the start page is kept.
      if (auto it = pages_.find(level[i]); it != pages_.end() && it->second.Title.empty()) it->second.Title = v.title;
      if (v.doc && kept_.size() < kKeptDocs) kept_.emplace_back(v.address, v.doc);
      for (const std::string& href : v.hrefs) {
        auto u = resolveURL(v.address, href);
        if (!u) continue;
        const std::string k = pageKey(*u);
        // Tested before addPage, which would do the same parsing and path checks again only to
        // refuse a known page.
        if (queued_.contains(k)) continue;
        if (addPage(*u, "crawl")) {
          queued_.insert(k);
          next.push_back(k);
        }
      }
    }
    const auto n = static_cast<int64_t>(pages_.size());
    j_.update([n](JobState& s) { s.Done = n; });
    level = std::move(next);
  }
}

// Links and title come from the tokens; only the few documents kept for
// the host analysis are parsed into trees.
Scan::Visit Scan::crawlTask(const std::string& key, const std::string* handed, bool keep) {
  Visit v;
  // The start body may come from an address with a path or from a redirect, so its relative links
  // need startURL_ rather than the site's root.
  v.address = key == "/" && handed ? startURL_ : site_.base + key;
  std::string fetched;
  if (!handed) {
    if (ctx_.Done()) return v;
    auto f = getIf(m_, ctx_, v.address, kPageCap, "");
    if (!f) {
      if (ctx_.Done()) return v;
      j_.logc("warn", v.address, "import.notFetchable", "not fetchable: " + f.error().Message(),
              errParams(f.error()));
      std::lock_guard lock(mu_);
      markUnreachable(key);
      return v;
    }
    // Such a page stays listed without being marked, because it could be fetched; it just yields
    // no links or title.
    if (LowerASCII(f->CType).find("html") == std::string::npos) return v;
    fetched = std::move(f->Body);
    v.address = f->URL;  // a browser resolves against the address it landed on
  }
  const std::string& body = handed ? *handed : fetched;
  PageLinks links = pageLinks(body);
  v.fetched = true;
  v.title = std::move(links.Title);
  v.hrefs = std::move(links.Hrefs);
  if (keep) {
    auto d = parseHTML(body);
    if (d) v.doc = *d;
  }
  return v;
}

}  // namespace

// Decompresses at most cap bytes, which bounds the memory a small, highly compressed file can
// take. Output that is cut short is returned like complete output; nullopt means the data was not
// gzip at all or zlib could not start.
std::optional<std::string> gunzipCapped(std::string_view data, size_t cap) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 << 10];
  bool any = false;
  while (out.size() < cap) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    if (rc == Z_DATA_ERROR && !any && out.empty() && zs.total_out == 0) {
      inflateEnd(&zs);
      return std::nullopt;  // not a gzip header: the raw body is used
    }
    any = true;
    // The last chunk is trimmed to the cap. With a cap of 100 KB, the first full buffer adds 64 KB
    // and the second only 36 KB, which ends the loop.
    out.append(buf, std::min(got, cap - out.size()));
    if (rc != Z_OK) break;  // end of stream, or an error that keeps what was decoded
  }
  inflateEnd(&zs);
  return out;
}

// Returns page addresses first and child sitemaps second. Both kinds of file are read in one pass,
// since the entry's name, "url" or "sitemap", decides the list and the root's name is not looked
// at.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> parseSitemap(std::string_view xml) {
  pugi::xml_document doc;
  // No DTD handling: a doctype is skipped, and entities beyond the
  // predefined five stay as they are written; nothing external is loaded.
  const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!res) return Fail(Error::Plain(res.description()));
  std::vector<std::string> pages, children;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string name = localName(c.name());
    if (name != "url" && name != "sitemap") continue;
    // Only direct children are searched, and only the first "loc" counts. An image's own "loc"
    // lies one level deeper and is not mistaken for a page.
    for (pugi::xml_node l = c.first_child(); l; l = l.next_sibling()) {
      if (l.type() != pugi::node_element || localName(l.name()) != "loc") continue;
      std::string text(TrimSpace(l.text().get()));
      (name == "url" ? pages : children).push_back(std::move(text));
      break;
    }
  }
  return std::make_pair(std::move(pages), std::move(children));
}

// Works through the seeds and the child sitemaps they name, breadth first. Returns the page
// addresses, duplicates included, and the sitemaps that were read; an empty second list makes run
// fall back to crawling.
std::pair<std::vector<std::string>, std::vector<std::string>> readSitemaps(const Manager& m, const Context& ctx,
                                                                           Job& j,
                                                                           const std::vector<std::string>& seeds) {
  std::vector<std::string> queue(seeds.begin(), seeds.end());
  std::set<std::string> taken;
  std::vector<std::string> pages, read;
  size_t fetches = 0;
  // Walked by index because the loop body appends to the queue. The limit here counts sitemaps
  // read successfully, while the one below counts attempts.
  for (size_t qi = 0; qi < queue.size() && read.size() < kMaxSitemaps && !ctx.Done(); ++qi) {
    const std::string addr = queue[qi];
    // Keeps sitemaps that name each other from looping, and a repeated address does not use up a
    // fetch.
    if (!taken.insert(addr).second) continue;
    // Failed fetches count too: an index of children that all fail must
    // not make a request each.
    if (++fetches > kMaxSitemapFetches) break;
    auto f = getIf(m, ctx, addr, kSitemapCap, "");
    if (!f) {
      // A single seed that fails is often just the guessed default location, so it passes without
      // a warning; run then reports that there is no sitemap.
      if (!read.empty() || seeds.size() > 1)
        j.logc("warn", addr, "import.sitemapUnreadable", "sitemap not readable: " + f.error().Message(),
               errParams(f.error()));
      continue;
    }
    std::string body = std::move(f->Body);
    // Recognised by the gzip signature in the data, whatever the address or content type says. If
    // unpacking fails, the body is parsed as it came.
    if (body.size() > 2 && body[0] == '\x1f' && body[1] == '\x8b') {
      if (auto g = gunzipCapped(body, kSitemapCap)) body = std::move(*g);
    }
    auto parsed = parseSitemap(body);
    if (!parsed) {
      j.logc("warn", addr, "import.sitemapInvalidXML", "sitemap is not valid XML: " + parsed.error().Message(),
             errParams(parsed.error()));
      continue;
    }
    read.push_back(addr);
    pages.insert(pages.end(), parsed->first.begin(), parsed->first.end());
    queue.insert(queue.end(), parsed->second.begin(), parsed->second.end());
  }
  return {std::move(pages), std::move(read)};
}

std::string docTitle(GumboNode* doc) {
  GumboNode* t = firstTag(doc, GUMBO_TAG_TITLE);
  return t ? std::string(TrimSpace(textContent(t))) : "";
}

// Guesses whether the page's content is built by scripts: either an empty element carries an id
// that frameworks commonly mount into, or the body shows fewer than 80 characters of text. A
// document without a body gives false.
bool looksJSRendered(GumboNode* doc) {
  GumboNode* body = firstTag(doc, GUMBO_TAG_BODY);
  if (!body) return false;
  bool empty = false;
  std::string text;
  walk(body, [&](GumboNode* n) {
    if (isElement(n) && !hiddenParent(n) && n->v.element.children.length == 0) {
      const std::string_view id = attr(n, "id");
      if (id == "root" || id == "app" || id == "__next" || id == "__nuxt" || id == "___gatsby") empty = true;
    }
    if ((n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) && !hiddenParent(n->parent))
      text += TrimSpace(n->v.text.text);
  });
  if (empty) return true;
  size_t cps = 0;
  // Counts code points, not bytes, so that text in non-Latin scripts is measured alike, and stops
  // at 80 as more cannot change the answer.
  for (size_t i = 0; i < text.size() && cps < 80;) {
    NextCodePoint(text, i);
    ++cps;
  }
  return cps < 80;
}

Result<std::shared_ptr<Job>> StartScan(Manager& m, ScanOptions opts) {
  auto start = normalizeStart(opts.URL);
  if (!start) return Fail(start.error());
  // A value out of range is replaced by the default, not clamped: 0 and kMaxScanPages + 1 both
  // give kDefaultScanPages.
  if (opts.MaxPages < 1 || opts.MaxPages > kMaxScanPages) opts.MaxPages = kDefaultScanPages;
  // The job owns copies of the options and the start address, but refers to the manager, which
  // must outlive it.
  return m.start("scan", [&m, opts = std::move(opts), start = *start](const Context& ctx, Job& j) {
    Scan s(m, ctx, j, opts);
    return s.run(start);
  });
}

}  // namespace kr::importer
