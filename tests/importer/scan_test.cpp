// The site scan over real HTTP: the import families, whose client reaches a
// fixture website on loopback, started and polled through the job API as
// the admin app does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "importer/importer.h"
#include "importer/internal/scan.h"
#include "support/fixture_site.h"
#include "importer/import_family.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace kr::server {
namespace {

using testsupport::FixtureSite;


// The fixed sentence gives even an empty body enough visible text, so that the scan does not take
// the page for one built by scripts. Title and body are inserted as they are, so callers pass
// finished HTML.
std::string htmlPage(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
         "<p>Enough visible text on this page so that it does not look like a page built by scripts in the "
         "browser.</p></body></html>";
}

// Addresses go into the XML unescaped, so they must not contain an ampersand or an angle bracket.
std::string urlset(const std::vector<std::string>& locs) {
  std::string s = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const auto& l : locs) s += "<url><loc>" + l + "</loc></url>";
  return s + "</urlset>";
}

// Builds a sitemap that names other sitemaps instead of pages; the same rule on unescaped
// addresses holds.
std::string index(const std::vector<std::string>& locs) {
  std::string s = "<?xml version=\"1.0\"?><sitemapindex>";
  for (const auto& l : locs) s += "<sitemap><loc>" + l + "</loc></sitemap>";
  return s + "</sitemapindex>";
}

// One answer of the job API, with its body both raw and parsed. The views handed out by root()
// read from doc, so the Job must be kept while they are used.
struct Job {
  int status = 0;
  std::string body;
  std::optional<JSONDoc> doc;
  // Needs a body that parsed as JSON; doc is empty otherwise, so tests look at the status first
  // where an answer may differ.
  JSONView root() const { return doc->Root(); }
  // A missing key and an empty string both give "", so tests that care about absence use Find on
  // the root instead.
  std::string str(std::string_view key) const {
    auto v = root().Find(key);
    return v ? std::string(v->AsString()) : "";
  }
  // The found pages as "path source [title] [excluded]".
  std::vector<std::string> pages() const {
    std::vector<std::string> out;
    auto res = root().Find("result");
    // A failed or cancelled job has a null result and a running one has none, so both give an
    // empty list.
    if (!res || res->IsNull()) return out;
    auto ps = res->Find("pages");
    for (size_t i = 0; i < ps->Size(); ++i) {
      JSONView p = ps->Item(i);
      std::string s = std::string(p.Find("path")->AsString()) + " " + std::string(p.Find("source")->AsString());
      // Title and exclusion are optional: a fetched page reads "/a sitemap [Page A]", one that
      // failed reads "/b sitemap unreachable", and one recorded without a fetch may have neither.
      if (auto t = p.Find("title")) s += " [" + std::string(t->AsString()) + "]";
      if (auto e = p.Find("excluded")) s += " " + std::string(e->AsString());
      out.push_back(s);
    }
    return out;
  }
  // "level code message" of every log entry.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    auto l = root().Find("log");
    for (size_t i = 0; i < l->Size(); ++i) {
      JSONView e = l->Item(i);
      auto code = e.Find("code");
      // An entry without a code keeps both blanks, so it reads as level, two blanks, message.
      out.push_back(std::string(e.Find("level")->AsString()) + " " + (code ? std::string(code->AsString()) : "") +
                    " " + std::string(e.Find("message")->AsString()));
    }
    return out;
  }
};

class ImportScanTest : public ImportFamilyTest {
 protected:
  // The base must be set up first, as it provides the importer. The scan then reaches the test
  // hosts through the fixture's resolve list; the empty second argument means that no extra CA
  // file is used.
  void SetUp() override {
    ImportFamilyTest::SetUp();
    importer().SetTestNetwork(site_.Resolve(), "");
  }

