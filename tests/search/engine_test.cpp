/*
 * Runs the search engine against a store filled with eight documents of one website and compares
 * hits, facets, links and paging. SetUp writes the documents in one call; the tests then go
 * through run(), which builds the options for website 1 and path /s and hands back the result by
 * value. The helpers paths(), facet() and counts() boil a result down to strings that can be
 * compared with a list. No test writes to the store after SetUp, so the expected counts can be
 * worked out from the documents there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.h"
#include "store/search.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::search {
namespace {

// Each key gets the label "L-" plus the key, so {"fruit"} gives key fruit and label L-fruit.
// counts() prints keys, so these labels do not show up in the expected lists.
store::SearchFacet term(std::string label, int64_t order, std::vector<std::string> keys) {
  store::SearchFacet f;
  f.Label = std::move(label);
  f.Type = "term";
  f.Order = order;
  for (auto& k : keys) f.Values.push_back({k, "L-" + k});
  return f;
}
store::SearchFacet num(std::string label, int64_t order, double n) {
  store::SearchFacet f;
  f.Label = std::move(label);
  f.Type = "number";
  f.Order = order;
  f.Num = n;
  return f;
}
store::SearchFacet date(int64_t order, std::string d) {
  store::SearchFacet f;
  f.Label = "Date";
  f.Type = "date";
  f.Order = order;
  f.Date = std::move(d);
  return f;
}

// One website: three plain pages, three blog entries (tag, date) and two
// products (price, a term facet named "page", a number facet "price_min").
class EngineTest : public store::StoreTest {
 protected:
  // The base has to run first, since the documents are written through its store_ at the end.
  void SetUp() override {
    StoreTest::SetUp();
    std::vector<store::SearchDoc> docs;
    // The returned pointer points into docs and holds only until the next push_back, which may
    // move the elements. item() below fills in its fields at once for that reason.
    auto page = [&](std::string path, std::string title, std::string body) {
      store::SearchDoc d;
      d.Path = path;
      d.Kind = "page";
      // Taken before the push, so the documents get 1 to 8 in the order they are added.
      d.PageID = static_cast<int64_t>(docs.size()) + 1;
      d.Lang = "de";
      d.Section = store::SearchSection(path);
      d.Title = std::move(title);
      d.Body = std::move(body);
      docs.push_back(std::move(d));
      return &docs.back();
    };
    auto item = [&](std::string coll, std::string path, std::string title, std::string body,
                    std::map<std::string, store::SearchFacet> facets) {
      auto* d = page(std::move(path), std::move(title), std::move(body));
      d->Kind = "item";
      d->Collection = std::move(coll);
      // Here the document is already in the vector: the first entry is the fourth document and
      // gets 104.
      d->ItemID = 100 + static_cast<int64_t>(docs.size());
      // Reads d->Collection because coll has been moved from. Blog entries share one language with
      // the plain pages, products have the other, so a blog filter leaves a single language.
      d->Lang = d->Collection == "blog" ? "de" : "en";
      d->Facets = std::move(facets);
    };
    page("/", "Home", "Welcome to the bakery");
    page("/about", "About", "We bake cake every day");
    page("/contact", "Contact", "Write to us");
    // The entries go in as c, a, b, so a listing in the order a, b, c comes from sorting by title
    // and not from insertion.
    item("blog", "/blog/c", "Cherry cake", "A cake with cherries", {{"tag", term("Tag", 1, {"fruit", "cake"})},
                                                                   {"date", date(0, "2024-03-01")}});
    item("blog", "/blog/a", "Apple cake", "Apples and cake", {{"tag", term("Tag", 1, {"fruit"})},
                                                             {"date", date(0, "2024-01-15")}});
    item("blog", "/blog/b", "Bread", "Plain bread, no cake", {{"tag", term("Tag", 1, {"bread"})}, {"date", date(0, "2024-02-01")}});
    // The facet names clash with parameters on purpose of the tests below: "page" is also the
    // paging parameter and "price_min" the lower bound of "price".
    item("product", "/shop/x", "Cake tin", "A tin for cake",
         {{"price", num("Price", 0, 1.5)}, {"page", term("Page", 1, {"one"})}, {"price_min", num("Min", 2, 3)}});
    item("product", "/shop/y", "Oven", "An oven", {{"price", num("Price", 0, 250)}, {"page", term("Page", 1, {"one"})}});
    // Website 1 is the one run() searches. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, docs));
  }

  // A failed search is reported here and yields an empty Result, so the calling test goes on with
  // its own expectations. Only blog gets a display name; product has none.
  Result run(Values params, std::optional<Values> fixed = std::nullopt) {
    Options o;
    o.SiteID = 1;
    o.Path = "/s";
    o.Params = std::move(params);
    o.Fixed = std::move(fixed);
    o.PagesLabel = "Seiten";
    o.CollectionName = {{"blog", "Blog"}};
    auto r = Search(*store_, o);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Result{});
  }
  static std::vector<std::string> paths(const Result& r) {
    std::vector<std::string> out;
    for (const auto& h : r.Hits) out.push_back(h.Path);
    return out;
  }
  // The pointer leads into r, so the result must outlive it. A facet that is not offered gives
  // nullptr.
  static const Facet* facet(const Result& r, std::string_view name) {
    for (const auto& f : r.Facets)
      if (f.Name == name) return &f;
    return nullptr;
  }
  // Writes each value as key=count, with a star when selected. A missing facet gives an empty
  // list, so the comparison fails instead of dereferencing null.
  static std::vector<std::string> counts(const Facet* f) {
    std::vector<std::string> out;
    if (f == nullptr) return out;
    for (const auto& v : f->Values) out.push_back(v.Key + "=" + std::to_string(v.Count) + (v.Selected ? "*" : ""));
    return out;
  }
};

TEST_F(EngineTest, TooShortAndEmptySearches) {
  // Two characters are too few, and the type filter beside them does not start a search either.
  Result shortQ = run({{"q", {"ab"}}, {"type", {"blog"}}});
  EXPECT_TRUE(shortQ.TooShort);
  EXPECT_FALSE(shortQ.Searched);
  EXPECT_TRUE(shortQ.Hits.empty());
  EXPECT_TRUE(shortQ.Facets.empty());
  EXPECT_EQ(shortQ.ClearURL, "/s");
  // Empty lists have to be written as lists: the word null may not occur anywhere in the JSON.
  EXPECT_EQ(ToJSON(shortQ).find("null"), std::string::npos);

  Result none = run({});
  EXPECT_FALSE(none.Searched);
  EXPECT_TRUE(none.Hits.empty());
  // Ties by label in lower case: Blog before Seiten.
  EXPECT_EQ(counts(facet(none, "type")), (std::vector<std::string>{"blog=3", "page=3", "product=2"}));
  EXPECT_EQ(facet(none, "type")->Values[0].Label, "Blog");
  EXPECT_EQ(facet(none, "type")->Values[1].Label, "Seiten");
  // Without a display name the collection's own key serves as the label.
  EXPECT_EQ(facet(none, "type")->Values[2].Label, "product");
}

TEST_F(EngineTest, FilterAloneListsByTitle) {
  Result r = run({{"type", {"blog"}}});
  EXPECT_TRUE(r.Searched);
  EXPECT_EQ(paths(r), (std::vector<std::string>{"/blog/a", "/blog/b", "/blog/c"}));
  // The type facet ignores its own filter; the others count blog entries only.
  EXPECT_EQ(counts(facet(r, "type")), (std::vector<std::string>{"blog=3*", "page=3", "product=2"}));
  // Fruit is on two entries; bread and cake are tied at one and follow in label order.
  EXPECT_EQ(counts(facet(r, "tag")), (std::vector<std::string>{"fruit=2", "bread=1", "cake=1"}));
  EXPECT_EQ(facet(r, "lang"), nullptr);  // one value and no filter on it
  ASSERT_EQ(r.ActiveFilters.size(), 1u);
  // Removing the only filter leaves the bare path.
  EXPECT_EQ(r.ActiveFilters[0].URL, "/s");
}

TEST_F(EngineTest, MatchesPhrasesOnly) {
  Result r = run({{"q", {"cake"}}});
  // The about page, the three blog entries and the cake tin contain the word; bread counts through
  // its body "Plain bread, no cake".
  EXPECT_EQ(r.Total, 5);
  EXPECT_EQ(r.Hits[0].Title, "Cake tin");  // the title weighs more
  EXPECT_EQ(r.Hits[0].Excerpt, "A tin for <mark>cake</mark>");
  // These would be operators or broken quoting in a full-text query. The real expectation sits in
  // run(), which fails the test when the search returns an error.
  for (const char* q : {"NEAR(cake", "cake*", "^cake", "title:cake", "\"cake", "\"\"\"", "cake OR bread"}) {
    SCOPED_TRACE(q);
    Result s = run({{"q", {q}}});  // never full-text syntax, never an error
    (void)s;
  }
  // All terms must match and no document contains the word "not", hence no hits.
  EXPECT_EQ(run({{"q", {"NOT cake"}}}).Total, 0);  // NOT is a term here
  std::string words;
  while (words.size() < 100000) words += "wxyz ";
  // Twenty thousand repeats of one word come out as a single term.
  EXPECT_EQ(run({{"q", {words}}}).Terms.size(), 1u);
  EXPECT_EQ(run({{"q", {std::string(10000, 'x')}}}).Total, 0);
}

TEST_F(EngineTest, PagingBounds) {
  struct Case {
    std::string limit, page;
    int64_t perPage, gotPage;
  };
  // Blog has three entries, so limit 1 makes three pages. A limit of 0 or a non-number falls back
  // to 10 and 500 is cut to 50. Page 9 becomes 3; twenty nines overflow 64 bits and give page 1,
  // while the largest 64-bit number still parses and is pulled back to 3.
  const Case cases[] = {
      {"0", "", 10, 1}, {"abc", "", 10, 1}, {"500", "", 50, 1}, {"1", "0", 1, 1},
      {"1", "9", 1, 3}, {"1", "99999999999999999999", 1, 1}, {"1", "9223372036854775807", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + "/" + c.page);
    Result r = run({{"type", {"blog"}}, {"limit", {c.limit}}, {"page", {c.page}}});
    EXPECT_EQ(r.PerPage, c.perPage);
    EXPECT_EQ(r.Page, c.gotPage);
  }
  // The largest page number together with no hits at all must still give a plain empty result.
  Result empty = run({{"type", {"nope"}}, {"page", {"9223372036854775807"}}});
  EXPECT_EQ(empty.Total, 0);
  EXPECT_TRUE(empty.Hits.empty());
}

TEST_F(EngineTest, FieldFacetsAndBounds) {
  // A value no candidate has is added, selected, after the counted ones.
  Result r = run({{"tag", {"nope", "fruit"}}});
  EXPECT_EQ(counts(facet(r, "tag")), (std::vector<std::string>{"fruit=2*", "bread=1", "cake=1", "nope=0*"}));
  // Values of one facet widen each other: "nope" adds nothing and "fruit" brings its two entries.
  EXPECT_EQ(r.Total, 2);

  // Reserved or suffixed names go through f_ parameters.
  Result p = run({{"f_page", {"one"}}, {"f_price_min_min", {"2"}}});
  // Both products have page=one, but only the cake tin has a price_min facet, and its 3 is not
  // below 2. That leaves one hit and a count of one.
  EXPECT_EQ(facet(p, "page")->Param, "f_page");
  EXPECT_EQ(facet(p, "price_min")->MinParam, "f_price_min_min");
  EXPECT_EQ(paths(p), (std::vector<std::string>{"/shop/x"}));
  EXPECT_EQ(counts(facet(p, "page")), (std::vector<std::string>{"one=1*"}));  // one value, listed

  struct Bound {
    Values params;
    std::vector<std::string> paths;
  };
  // A comma works as the decimal point, and bounds include their own value: 1,5 keeps the tin at
  // 1.5, 1,6 drops it. Values that are no finite number are ignored, so the type filter alone
  // decides and both products stay. Date bounds are inclusive at both ends too.
  const Bound bounds[] = {
      {{{"price_min", {"1,5"}}, {"type", {"product"}}}, {"/shop/x", "/shop/y"}},
      {{{"price_min", {"1,6"}}}, {"/shop/y"}},
      {{{"price_max", {"1e400"}}, {"type", {"product"}}}, {"/shop/x", "/shop/y"}},
      {{{"price_min", {"NaN"}}, {"type", {"product"}}}, {"/shop/x", "/shop/y"}},
      {{{"price_min", {"1,2,3"}}, {"type", {"product"}}}, {"/shop/x", "/shop/y"}},
      {{{"price_min", {"abc"}}, {"type", {"product"}}}, {"/shop/x", "/shop/y"}},
      {{{"date_max", {"2024-02-01"}}}, {"/blog/a", "/blog/b"}},
      {{{"date_min", {"2024-02-01"}}, {"date_max", {"2024-12-31"}}}, {"/blog/b", "/blog/c"}},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(paths(run(b.params)).size());
    EXPECT_EQ(paths(run(b.params)), b.paths);
  }
  Result d = run({{"date_max", {"2024-02-01"}}});
  const Facet* df = facet(d, "date");
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(df->SelectedMax, "2024-02-01");
  EXPECT_EQ(df->ClearURL, "/s");
  ASSERT_EQ(d.ActiveFilters.size(), 1u);
  // With no lower bound the text starts with an en dash.
  EXPECT_EQ(d.ActiveFilters[0].Value, "\u2013 2024-02-01");
  EXPECT_NE(ToJSON(*df).find("\"min\":\"2024-01-15\""), std::string::npos);
  // The facet points into a temporary Result that lives until the end of this expression, so the
  // pointer must not be stored for later lines.
  EXPECT_NE(ToJSON(*facet(run({{"type", {"product"}}}), "price")).find("\"min\":1.5,\"max\":250"), std::string::npos);
}

TEST_F(EngineTest, Links) {
  Result r = run({{"type", {"blog"}}, {"q", {"cake"}}, {"page", {"2"}}, {"limit", {"1"}}, {"kr_x", {"1"}},
                  {"_t", {"1"}}});
  EXPECT_EQ(r.Page, 2);
  // The link to page 1 leaves the page parameter out. Parameters appear in name order, and kr_x
  // and _t are dropped.
  EXPECT_EQ(r.PrevURL, "/s?limit=1&q=cake&type=blog");
  EXPECT_EQ(r.NextURL, "/s?limit=1&page=3&q=cake&type=blog");
  // Changing a filter starts again at the first page.
  EXPECT_EQ(facet(r, "type")->Values[0].URL.find("page="), std::string::npos);
  for (const auto& v : facet(r, "type")->Values) {
    SCOPED_TRACE(v.Key);
    // A selected value links to the search without it; another one is added beside it, for example
    // type=blog&type=page.
    EXPECT_EQ(v.URL, v.Selected ? "/s?limit=1&q=cake" : "/s?limit=1&q=cake&type=blog&type=" + v.Key);
  }
  // Fixed values filter but never reach a link, and are not listed as active.
  Result f = run({{"q", {"two words"}}}, Values{{"type", {"blog"}}});
  EXPECT_TRUE(f.ActiveFilters.empty());
  EXPECT_EQ(f.ClearURL, "/s?q=two+words");
  Result fixedQ = run({{"q", {"cake"}}}, Values{{"q", {"bread"}}});
  // When both sides set the same name, the fixed value wins over the visitor's.
  EXPECT_EQ(fixedQ.Query, "bread");
}

}  // namespace
}  // namespace kr::search
