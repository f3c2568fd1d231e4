// Public paths, sitemap files and robots.txt over a real Server: which pages
// are listed, the item scan of catch-all pages, the XML as crawlers read it
// (parsed back), the split into numbered files, and the robots text.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "delivery/delivery_family.h"
#include "api/base_url.h"
#include "delivery/front_door.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"
#include "store/collections.h"
#include "store/pages.h"
#include "util/log.h"

namespace kr::delivery {

namespace {

// Set only while a SitemapsTest runs; the sink, a plain function, appends to the fixture's `log_`
// through it.
std::vector<std::string>* gSitemapLog = nullptr;
void captureSitemapLog(std::string_view line) {
  if (gSitemapLog) gSitemapLog->emplace_back(line);
}

// The texts of every element `name` below the document root, in order.
std::vector<std::string> texts(const pugi::xml_document& doc, const char* xpath) {
  std::vector<std::string> out;
  // An element without text yields an empty string, so positions in the result still match the
  // elements found.
  for (const pugi::xpath_node& n : doc.select_nodes(xpath)) out.emplace_back(n.node().text().get());
  return out;
}

}  // namespace

// Sends requests straight through the mux into a recorder, with no socket, and offers helpers that
// fill the store either through its API or, for large amounts and odd states, by SQL.
class SitemapsTest : public DeliveryFamilyTest {
 protected:
  void SetUp() override {
    // Dates are UTC whatever the local zone says.
    setenv("TZ", "Pacific/Kiritimati", 1);
    // Makes the C library read the new zone before the base class starts anything. The zone is 14
    // hours ahead of UTC, so a date taken in local time would often be a day late: 2023-12-31
    // 23:59:59 UTC is already 2024 there.
    tzset();
    DeliveryFamilyTest::SetUp();
    gSitemapLog = &log_;
    log::SetSink(captureSitemapLog);
  }
  // The sink must let go of `log_` before the fixture is destroyed, and the zone must not leak
  // into later tests of the same process.
  void TearDown() override {
    log::SetSink(nullptr);
    gSitemapLog = nullptr;
    unsetenv("TZ");
    tzset();
  }