  Job get(const std::string& target) {
    // The write token is needed even for reading, since the job routes answer 403 to a reader.
    Answer a = serve("GET", target, {bearer(writeToken_)});
    Job j{a.status, a.body, std::nullopt};
    // A body that is no JSON leaves doc empty rather than failing here, so that the caller can
    // still check the status.
    if (auto d = JSONDoc::Parse(a.body)) j.doc = std::move(*d);
    return j;
  }
  // Starts a scan; the answer is the 202 with the job's state.
  Job startScan(const std::string& body) {
    Answer a = serveBody("POST", "/api/v1/import/scan", body, {bearer(writeToken_)});
    Job j{a.status, a.body, std::nullopt};
    if (auto d = JSONDoc::Parse(a.body)) j.doc = std::move(*d);
    return j;
  }
  // Polls the job until it has ended, as the admin app does.
  Job wait(const std::string& id) {
    // At most 3000 rounds with 10 ms of sleep, so about 30 seconds plus the time of the requests.
    for (int i = 0; i < 3000; ++i) {
      Job j = get("/api/v1/import/jobs/" + id);
      // Anything but a running job ends the wait, also an answer such as 404, so the caller has to
      // check which state it got.
      if (j.status != 200 || j.str("status") != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "scan did not end";
    return get("/api/v1/import/jobs/" + id);
  }
  Job scan(const std::string& url, const std::string& extra = "") {
    // The extra text is pasted in before the closing brace and must begin with its own comma:
    // ",\"crawl\":true" gives {"url":"...","crawl":true}.
    Job started = startScan("{\"url\":\"" + url + "\"" + extra + "}");
    EXPECT_EQ(started.status, 202) << started.body;
    return wait(started.str("id"));
  }
  // The fixture listens on a port of its own, so every address in pages, sitemaps and expectations
  // has to be built here to carry that port.
  std::string U(const std::string& path, const std::string& host = "example.test") { return site_.URL(host, path); }

  FixtureSite site_;
};

TEST_F(ImportScanTest, SitemapsFromRobotsFirstFailingSecondRead) {
  site_.Put("example.test", "/", htmlPage("Home", "<a href=\"/linked-only\">x</a>"));
  site_.Put("example.test", "/robots.txt",
            "User-agent: *\nDisallow: /private\nSitemap: " + U("/missing.xml") + "\nSitemap: " + U("/index.xml") + "\n",
            "text/plain");
  // The index names itself first. Without a memory of the sitemaps already read, this would loop.
  site_.Put("example.test", "/index.xml", index({U("/index.xml"), U("/sm.xml"), U("/sm.gz")}), "application/xml");
  // Seven entries, of which only /a, /b/ and /private/p become pages. The relative address, the
  // foreign host, the PDF and the image are dropped, and /b/ is listed without its last slash.
  site_.Put("example.test", "/sm.xml",
            urlset({U("/a"), U("/b/"), "relative", "http://other.test/x", U("/doc.pdf"), U("/img.png"),
                    U("/private/p")}),
            "application/xml");
  // The content type says nothing about gzip, so the scan has to unpack the file without that
  // hint.
  site_.Put("example.test", "/sm.gz", testsupport::Gzip(urlset({U("/gz-page")})), "application/octet-stream");
  site_.Put("example.test", "/a", htmlPage("Page A", "<a href=\"/from-a\">x</a>"));

  Job j = scan(U("/"), ",\"respect_robots\":true");
  EXPECT_EQ(j.str("status"), "done") << j.body;
  EXPECT_EQ(j.str("phase_code"), "import.phaseHosts");
  // Only / and /a exist on the fixture. /b and /gz-page answer 404 and are kept as unreachable,
  // while /private/p is held back by robots.txt. Unusable pages thus stay in the list with a
  // reason.
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"/ start [Home]", "/a sitemap [Page A]", "/b sitemap unreachable",
                                                 "/gz-page sitemap unreachable", "/private/p sitemap robots"}));
  auto res = j.root().Find("result");
  auto maps = res->Find("sitemaps");
  // The index, sm.xml and sm.gz count; missing.xml, which answered 404, does not.
  ASSERT_EQ(maps->Size(), 3u);
  EXPECT_EQ(maps->Item(0).AsString(), U("/index.xml"));  // the self-naming index read once
  EXPECT_EQ(res->Find("base")->AsString(), "http://example.test:" + std::to_string(site_.Port()));
  EXPECT_FALSE(res->Find("js_rendered")->AsBool());
  EXPECT_EQ(site_.Hits("example.test", "/index.xml"), 1);
  EXPECT_EQ(site_.Hits("example.test", "/linked-only"), 0);  // no crawl with a sitemap
  // The 8 entries are the seven of sm.xml plus the one of sm.gz, counted before unusable addresses
  // are dropped; the 5 pages include the start page.
  EXPECT_EQ(j.log(), (std::vector<std::string>{
                         "warn import.sitemapUnreadable sitemap not readable: HTTP 404",
                         "info import.sitemapsRead 3 sitemap(s) with 8 entries read.",
                         "info import.pagesFound 5 pages found.",
                         "warn import.robotsExcluded 1 page(s) are blocked for search engines by robots.txt and "
                         "therefore deselected \u2013 check whether you want to import them anyway (e.g. legal "
                         "notice, privacy policy).",
                         "warn import.unreachableExcluded 2 page(s) could not be fetched and are therefore deselected.",
                     }));
  // The message text does not name the address that failed, so the raw body is searched for the
  // entry's url.
  EXPECT_NE(j.body.find("\"url\":\"" + U("/missing.xml") + "\",\"code\":\"import.sitemapUnreadable\""),
            std::string::npos);
  // The numbers are also sent apart from the English message, under the names that the client
  // needs to build its own text.
  EXPECT_NE(j.body.find("\"params\":{\"count\":8,\"sitemaps\":3}"), std::string::npos) << j.body;
  // The importer's own request headers.
  EXPECT_NE(site_.LastHeader("User-Agent").find("KorvaneCMS-Importer/1.0"), std::string::npos);
  EXPECT_EQ(site_.LastHeader("Accept-Language"), "de-DE,de;q=0.9,en;q=0.8");

  // The host analysis saw the start page and the sample page.
  EXPECT_NE(j.body.find("\"hosts\":[]"), std::string::npos) << j.body;
}

