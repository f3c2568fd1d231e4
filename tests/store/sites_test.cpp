/*
 * Checks how domain lists are normalized and how a host name leads to a site. The fixture tests
 * create sites with domain lists, then look them up by host or by owner. SiteForHost falls back to
 * a default site when no domain matches, and SetDefaultSite moves that fallback, so the lookups
 * after it depend on the calls before.
 */
#include <gtest/gtest.h>

#include "store/records_content.h"
#include "store/sites.h"
#include "support/content_fixture.h"

namespace kr::store {
namespace {

using SitesTest = ContentTest;

TEST(NormalizeDomains, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://Example.COM/some/path, example.com  shop.example.com:8080", "example.com\nshop.example.com"},
      {"http://a.test\r\nb.test,,a.test", "a.test\nb.test"},
      {"", ""},
      {" ,\r\n , ", ""},
      {"https://:8080", ""},
      {"[::1]:8080, http://[2001:DB8::1]/x", "[::1]\n[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDomains(c.in), c.want);
  }
  Page p;
  EXPECT_TRUE(p.DomainList().empty());
  p.Domains = "a.test\nb.test";
  EXPECT_EQ(p.DomainList(), (std::vector<std::string>{"a.test", "b.test"}));
}

TEST_F(SitesTest, SiteForHost) {
  EXPECT_TRUE(store::SiteForHost(*store_, "example.com").error().Is(ErrNotFound));
  int64_t first = Site("First", "first.test");
  int64_t shop = Site("Shop", "Example.com\nshop.test\nlast.test");
  int64_t ip6 = Site("V6", "[::1]:8080");

  struct Case {
    const char* host;
    int64_t want;
  };
  // A host matches a whole line of the list without regard to case or port. With no default chosen
  // yet, the others go to the first site; ::1 without brackets is one of them.
  const Case cases[] = {
      {"EXAMPLE.com:8443", shop},
      {"shop.test", shop},  // a later line of the list
      {"last.test", shop},
      {"shop.tes", first},
      {"www.example.com", first},  // no suffix or www folding: the default site
      {"[::1]:8080", ip6},
      {"[::1]", ip6},
      {"::1", first},
      {"unknown.test", first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto s = store::SiteForHost(*store_, c.host);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->ID, c.want);
    EXPECT_EQ(s->Path, "/");
    EXPECT_EQ(s->RootID, s->ID);
  }

  ASSERT_TRUE(store::SetDefaultSite(*store_, shop));
  EXPECT_EQ(store::SiteForHost(*store_, "unknown.test")->ID, shop);
  EXPECT_EQ(store::RootPages(*store_)->front().ID, shop);
  ASSERT_TRUE(store::SetDefaultSite(*store_, ip6));
  EXPECT_EQ(store::SiteForHost(*store_, "unknown.test")->ID, ip6);

  // Only a root page can be the default: a child is refused as not found, and ip6 keeps its flag.
  int64_t child = Child(first, "child");
  auto r = store::SetDefaultSite(*store_, child);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_TRUE(Get(ip6).DefaultSite);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM pages WHERE default_site = 1"), 1);
}

TEST_F(SitesTest, DomainOwnerAndCreateSite) {
  int64_t a = Site("A", "a.test b.test");
  int64_t b = Site("B", "c.test");
  // The last argument is a site to leave out of the search, 0 for none, so a site's own domains
  // don't count as taken.
  EXPECT_EQ(store::DomainOwner(*store_, "b.test", 0)->ID, a);
  EXPECT_EQ(store::DomainOwner(*store_, "b.test", b)->ID, a);
  EXPECT_TRUE(store::DomainOwner(*store_, "b.test", a).error().Is(ErrNotFound));
  EXPECT_TRUE(store::DomainOwner(*store_, "free.test", 0).error().Is(ErrNotFound));

  Page s = Get(a);
  EXPECT_TRUE(s.Published);
  EXPECT_EQ(s.Slug, "");
  EXPECT_EQ(s.Path, "/");
  EXPECT_EQ(s.EffectiveLang, "de");
  EXPECT_FALSE(s.DefaultSite);
  EXPECT_EQ(s.HTML, "<main>\n  <h1>{{ page.title }}</h1>\n</main>\n");
  EXPECT_FALSE(s.ParentID.has_value());
}

}  // namespace
}  // namespace kr::store