  // A target that makes no valid request is a recorded failure and returns a default Answer, so
  // the caller's own checks still run.
  Answer visit(const std::string& target, const std::string& host = "home.test",
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    req->SetHost(host);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  // The answer parsed as XML; fails the test when it is not well-formed.
  pugi::xml_document xml(const Answer& a) {
    pugi::xml_document doc;
    // load_buffer parses a copy of the text, so the document may outlive the answer; callers pass
    // a temporary, as in xml(visit(...)).
    auto ok = doc.load_buffer(a.body.data(), a.body.size());
    EXPECT_TRUE(ok) << ok.description() << "\n" << a.body.substr(0, 400);
    return doc;
  }

  // Returns the ID that creating the collection leaves in `c`; name and slug are the same text.
  int64_t collection(const std::string& slug) {
    store::Collection c;
    c.Slug = slug;
    c.Name = slug;
    EXPECT_TRUE(store::CreateCollection(*store_, c));
    return c.ID;
  }
  // `data` is stored as the given text, which lets a test use odd values and compare the text
  // later. The assertion ends only this helper, not the calling test.
  void entry(int64_t collectionID, const std::string& data, bool published = true) {
    store::Item it;
    it.CollectionID = collectionID;
    it.Data = data;
    it.Published = published;
    auto r = store::CreateItem(*store_, it);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // n published pages below `parent` after its others, made in one statement.
  void bulkPages(int64_t parent, int n, const std::string& prefix) {
    // The recursive query counts from 1 to n, so the slugs run from prefix1 to prefixN. Its first
    // row exists whatever n is, so n must be at least 1. Sorting continues after the parent's
    // highest value, which keeps new pages behind the ones already there.
    exec("INSERT INTO pages (parent_id, slug, title, published, sort, created_at, updated_at) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") SELECT " + std::to_string(parent) + ", '" + prefix + "' || i, 'p', 1, " +
         "(SELECT COALESCE(MAX(sort), 0) FROM pages WHERE parent_id = " + std::to_string(parent) + ") + i" +
         ", 1, 1700000000 FROM n");
  }
  // For calling the path and file functions directly, so their results can be compared with what
  // the server sends.
  delivery::SitemapDeps deps() { return delivery::SitemapDeps{*store_, *renderer_, *sources_}; }

  std::vector<std::string> log_;
};

// Pages come first, level by level, and the details of catch-all pages after them. An unpublished
// page is missing itself, but its published child is still listed under the full path.
TEST_F(SitemapsTest, ListsPublishedIndexablePagesAndItemScanDetails) {
  const int64_t home = site("Home", "home.test");
  page(home, "about");
  const int64_t draft = page(home, "draft", R"(,"published":false)");
  page(draft, "kid");  // below an unpublished page, published itself
  page(home, "hidden", R"(,"noindex":true)");
  page(home, "skip", R"(,"sitemap_exclude":true)");
  page(home, "404");
  const int64_t missing = page(home, "missing");
  // Being the website's not-found page is enough to keep "missing" out of the list; the page with
  // the slug "404" stays out without such a setting.
  call("PUT", "/api/v1/pages/" + std::to_string(home), R"({"notfound_page_id":)" + std::to_string(missing) + "}");
  // Two item calls are found in the template; the second names a collection that does not exist
  // and must not spoil the result of the first.
  const int64_t shop = page(home, "shop",
                            R"(,"catch_all":true,"html":"{{ item('products', 'slug', route.slug) }})"
                            R"({{ item(\"nope\", \"slug\", route.slug) }}")");
  page(shop, "taken");
  const int64_t products = collection("products");
  // The outer slashes go, the inner one stays as a path separator and the blank is encoded, which
  // gives /shop/a%20b/c.
  entry(products, R"({"slug":"/a b/c/"})");
  entry(products, R"({"slug":"taken"})");  // the same path as a page: listed once, as the page
  entry(products, R"({"title":"no slug"})");
  entry(products, R"({"slug":null})");
  // Nothing is left once the slashes are removed, so this makes no path, like the null and the
  // missing slug above; the number below becomes /shop/42.
  entry(products, R"({"slug":"///"})");
  entry(products, R"({"slug":42})");
  entry(products, R"({"slug":"draft"})", false);
  exec("UPDATE pages SET updated_at = 1700000000 WHERE id = " + std::to_string(home));
  // The last second of 2023 in UTC: a date formed in the fixture's local zone would read
  // 2024-01-01.
  exec("UPDATE collection_items SET updated_at = 1704067199");  // 2023-12-31 23:59:59 UTC

  Answer a = visit("/sitemap.xml");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  auto doc = xml(a);
  EXPECT_EQ(texts(doc, "/urlset/url/loc"),
            (std::vector<std::string>{"http://home.test/", "http://home.test/about", "http://home.test/shop",
                                      "http://home.test/draft/kid", "http://home.test/shop/taken",
                                      "http://home.test/shop/a%20b/c", "http://home.test/shop/42"}));
  EXPECT_EQ(texts(doc, "/urlset/url[1]/lastmod"), std::vector<std::string>{"2023-11-14"});
  // XPath counts from 1, so url[6] is the same entry as (*paths)[5] below: the detail page
  // /shop/a%20b/c, dated by its item and not by the page.
  EXPECT_EQ(texts(doc, "/urlset/url[6]/lastmod"), std::vector<std::string>{"2023-12-31"});
  // The xhtml namespace is declared only when some page has translations, as
  // DocumentLayoutAndTranslationAlternates shows.
  EXPECT_FALSE(doc.child("urlset").attribute("xmlns:xhtml"));
  EXPECT_TRUE(doc.select_nodes("//xhtml:link").empty());

  auto paths = delivery::publicPaths(Context::Background(), deps(), *store::GetPage(*store_, home));
  ASSERT_TRUE(paths);
  // Must stop the test on a mismatch, because index 5 is read next.
  ASSERT_EQ(paths->size(), 7u);
  EXPECT_TRUE((*paths)[5].Detail);
  // A detail path points to the catch-all page that serves it, and its Item holds the entry behind
  // it.
  EXPECT_EQ((*paths)[5].Page->ID, shop);
  ASSERT_TRUE((*paths)[5].Item);
  EXPECT_EQ((*paths)[5].Item->Data, R"({"slug":"/a b/c/"})");
}

// The root's own path is "/", so plainly adding "/x/y" would give "//x/y".
TEST_F(SitemapsTest, CatchAllRootHasNoDoubledSlash) {
  const int64_t root = site("Shop", "shop.test");
  exec("UPDATE pages SET catch_all = 1, html = '{{ item(\"things\", \"slug\", route.slug) }}' WHERE id = " +
       std::to_string(root));
  entry(collection("things"), R"({"slug":"x/y"})");
  auto paths = delivery::catchAllPaths(Context::Background(), deps(), *store::GetPage(*store_, root));
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths)[0].Path, "/x/y");
}