TEST_F(ImportScanTest, SitemapIndexStopsAtFiftyDocuments) {
  site_.Put("example.test", "/", htmlPage("Home", ""));
  std::vector<std::string> kids;
  for (int i = 0; i < 60; ++i) {
    kids.push_back(U("/s" + std::to_string(i) + ".xml"));
    site_.Put("example.test", "/s" + std::to_string(i) + ".xml", urlset({U("/p" + std::to_string(i))}));
  }
  site_.Put("example.test", "/sitemap.xml", index(kids));
  Job j = scan(U("/"));
  // The index itself is one of the 50 documents, so the children s0 to s48 are read and s49 is the
  // first one left alone.
  EXPECT_EQ(j.root().Find("result")->Find("sitemaps")->Size(), 50u);
  EXPECT_EQ(j.pages().size(), 50u);  // "/" and 49 pages
  EXPECT_EQ(site_.Hits("example.test", "/s49.xml"), 0);
}

TEST_F(ImportScanTest, MaxPagesClamped) {
  site_.Put("example.test", "/", htmlPage("Home", ""));
  std::vector<std::string> locs;
  // 600 addresses plus the start page are more than any limit below, so the page count shows the
  // limit that was applied.
  for (int i = 0; i < 600; ++i) locs.push_back(U("/p" + std::to_string(i)));
  site_.Put("example.test", "/sitemap.xml", urlset(locs));
  struct Case {
    const char* extra;
    size_t pages;
  } cases[] = {{",\"max_pages\":0", 500}, {",\"max_pages\":-1", 500}, {",\"max_pages\":6000", 500},
               {"", 500}, {",\"max_pages\":1", 1}, {",\"max_pages\":3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(scan(U("/"), c.extra).pages().size(), c.pages);
  }
}

TEST_F(ImportScanTest, CrawlWithoutSitemap) {
  // Linked pages ten levels deep: eight levels are fetched, the ninth page
  // is recorded without being fetched.
  for (int i = 0; i < 10; ++i) {
    // Page i links to page i + 1 with a relative address, so /l1 leads to /l2 and so on. The start
    // page written here is replaced below by one with more links.
    const std::string self = i == 0 ? "/" : "/l" + std::to_string(i);
    site_.Put("example.test", self, htmlPage("L" + std::to_string(i), "<a href=\"l" + std::to_string(i + 1) + "\">n</a>"));
  }
  site_.Put("example.test", "/",
            htmlPage("Home", "<a href=\"l1\">1</a><a href=\"/doc.pdf\">pdf</a><a href=\"http://other.test/\">o</a>"
                         "<a href=\"/q?page=2\">q</a><a href=\"/q?page=3\">q</a><a href=\"%zz\">broken</a>"
                         "<noscript><a href=\"/ns\">ns</a></noscript><a href=\"http://www.example.test:" +
                             std::to_string(site_.Port()) + "/www\">www</a><map><area href=\"/area\"></map>"));
  Job j = scan(U("/"));
  EXPECT_EQ(j.str("status"), "done") << j.body;
  const auto pages = j.pages();
  // /l8 has neither title nor reason because it was never fetched, and /l9 is missing because only
  // /l8 names it. The two /q links differ in their query alone and become one page.
  const std::vector<std::string> want = {
      "/ start [Home]", "/area crawl unreachable", "/l1 crawl [L1]", "/l2 crawl [L2]", "/l3 crawl [L3]",
      "/l4 crawl [L4]", "/l5 crawl [L5]", "/l6 crawl [L6]", "/l7 crawl [L7]", "/l8 crawl",
      "/ns crawl unreachable", "/q crawl unreachable", "/www crawl unreachable"};
  EXPECT_EQ(pages, want);
  EXPECT_EQ(site_.Hits("example.test", "/l8"), 0);
  EXPECT_EQ(site_.Hits("example.test", "/"), 1);  // the start document is not fetched again
  EXPECT_EQ(j.log()[0], "info import.noSitemap No sitemap found \u2013 following the links instead.");
  EXPECT_NE(std::find(j.log().begin(), j.log().end(), "warn import.notFetchable not fetchable: HTTP 404"), j.log().end());
  auto root = j.root();
  // Every recorded page counts as done, also /l8, which was not fetched, and those that failed;
  // otherwise the progress would stop short of the total of 13.
  EXPECT_EQ(root.Find("done")->AsInt(), 13);
  EXPECT_EQ(root.Find("total")->AsInt(), 13);
}

TEST_F(ImportScanTest, StartAddressWithPathAndRedirectToWWW) {
  site_.Redirect("example.test", "/de/start", U("/de/start", "www.example.test"));
  // Relative links resolve against the address the start page landed on,
  // as in a browser; the start page, which stands for "/", is fetched from
  // there, and a link back to it is no page of its own.
  site_.Put("www.example.test", "/de/start",
            htmlPage("Start DE", "<a href=\"kontakt\">k</a><a href=\"../de/start\">s</a><a href=\"/\">r</a>"));
  site_.Put("www.example.test", "/de/kontakt", htmlPage("Kontakt", "<a href=\"start\">s</a>"));
  // A trap: resolving "kontakt" against the site's root instead of /de/start would find this page,
  // and the zero hits below show that it was not asked for.
  site_.Put("www.example.test", "/kontakt", htmlPage("Wrong", ""));
  Job j = scan(U("/de/start"), ",\"crawl\":true");
  auto res = j.root().Find("result");
  ASSERT_TRUE(res && !res->IsNull()) << j.body;
  EXPECT_EQ(res->Find("base")->AsString(), "http://www.example.test:" + std::to_string(site_.Port()));
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"/ start [Start DE]", "/de/kontakt crawl [Kontakt]"}));
  // The start page has the path "/" but keeps the address it landed on, since that is where its
  // content comes from.
  EXPECT_EQ(res->Find("pages")->Item(0).Find("url")->AsString(), U("/de/start", "www.example.test"));
  EXPECT_EQ(site_.Hits("www.example.test", "/kontakt"), 0);
}

