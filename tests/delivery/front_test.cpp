// The public front door over a real Server: the order of servePage, the
// website choice, the page cache's answers and the 404 road.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "delivery/delivery_family.h"
#include "support/raw_client.h"
#include "delivery/page_cache.h"
#include "delivery/front_door.h"
#include "delivery/render_gate.h"
#include "util/url.h"
#include "util/log.h"

namespace kr::delivery {

namespace {

// The log sink is a free function and cannot reach the fixture, so this points to the running
// test's log_. It is null between tests, and lines are then dropped.
std::vector<std::string>* gFrontLog = nullptr;
void captureFrontLog(std::string_view line) {
  if (gFrontLog) gFrontLog->emplace_back(line);
}

}  // namespace

// Two websites with a page /about each: Home owns home.test, while Other has no domain and answers
// for every unknown host. Test seams stand in for the sitemap, the shared preview, redirects and
// the 404 log, and write into handed_ so that a test can see who took a request.
class FrontTest : public DeliveryFamilyTest {
 protected:
  void SetUp() override {
    DeliveryFamilyTest::SetUp();
    gFrontLog = &log_;
    log::SetSink(captureFrontLog);
    home_ = site("Home", "home.test");
    other_ = site("Other", "");
    // One statement sets the flag on every root page: true for Other and false for the rest, so
    // there is exactly one default website.
    exec("UPDATE pages SET default_site = (id = " + std::to_string(other_) + ") WHERE parent_id IS NULL");
    page(home_, "about", R"(,"html":"ABOUT {{ page.title }}")");
    page(home_, "draft", R"(,"html":"DRAFT","published":false)");
    page(home_, "fresh", R"(,"html":"FRESH","no_cache":true)");
    // An "if" without a condition cannot be rendered; this page stands for any template error.
    page(home_, "broken", R"(,"html":"{% if %}")");
    page(home_, "gone", R"(,"html":"{{ not_found() }}")");
    page(other_, "about", R"(,"html":"OTHER ABOUT")");
    auto& seams = ServerTestAccess::opts(family<FrontDoor>()).Hooks;
    // Returning true tells the front door that the request is answered. The seam records the file
    // name it was given, which shows which paths count as sitemaps.
    seams.SitemapFile = [this](http::ResponseWriter& w, http::Request&, std::string_view file) {
      handed_.push_back("sitemap " + std::string(file));
      w.Write("SITEMAP");
      return true;
    };
    seams.SharedPreview = [this](http::ResponseWriter& w, http::Request&) {
      handed_.push_back("shared preview");
      w.Write("SHARED");
      return true;
    };
    // Returning false lets the request go on to the 404 answer, so each path but /old passes
    // through untouched.
    seams.TryRedirect = [](http::ResponseWriter& w, http::Request& r, const store::Page&) {
      if (r.Path() != "/old") return false;
      http::Redirect(w, r, "/about", 301);
      return true;
    };
    seams.LogNotFound = [this](http::Request& r, const store::Page& s) {
      handed_.push_back("404 log " + std::to_string(s.ID) + " " + r.Path());
    };
  }
  // log_ goes away with the fixture, so neither the sink nor the pointer may outlast the test; a
  // later log line would be written into a destroyed vector.
  void TearDown() override {
    log::SetSink(nullptr);
    gFrontLog = nullptr;
  }

