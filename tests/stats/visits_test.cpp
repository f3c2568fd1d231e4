// Visit counting: which requests count, the stored path and referrer, the
// visitor hash and its daily salt, downloads, the buffer's flushes, and the
// table of User-Agent answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "stats/internal/ua_cache.h"
#include "stats/visits.h"
#include "stats_fixture.h"
#include "store/accounts.h"
#include "store/sites.h"

namespace kr::server {
namespace {

// The extension decides first and its case doesn't matter: images, fonts and page data are no
// downloads, while anything else is, even a name without an extension. In "a.pdf/readme" the dot
// belongs to the directory. A range counts only if it starts at byte 0, so a resumed or seeking
// transfer isn't counted again.
TEST(IsDownloadTest, CountsDocumentsNotEmbeddedOrPartialRequests) {
  struct Case {
    const char* key;
    const char* dest;
    const char* range;
    bool download;
  };
  const Case cases[] = {
      {"a/report.pdf", "", "", true},
      {"a/report.PDF", "document", "bytes=0-", true},
      {"a/report.pdf", "", "bytes = 0 - 99", true},
      {"a/photo.JPG", "", "", false},
      {"a/logo.SVG", "", "", false},
      {"a/scan.tiff", "", "", false},
      {"a/font.woff2", "", "", false},
      {"a/data.json", "", "", false},
      {"a/app.js.map", "", "", false},
      {"a.pdf/readme", "", "", true},
      {"a/clip.mp4", "video", "", false},
      {"a/clip.mp4", "", "bytes=100-", false},
      {"a/archive.zip", "iframe", "", false},
      {"a/archive.zip", "IFRAME", "", true},  // the destination is compared exactly
      {"noextension", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.dest + " " + c.range);
    EXPECT_EQ(stats::IsDownload(c.key, c.dest, c.range), c.download);
  }
}

// Only one slash is removed, and a lone "/" stays. The limit is 300 bytes including the first
// slash: 1 + 298 leaves one byte, too few for the two of the umlaut, so the result has 299. With 1
// + 297 the character fits exactly and only the "b" is lost.
TEST(StatPathTest, OneTrailingSlashAndThreeHundredBytesOnACharacterBoundary) {
  const std::string umlaut = "\xC3\xBC";  // two bytes
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/about/", "/about"},
      {"/about//", "/about/"},
      {"/" + std::string(399, 'a'), "/" + std::string(299, 'a')},
      // Byte 300 would split the character: it is left out whole.
      {"/" + std::string(298, 'a') + umlaut + "b", "/" + std::string(298, 'a')},
      {"/" + std::string(297, 'a') + umlaut + "b", "/" + std::string(297, 'a') + umlaut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20) + " (" + std::to_string(c.in.size()) + " bytes)");
    EXPECT_EQ(stats::statPath(c.in), c.want);
  }
}

// The table answers as the uncached path does, through evictions and for
// strings too long to keep, and never holds more than its slots.
TEST(UACacheTest, AnswersAsUncachedAndStaysBounded) {
  // Both strings are longer than a key may be. In longBot the crawler's name comes after kMaxKey
  // filler bytes, so classifying only a shortened key would take it for no bot.
  const std::string longUA = "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 " + std::string(stats::UACache::kMaxKey, 'x');
  const std::string longBot = std::string(stats::UACache::kMaxKey, 'x') + " Googlebot/2.1";
  std::vector<std::string> uas = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.5.0",
      longUA,
      longBot,
  };
  // Builds 500 different strings that vary in system, version, device and bot. For example, 7
  // gives "Android 7", "Chrome/7", " Mobile" and " spider", while 9 gives neither of the last two.
  for (int i = 0; i < 500; i++) {
    uas.push_back("Mozilla/5.0 (Linux; Android " + std::to_string(i % 14) + ") Chrome/" + std::to_string(i) +
                  (i % 3 ? " Mobile" : "") + (i % 7 ? "" : " spider"));
  }
  stats::UACache cache;
  // The second pass asks for each string again, after the first has filled the table and pushed
  // entries out.
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string& ua : uas) {
      SCOPED_TRACE(ua.substr(0, 60));
      const stats::UACache::Entry& got = cache.Classify(ua);
      EXPECT_EQ(got.Class, stats::ClassifyUA(ua));
      ASSERT_TRUE(got.Text);
      // Many strings share a class, so the class alone wouldn't show an entry that belongs to
      // another string. The text does.
      EXPECT_EQ(*got.Text, ua);
      EXPECT_LE(cache.Size(), stats::UACache::kSlots);
      // Holds only because strings longer than kMaxKey are never kept.
      EXPECT_LE(cache.Bytes(), stats::UACache::kSlots * stats::UACache::kMaxKey);
    }
  }
  const stats::UAClass firefox = cache.Classify(uas[0]).Class;
  EXPECT_FALSE(firefox.Bot);
  EXPECT_EQ(firefox.Kind, (api::UserAgentKind{"Firefox", "Linux", "Desktop"}));
  EXPECT_TRUE(cache.Classify(uas[2]).Class.Bot);
  EXPECT_TRUE(cache.Classify(longBot).Class.Bot);
  EXPECT_EQ(cache.Classify(longUA).Class.Kind.Browser, "Chrome");
}