// A page that a <link rel="search"> names is a page of the site; other
// links name no page. A scan cut by max_pages says so.
TEST_F(ImportScanTest, SearchLinksAreFollowedAndTheLimitIsReported) {
  // The rel value is written with a capital to show that case does not matter. From /docs/ the
  // address ../search.html leads to /search.html, while the stylesheet and the alternate link must
  // add no page.
  site_.Put("example.test", "/docs/index.html",
            "<html><head><title>Docs</title><link rel=\"Search\" href=\"../search.html\">"
            "<link rel=stylesheet href=\"/s.css\"><link rel=alternate href=\"/feed.html\"></head><body>"
            "<a href=\"a.html\">a</a><a href=\"b.html\">b</a></body></html>");
  site_.Put("example.test", "/search.html", htmlPage("Search", ""));
  site_.Put("example.test", "/docs/a.html", htmlPage("A", ""));
  site_.Put("example.test", "/docs/b.html", htmlPage("B", ""));
  Job all = scan(U("/docs/index.html"), ",\"crawl\":true");
  EXPECT_EQ(all.pages(), (std::vector<std::string>{"/ start [Docs]", "/docs/a.html crawl [A]",
                                                   "/docs/b.html crawl [B]", "/search.html crawl [Search]"}));
  EXPECT_EQ(site_.Hits("example.test", "/feed.html"), 0);
  // The full scan ends with four pages, far below the default limit, so the warning must not
  // appear.
  for (const std::string& l : all.log()) EXPECT_EQ(l.find("import.pageLimitReached"), std::string::npos) << l;

  // The start page takes one of the two places, so one of the three linked pages is recorded and
  // the others are cut.
  Job cut = scan(U("/docs/index.html"), ",\"crawl\":true,\"max_pages\":2");
  EXPECT_EQ(cut.pages().size(), 2u);
  const auto log = cut.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "info import.pagesFound 2 pages found."), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "warn import.pageLimitReached The limit of 2 pages was reached; further pages of the site were "
                      "not recorded."),
            log.end())
      << cut.body;
}

// Which pages the host analysis reads follows the crawl's order, not which
// fetch ended first: the first linked page, answered last, is still read.
TEST_F(ImportScanTest, HostsFollowTheCrawlOrder) {
  std::string links;
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    links += "<a href=\"/p" + n + "\">" + n + "</a>";
    // /p1 gets no stored page, because its handler below answers instead.
    if (i > 1)
      site_.Put("example.test", "/p" + n, htmlPage("P" + n, "<img src=\"http://img" + n + ".test/x.png\">"));
  }
  site_.Put("example.test", "/", htmlPage("Home", links));
  site_.Handle("example.test", "/p1", [this](http::ResponseWriter& w, http::Request&) {
    // Answers once every other page was asked for (bounded, so a fault
    // cannot hang the test).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Holds /p1 back until /p8 has been requested, which makes it end late although it is linked
    // first. The scan has to fetch pages side by side for this to finish before the 20 seconds are
    // over.
    while (site_.Hits("example.test", "/p8") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FixtureSite::Write(w, 200, htmlPage("P1", "<img src=\"http://img1.test/x.png\">"), "text/html");
  });
  Job j = scan(U("/"), ",\"crawl\":true");
  ASSERT_EQ(j.str("status"), "done") << j.body;
  std::vector<std::string> hosts;
  auto hs = j.root().Find("result")->Find("hosts");
  for (size_t i = 0; i < hs->Size(); ++i) hosts.push_back(std::string(hs->Item(i).Find("host")->AsString()));
  // The order in the answer is not what is tested here, only which pages were read.
  std::sort(hosts.begin(), hosts.end());
  // Each page loads an image from a host of its own, so the hosts tell which pages were read: the
  // first five links. Had the order of completion counted, img1.test would be missing.
  EXPECT_EQ(hosts, (std::vector<std::string>{"img1.test", "img2.test", "img3.test", "img4.test", "img5.test"}));
}