TEST_F(SitemapsTest, DocumentLayoutAndTranslationAlternates) {
  // Leaves only the pages made here, so the whole body can be compared as one text.
  exec("DELETE FROM pages");
  const int64_t home = site("Home", "home.test\\nwww.home.test");
  const int64_t de = page(home, "ueber");
  const int64_t en = page(home, "about", R"(,"lang":"en")");
  // One date for all pages keeps the expected text fixed; 1700000000 is 2023-11-14 in UTC.
  exec("UPDATE pages SET updated_at = 1700000000");
  // The shared group is what makes the two pages alternates of each other. The home page stays
  // outside it and gets no links.
  exec("UPDATE pages SET translation_group = 'grp0123456789abc' WHERE id IN (" + std::to_string(de) + "," +
       std::to_string(en) + ")");

  // The host matches neither domain of the website, so the addresses fall back to its first one.
  Answer a = visit("/sitemap.xml", "other.test");
  ASSERT_EQ(a.status, 200) << a.body;
  // The alternates share the locs' base: the request's scheme, the first domain.
  const std::string link = R"(    <xhtml:link rel="alternate" hreflang="de" href="http://home.test/ueber"></xhtml:link>
    <xhtml:link rel="alternate" hreflang="en" href="http://home.test/about"></xhtml:link>
    <xhtml:link rel="alternate" hreflang="x-default" href="http://home.test/ueber"></xhtml:link>
)";
  // Compared byte for byte, with no line break after the last tag. Both translations carry the
  // same block, each listing itself as well, and x-default names the German page in both.
  EXPECT_EQ(a.body, R"(<?xml version="1.0" encoding="UTF-8"?>
<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9" xmlns:xhtml="http://www.w3.org/1999/xhtml">
  <url>
    <loc>http://home.test/</loc>
    <lastmod>2023-11-14</lastmod>
  </url>
  <url>
    <loc>http://home.test/ueber</loc>
    <lastmod>2023-11-14</lastmod>
)" + link + R"(  </url>
  <url>
    <loc>http://home.test/about</loc>
    <lastmod>2023-11-14</lastmod>
)" + link + R"(  </url>
</urlset>)");
  xml(a);

  // Gzip when the client takes it.
  Answer gz = visit("/sitemap.xml", "home.test", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header.Get("Vary"), "Accept-Encoding");
}

// Walks across the limit: 50000 URLs fit in one plain file, one more turns /sitemap.xml into an
// index of two numbered files.
TEST_F(SitemapsTest, FiftyThousandURLsPerFile) {
  exec("DELETE FROM pages");
  const int64_t home = site("Home", "home.test");
  // A real page whose slug looks like a numbered file. Numbering starts at 1, so this address must
  // still reach the page.
  page(home, "sitemap-0.xml", R"(,"html":"ZERO")");
  bulkPages(home, 49998, "p");  // with the root and sitemap-0.xml: 50000

  Answer one = visit("/sitemap.xml");
  ASSERT_EQ(one.status, 200);
  auto doc = xml(one);
  EXPECT_EQ(doc.select_nodes("/urlset/url").size(), 50000u);
  // While a single file is enough, the numbered addresses do not exist.
  EXPECT_EQ(visit("/sitemap-1.xml").status, 404);

  // The 50001st URL. It sorts behind the others, so /q1 ends up alone in the second file.
  bulkPages(home, 1, "q");
  auto index = xml(visit("/sitemap.xml"));
  EXPECT_EQ(texts(index, "/sitemapindex/sitemap/loc"),
            (std::vector<std::string>{"http://home.test/sitemap-1.xml", "http://home.test/sitemap-2.xml"}));
  EXPECT_TRUE(index.select_nodes("//lastmod").empty());
  Answer first = visit("/sitemap-1.xml");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(xml(first).select_nodes("/urlset/url").size(), 50000u);
  EXPECT_EQ(texts(xml(visit("/sitemap-2.xml")), "/urlset/url/loc"),
            std::vector<std::string>{"http://home.test/q1"});

  Answer third = visit("/sitemap-3.xml");
  EXPECT_EQ(third.status, 404);
  // A number with a leading zero is not another name for file 1.
  EXPECT_EQ(visit("/sitemap-01.xml").status, 404);
  // The number past the last file gets the ordinary not-found page.
  EXPECT_NE(third.body.find("This page does not exist."), std::string::npos);
  Answer zero = visit("/sitemap-0.xml");
  EXPECT_EQ(zero.status, 200);
  EXPECT_NE(zero.body.find("ZERO"), std::string::npos);
}

