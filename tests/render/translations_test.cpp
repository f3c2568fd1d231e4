/*
 * Checks how pages and collection entries in one translation group find each other, and how that
 * shows as hreflang links in the head and as the template function translations(). The tests build
 * sites, pages and entries in the store, tie them together with Group, and then compare rendered
 * output or the results of PageTranslations, Alternates, ItemPath and ItemTitle. On a detail page
 * the remainder of the path selects an entry, and that entry's group replaces the page's own.
 * Groups have to be set before the render that is to show them.
 */
#include "render/translations.h"

#include <gtest/gtest.h>

#include "render_fixture.h"
#include "util/fields.h"
#include "util/format.h"

namespace kr::render {
namespace {

// Adds the group and language set-up to the render fixture, and a way to pull the alternate links
// out of a document.
class TranslationsTest : public test::RenderTest {
 public:
  void Group(const std::string& table, const std::string& group, std::vector<int64_t> ids) {
    // Writes the column directly with SQL. Members are rows of the same table with an equal group
    // value, so the group names used for pages and for entries do not mix.
    for (int64_t id : ids) Exec(Format("UPDATE {} SET translation_group = '{}' WHERE id = {}", table, group, id));
  }
  int64_t SiteIn(const std::string& title, const std::string& domains, const std::string& lang) {
    // The language is set in a second step, on the page that Site has just created.
    int64_t id = Site(title, domains);
    store::Page p = Get(id);
    p.Lang = lang;
    EXPECT_TRUE(store::UpdatePage(*store_, p));
    return id;
  }
  // Returns the links in document order, one per line with the line break kept. The search is
  // case-sensitive and takes lower-case tags with this attribute order, so links written
  // differently by an author are not collected.
  static std::string Links(const std::string& doc) {
    std::string out;
    for (size_t at = doc.find("<link rel=\"alternate\" hreflang="); at != std::string::npos;
         at = doc.find("<link rel=\"alternate\" hreflang=", at + 1)) {
      // The extra 1 takes in the line break, which the expected texts contain as well.
      out += doc.substr(at, doc.find('\n', at) - at + 1);
    }
    return out;
  }
};

TEST_F(TranslationsTest, PagesGetHreflangLinksInTheHead) {
  // Two domains, so that the addresses below show that the first one is used.
  EditSite([](store::Page& s) {
    s.Domains = "d.example\nwww.d.example";
    s.Lang = "de";
  });
  int64_t de = Child(site_, "ueber");
  int64_t en = Child(site_, "about", true, false, "en");
  // Not published: it must appear in the list of translations but not among the links.
  int64_t fr = Child(site_, "apropos", false, false, "fr");
  int64_t alone = Child(site_, "alone");

  auto list = PageTranslations(R(), Get(alone));
  ASSERT_TRUE(list);
  // A page without a group is its own single translation, and one version alone gives no links.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Current);
  EXPECT_EQ(Links(Doc(Get(alone))), "");

  Group("pages", "g", {de, en, fr});
  auto ts = PageTranslations(R(), Get(en));
  ASSERT_TRUE(ts);
  ASSERT_EQ(ts->size(), 3u);
  // This page was given no language of its own and takes the site's.
  EXPECT_EQ((*ts)[0].Lang, "de");
  EXPECT_EQ((*ts)[0].URL, "https://d.example/ueber");
  EXPECT_TRUE((*ts)[1].Current);
  // Pins names and order of the JSON keys. The member is listed with published false, which leaves
  // it to the reader of the list to skip it.
  EXPECT_EQ(kr::ToJSON((*ts)[2]), Format(R"({{"id":{},"lang":"fr","title":"apropos","path":"/apropos","site_id":{},)"
                                     R"("url":"https://d.example/apropos","published":false,"current":false}})",
                                     fr, site_));
  // x-default points to the version in the site's language, de, although the page being rendered
  // is the English one. The unpublished French page is absent.
  const std::string want =
      "<link rel=\"alternate\" hreflang=\"de\" href=\"https://d.example/ueber\">\n"
      "<link rel=\"alternate\" hreflang=\"en\" href=\"https://d.example/about\">\n"
      "<link rel=\"alternate\" hreflang=\"x-default\" href=\"https://d.example/ueber\">\n";
  std::string doc = Doc(Get(en));
  EXPECT_EQ(Links(doc), want);
  test::ExpectInOrder(doc, {"og:type", "twitter:card", "hreflang=\"de\"", "</head>"});

  // The author's own alternates win, in any letter case.
  store::Page own = Get(de);
  // Changed in memory only, which Doc renders just the same. Links does not match upper-case tags,
  // so the empty result means that no generated link was added beside the author's.
  own.Head = "<LINK REL=alternate HREFLANG=de href=/x>";
  EXPECT_EQ(Links(Doc(own)), "");
  // With one published member left there are no links at all.
  Exec(Format("UPDATE pages SET published = 0 WHERE id = {}", en));
  EXPECT_EQ(Links(Doc(Get(de))), "");
}

// Calls Alternates with hand-made members, so that site, domain and base can be combined freely.
// The base is the scheme and host of the current request, or empty if there is none.
TEST_F(TranslationsTest, AlternatesAcrossSites) {
  int64_t deSite = site_;  // the default site, without domains, language "de"
  int64_t enSite = SiteIn("EN", "", "en");
  int64_t frSite = SiteIn("FR", "fr.example", "fr");
  // Fills the members that matter to Alternates. A url without scheme and host stands for a site
  // without domains.
  auto T = [](int64_t id, const char* lang, const char* path, int64_t site, const char* url, bool pub = true) {
    Translation t;
    t.ID = id;
    t.Lang = lang;
    t.Path = path;
    t.SiteID = site;
    t.URL = url;
    t.Published = pub;
    return t;
  };
  auto show = [](const std::vector<Alternate>& as) {
    std::string out;
    for (const auto& a : as) out += a.Lang + "=" + a.Href + " ";
    return out;
  };
  // In the first case /c is dropped: it belongs to another site that has no domain, so there is no
  // host to put before it. In the second the members span sites and x-default would go to de, the
  // default site's language; that member has just been dropped for the same reason, so no
  // x-default is written. With an empty base the members' own addresses are used. If two members
  // share the default language, the later one gets x-default, as /b does in the last case.
  struct Case {
    const char* name;
    std::vector<Translation> ts;
    int64_t site;
    const char* base;
    std::string want;
  } cases[] = {
      {"members without domains use the base, same site only",
       {T(1, "de", "/a", deSite, "/a"), T(2, "en", "/b", deSite, "/b"), T(3, "fr", "/c", enSite, "/c")}, deSite,
       "http://h/", "de=http://h/a en=http://h/b x-default=http://h/a "},
      {"x-default follows the default site's language; another site keeps its domain under the base's scheme",
       {T(1, "en", "/b", enSite, "/b"), T(2, "fr", "/c", frSite, "https://fr.example/c"),
        T(3, "de", "/a", deSite, "/a")},
       enSite, "http://h", "en=http://h/b fr=http://fr.example/c "},
      {"the same site's members take the base's host, not their first domain",
       {T(1, "en", "/b", frSite, "https://fr.example/b"), T(2, "fr", "/c", frSite, "https://fr.example/c")}, frSite,
       "https://www.fr.example:8443", "en=https://www.fr.example:8443/b fr=https://www.fr.example:8443/c "
       "x-default=https://www.fr.example:8443/c "},
      {"one site: its own language",
       {T(1, "en", "/b", frSite, "https://fr.example/b"), T(2, "fr", "/c", frSite, "https://fr.example/c")}, frSite,
       "", "en=https://fr.example/b fr=https://fr.example/c x-default=https://fr.example/c "},
      {"unpublished, pathless and languageless members are skipped",
       {T(1, "de", "/a", deSite, "https://x/a"), T(2, "en", "/b", deSite, "https://x/b", false),
        T(3, "fr", "", 0, ""), T(4, "", "/d", deSite, "https://x/d")},
       deSite, "http://h", ""},
      {"a base only slash is trimmed", {T(1, "de", "/a", deSite, "/a"), T(2, "de", "/b", deSite, "/b")}, deSite,
       "http://h/", "de=http://h/a de=http://h/b x-default=http://h/b "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(Alternates(R(), c.ts, c.site, c.base)), c.want);
  }
}

// Goes from an entry to the path of its page, and from a path back to the entry. The path is that
// of the collection's detail page plus the entry's detail value.
TEST_F(TranslationsTest, EntriesFindTheirDetailPagesBothWays) {
  EditSite([](store::Page& s) { s.Domains = "d.example"; });
  int64_t blog = Child(site_, "blog", true, true);
  int64_t news = Child(site_, "news", true, true);
  // Returns an edit function for Collection, so the page can be chosen per collection while the
  // field stays slug.
  auto detail = [](int64_t page) {
    return [page](store::Collection& c) {
      c.DetailPageID = page;
      c.DetailField = "slug";
    };
  };
  int64_t de = Collection("posts-de", {F("slug", "text"), F("headline", "text")}, false, [&](store::Collection& c) {
    detail(blog)(c);
    c.Lang = "de";
  });
  int64_t en = Collection("posts-en", {F("headline", "text")}, false, [&](store::Collection& c) {
    detail(news)(c);
    c.Lang = "en";
  });
  // Surrounding white space and slashes are trimmed from the detail value while the inner slash
  // stays, giving a/b. The headline is blank, so the title falls through to titel, which is not
  // even a declared field.
  int64_t a = Item(de, R"({"slug":" /a/b/ ","headline":"  ","titel":"Titel"})");
  int64_t b = Item(en, R"({"slug":"x y;z","headline":"Head"})");
  // A number serves as a detail value too, here as "5". With nothing usable as a title the entry
  // is called by its id, as in "#12".
  int64_t c = Item(en, R"({"slug":5})", false);
  Group("collection_items", "g", {a, b, c});

  struct Path {
    int64_t id;
    std::string path, title;
  } paths[] = {{a, "/blog/a/b", "Titel"}, {b, "/news/x%20y%3Bz", "Head"}, {c, "/news/5", Format("#{}", c)}};
  for (const auto& p : paths) {
    // GetItem wants the collection along with the id, and only entry a is in the German one.
    auto item = store::GetItem(*store_, p.id == a ? de : en, p.id);
    ASSERT_TRUE(item);
    auto col = store::GetCollection(*store_, item->CollectionID);
    ASSERT_TRUE(col);
    EXPECT_EQ(ItemPath(R(), &*col, *item).first, p.path);
    EXPECT_EQ(ItemTitle(&*col, *item), p.title);
  }
  // Without a collection there is no detail page to build on, so the path is empty and not an
  // error.
  EXPECT_EQ(ItemPath(R(), nullptr, *store::GetItem(*store_, de, a)).first, "");

  // The detail page for the subpath a/b shows entry a; its links are those
  // of the entry's group, not the page's.
  std::string doc = Doc(Get(blog), [](Request& r) { r.Rest = {"a", "b"}; });
  // The third member, /news/5, is unpublished and therefore missing.
  EXPECT_EQ(Links(doc),
            "<link rel=\"alternate\" hreflang=\"de\" href=\"https://d.example/blog/a/b\">\n"
            "<link rel=\"alternate\" hreflang=\"en\" href=\"https://d.example/news/x%20y%3Bz\">\n"
            "<link rel=\"alternate\" hreflang=\"x-default\" href=\"https://d.example/blog/a/b\">\n");
  // A remainder that matches no entry yields no links, not those of the blog page.
  EXPECT_EQ(Links(Doc(Get(blog), [](Request& r) { r.Rest = {"nope"}; })), "");

  // translations(): unpublished members only in previews and drafts.
  store::Page page = Get(news);
  const std::string src = "{% for t in translations(" + std::to_string(b) +
                          ") %}{{ t.lang }}:{{ t.url }}{% if t.current %}*{% endif %} {% endfor %}";
  // The addresses are bare paths here, while the head's links carry the domain. The star marks the
  // entry asked for.
  EXPECT_EQ(Str(src, page), "de:/blog/a/b en:/news/x%20y%3Bz* ");
  EXPECT_EQ(Str(src, page, [](Request& r) { r.Drafts = true; }),
            "de:/blog/a/b en:/news/x%20y%3Bz* en:/news/5 ");
  // An id of zero and an unknown id both give an empty list, so a template can loop over the
  // result without a check.
  EXPECT_EQ(Str("{{ translations(0)|length }} {{ translations(99999)|length }}", page), "0 0");
  // Without an argument and without a remainder the page itself is meant.
  EXPECT_EQ(Str("{% for t in translations() %}{{ t.title }}{% endfor %}", page), "news");
}

// translations() on a detail page lists the entry's versions, as the head's
// alternates do, not those of the page the entry is shown on.
TEST_F(TranslationsTest, DetailPagesListTheirEntrysTranslations) {
  EditSite([](store::Page& s) { s.Domains = "d.example"; });
  int64_t produkte = Child(site_, "produkte", true, true);
  // The language is set on the parent page "en" and holds for products below it.
  int64_t products = Child(Child(site_, "en", true, false, "en"), "products", true, true);
  // Pages and entries get different groups, so the output tells which of the two was used:
  // /produkte for the page, a longer path for the entry.
  Group("pages", "pg", {produkte, products});
  auto detail = [](int64_t page, const char* lang) {
    return [page, lang](store::Collection& c) {
      c.DetailPageID = page;
      c.DetailField = "slug";
      c.Lang = lang;
    };
  };
  int64_t de = Collection("produkte", {F("slug", "text")}, false, detail(produkte, "de"));
  int64_t en = Collection("products", {F("slug", "text")}, false, detail(products, "en"));
  Group("collection_items", "ig",
        {Item(de, R"({"slug":"praezisionswelle-pw-8"})"), Item(en, R"({"slug":"precision-shaft-pw-8"})")});

  const std::string list = "{% for t in translations() %}{{ t.lang }}={{ t.url }} {% endfor %}";
  store::Page page = Get(produkte);
  // item() runs before the list and picks the entry the page shows. The page is changed in memory
  // only.
  page.HTML = "{% with p=item('produkte', 'slug', 'praezisionswelle-pw-8') %}{{ p.slug }}{% endwith %}|" + list;
  auto rest = [](Request& r) { r.Rest = {"praezisionswelle-pw-8"}; };
  std::string doc = Doc(page, rest);
  EXPECT_NE(doc.find("praezisionswelle-pw-8|de=/produkte/praezisionswelle-pw-8 en=/en/products/precision-shaft-pw-8 "),
            std::string::npos)
      << doc;
  EXPECT_EQ(Links(doc),
            "<link rel=\"alternate\" hreflang=\"de\" href=\"https://d.example/produkte/praezisionswelle-pw-8\">\n"
            "<link rel=\"alternate\" hreflang=\"en\" href=\"https://d.example/en/products/precision-shaft-pw-8\">\n"
            "<link rel=\"alternate\" hreflang=\"x-default\" href=\"https://d.example/produkte/praezisionswelle-pw-8\">\n");
  // Before item() the entry is found by the remainder, as the head finds it;
  // a remainder that shows no entry has neither links nor translations.
  EXPECT_EQ(Str(list, Get(produkte), rest), "de=/produkte/praezisionswelle-pw-8 en=/en/products/precision-shaft-pw-8 ");
  EXPECT_EQ(Str(list, Get(produkte), [](Request& r) { r.Rest = {"nope"}; }), "");
  // With no remainder the same page falls back to its own group.
  EXPECT_EQ(Str(list, Get(produkte)), "de=/produkte en=/en/products ");
}

// Before item(), a detail page's entry is the first in store order whose
// detail value, trimmed of white space and slashes, is the remainder; the
// index narrows the look-up to the entries that may be it, and a list in
// the field sends it through every entry with the same answers.
TEST_F(TranslationsTest, DetailEntryByRemainderIsTheFirstWhoseTrimmedValueMatches) {
  int64_t page = Child(site_, "things", true, true);
  // The entries below are in no group, so translations() returns just the entry found, and its
  // title names the one that was chosen.
  int64_t c = Collection("things", {F("slug", "text")}, false, [page](store::Collection& col) {
    col.DetailPageID = page;
    col.DetailField = "slug";
  });
  // Stored order matters: " /a/ " and "a" both trim to a, and the first must win. The others cover
  // a trailing slash, a number, a leading tab and a string that reads like a boolean.
  for (const char* row : {R"({"title":"one","slug":" /a/ "})", R"({"title":"two","slug":"a"})",
                          R"({"title":"three","slug":"ab/"})", R"({"title":"four","slug":7})",
                          R"({"title":"five","slug":"\tc"})", R"({"title":"six","slug":"true"})"})
    Item(c, row);
  // Would match d, but is unpublished and so must not be found.
  Item(c, R"({"title":"hidden","slug":"d"})", false);
  const std::string list = "{% for t in translations() %}{{ t.title }}{% endfor %}";
  // "b" is here because it is part of "ab": the whole trimmed value has to match, not a piece of
  // it.
  struct Case {
    std::string rest, want;
  } cases[] = {{"a", "one"}, {"ab", "three"}, {"7", "four"}, {"c", "five"}, {"true", "six"},
               {"d", ""},    {"b", ""},       {"zz", ""},     {"[q]", ""}};
  // The order of the two rounds matters, since the entry added in the second stays in the store.
  // Its list value reads as "[q]" and becomes findable by that text, while the other answers must
  // not change.
  for (bool lists : {false, true}) {
    if (lists) Item(c, R"({"title":"seven","slug":["q"]})");
    for (const auto& k : cases) {
      SCOPED_TRACE(k.rest + (lists ? " with a list" : ""));
      const std::string want = lists && k.rest == "[q]" ? "seven" : k.want;
      EXPECT_EQ(Str(list, Get(page), [&](Request& r) { r.Rest = {k.rest}; }), want);
    }
  }
}

}  // namespace
}  // namespace kr::render