class VisitsTest : public StatsTest {
 protected:
  // The home website as the store finds it by host, with its domains. If the lookup fails, the
  // test is marked failed and goes on with an empty page.
  store::Page homePage() {
    auto p = store::SiteForHost(*store_, "home.test");
    EXPECT_TRUE(p);
    return p.value_or(store::Page{});
  }
  // Asks visitEvent directly: nothing is buffered or stored, and nullopt means that the request
  // doesn't count. Without a `site` the home website is used.
  std::optional<store::StatEvent> event(const std::string& method, std::vector<std::pair<std::string, std::string>> h,
                                        bool signedIn = false, const std::string& remote = "203.0.113.7:5000",
                                        const std::optional<store::Page>& site = std::nullopt) {
    auto req = http::Request::Make(method, "/about");
    EXPECT_TRUE(req);
    for (const auto& [k, v] : h) req->Header().Add(k, v);
    req->SetHost("home.test");
    req->SetRemoteAddr(remote);
    return statsFamily().visits().visitEvent(*req, site ? *site : homePage(), signedIn);
  }
  // The referrer bucket of a request to the home website. An empty `referer` sends no header at
  // all, which isn't the same as an empty one.
  std::string referrer(const std::string& target, const std::string& referer, const std::string& host = "home.test") {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req);
    if (!referer.empty()) req->Header().Add("Referer", referer);
    req->SetHost(host);
    return stats::referrerOf(*req, homePage());
  }
};