// A numbered file reads the walk only up to its own URLs, and entries only
// by their field: past the boundary the files still list what publicPaths
// gives, in its order, when repeated values, values that make no path,
// values that are not texts and a page's own path come before it; the
// index, the files served one by one and the export's files are the same.
TEST_F(SitemapsTest, NumberedFilesFollowThePublicPaths) {
  exec("DELETE FROM pages");
  const int64_t home = site("Home", "home.test");
  // Three scans of one collection, by `slug`, by `code` and by a field whose name itself contains
  // a dot. An entry can therefore offer several values, and the same value can turn up in more
  // than one scan.
  const int64_t shop = page(home, "shop",
                            R"(,"catch_all":true,"html":"{{ item('products', 'slug', route.slug) }})"
                            R"({{ item('products', 'code', route.slug) }}{{ item('products', 'a.b', route.slug) }}")");
  page(shop, "taken");
  bulkPages(home, 20, "p");
  const int64_t products = collection("products");
  exec("UPDATE collections SET lang = 'de', detail_page_id = " + std::to_string(shop) +
       ", detail_field = 'slug' WHERE id = " + std::to_string(products));
  // Repeats, a page's own path, empty values, numbers, lists and objects. What each should give is
  // not written out here: the result of publicPaths is the yardstick for the files.
  for (const char* data : {R"({"slug":"taken"})", R"({"slug":"dup","code":"dup"})", R"({"slug":" /dup/ "})",
                           R"({"slug":null})", R"({"slug":""})", R"({"slug":true})", R"({"slug":1.5,"code":7})",
                           R"({"slug":[1,"a b"]})", R"({"slug":{"k":"v"}})", R"({"slug":12345678901234567890})",
                           R"({"a.b":"dotted"})", R"({"slug":"de-one"})"})
    entry(products, data);
  // Written by SQL as its data is no JSON at all. Sort 100 puts it right before the bulk rows,
  // which start at 101.
  exec("INSERT INTO collection_items (collection_id, data, sort, published, created_at, updated_at) VALUES (" +
       std::to_string(products) + ", 'not json', 100, 1, 1, 1)");
  // One entry in a translation group with an entry of another collection.
  const int64_t en = collection("products-en");
  // The second collection has another language but the same detail page, so both translations lie
  // below /shop.
  exec("UPDATE collections SET lang = 'en', detail_page_id = " + std::to_string(shop) +
       ", detail_field = 'slug' WHERE id = " + std::to_string(en));
  entry(en, R"({"slug":"en-one"})");
  // Finds the two entries by their exact stored text, so it must match what was passed to entry()
  // character for character.
  exec("UPDATE collection_items SET translation_group = 'grp0123456789abc' WHERE data IN "
       "('{\"slug\":\"de-one\"}', '{\"slug\":\"en-one\"}')");
  // Every seventh of the 60000 rows is unpublished, which leaves 51429 and so crosses the limit.
  // The times are 40 seconds apart and span about 27 days, so a date attached to the wrong URL can
  // show up.
  exec("INSERT INTO collection_items (collection_id, data, sort, published, created_at, updated_at) "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) SELECT " +
       std::to_string(products) + ", json_object('slug', 'e' || i), 100 + i, i % 7 != 0, 1, 1700000000 + i * 40 FROM n");

  auto paths = publicPaths(Context::Background(), deps(), *store::GetPage(*store_, home));
  ASSERT_TRUE(paths) << paths.error().Message();
  // Without more URLs than one file holds there would be no numbered files, and the comparison
  // would prove nothing.
  ASSERT_GT(paths->size(), kSitemapMaxURLs);
  std::vector<std::string> want, wantDates;
  for (const PublicPath& p : *paths) {
    want.push_back("http://home.test" + p.Path);
    wantDates.push_back(p.LastMod);
  }
  // Division rounded up: at 50000 per file, 50000 URLs need one file and 50001 need two.
  const size_t files = (want.size() + kSitemapMaxURLs - 1) / kSitemapMaxURLs;

  auto exported = sitemapFiles(Context::Background(), deps(), *store::GetPage(*store_, home), "http://home.test");
  ASSERT_TRUE(exported) << exported.error().Message();
  // The numbered files plus the index.
  ASSERT_EQ(exported->size(), files + 1);
  std::vector<std::string> got, gotDates;
  for (const api::StaticFile& f : *exported) {
    SCOPED_TRACE(f.Name);
    Answer a = visit("/" + f.Name);
    ASSERT_EQ(a.status, 200);
    // The export and the server must agree byte for byte, index included.
    EXPECT_EQ(a.body, std::string(f.Data.begin(), f.Data.end()));
    // The index holds addresses of files, not of pages. The rest is collected in export order, so
    // the comparison with `want` also checks that the files come in the order of their numbers.
    if (f.Name == "sitemap.xml") continue;
    auto doc = xml(a);
    for (const pugi::xpath_node& u : doc.select_nodes("/urlset/url")) {
      got.emplace_back(u.node().child("loc").text().get());
      gotDates.emplace_back(u.node().child("lastmod").text().get());
    }
  }
  EXPECT_EQ(texts(xml(visit("/sitemap.xml")), "/sitemapindex/sitemap/loc").size(), files);
  EXPECT_EQ(got, want);
  EXPECT_EQ(gotDates, wantDates);
  // One past the last file, where the walk ends without reaching any URL.
  EXPECT_EQ(visit("/sitemap-" + std::to_string(files + 1) + ".xml").status, 404);
  // The grouped entry's alternates, from its lean record as from the whole one.
  Answer first = visit("/sitemap-1.xml");
  EXPECT_NE(first.body.find(R"(hreflang="en" href="http://home.test/shop/en-one")"), std::string::npos);
}

TEST_F(SitemapsTest, NoWebsiteGivesAnEmptyURLSetAndTheDefaultRobots) {
  exec("DELETE FROM pages");
  // Having no website is not an error: the sitemap is still a valid document, just without
  // entries.
  Answer a = visit("/sitemap.xml");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"></urlset>");
  xml(a);
  EXPECT_EQ(visit("/sitemap-1.xml").status, 404);

  Answer robots = visit("/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n");
  EXPECT_EQ(robots.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.header.Get("Cache-Control"), "public, max-age=3600");
  // This Vary belongs to the answer without a website; RobotsText finds none once the website
  // names its domain.
  EXPECT_EQ(robots.header.Get("Vary"), "Host, X-Forwarded-Host, X-Forwarded-Proto");
}

