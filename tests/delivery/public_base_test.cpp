// One address per request: the website, the sitemap, the feed and a page's
// head tags of one request all use the same base, also behind a proxy that
// rewrites Host and on a www. domain.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "delivery/delivery_family.h"

namespace kr::delivery {

// Checks that every absolute address produced for one request starts with the same scheme and
// host. Three websites are set up, with one page translated across two of them, so that links to
// another website are covered too. visit() hands a request straight to the mux without a socket,
// which lets a test choose the peer address, the Host and the forwarding headers freely. The
// sitemap, feed, page and robots.txt are then fetched the same way and compared with one expected
// base.
class PublicBaseTest : public DeliveryFamilyTest {
 protected:
  void SetUp() override {
    DeliveryFamilyTest::SetUp();
    // Clears out the pages that exist already, so that Main becomes the oldest website.
    exec("DELETE FROM pages");
    site("Main", "main.test");  // the oldest, so the default website
    // The doubled backslash reaches the JSON text as \n, so the website gets two hosts on separate
    // lines.
    home_ = site("Home", "home.test\\nwww.home.test");
    const int64_t fr = site("FR", "fr.test");
    exec("UPDATE pages SET lang = 'fr' WHERE id = " + std::to_string(fr));
    const int64_t de = page(home_, "ueber");
    const int64_t en = page(home_, "about", R"(,"lang":"en")");
    const int64_t apropos = page(fr, "apropos");
    // Pages sharing a group value are translations of one another, here German and English on one
    // website and French on another.
    exec("UPDATE pages SET translation_group = 'grp0123456789abc' WHERE id IN (" + std::to_string(de) + "," +
         std::to_string(en) + "," + std::to_string(apropos) + ")");

    // Adds the feed and the post whose address is expected below as /blog/hello.
    postsWithFeed(*store_, page(home_, "blog"));
  }

  // One way of reaching the server, with the addresses it should lead to.
  struct Way {
    const char* name;
    const char* remote;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* base;      // every address of the website
    const char* frSite;    // the other website's alternate
  };

  Answer visit(const Way& way, const std::string& target) {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    // The peer address decides whether forwarding headers are believed, so it has to be set for
    // each visit.
    req->SetRemoteAddr(way.remote);
    req->SetHost(way.host);
    for (const auto& [k, v] : way.headers) req->Header().Add(k, v);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  int64_t home_ = 0;
};

TEST_F(PublicBaseTest, SitemapFeedAndHeadTagsShareTheRequestsBase) {
  // The first way keeps the Host as typed, capitals included. In the second the Host names only
  // the inner server, and both scheme and name come from the forwarding headers. The French
  // website keeps its own host name but takes the scheme of the request, hence https in the second
  // way.
  const Way ways[] = {
      {"on the www. domain over plain HTTP", "203.0.113.9:40000", "WWW.home.test", {}, "http://WWW.home.test",
       "http://fr.test"},
      {"behind a trusted proxy that rewrites Host",
       "127.0.0.1:40000",
       "127.0.0.1:8080",
       {{"X-Forwarded-Host", "www.home.test"}, {"X-Forwarded-Proto", "https"}},
       "https://www.home.test",
       "https://fr.test"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string base = way.base;
    const std::string fr = std::string(way.frSite) + "/apropos";

    Answer map = visit(way, "/sitemap.xml");
    ASSERT_EQ(map.status, 200) << map.body;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(map.body.c_str())) << map.body;
    std::vector<std::string> locs;
    for (auto n : doc.select_nodes("/urlset/url/loc")) locs.emplace_back(n.node().text().get());
    // The French page is absent, because a sitemap lists only the pages of its own website.
    EXPECT_EQ(locs, (std::vector<std::string>{base + "/", base + "/ueber", base + "/about", base + "/blog"}));
    std::string alternates;
    // pugixml does not resolve namespaces, so local-name() finds the link elements whatever prefix
    // they carry.
    const std::string about = "/urlset/url[loc='" + base + "/about']/*[local-name()='link']";
    for (auto n : doc.select_nodes(about.c_str())) {
      alternates += std::string(n.node().attribute("hreflang").value()) + "=" + n.node().attribute("href").value() +
                    " ";
    }
    // The French alternate points to the other website's host, and x-default names the German
    // page.
    EXPECT_EQ(alternates,
              "de=" + base + "/ueber en=" + base + "/about fr=" + fr + " x-default=" + base + "/ueber ");

    Answer feed = visit(way, "/blog/feed.xml");
    ASSERT_EQ(feed.status, 200) << feed.body;
    pugi::xml_document rss;
    ASSERT_TRUE(rss.load_string(feed.body.c_str())) << feed.body;
    pugi::xml_node channel = rss.child("rss").child("channel");
    EXPECT_EQ(std::string(channel.child_value("link")), base + "/blog");
    // For the same reason the element is looked up by its full name with the prefix.
    EXPECT_EQ(std::string(channel.child("atom:link").attribute("href").value()), base + "/blog/feed.xml");
    EXPECT_EQ(std::string(channel.child("item").child_value("link")), base + "/blog/hello");

    Answer page = visit(way, "/about");
    ASSERT_EQ(page.status, 200) << page.body;
    for (const std::string& want :
         {"<meta property=\"og:url\" content=\"" + base + "/about\">",
          "<link rel=\"alternate\" hreflang=\"de\" href=\"" + base + "/ueber\">",
          "<link rel=\"alternate\" hreflang=\"fr\" href=\"" + fr + "\">"}) {
      EXPECT_NE(page.body.find(want), std::string::npos) << want << "\n" << page.body;
    }

    Answer robots = visit(way, "/robots.txt");
    EXPECT_NE(robots.body.find("Sitemap: " + base + "/sitemap.xml\n"), std::string::npos) << robots.body;
  }
}

// The forwarded host of an untrusted peer neither chooses the website nor
// the addresses.
TEST_F(PublicBaseTest, AnUntrustedForwardedHostIsIgnored) {
  // The last two fields stay empty because this test does not read them.
  const Way way{"public peer", "203.0.113.9:40000", "main.test", {{"X-Forwarded-Host", "www.home.test"}}, "", ""};
  Answer map = visit(way, "/sitemap.xml");
  ASSERT_EQ(map.status, 200) << map.body;
  // The address follows the Host header, and the scheme stays http because no forwarding header is
  // believed.
  EXPECT_NE(map.body.find("<loc>http://main.test/</loc>"), std::string::npos) << map.body;
  EXPECT_EQ(map.body.find("home.test"), std::string::npos) << map.body;
}

}  // namespace kr::delivery