  // Runs the request through the handler without a socket. No cookie is kept between calls, so a
  // test that needs a session or a chosen website must send it each time. The host is set apart
  // from the target because it decides the website.
  Answer visit(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& host = "home.test") {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    req->SetHost(host);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  int64_t home_ = 0, other_ = 0;
  std::vector<std::string> handed_;
  std::vector<std::string> log_;
};

TEST_F(FrontTest, ServePageFollowsItsOrder) {
  // The website's ID is known only at run time, so the handed column says HOME and the loop puts
  // the number in. Header Get gives "" for a header that was not sent, which is how a missing
  // X-Cache is checked.
  struct Case {
    const char* name;
    std::string target;
    bool signedIn;
    int status;
    const char* xcache;  // "" when the answer has none
    const char* mark;    // text the body holds
    const char* handed;  // what a seam saw, "" for none
  };
  // The rows share one page cache, so order counts: "page" and the visitor's "/broken" expect MISS
  // and must be the first to ask for their path. A sitemap number runs from 1 to 9999 without a
  // leading zero; 0, 01 and 10000 are looked up as pages.
  const Case cases[] = {
      {"sitemap 1", "/sitemap-1.xml", false, 200, "", "SITEMAP", "sitemap sitemap-1.xml"},
      {"sitemap 9999", "/sitemap-9999.xml", false, 200, "", "SITEMAP", "sitemap sitemap-9999.xml"},
      {"sitemap 0 is a page path", "/sitemap-0.xml", false, 404, "", "This page does not exist.", "404 log HOME /sitemap-0.xml"},
      {"sitemap 01 is a page path", "/sitemap-01.xml", false, 404, "", "This page does not exist.",
       "404 log HOME /sitemap-01.xml"},
      {"sitemap 10000 is a page path", "/sitemap-10000.xml", false, 404, "", "This page does not exist.",
       "404 log HOME /sitemap-10000.xml"},
      {"page", "/about", false, 200, "MISS", "ABOUT about", ""},
      {"visitor preview=1 reads published pages", "/draft?preview=1", false, 404, "", "This page does not exist.",
       "404 log HOME /draft"},
      {"signed-in preview shows drafts", "/draft?preview=1", true, 200, "BYPASS", "DRAFT", ""},
      {"signed-in preview ignores kr_preview", "/draft?preview=1&kr_preview=x", true, 200, "BYPASS", "DRAFT", ""},
      {"kr_preview without a value", "/about?kr_preview", false, 200, "", "SHARED", "shared preview"},
      {"no_cache page", "/fresh", false, 200, "BYPASS", "FRESH", ""},
      {"redirect on the 404 road", "/old", false, 301, "", "", ""},
      {"missing page is logged", "/missing", false, 404, "", "This page does not exist.",
       "404 log HOME /missing"},
      {"not_found() in a template", "/gone", false, 404, "", "This page does not exist.", "404 log HOME /gone"},
      {"render error hidden from visitors", "/broken", false, 500, "MISS", "The page could not be rendered.", ""},
      {"render error shown when signed in", "/broken", true, 500, "", "HTML: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the check below, which reads the first record, would see that of an earlier
    // row.
    handed_.clear();
    std::vector<std::pair<std::string, std::string>> h;
    if (c.signedIn) h.push_back(cookie());
    Answer a = visit(c.target, h);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header.Get("X-Cache"), c.xcache);
    // An empty mark is found at position 0 of any body, so the redirect row passes this check
    // whatever its body holds.
    EXPECT_NE(a.body.find(c.mark), std::string::npos) << a.body;
    std::string handed = c.handed;
    if (auto at = handed.find("HOME"); at != std::string::npos) handed.replace(at, 4, std::to_string(home_));
    EXPECT_EQ(handed_.empty() ? "" : handed_.front(), handed);
    // Answers that depend on the session or may soon change must not be stored by a browser or
    // proxy.
    if (std::string_view(c.xcache) == "BYPASS" || c.status == 404) {
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    }
  }
}

TEST_F(FrontTest, HitAnswersTheSameBytesAndTagAs304WhenAsked) {
  Answer miss = visit("/about");
  ASSERT_EQ(miss.header.Get("X-Cache"), "MISS");
  const std::string tag(miss.header.Get("ETag"));
  // Sixteen characters between two quotes; the tests below cut the tag at these positions.
  EXPECT_EQ(tag.size(), 18u);
  // no-cache lets a browser keep the page but makes it ask again each time, which is what gives
  // the 304 answers their use.
  EXPECT_EQ(miss.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(miss.header.Get("Vary"), "Accept-Encoding");
  Answer hit = visit("/about");
  EXPECT_EQ(hit.header.Get("X-Cache"), "HIT");
  EXPECT_EQ(hit.header.Get("ETag"), tag);
  EXPECT_EQ(hit.body, miss.body);

  struct Case {
    const char* name;
    std::string inm;
    int status;
  };
  // The tag may stand anywhere in a list, and its weak form with W/ matches too. "*" and
  // unreadable text count as no match and get the full page.
  const Case cases[] = {
      {"current tag", tag, 304},
      {"weak form in a list", "\"0000000000000000\", W/" + tag, 304},
      {"stale tag", "\"0000000000000000\"", 200},
      {"star", "*", 200},
      {"junk", "\x01\xff;,", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = visit("/about", {{"If-None-Match", c.inm}});
    EXPECT_EQ(a.status, c.status);
    // A 304 has no body but still carries the current tag.
    EXPECT_EQ(a.body.empty(), c.status == 304);
    EXPECT_EQ(a.header.Get("ETag"), tag);
  }
  // A miss answers 304 as well.
  ASSERT_EQ(call("DELETE", "/api/v1/cache").status, 204);
  // The page is rendered afresh after the purge and yields the same tag, so a browser's copy stays
  // good when the cache is emptied.
  Answer again = visit("/about", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header.Get("X-Cache"), "MISS");
}

// Past the query variants the cache keeps, every request renders: its
// answer is compressed for that request alone (fast, only for a client that
// takes gzip), while the kept variants keep their best-compressed form.
TEST_F(FrontTest, VariantsPastTheKeptOnesAreCompressedPerRequest) {
  // The page does not print its query, so all its variants are the same document and their bodies
  // and tags can be compared.
  std::string html;
  for (int i = 0; i < 200; ++i) html += "<p>Entry number " + std::to_string(i) + " about things</p>";
  page(home_, "long", R"(,"html":")" + html + "\"");
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  // Asked first, so v=0 takes one of the places the cache keeps for this path.
  Answer kept = visit("/long?v=0", gzip);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.header.Get("Content-Encoding"), "gzip");
  // The quote and the sixteen characters fill positions 0 to 16, so the part from 17 on is the
  // suffix for the compressed form and the closing quote.
  EXPECT_EQ(kept.header.Get("ETag").substr(17), "-gz\"");
  // Fills the remaining places, from v=1 up to one below the constant. After that a new query of
  // this path is no longer kept.
  for (int i = 1; i < PageCache::kVariantsPerPath; ++i) visit("/long?v=" + std::to_string(i));
  // v=1 was stored by a request without gzip and is a hit for one with it, so one entry serves
  // both kinds of client.
  ASSERT_EQ(visit("/long?v=1", gzip).header.Get("X-Cache"), "HIT");

  Answer plain = visit("/long?v=past");
  EXPECT_EQ(plain.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(plain.header.Get("Content-Encoding"), "");
  ASSERT_NE(plain.body.find(html), std::string::npos);
  // The kept variant holds the best form of the same document.
  EXPECT_TRUE(kept.body == gzipBytes(plain.body));
  const std::string tag(plain.header.Get("ETag"));
  // The first 17 characters agree between the two variants; only the suffix tells the forms apart.
  EXPECT_EQ(tag, std::string(kept.header.Get("ETag").substr(0, 17)) + "\"");
  // The same address was asked just before, and it is still a MISS: the variant was rendered again
  // and not stored.
  Answer packed = visit("/long?v=past", gzip);
  EXPECT_EQ(packed.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(packed.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header.Get("Vary"), "Accept-Encoding");
  EXPECT_TRUE(packed.body == gzipBytes(plain.body, kGzipFast));
  // The fast form has different bytes from the best one, so it needs a tag of its own: "-gzf" and
  // not "-gz".
  EXPECT_EQ(packed.header.Get("ETag"), tag.substr(0, 17) + "-gzf\"");
  // Each form's tag answers 304 for its own form.
  auto withTag = gzip;
  withTag.emplace_back("If-None-Match", std::string(packed.header.Get("ETag")));
  EXPECT_EQ(visit("/long?v=past", withTag).status, 304);
  EXPECT_EQ(visit("/long?v=past", {{"If-None-Match", tag}}).status, 304);
}

TEST_F(FrontTest, CacheKeysFollowWebsiteHostPathAndQuery) {
  struct Case {
    const char* name;
    std::string target, host;
    const char* xcache;
  };
  // The rows build on each other: each HIT repeats a request that an earlier row stored. Moving or
  // removing a row changes the results of those after it.
  const Case cases[] = {
      {"first", "/about", "home.test", "MISS"},
      // The page's addresses follow the host it was asked under.
      {"own domain in capitals with a port", "/about", "HOME.test:8080", "MISS"},
      {"again", "/about", "HOME.test:8080", "HIT"},
      {"trailing slash is another entry", "/about/", "home.test", "MISS"},
      {"query variant", "/about?a=1&b=2", "home.test", "MISS"},
      {"same query", "/about?a=1&b=2", "home.test", "HIT"},
      {"reordered query", "/about?b=2&a=1", "home.test", "MISS"},
      // The default website has no domains: one entry per host.
      {"default website under one host", "/about", "one.test", "MISS"},
      {"again", "/about", "one.test", "HIT"},
      {"under another host", "/about", "two.test", "MISS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = visit(c.target, {}, c.host);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("X-Cache"), c.xcache);
  }
}

TEST_F(FrontTest, SignedInUsersSwitchWebsitesOffTheirOwnDomains) {
  const std::string otherID = std::to_string(other_), homeID = std::to_string(home_);
  struct Case {
    const char* name;
    std::string target, host;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* mark;
    std::string setCookie;
  };
  // The row for the remembered website needs the session and kr_site in one Cookie header, so it
  // cannot use cookie(), which gives a whole header of its own.
  const std::string kSession = "kr_session=" + session_;
  // x.test belongs to no website, so the default one answers unless a signed-in user switches. The
  // cookie is set even for "abc" or an unknown ID, though neither changes the website.
  // "a%3B%20Domain%3Dx" decodes to "a; Domain=x", which would add an attribute to the cookie, so
  // none is sent.
  const Case cases[] = {
      {"_site switches", "/about?_site=" + homeID, "x.test", {cookie()}, "ABOUT",
       "kr_site=" + homeID + "; Path=/; HttpOnly; SameSite=Lax"},
      {"the cookie keeps it", "/about", "x.test", {{"Cookie", kSession + "; kr_site=" + homeID}}, "ABOUT", ""},
      {"visitors cannot switch", "/about?_site=" + homeID, "x.test", {}, "OTHER ABOUT", ""},
      {"text still sets the cookie", "/about?_site=abc", "x.test", {cookie()}, "OTHER ABOUT",
       "kr_site=abc; Path=/; HttpOnly; SameSite=Lax"},
      {"header-breaking text sets none", "/about?_site=a%3B%20Domain%3Dx", "x.test", {cookie()}, "OTHER ABOUT", ""},
      {"own domain never switches", "/about?_site=" + otherID, "home.test", {cookie()}, "ABOUT about", ""},
      {"not a website root", "/about?_site=999999", "x.test", {cookie()}, "OTHER ABOUT",
       "kr_site=999999; Path=/; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = visit(c.target, c.headers, c.host);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.mark), std::string::npos) << a.body;
    EXPECT_EQ(a.header.Get("Set-Cookie"), c.setCookie);
  }
}

TEST_F(FrontTest, WebsiteNotFoundPageFallsBackToPublishedOwnPages) {
  const int64_t foreign = page(other_, "elsewhere", R"(,"html":"FOREIGN")");
  const int64_t hidden = page(home_, "hidden404", R"(,"html":"HIDDEN","published":false)");
  struct Case {
    const char* name;
    int64_t notFoundPage;
    bool with404Page;
    const char* mark;
  };
  // The first two rows need a website without a /404 page, and the third creates one that stays.
  // It must therefore remain last.
  const Case cases[] = {
      {"built-in page", 0, false, "This page does not exist."},
      {"foreign page", foreign, false, "This page does not exist."},
      {"unpublished page, then /404", hidden, true, "OWN 404 404"},
  };
  for (const auto& c : cases) {
    // The pages are set by SQL, 0 standing for no choice. A page of another website and an
    // unpublished one are both passed over.
    SCOPED_TRACE(c.name);
    exec("UPDATE pages SET notfound_page_id = " + std::to_string(c.notFoundPage) + " WHERE id = " +
         std::to_string(home_));
    if (c.with404Page) page(home_, "404", R"(,"html":"OWN 404 {{ page.title }}")");
    ASSERT_EQ(call("DELETE", "/api/v1/cache").status, 204);  // the website row changed underneath
    Answer a = visit("/nowhere");
    EXPECT_EQ(a.status, 404);
    EXPECT_NE(a.body.find(c.mark), std::string::npos) << a.body;
  }
}

TEST_F(FrontTest, SuccessfulWritesPurgeAndTheCacheRoutesReport) {
  // One miss and then one hit, which are the numbers the report must show; asking for the report
  // does not count as either.
  visit("/about");
  EXPECT_EQ(visit("/about").header.Get("X-Cache"), "HIT");
  Answer stats = call("GET", "/api/v1/cache");
  EXPECT_EQ(stats.status, 200);
  EXPECT_TRUE(stats.body.starts_with(R"({"enabled":true,"entries":1,"bytes":)")) << stats.body;
  EXPECT_NE(stats.body.find(R"("max_bytes":1048576,"hits":1,"misses":1})"), std::string::npos) << stats.body;

  // A dry run and a failed write keep the entry; a real write empties it.
  call("POST", "/api/v1/pages?dry_run=1", R"({"parent_id":)" + std::to_string(home_) + R"(,"slug":"x"})");
  // An empty object is refused as a page, so nothing was written and the entry must survive.
  call("POST", "/api/v1/pages", "{}");
  EXPECT_EQ(visit("/about").header.Get("X-Cache"), "HIT");
  page(home_, "new");
  EXPECT_EQ(visit("/about").header.Get("X-Cache"), "MISS");
}

// A page whose render fails cost its render on every hit; it is answered
// from the cache until content changes, and signed-in users still see why.
TEST_F(FrontTest, AFailingRenderIsRememberedUntilTheNextContentChange) {
  Answer first = visit("/broken");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.header.Get("X-Cache"), "MISS");
  // Counted after the first render, so a second one that logged its error would show as a
  // difference.
  const size_t logged = log_.size();
  Answer again = visit("/broken");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.header.Get("X-Cache"), "HIT");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(log_.size(), logged) << "not rendered again";

  Answer signedIn = visit("/broken", {cookie()});
  EXPECT_EQ(signedIn.status, 500);
  EXPECT_NE(signedIn.body.find("HTML: "), std::string::npos) << signedIn.body;
  // The signed-in visit in between rendered the page for its detailed message, and neither dropped
  // nor replaced the visitors' entry.
  EXPECT_EQ(visit("/broken").header.Get("X-Cache"), "HIT");

  page(home_, "new");  // any content change
  EXPECT_EQ(visit("/broken").header.Get("X-Cache"), "MISS");
}

TEST(RenderGateTest, WaitsBrieflyThenRefuses) {
  // Two slots and a wait of 20 milliseconds: a third caller is refused soon and does not hang.
  // Each ticket holds its slot until it is reset or destroyed, so a and b must stay alive through
  // the check.
  delivery::RenderGate g(2, std::chrono::milliseconds(20));
  auto a = g.Enter();
  auto b = g.Enter();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(g.Enter()) << "no slot freed within the wait";
  // A slot given back while a caller waits goes to it.
  std::promise<bool> got;
  {
    // The long wait keeps a slow machine from failing the test, since the slot normally comes at
    // once.
    delivery::RenderGate slow(1, std::chrono::seconds(30));
    auto held = slow.Enter();
    std::thread waiter([&] { got.set_value(slow.Enter().has_value()); });
    while (slow.Waiting() == 0) std::this_thread::yield();
    // Given back only after the loop above has seen the waiter counted. Freed earlier, the slot
    // would simply have been free when the thread came, and nothing would have been tested about
    // waiting.
    held.reset();
    waiter.join();
  }
  EXPECT_TRUE(got.get_future().get());
  // A count of 0 asks for the default, which is never below two.
  EXPECT_GE(delivery::RenderGate(0, {}).Slots(), 2u);
  // By default as many as the CPUs the process may run on (taskset, a
  // container's cpuset), not the machine's.
  cpu_set_t all, three;
  // The full set is kept to restore it at the end; without that, the rest of the tests would run
  // on the narrowed CPUs.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&three);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 3; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &three), ++n;
  // On a machine with one allowed CPU this is 2, the lower bound; with three or more it is 3.
  const size_t want = std::max(CPU_COUNT(&three), 2);
  ASSERT_EQ(sched_setaffinity(0, sizeof three, &three), 0);
  // The gate is built while the process is narrowed, and the comparison waits until the CPUs are
  // restored.
  const size_t slots = delivery::RenderGate(0, {}).Slots();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(slots, want);
}

// The first request of a key leads its render; the others of that key
// wait for its end (also one that ended before they waited), those of other
// keys lead their own, and a follower whose leader does not end in time
// gives up.
TEST(RenderFlightsTest, FollowersWaitForTheLeadersEnd) {
  delivery::RenderFlights f;
  // Held in an optional so that the test can end the leader's flight by resetting it at a chosen
  // moment.
  std::optional<delivery::RenderFlights::Ticket> lead(f.Join("1|/a"));
  ASSERT_TRUE(lead->Leads());
  EXPECT_TRUE(f.Join("1|/b").Leads());
  EXPECT_EQ(f.InFlight(), 1u);  // /b landed with its ticket
  auto follower = f.Join("1|/a");
  ASSERT_FALSE(follower.Leads());
  // The leader is still flying, so this times out. The ticket remains usable and is asked again
  // after the landing.
  EXPECT_FALSE(follower.Wait(std::chrono::milliseconds(1)));
  std::promise<bool> landed;
  auto second = f.Join("1|/a");
  ASSERT_FALSE(second.Leads());
  // It does not matter whether this thread is already waiting when the leader ends: an end that
  // came first is remembered, so the result is the same.
  std::thread waiter([&] { landed.set_value(second.Wait(std::chrono::seconds(60))); });
  lead.reset();
  waiter.join();
  EXPECT_TRUE(landed.get_future().get());
  EXPECT_TRUE(follower.Wait(std::chrono::seconds(60)));
  // The followers' tickets still exist here, but the count covers flights and not tickets. The key
  // is free again, so the next to join leads.
  EXPECT_EQ(f.InFlight(), 0u);
  EXPECT_TRUE(f.Join("1|/a").Leads());
}

// Visitors' renders beyond the slots wait briefly, then get 503; signed-in
// users and cached pages are not held up.
TEST_F(FrontTest, RendersBeyondTheSlotsAreAnsweredBusy) {
  page(home_, "404", R"(,"html":"CUSTOM 404")");
  restart([](api::StartOptions& o) {
    o.RenderSlots = 1;
    o.RenderQueueWait = std::chrono::milliseconds(30);
  });
  // A real listener is used because these requests must overlap, each on its own connection. Port
  // 0 lets the system choose a free one.
  http::ServerOptions lo;
  lo.Addr = "127.0.0.1:0";
  // The handler reads mux_ at every request, so this one listener also serves the server that the
  // second restart sets up.
  lo.Handler = [this](http::ResponseWriter& w, http::Request& r) { mux_->ServeHTTP(w, r); };
  http::Server listener(std::move(lo));
  ASSERT_TRUE(listener.Start());
  // Called from several threads at once, so it opens a connection per call and shares none. An
  // extra header must bring its own line end, because the blank line that closes the request
  // follows it directly.
  auto get = [&](const std::string& path, const std::string& extra = "") {
    http::testing::RawConn c(listener.Port());
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: home.test\r\nConnection: close\r\n" + extra + "\r\n"));
    auto got = c.Read(false, std::chrono::seconds(30));
    EXPECT_TRUE(got) << path;
    return got ? *got : http::testing::RawResponse{};
  };
  // Done while the slot is free, so the page is in the cache before the gate is blocked.
  ASSERT_EQ(get("/about").status, 200);  // cached from here on

  delivery::RenderGate& gate = ServerTestAccess::gate(family<FrontDoor>());
  auto held = gate.Enter();  // stands for a long render
  ASSERT_TRUE(held);
  std::vector<std::future<http::testing::RawResponse>> visitors;
  for (const char* path : {"/about?a=1", "/about?a=2", "/missing"})
    visitors.push_back(std::async(std::launch::async, get, std::string(path)));
  // The first two visitors ask for uncached variants and get 503. The third takes the 404 road,
  // where the website's own page would need a slot too, so the built-in page answers in its place.
  for (size_t i = 0; i < visitors.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = visitors[i].get();
    if (i < 2) {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.headers.Get("Retry-After"), "2");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r.status, 404) << "the 404 road answers with the built-in page";
      EXPECT_NE(r.body.find("This page does not exist."), std::string::npos);
    }
  }
  EXPECT_EQ(get("/about").status, 200) << "a cached page needs no slot";
  EXPECT_EQ(get("/about?a=3", "Cookie: kr_session=" + session_ + "\r\n").status, 200) << "signed in";
  // From here the slot is free again, and the same missing path shows the website's own 404 page.
  held.reset();
  EXPECT_NE(get("/missing").body.find("CUSTOM 404"), std::string::npos);

  // A visitor that finds the slot taken gets it when it frees in time.
  restart([](api::StartOptions& o) {
    o.RenderSlots = 1;
    o.RenderQueueWait = std::chrono::seconds(30);
  });
  // Fetched again after the restart; the earlier reference belongs to the server from before it.
  delivery::RenderGate& patient = ServerTestAccess::gate(family<FrontDoor>());
  auto busy = patient.Enter();
  // A query not used before, so that the page is not in the cache and has to wait for the slot.
  auto queued = std::async(std::launch::async, get, std::string("/about?a=4"));
  while (patient.Waiting() == 0) std::this_thread::yield();
  // Freed once the request is known to be waiting. The wait of 30 seconds is far longer than the
  // handover takes, so a 200 means that the slot was passed on.
  busy.reset();
  EXPECT_EQ(queued.get().status, 200);
}

TEST_F(FrontTest, WithoutACacheEveryPageIsAMiss) {
  // A size of 0 switches the cache off. The pages still say MISS, but the report counts nothing,
  // and emptying the cache remains a valid call.
  restart([](api::StartOptions& o) { o.PageCacheBytes = 0; });
  EXPECT_EQ(visit("/about").header.Get("X-Cache"), "MISS");
  EXPECT_EQ(visit("/about").header.Get("X-Cache"), "MISS");
  Answer stats = call("GET", "/api/v1/cache");
  EXPECT_EQ(stats.body, R"({"enabled":false,"entries":0,"bytes":0,"max_bytes":0,"hits":0,"misses":0})" "\n");
  EXPECT_EQ(call("DELETE", "/api/v1/cache").status, 204);
}

// new.test belongs to nobody at first and gets the default website. Once the write adds it to
// Home's domains, one per line, the very next request must follow it, so the host table may not
// lag behind the database.
TEST_F(FrontTest, HostChangesReachTheWebsiteChoice) {
  EXPECT_NE(visit("/about", {}, "new.test").body.find("OTHER ABOUT"), std::string::npos);
  Answer a = call("PUT", "/api/v1/pages/" + std::to_string(home_), R"({"domains":"home.test\nnew.test"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(visit("/about", {}, "new.test").body.find("ABOUT about"), std::string::npos);
}

TEST_F(FrontTest, OddRequestsGetPlainAnswers) {
  struct Case {
    const char* name;
    std::string target, host;
    int status;
  };
  // Hosts that cannot be read match no domain and fall to the default website, whose /about
  // answers 200. A path with broken UTF-8 is treated as a missing page, not as a server error.
  const Case cases[] = {
      {"junk host", "/about", "a b\x01:x:y", 200},
      {"empty host", "/about", "", 200},
      {"bracketed host", "/about", "[::1]:8080", 200},
      {"path that is not UTF-8", "/%ff%fe", "home.test", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visit(c.target, {}, c.host).status, c.status);
  }
}

// The colons inside brackets belong to the IPv6 address, so a port is cut only after the closing
// bracket, and the brackets stay.
TEST(HostOnlyTest, CutsThePortAndLowerCases) {
  EXPECT_EQ(kr::hostOnly("Example.COM:8080"), "example.com");
  EXPECT_EQ(kr::hostOnly("[::1]:8080"), "[::1]");
  EXPECT_EQ(kr::hostOnly("[::1]"), "[::1]");
  EXPECT_EQ(kr::hostOnly(""), "");
}

}  // namespace kr::delivery