// The Sitemap line is added only with both a website and a base, and only if the stored text has
// no such line yet, in whatever case it is written. Outer blanks are cut, CRLF becomes LF, and an
// empty text is replaced by the default rules.
TEST_F(SitemapsTest, RobotsText) {
  store::Page own;
  own.ID = 1;
  struct Case {
    const char* name;
    const char* stored;
    bool withSite;
    const char* base;
    const char* want;
  } cases[] = {
      {"empty", "", true, "https://a.test", "User-agent: *\nAllow: /\n\nSitemap: https://a.test/sitemap.xml\n"},
      {"own sitemap line", "User-agent: *\nsiteMAP: https://x/s.xml", true, "https://a.test",
       "User-agent: *\nsiteMAP: https://x/s.xml\n"},
      {"carriage returns", "  User-agent: *\r\nDisallow: /x\r\n", true, "https://a.test",
       "User-agent: *\nDisallow: /x\n\nSitemap: https://a.test/sitemap.xml\n"},
      {"no base", "", true, "", "User-agent: *\nAllow: /\n"},
      {"no website", "", false, "https://a.test", "User-agent: *\nAllow: /\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own.RobotsTxt = c.stored;
    // A null page stands for "no website"; the stored text then plays no part.
    EXPECT_EQ(delivery::robotsTxt(c.withSite ? &own : nullptr, c.base), c.want);
  }

  site("Home", "home.test");
  Answer served = visit("/robots.txt", "home.test");
  EXPECT_EQ(served.body, "User-agent: *\nAllow: /\n\nSitemap: http://home.test/sitemap.xml\n");
  EXPECT_EQ(served.header.Get("Vary"), "");
}

// Two steps: requestBase works out scheme and host from the request and its peer, then siteBase
// sets that against the website's domains.
TEST_F(SitemapsTest, BaseOfRequestAndWebsite) {
  const auto& proxies = access::TrustedProxies::Default();
  // Builds a request with a chosen peer, since the peer decides whether the forwarded headers
  // count.
  auto request = [](const char* remote, const char* host,
                    std::vector<std::pair<std::string, std::string>> headers) {
    auto req = http::Request::Make("GET", "/");
    req->SetRemoteAddr(remote);
    req->SetHost(host);
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    return std::move(*req);
  };
  // Forwarded headers count from the loopback peers but not from the public one. Of several
  // forwarded hosts the last is used. A protocol not in lower case, or a host containing a slash
  // or an at sign, is ignored, and the request's own value stays.
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"trusted peer", "127.0.0.1:4000", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "a.test, b.test"}},
       "https://b.test"},
      {"public peer", "203.0.113.9:4000", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "b.test"}},
       "http://origin.test"},
      {"upper-case protocol", "127.0.0.1:4000", {{"X-Forwarded-Proto", "HTTPS"}}, "http://origin.test"},
      {"host with a slash", "127.0.0.1:4000", {{"X-Forwarded-Host", "b.test/x"}}, "http://origin.test"},
      {"host with an at sign", "[::1]:4000", {{"X-Forwarded-Host", "u@b.test"}}, "http://origin.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = request(c.remote, "origin.test", c.headers);
    EXPECT_EQ(api::requestBase(r, proxies), c.want);
  }

  store::Page two;
  two.ID = 1;
  two.Domains = "a.test\nb.test";
  // Matches the second domain regardless of case and port, yet the base keeps the host just as it
  // was sent, port included.
  http::Request second = request("203.0.113.9:1", "B.TEST:8080", {});
  api::SiteBase b = api::siteBase(second, &two, proxies);
  EXPECT_EQ(b.Base, "http://B.TEST:8080");
  EXPECT_TRUE(b.Canonical);
  // A host the website does not list: the base becomes its first domain, and the request's port 81
  // is not carried over.
  http::Request other = request("203.0.113.9:1", "elsewhere.test:81", {});
  b = api::siteBase(other, &two, proxies);
  EXPECT_EQ(b.Base, "http://a.test");
  EXPECT_TRUE(b.Canonical);
  // Without domains there is nothing to match, so the request's host is used and the base is not
  // canonical; the same holds with no website at all.
  store::Page none;
  none.ID = 2;
  b = api::siteBase(other, &none, proxies);
  EXPECT_EQ(b.Base, "http://elsewhere.test:81");
  EXPECT_FALSE(b.Canonical);
  b = api::siteBase(other, nullptr, proxies);
  EXPECT_FALSE(b.Canonical);
}