TEST_F(ImportScanTest, RobotsDisallowAllExcludesAllButStart) {
  site_.Put("example.test", "/", htmlPage("Home", "<a href=\"/a\">a</a><a href=\"/b\">b</a>"));
  site_.Put("example.test", "/a", htmlPage("A", "<a href=\"/deeper\">d</a>"));
  site_.Put("example.test", "/robots.txt", "User-agent: *\nDisallow: /\n", "text/plain");
  Job j = scan(U("/"), ",\"respect_robots\":true");
  // The start page is kept although the rule covers it. /a is recorded but not fetched, so its
  // link to /deeper is never seen and the list ends at three pages.
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"/ start [Home]", "/a crawl robots", "/b crawl robots"}));
  EXPECT_EQ(site_.Hits("example.test", "/a"), 0);
  EXPECT_NE(j.body.find("\"code\":\"import.robotsExcluded\",\"params\":{\"count\":2}"), std::string::npos) << j.body;
  // Without respect_robots nothing is excluded.
  EXPECT_EQ(scan(U("/")).pages().size(), 4u);
}

TEST_F(ImportScanTest, RobotsTooLargeIsIgnored) {
  site_.Put("example.test", "/", htmlPage("Home", "<a href=\"/a\">a</a>"));
  // The rule stands at the very start and 2 MiB of filler follow. The whole file has to be
  // dropped, not cut and used.
  site_.Put("example.test", "/robots.txt", "User-agent: *\nDisallow: /\n" + std::string(2 << 20, '#'), "text/plain");
  Job j = scan(U("/"), ",\"respect_robots\":true");
  // /a does not exist on the fixture, so "unreachable" proves that it was asked for; with the rule
  // in force it would read "robots".
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"/ start [Home]", "/a crawl unreachable"}));
}