TEST_F(VisitsTest, WhichRequestsCount) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool signedIn;
    bool counts;
  };
  const Case cases[] = {
      {"a browser", "GET", {{"User-Agent", kBrowser}}, false, true},
      {"HEAD", "HEAD", {{"User-Agent", kBrowser}}, false, false},
      {"POST", "POST", {{"User-Agent", kBrowser}}, false, false},
      {"no User-Agent", "GET", {}, false, false},
      {"a crawler", "GET", {{"User-Agent", "Mozilla/5.0 (compatible; Googlebot/2.1)"}}, false, false},
      {"BOT in capitals", "GET", {{"User-Agent", "SOMEBOT 1.0"}}, false, false},
      {"curl", "GET", {{"User-Agent", "curl/8.5.0"}}, false, false},
      {"a feed reader", "GET", {{"User-Agent", "Mozilla/5.0 FeedFetcher"}}, false, false},
      {"Sec-Purpose prefetch", "GET", {{"User-Agent", kBrowser}, {"Sec-Purpose", "prefetch;prerender"}}, false, false},
      {"Purpose prefetch", "GET", {{"User-Agent", kBrowser}, {"Purpose", "prefetch"}}, false, false},
      {"X-Moz prefetch", "GET", {{"User-Agent", kBrowser}, {"X-Moz", "prefetch"}}, false, false},
      {"Prefetch in capitals is no prefetch", "GET", {{"User-Agent", kBrowser}, {"Purpose", "Prefetch"}}, false, true},
      {"signed in", "GET", {{"User-Agent", kBrowser}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = event(c.method, c.headers, c.signedIn);
    // Has to stop the test on a mismatch, since the checks below read the event.
    ASSERT_EQ(e.has_value(), c.counts);
    if (!e) continue;
    EXPECT_EQ(e->Day, "2024-03-10");
    EXPECT_EQ(e->RootID, home_);
    // The hash is 24 lower-case hex digits, so neither the address nor the User-Agent can be read
    // from the stored event.
    EXPECT_EQ(e->Hash.size(), 24u);
    EXPECT_EQ(e->Hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(VisitsTest, OneHashPerVisitorWebsiteAndDayAndANewSaltAfterLocalMidnight) {
  const auto ua = std::vector<std::pair<std::string, std::string>>{{"User-Agent", kBrowser}};
  auto other = store::SiteForHost(*store_, "other.test");
  ASSERT_TRUE(other);
  const std::string first = event("GET", ua)->Hash;
  EXPECT_EQ(event("GET", ua)->Hash, first);
  // From here each line changes one ingredient of the hash and keeps the rest: the address, the
  // User-Agent, then the website. A visitor therefore can't be followed from one website to
  // another.
  EXPECT_NE(event("GET", ua, false, "203.0.113.8:5000")->Hash, first);
  EXPECT_NE(event("GET", {{"User-Agent", std::string(kBrowser) + " x"}})->Hash, first);
  EXPECT_NE(event("GET", ua, false, "203.0.113.7:5000", *other)->Hash, first);

  // 23:59:59 and 00:00:00 in Berlin (UTC+1): the day and its salt change.
  now_ = 1710111599;
  EXPECT_EQ(event("GET", ua)->Day, "2024-03-10");
  EXPECT_EQ(event("GET", ua)->Hash, first);
  // Eleven hours after kNoon it is 23:00 on 10 March in UTC but midnight in Berlin, so the new day
  // shows that the local calendar decides.
  now_ = 1710111600;
  auto next = event("GET", ua);
  EXPECT_EQ(next->Day, "2024-03-11");
  EXPECT_NE(next->Hash, first);
  // Only the new day's salt is left. Without the old one, the hashes of the day before can't be
  // computed again.
  auto days = exec("SELECT group_concat(day) FROM stats_salt");
  EXPECT_EQ(days, "2024-03-11");
}

TEST_F(VisitsTest, ReferrerBuckets) {
  struct Case {
    const char* name;
    std::string target, referer;
    std::string want;
  };
  const Case cases[] = {
      {"none", "/about", "", "(direkt)"},
      {"unparsable", "/about", "not a url at all", "(direkt)"},
      {"without a host", "/about", "/relative/path", "(direkt)"},
      {"another host with capitals, www and port", "/about", "https://WWW.Search.Example:8443/q?x=1",
       "search.example"},
      {"the request's own host", "/about", "https://www.home.test/", "(direkt)"},
      {"a domain of the website", "/about", "http://home-alias.test/x", "(direkt)"},
      {"a domain of the website with www", "/about", "http://www.home-alias.test/x", "(direkt)"},
      {"another website of this server", "/about", "http://other.test/", "other.test"},
      {"utm_source trimmed and lower-cased", "/about?utm_source=%20News%20Letter%20", "https://x.example/",
       "news letter"},
      {"utm_source of 70 bytes", "/about?utm_source=" + std::string(70, 'A'), "",
       std::string(60, 'a') + " \xE2\x80\xA6"},
      // "ö" spans bytes 60 and 61: the cut falls before it, never inside it.
      {"utm_source cut inside a character", "/about?utm_source=" + std::string(59, 'A') + "%C3%96%C3%96",
       "", std::string(59, 'a') + " \xE2\x80\xA6"},
      {"an empty utm_source", "/about?utm_source=%20%20", "https://x.example/", "x.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(referrer(c.target, c.referer), c.want);
  }
}

TEST_F(VisitsTest, PageViewsAreCountedOnEveryRoadButNeverWrittenOnTheRequestPath) {
  ASSERT_EQ(browse("/about").status, 200);  // rendered and cached; makes the day's salt
  // Taken after the first view, because that one has to write the day's salt. From then on the
  // number of changed rows must stand still.
  const int before = writes();
  for (int i = 0; i < 3; i++) ASSERT_EQ(browse("/about/").status, 200);  // from the cache
  EXPECT_EQ(writes(), before) << "a counted view wrote to the store";
  EXPECT_EQ(visit("/about", {{"User-Agent", "curl/8"}}).status, 200);
  EXPECT_EQ(visit("/about", {{"User-Agent", kBrowser}, cookie()}).status, 200);  // signed in
  // A page that isn't found is no view, although a browser asked for it.
  EXPECT_EQ(browse("/missing").status, 404);
  auto f = figures(home_);
  // One view to fill the cache and three from it. The requests by curl, by the signed-in user and
  // for the missing page add nothing. The same address and browser make one visitor, and "/about/"
  // is stored as "/about".
  EXPECT_EQ(f.Views, 4);
  EXPECT_EQ(f.Visitors, 1);
  ASSERT_EQ(f.Pages.size(), 1u);
  EXPECT_EQ(f.Pages[0].Name, "/about");
  EXPECT_EQ(f.Dims["browser"].size(), 1u);
  EXPECT_EQ(f.Dims["browser"][0].Name, "Chrome");
  EXPECT_EQ(f.Dims["referrer"][0].Name, "(direkt)");
  EXPECT_EQ(views(other_), 0);
}

TEST_F(VisitsTest, DownloadsCountAfterASuccessfulAnswerOnly) {
  // Puts a file into the media directory without an upload. The temporary stream closes at the end
  // of its statement, so the bytes are on disk before the first request.
  auto stored = [&](const std::string& key, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(dir_.File("media")) / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  stored("docs/report.PDF", "%PDF-1.4 report");
  stored("docs/logo.SVG", "<svg/>");
  // This download counts as well, hence the 1 below. Its Last-Modified value lets a later case ask
  // conditionally and get a 304.
  auto sent = browse("/media/docs/report.PDF");
  ASSERT_EQ(sent.status, 200);
  const std::string modified(sent.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    int64_t counted;
  };
  const Case cases[] = {
      {"a range from byte 0", "/media/docs/report.PDF", {{"Range", "bytes=0-3"}}, 206, 1},
      {"a later range", "/media/docs/report.PDF", {{"Range", "bytes=4-"}}, 206, 0},
      {"a conditional request", "/media/docs/report.PDF", {{"If-Modified-Since", modified}}, 304, 1},
      {"an SVG", "/media/docs/logo.SVG", {}, 200, 0},
      {"a missing file", "/media/docs/none.pdf", {}, 404, 0},
      {"embedded", "/media/docs/report.PDF", {{"Sec-Fetch-Dest", "iframe"}}, 200, 0},
      {"signed in", "/media/docs/report.PDF", {cookie()}, 200, 0},
      {"an API token only", "/media/docs/report.PDF", {bearer(readToken_)}, 200, 1},
  };
  // A running total over all websites. Each case adds its `counted`, so a wrong count shows up at
  // the case that caused it. A 304 counts like a full answer, and a bearer token, unlike the
  // session cookie, doesn't make the visitor signed in.
  int64_t want = downloads(0);
  EXPECT_EQ(want, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browse(c.path, c.headers).status, c.status);
    want += c.counted;
    EXPECT_EQ(downloads(0), want);
  }
  auto f = figures(home_);
  // Stops here if the list is empty, since the next line reads its first entry.
  ASSERT_FALSE(f.Downloads.empty());
  EXPECT_EQ(f.Downloads[0].Name, "/media/docs/report.PDF");
  EXPECT_EQ(f.Views, 0) << "downloads are no page views";
}

TEST_F(VisitsTest, TheThousandthEventFlushesAtOnceAndTheWriterFlushesAtItsEnd) {
  auto req = http::Request::Make("GET", "/about");
  ASSERT_TRUE(req);
  req->Header().Add("User-Agent", kBrowser);
  req->SetHost("home.test");
  stats::Visits& v = statsFamily().visits();
  const store::Page site = homePage();
  // One short of the limit at which the buffer is flushed, so nothing may have reached the store
  // yet.
  for (int i = 0; i < 999; i++) v.Track(*req, site, false);
  // Reads the store directly. figures() would flush the buffer first and hide what this test is
  // about. A failed read gives -1, which can't be mistaken for an empty store.
  auto stored = [&] {
    auto r = store::Stats(*store_, home_, "2024-03-10", "2024-03-10", 50);
    return r ? r->Views : -1;
  };
  EXPECT_EQ(stored(), 0);
  v.Track(*req, site, false);
  // The flush runs on a task of its own: wait for it, without a fixed pause.
  for (int i = 0; i < 500 && stored() != 1000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored(), 1000);

  // A single event, far below the limit, so only the writer's last flush can bring it into the
  // store.
  v.Track(*req, site, false);
  Context ctx = Context::Background().WithCancel();
  std::thread writer([&] { v.Writer(ctx); });
  // The cancellation may arrive before the writer has begun to wait or while it waits. In both
  // cases it must flush before it returns, and join makes sure that it has.
  ctx.Cancel();
  writer.join();
  EXPECT_EQ(stored(), 1001);
}

// Full buffers are written by the object's one flusher while requests keep
// counting: every view of many threads arrives, none twice.
TEST_F(VisitsTest, ViewsOfManyThreadsAreAllWrittenThroughFullBufferFlushes) {
  // A small limit makes the 2000 views below fill the buffer again and again. It is set before the
  // threads start, since they go on to use the same object without a lock in this test.
  ServerTestAccess::opts(statsFamily().visits()).FlushAt = 50;
  stats::Visits& v = statsFamily().visits();
  const store::Page site = homePage();
  auto stored = [&] {
    auto r = store::Stats(*store_, home_, "2024-03-10", "2024-03-10", 50);
    return r ? r->Views : -1;
  };
  // 8 threads with 250 views each make 2000.
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread has
    // a request and a User-Agent of its own, so the eight threads count as eight visitors.
    ts.emplace_back([&, t] {
      auto req = http::Request::Make("GET", "/about");
      ASSERT_TRUE(req);
      req->Header().Add("User-Agent", std::string(kBrowser) + " t" + std::to_string(t));
      req->SetHost("home.test");
      for (int i = 0; i < kEach; i++) v.Track(*req, site, false);
    });
  }
  for (auto& t : ts) t.join();
  // Ends as soon as anything is stored, or after about 5 seconds. Negative values from a failed
  // read keep it waiting too.
  for (int i = 0; i < 500 && stored() <= 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(stored(), 0);  // written without a call to Flush
  v.Flush();
  // Flush writes what is still buffered, but a batch taken earlier may still be on its way to the
  // store. The total is therefore awaited and then compared exactly, which catches lost views as
  // well as doubled ones.
  for (int i = 0; i < 500 && stored() != kThreads * kEach; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored(), kThreads * kEach);
  auto r = store::Stats(*store_, home_, "2024-03-10", "2024-03-10", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Visitors, kThreads);
}

// The threads' views wait apart until a flush, but a visitor's first view
// of the day stays the one that gives the dimensions, whichever thread
// counted it: here the view with the search engine's referrer, counted on
// a later thread between two views of an earlier one.
TEST_F(VisitsTest, TheFirstViewGivesTheReferrerWhicheverThreadCountedIt) {
  stats::Visits& v = statsFamily().visits();
  const store::Page site = homePage();
  // Counts one view of /about. The User-Agent is the same each time, so the address alone decides
  // which visitor it is.
  auto track = [&](const std::string& remote, const std::string& referer) {
    auto req = http::Request::Make("GET", "/about");
    ASSERT_TRUE(req);
    req->Header().Add("User-Agent", kBrowser);
    if (!referer.empty()) req->Header().Add("Referer", referer);
    req->SetHost("home.test");
    req->SetRemoteAddr(remote);
    v.Track(*req, site, false);
  };
  // The two latches fix the order of the three views across threads: the earlier thread counts .9,
  // the later one counts .7 with the search engine, then the earlier one counts .7 again.
  std::latch tookTurn(1), goOn(1);
  std::thread earlier([&] {
    track("203.0.113.9:5000", "");  // another visitor, so that this thread counts first
    tookTurn.count_down();
    goOn.wait();
    track("203.0.113.7:5000", "https://home.test/");
  });
  tookTurn.wait();
  // Joined at once, so this view is counted before goOn lets the earlier thread continue.
  std::thread([&] { track("203.0.113.7:5000", "https://search.example/?q=x"); }).join();
  goOn.count_down();
  earlier.join();
  auto f = figures(home_);
  EXPECT_EQ(f.Views, 3);
  EXPECT_EQ(f.Visitors, 2);
  // A map, because the order of the rows doesn't matter here.
  std::map<std::string, int64_t> referrers;
  for (const auto& row : f.Dims["referrer"]) referrers[row.Name] = row.Visitors;
  // Visitor .9 gives "(direkt)" and visitor .7 "search.example". If the views were merged thread
  // by thread, the earlier thread's second view would come first for .7 and "(direkt)" would have
  // 2.
  EXPECT_EQ(referrers, (std::map<std::string, int64_t>{{"(direkt)", 1}, {"search.example", 1}}));
}

}  // namespace
}  // namespace kr::server