TEST_F(SitemapsTest, SitemapSourceFeedsTheSitemapAndAFailingOneIsLeftOut) {
  const int64_t home = site("Home", "home.test");
  const int64_t shop = page(home, "shop", R"(,"catch_all":true,"sitemap_source":{"type":"workflow","path":"/list"})");
  page(home, "blog", R"(,"catch_all":true,"sitemap_source":{"type":"korvanedb","connection":"c","table":"t"})");
  // Reaches the options of the sources object the server already uses. Only the workflow loader is
  // replaced, so the database source of /blog still fails.
  auto& o = ServerTestAccess::opts(*sources_);
  o.Loaders.Workflow = [](const Context&, std::string_view path, const std::map<std::string, std::string>& params)
      -> Result<boost::json::value> {
    EXPECT_EQ(path, "/list");
    // The workflow can tell a sitemap run from an ordinary call by this parameter.
    EXPECT_EQ(params.at("sitemap"), "1");
    return boost::json::value(boost::json::array{"one", "two/three"});
  };
  auto doc = xml(visit("/sitemap.xml"));
  // The failing source costs /blog only its detail paths; the page itself and the details of /shop
  // stay listed.
  EXPECT_EQ(texts(doc, "/urlset/url/loc"),
            (std::vector<std::string>{"http://home.test/", "http://home.test/shop", "http://home.test/blog",
                                      "http://home.test/shop/one", "http://home.test/shop/two/three"}));
  // The database client is not built: the page's details are left out with a line.
  EXPECT_NE(std::find_if(log_.begin(), log_.end(),
                         [](const std::string& l) { return l.find("sitemap /blog: ") != std::string::npos; }),
            log_.end());

  // The preview hint of a catch-all page names its detail paths.
  Answer hint = call("POST", "/api/v1/pages/" + std::to_string(shop) + "/preview",
                     R"({"html":"{{ not_found() }}","rest":["zzz"]})");
  // The two paths come from the workflow source, as the page's template holds no item call to
  // scan.
  EXPECT_NE(hint.body.find("Existing subpaths (2)"), std::string::npos) << hint.body;
  EXPECT_NE(hint.body.find("two/three"), std::string::npos) << hint.body;
}

}  // namespace kr::delivery