TEST_F(ImportScanTest, StartPageSizesAndFailures) {
  // 3 MiB is still accepted for a start page, while the 25 MiB of the next one are over the limit.
  site_.Put("example.test", "/big", htmlPage("Big", std::string(3 << 20, 'x')));
  site_.Put("example.test", "/huge", std::string(25 << 20, 'x'));
  // The first address is allowed, so the refusal has to come from checking the target of the
  // redirect as well.
  site_.Redirect("example.test", "/meta", "http://169.254.169.254/latest/meta-data/");
  site_.Redirect("example.test", "/loop", U("/loop"));
  EXPECT_EQ(scan(U("/big")).str("status"), "done");
  // The ending is the part of the message that tells the cause. The empty one for /loop matches
  // any text, so there only the error code and the prefix are checked.
  struct Case {
    const char* path;
    const char* ends;
  } cases[] = {
      {"/huge", "too large (over 20 MB)"},
      {"/nothing", "HTTP 404"},
      {"/meta", "connection to link-local/metadata addresses is not allowed"},
      {"/loop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Job j = scan(U(c.path));
    EXPECT_EQ(j.str("status"), "failed");
    EXPECT_EQ(j.str("error_code"), "import.startUnreachable");
    EXPECT_TRUE(j.str("error").starts_with("start page not reachable: ")) << j.str("error");
    EXPECT_TRUE(j.str("error").ends_with(c.ends)) << j.str("error");
    EXPECT_TRUE(j.root().Find("result")->IsNull());
    // The cause is also sent alone as a parameter, equal to the message without its fixed prefix.
    EXPECT_EQ(j.root().Find("error_params")->Find("error")->AsString(),
              j.str("error").substr(std::string("start page not reachable: ").size()));
  }
  // A start page that does not answer, cancelled: the job ends without
  // error.
  std::atomic<bool> seen{false}, release{false};
  site_.Handle("example.test", "/hang", [&](http::ResponseWriter& w, http::Request&) {
    seen = true;
    // Ends after about 5 seconds even if release is never set, so that the handler cannot block
    // for good.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FixtureSite::Write(w, 200, htmlPage("Late", ""), "text/html");
  });
  Job started = startScan("{\"url\":\"" + U("/hang") + "\"}");
  // The cancel is sent only once the request has reached the handler, so that it meets a fetch in
  // progress and not a job that has yet to begin.
  for (int i = 0; i < 1000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  serve("DELETE", "/api/v1/import/jobs/" + started.str("id"), {bearer(writeToken_)});
  // The wait comes before the release, so the job has to end while the site is still silent.
  Job j = wait(started.str("id"));
  release = true;
  EXPECT_EQ(j.str("status"), "cancelled");
  // The phase stays at the one the job was in when it was cancelled.
  EXPECT_EQ(j.str("phase_code"), "import.phaseStartPage");
  EXPECT_FALSE(j.root().Find("error"));
  EXPECT_TRUE(j.root().Find("result")->IsNull());
}

TEST_F(ImportScanTest, CancelDuringCrawlAndSideBySide) {
  // Counts the requests held by both sites together, so 2 is reached only when each scan waits on
  // its own slow page.
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  auto slow = [&](http::ResponseWriter& w, http::Request&) {
    waiting++;
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FixtureSite::Write(w, 200, htmlPage("Slow", ""), "text/html");
  };
  site_.Put("example.test", "/", htmlPage("Home", "<a href=\"/slow\">s</a>"));
  site_.Put("other.test", "/", htmlPage("Other", "<a href=\"/slow\">s</a>"));
  site_.Handle("example.test", "/slow", slow);
  site_.Handle("other.test", "/slow", slow);
  Job a = startScan("{\"url\":\"" + U("/") + "\"}");
  Job b = startScan("{\"url\":\"" + U("/", "other.test") + "\"}");
  // Both scans wait in their crawl at once.
  for (int i = 0; i < 1000 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If jobs ran one after the other, the second scan would not start while the first is held, and
  // the count would stay at 1.
  EXPECT_EQ(waiting.load(), 2);
  EXPECT_EQ(get("/api/v1/import/jobs/" + a.str("id")).str("phase_code"), "import.phaseCrawl");
  EXPECT_EQ(serve("DELETE", "/api/v1/import/jobs/" + a.str("id"), {bearer(writeToken_)}).status, 204);
  Job ca = wait(a.str("id"));
  // Read before the release, so the first scan ends by the cancel and not because its page
  // answered.
  EXPECT_EQ(ca.str("status"), "cancelled");
  EXPECT_TRUE(ca.root().Find("result")->IsNull());
  release = true;
  // The second scan is still held when the first is cancelled, and it must then finish as if
  // nothing had happened.
  EXPECT_EQ(wait(b.str("id")).str("status"), "done");
  // Cancelling an ended job: 204, its status kept.
  EXPECT_EQ(serve("DELETE", "/api/v1/import/jobs/" + b.str("id"), {bearer(writeToken_)}).status, 204);
  EXPECT_EQ(get("/api/v1/import/jobs/" + b.str("id")).str("status"), "done");
}

TEST_F(ImportScanTest, JobRoutes) {
  site_.Put("example.test", "/", htmlPage("Home", ""));
  Job started = startScan("{\"url\":\"" + U("/") + "\"}");
  ASSERT_EQ(started.status, 202);
  EXPECT_EQ(started.str("kind"), "scan");
  EXPECT_EQ(started.str("status"), "running");
  // While the job runs the key is left out altogether, which differs from the null result of a job
  // that ended without one.
  EXPECT_FALSE(started.root().Find("result"));
  const std::string id = started.str("id");
  Job done = wait(id);
  const size_t n = done.root().Find("log")->Size();
  ASSERT_GT(n, 0u);
  struct Case {
    std::string since;
    size_t entries;
  } cases[] = {{std::to_string(n), 0}, {std::to_string(n + 5), 0}, {"-1", 0}, {"abc", n}, {"1", n - 1}, {"", n}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(get("/api/v1/import/jobs/" + id + "?log_since=" + c.since).root().Find("log")->Size(), c.entries);
  }
  Job list = get("/api/v1/import/jobs");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.root().Size(), 1u);
  EXPECT_FALSE(list.root().Item(0).Find("result"));
  // The list shows the state of each job but leaves out the log entries and the result, which are
  // read from the job's own route.
  EXPECT_EQ(list.root().Item(0).Find("log")->Size(), 0u);

  EXPECT_EQ(get("/api/v1/import/jobs/0123456789abcdef").status, 404);
  EXPECT_EQ(serve("DELETE", "/api/v1/import/jobs/0123456789abcdef", {bearer(writeToken_)}).code(), "common.notFound");
  // One wrong scheme, two addresses without a host, and an empty one. All must be refused at the
  // start, before a job exists.
  for (const char* bad : {"ftp://example.test/", "https://", "http:///x", ""}) {
    SCOPED_TRACE(bad);
    Job j = startScan(std::string("{\"url\":\"") + bad + "\"}");
    EXPECT_EQ(j.status, 400);
    EXPECT_EQ(j.str("code"), "import.invalidURL");
  }
  EXPECT_EQ(startScan("{not json").status, 400);
  // A reader may not start or read jobs.
  EXPECT_EQ(serve("GET", "/api/v1/import/jobs", {bearer(readToken_)}).status, 403);
}

// An HTTPS website: openssl's test server serving a directory, with a
// certificate for www.example.test from a CA made for the test.
class TLSSite {
 public:
  // Any failure leaves port_ at 0, as a constructor run by a test has no result to return; the
  // test checks Port() before it goes on. The certificate names its host in subjectAltName, which
  // clients compare with the host they asked for.
  explicit TLSSite(const std::string& dir) : dir_(dir) {
    const std::string cmd =
        "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kr-test-ca -keyout ca.key "
        "-out ca.pem >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=www.example.test -keyout srv.key "
        "-out srv.csr >/dev/null 2>&1 && printf 'subjectAltName=DNS:www.example.test\\n' > ext && openssl x509 -req "
        "-in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    pid_ = fork();
    // The child leaves with _exit, so that exit handlers and buffers copied from the test process
    // are not run a second time.
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(1);
      // The output goes to a file because the parent learns the port from it.
      FILE* out = std::freopen("server.out", "w", stdout);
      (void)out;
      // Port 0 lets the system pick a free port. With -WWW the server answers with files relative
      // to its working directory, hence the chdir before.
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key", "srv.key",
             "-WWW", static_cast<char*>(nullptr));
      _exit(1);
    }
    // Waits up to about 5 seconds for the server to report its port, and reads the file anew in
    // each round.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(dir + "/server.out");
      std::stringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      // The line has to be complete before it is read, or a port written halfway would be taken,
      // such as 43 instead of 43210. The 17 is the length of the text before the port.
      if (auto k = text.find("ACCEPT 127.0.0.1:"); k != std::string::npos && text.find('\n', k) != std::string::npos)
        port_ = std::atoi(text.c_str() + k + 17);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TLSSite() {
    // pid_ is -1 when no server was started, and kill with -1 would signal every process it may
    // reach. The waitpid keeps the ended child from staying behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  std::string CA() const { return dir_ + "/ca.pem"; }
  // The stream is a temporary, so the file is written and closed when the statement ends, before a
  // request can ask for it.
  void Put(const std::string& name, const std::string& body) const { std::ofstream(dir_ + "/" + name) << body; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ImportScanTest, BareHTTPRedirectsToWWWOverHTTPS) {
  // Declared before the server, so it is destroyed after it: the directory must exist as long as
  // the server runs in it.
  kr::test::TempDir dir;
  TLSSite tls(dir.Path().string());
  ASSERT_GT(tls.Port(), 0) << "openssl s_server did not start";
  const std::string www = "https://www.example.test:" + std::to_string(tls.Port());
  // The second link names the bare host over http with the fixture's port, where /y.html does not
  // exist; only the TLS server has that file.
  tls.Put("home.html", htmlPage("TLS home", "<a href=\"/x.html\">x</a><a href=\"" + U("/y.html") + "\">bare</a>"));
  tls.Put("x.html", htmlPage("X", ""));
  tls.Put("y.html", htmlPage("Y", ""));
  site_.Redirect("example.test", "/", www + "/home.html");
  auto resolve = site_.Resolve();
  // The entries have the form host:port:address. The TLS server has a port of its own, so the
  // fixture's list does not cover it.
  resolve.push_back("www.example.test:" + std::to_string(tls.Port()) + ":127.0.0.1");
  importer().SetTestNetwork(resolve, tls.CA());

  Job j = scan(U("/"), ",\"crawl\":true");
  auto res = j.root().Find("result");
  ASSERT_TRUE(res && !res->IsNull()) << j.body;
  EXPECT_EQ(res->Find("base")->AsString(), www);
  // The bare host over http is the same site: its link is recorded and
  // fetched on the site's base.
  EXPECT_EQ(j.pages(), (std::vector<std::string>{"/ start [TLS home]", "/x.html crawl [X]", "/y.html crawl [Y]"}));

  // Without the test CA the certificate is refused.
  importer().SetTestNetwork(resolve, "");
  Job refused = scan(www + "/home.html");
  EXPECT_EQ(refused.str("error_code"), "import.startUnreachable");
}

// A failed import job (a stand-in run) still purges the page cache and
// announces the change, before its final state is written.
TEST_F(ImportScanTest, FailedImportJobStillPurgesAndAnnounces) {
  // Guards both seen and job, as the event may arrive on the thread of the job.
  std::mutex mu;
  std::vector<std::string> seen;
  std::shared_ptr<importer::Job> job;
  bus_.OnEvent([&](const api::Event& ev) {
    std::lock_guard lock(mu);
    if (ev.Name == "content.changed") seen.push_back(job ? job->Snapshot(0).Status : "?");
  });
  const uint64_t gen = cache_->Gen();
  {
    // Held until job is assigned. An event from a job that is quick to fail waits for the lock and
    // then finds the pointer set, instead of recording "?".
    std::lock_guard lock(mu);
    job = importer().start("import", [](const Context&, importer::Job&) {
      return importer::RunOutcome{"", Error::New("import.noPages", "no pages")};
    }).value();
  }
  Job done = wait(job->ID());
  EXPECT_EQ(done.str("status"), "failed");
  EXPECT_EQ(done.str("error_code"), "import.noPages");
  EXPECT_GT(cache_->Gen(), gen);
  std::lock_guard lock(mu);
  // Exactly one event, and the job still counted as running when it came. A client that sees the
  // final state can therefore rely on the cache being purged already.
  EXPECT_EQ(seen, (std::vector<std::string>{"running"}));
}


// Hostile pages: each of these once took the whole server down or kept a
// job running for minutes. The scan ends done and lists every page.
TEST_F(ImportScanTest, HostilePagesEndTheScanDone) {
  std::string svg = "<svg viewBox=\"0 0 10 10\">";
  // 300 elements with capitals inside their names, followed by custom elements within
  // foreignObject, on each of eight pages.
  for (int i = 0; i < 300; ++i) svg += "<linearGradient id=\"g" + std::to_string(i) + "\"><stop/></linearGradient>";
  svg += "<foreignObject><my-widget data-x=1>w</my-widget></foreignObject></svg>";
  std::string links;
  for (int i = 0; i < 8; ++i) {
    links += "<a href=\"/svg" + std::to_string(i) + "\">s</a>";
    site_.Put("example.test", "/svg" + std::to_string(i), htmlPage("SVG " + std::to_string(i), svg + "<x-card>c</x-card>"));
  }
  std::string noscripts;
  // None of these is closed, so the link stands behind 30000 opening tags, and /inside is found
  // only if the scan gets through them.
  for (int i = 0; i < 30000; ++i) noscripts += "<noscript>";
  site_.Put("example.test", "/noscript", htmlPage("Noscript", noscripts + "<a href=\"/inside\">in</a>"));
  site_.Put("example.test", "/inside", htmlPage("Inside", ""));
  std::string divs;
  // Unclosed div elements nest, so this gives a tree up to 400000 levels deep, on which a walk
  // that calls itself for each level could run out of stack.
  for (int i = 0; i < 400000; ++i) divs += "<div>";
  site_.Put("example.test", "/deep", htmlPage("Deep", divs));
  site_.Put("example.test", "/", htmlPage("Home", links + "<a href=\"/noscript\">n</a><a href=\"/deep\">d</a>" +
                                                  "<a href=\"/gone\">g</a>"));
  Job j = scan(U("/"));
  ASSERT_EQ(j.str("status"), "done") << j.body.substr(0, 2000);
  const auto pages = j.pages();
  for (const char* want : {"/deep crawl [Deep]", "/inside crawl [Inside]", "/svg7 crawl [SVG 7]",
                           "/gone crawl unreachable"})
    EXPECT_NE(std::find(pages.begin(), pages.end(), want), pages.end()) << want;
  const auto log = j.log();
  // The count of 1 stands for /gone alone, so every hostile page was fetched and not given up as
  // unreachable.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "warn import.unreachableExcluded 1 page(s) could not be fetched and are therefore deselected."),
            log.end());
}

// An index whose children all fail costs a bounded number of requests.
TEST_F(ImportScanTest, FailingSitemapChildrenAreBoundedAttempts) {
  site_.Put("example.test", "/", htmlPage("Home", ""));
  std::vector<std::string> kids;
  // None of these children exists, so each attempt ends in a 404. Failed documents do not count as
  // sitemaps read, so that limit alone would not end the attempts.
  for (int i = 0; i < 2000; ++i) kids.push_back(U("/missing" + std::to_string(i) + ".xml"));
  site_.Put("example.test", "/sitemap.xml", index(kids));
  Job j = scan(U("/"));
  EXPECT_EQ(j.str("status"), "done");
  int hits = 0;
  for (int i = 0; i < 2000; ++i) hits += site_.Hits("example.test", "/missing" + std::to_string(i) + ".xml");
  EXPECT_EQ(hits, static_cast<int>(importer::kMaxSitemapFetches) - 1);  // the index took one
}

// Stopping the import manager (as shutdown does) ends a job that waits on
// a stalled site, within the deadline.
TEST_F(ImportScanTest, StopEndsAStalledJobBeforeTheDeadline) {
  // Shared with the handler, which may still run after the test body.
  auto arrived = std::make_shared<std::atomic<bool>>(false), release = std::make_shared<std::atomic<bool>>(false);
  site_.Handle("example.test", "/", [arrived, release](http::ResponseWriter& w, http::Request&) {
    *arrived = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FixtureSite::Write(w, 200, htmlPage("Late", ""), "text/html");
  });
  Job started = startScan("{\"url\":\"" + U("/") + "\"}");
  ASSERT_EQ(started.status, 202);
  while (!*arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop is called while the handler still holds its answer, so the job can only end by being
  // stopped. A failure here does not leave the test, because release must still be set or the
  // handler would loop forever.
  EXPECT_TRUE(importer().Stop(std::chrono::steady_clock::now() + std::chrono::seconds(8)));
  *release = true;
  // The job can still be read after the manager has stopped, and it ends as cancelled, not as
  // failed.
  EXPECT_EQ(get("/api/v1/import/jobs/" + started.str("id")).str("status"), "cancelled");
}

}  // namespace
}  // namespace kr::server
