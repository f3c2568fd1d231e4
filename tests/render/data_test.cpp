/*
 * Drives the data() template function through rendered templates and compares the text that comes
 * out, then calls the helpers beneath it directly. The tests on posts share the rows that one
 * SetUp writes, so changing a row shifts the expected titles in several tables. Tests on the bare
 * fixture create their own collections, and those on plain values need no store at all. Where a
 * request is kept across renders, what it gathered (resolved targets, registered block lists) is
 * read back through its private part.
 */
#include "render/data.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "render/internal/render.h"
#include "render_fixture.h"
#include "store/collections.h"
#include "store/sources.h"
#include "util/format.h"

namespace kr::render {
namespace {

using tmpl::Value;

using DataTest = test::RenderTest;

// Posts p1..p6 with dates, prices (one as text), an author reference and tag
// references; p6 is unpublished.
class PostsTest : public DataTest {
 public:
  // Authors and tags are created before the posts because their generated ids are written into the
  // post rows. Insertion order matters as well: an unsorted query is expected to return p1 to p6
  // in the order they are added here.
  void SetUp() override {
    DataTest::SetUp();
    authors_ = Collection("authors", {F("name", "text")});
    ann_ = Item(authors_, R"({"name":"Ann"})");
    bob_ = Item(authors_, R"({"name":"Bob"})", false);
    tags_ = Collection("tags", {F("name", "text")});
    t1_ = Item(tags_, R"({"name":"red"})");
    t2_ = Item(tags_, R"({"name":"blue"})");
    // The schema names no date and no price, although every post carries both. Sorting and
    // filtering by them therefore covers keys that exist in the stored JSON alone.
    posts_ = Collection("posts", {F("title", "text"), F("author", "reference", authors_),
                                  F("tags", "references", tags_)});
    // Price and tags go into the JSON unquoted, so the caller decides their kind: 5 becomes a
    // number, while "\"9\"" brings its own quotes and becomes text. The doubled braces are
    // Format's way of writing a literal brace.
    auto post = [&](const std::string& title, const std::string& date, const std::string& price, int64_t author,
                    const std::string& tags, bool published = true) {
      Item(posts_, Format(R"({{"title":"{}","date":"{}","price":{},"author":{},"tags":{}}})", title, date, price,
                          author, tags),
           published);
    };
    post("p1", "2024-01-03", "5", ann_, Format("[{},{}]", t1_, t2_));
    // Bob is a draft, so this post points to an author that exists but is hidden from a live
    // render.
    post("p2", "2024-01-01", "10", bob_, Format("[{}]", t2_));
    // The one post whose price is text, and whose tags value is a bare id where the others hold a
    // list.
    post("p3", "2024-01-05", "\"9\"", ann_, Format("{}", t1_));
    // Author 0 matches no entry, and the tag list is empty.
    post("p4", "2024-01-02", "12.5", 0, "[]");
    // Neither tag can resolve: one is not a number, the other is an id without an entry.
    post("p5", "2024-01-04", "10", ann_, "[\"x\", 99999]");
    post("p6", "2024-01-06", "1", ann_, "[]", false);
    page_ = AddPage("list", "");
  }
  // The args text is pasted straight after the collection name, so it must be empty or begin with
  // a comma. Every title is followed by a space, which is why expected values end in one and an
  // empty result is the empty string.
  std::string Titles(const std::string& args, const std::function<void(Request&)>& edit = {}) {
    return Str("{% for p in data(\"posts\"" + args + ") %}{{ p.title }} {% endfor %}", page_, edit);
  }
  int64_t authors_ = 0, ann_ = 0, bob_ = 0, tags_ = 0, t1_ = 0, t2_ = 0, posts_ = 0;
  store::Page page_;
};

TEST_F(PostsTest, QueriesFilterSortAndPage) {
  // Either flag alone is enough to bring in the unpublished p6.
  auto preview = [](Request& r) { r.Preview = true; };
  auto drafts = [](Request& r) { r.Drafts = true; };
  // A limit or offset that is negative or not a plain whole number counts as not given, so "2.0"
  // and " 2" still return all five posts, whereas limit 0 is valid and returns none. Paging comes
  // after filter and sort: by falling date the order is p3 p5 p1 p4 p2, and limit 3 keeps the
  // first three. A filter on a list matches when one of its elements does, which is how t2 finds
  // both p1 and p2.
  struct Case {
    std::string args;
    std::string want;
    std::function<void(Request&)> edit = {};
  } cases[] = {
      {"", "p1 p2 p3 p4 p5 "},
      {"", "p1 p2 p3 p4 p5 p6 ", preview},
      {"", "p1 p2 p3 p4 p5 p6 ", drafts},
      {", \"limit\", 3", "p1 p2 p3 "},
      {", \"sort\", \"-date\", \"limit\", 3", "p3 p5 p1 "},
      {", \"sort\", \"date\"", "p2 p4 p1 p5 p3 "},
      {", \"sort\", \"price\"", "p1 p2 p5 p4 p3 "},   // the text 9 sorts after every number as text
      {", \"sort\", \"-price\"", "p3 p4 p2 p5 p1 "},  // equal prices keep store order
      {", \"sort\", \"missing\"", "p1 p2 p3 p4 p5 "},
      {", \"offset\", 2, \"limit\", 2", "p3 p4 "},
      {", \"offset\", 9", ""},
      {", \"offset\", \"-1\"", "p1 p2 p3 p4 p5 "},
      {", \"limit\", 0", ""},
      {", \"limit\", -1", "p1 p2 p3 p4 p5 "},
      {", \"limit\", \"x\"", "p1 p2 p3 p4 p5 "},
      {", \"limit\", \"2.0\"", "p1 p2 p3 p4 p5 "},
      {", \"limit\", \" 2\"", "p1 p2 p3 p4 p5 "},
      {", \"price__gte\", 10", "p2 p3 p4 p5 "},  // "9" > "10" as text
      {", \"price__lt\", 10", "p1 "},
      {", \"price__gte\", \"abc\"", ""},
      {", \"price\", 10", "p2 p5 "},
      {", \"price__ne\", 10", "p1 p3 p4 "},
      {", \"author\", " + std::to_string(ann_), "p1 p3 p5 "},
      {", \"tags\", " + std::to_string(t2_), "p1 p2 "},
      {", \"title__ne\", \"p1\", \"nothing__ne\", 1", "p2 p3 p4 p5 "},
      {", \"nothing__gt\", \"\"", ""},
      {", \"title__gt\", \"p3\"", "p4 p5 "},
      {", \"title\", \"p2\", \"price\", 10", "p2 "},
      {", \"__gt\", 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    test::ExpectRendered(Titles(c.args, c.edit), c.want);
  }
}

// An operator is split off only if the part after the last double underscore is a known one and a
// field name remains before it. So "a__b" and "__gt" are plain field names here, while "a__b__lt"
// asks whether field "a__b" is less than the value.
TEST_F(PostsTest, FilterKeysReadTheOperatorFromTheLastDoubleUnderscore) {
  tmpl::Map m{{"a__b", Value("x")}, {"__gt", Value("y")}, {"n", Value(int64_t{5})}};
  EXPECT_TRUE(matchFilter(m, "a__b", "x"));
  EXPECT_TRUE(matchFilter(m, "__gt", "y"));
  EXPECT_TRUE(matchFilter(m, "a__b__lt", "y"));
  EXPECT_FALSE(matchFilter(m, "a__b__lt", "a"));
  EXPECT_TRUE(matchFilter(m, "n__gte", "5"));
  // The filter value is read as a number, 10, so 5 is less. Compared as text, "5" would come after
  // "1e1" and the filter would fail.
  EXPECT_TRUE(matchFilter(m, "n__lt", "1e1"));
  // A number never matches an ordering against a value that is no number, even though "5" sorts
  // before "ten" as text.
  EXPECT_FALSE(matchFilter(m, "n__lt", "ten"));
  // "xx" is no operator, so the whole key is taken as a field name. The map has no such field, and
  // an absent value does not equal the empty text.
  EXPECT_TRUE(matchFilter(m, "a__b__xx", "") == false);
}

// The expected text reads author, number of tags, tag names. For p5 both tags drop out and leave a
// length of 0, and p3's bare id also counts as 0 and loops over nothing.
TEST_F(PostsTest, ReferencesResolveOneLevelThroughTheRequestCache) {
  // Live: Bob is unpublished, so p2's author is nothing; ids that are not
  // numbers or not found drop out of reference lists; a single id is no list.
  test::ExpectRendered(
      Str("{% for p in data(\"posts\") %}{{ p.author.name|default:\"-\" }}:{{ p.tags|length }}"
          "{% for t in p.tags %}{{ t.name }}{% endfor %} {% endfor %}",
          page_),
      "Ann:2redblue -:1blue Ann:0 -:0 Ann:0 ");
  // With drafts included the unpublished author is found. The title filter leaves one row, hence
  // index 0.
  test::ExpectRendered(Str("{{ data(\"posts\", \"title\", \"p2\").0.author.name }}", page_, [](Request& r) {
                         r.Drafts = true;
                       }),
                       "Bob");
  // One level deep: the resolved author map keeps its own fields as stored.
  test::ExpectRendered(Str("{{ data(\"posts\", \"limit\", 1).0.author.id }}", page_), std::to_string(ann_));

  // The targets are listed once per render: a change between two data()
  // calls of one request is not seen, a new request sees it.
  Request req;
  req.Page = page_;
  // This render fills the request's cache and has to come before the update below, or there would
  // be no older name to keep.
  ASSERT_TRUE(R().RenderString(req, "{{ data(\"posts\", \"limit\", 1).0.author.name }}"));
  Exec(Format("UPDATE collection_items SET data = '{{\"name\":\"Anna\"}}' WHERE id = {}", ann_));
  EXPECT_EQ(Text(R().RenderString(req, "{{ data(\"posts\", \"limit\", 1).0.author.name }}")), "Ann");
  // One cached listing for each referenced collection, authors and tags, however many posts point
  // into them.
  EXPECT_EQ(RequestPrivate::of(req).refs.size(), 2u);
  EXPECT_EQ(Str("{{ data(\"posts\", \"limit\", 1).0.author.name }}", page_), "Anna");
  // Without a request every call resolves afresh.
  auto v = Data(R(), Context::Background(), "posts", {{"limit", "1"}}, true);
  ASSERT_TRUE(v);
  // Data was called without a request here, so it reads the changed row. Limit 1 leaves p1, whose
  // author is the renamed entry.
  EXPECT_EQ(v->AsList()->front().Attr("author").Attr("name").String(), "Anna");
}

TEST_F(DataTest, SingletonsOverridesUnknownNamesAndBlockLists) {
  // The last argument makes this a singleton: data() then yields the entry itself, so fields are
  // read without an index or a loop.
  int64_t home = Collection("home", {F("body", "blocks")}, true);
  store::Page p = AddPage("p", "");
  EXPECT_EQ(Str("{{ data(\"home\")|default:\"none\" }}", p), "none");
  int64_t first = Item(home, R"({"t":"a"})");
  Item(home, R"({"t":"b"})");
  // With two entries stored, the singleton is the first one.
  EXPECT_EQ(Str("{{ data(\"home\").t }}", p), "a");
  test::ExpectRendered(Str("{{ data(\"nope\") }}", p), "error: data source \"nope\" not found");

  // An unsaved entry stands in for its stored version, or comes last when new.
  auto over = [](int64_t collection, int64_t id) {
    // The inner lambda copies both ids because it runs later, when the parameters of the outer one
    // no longer exist.
    return [=](Request& r) {
      store::Item it;
      it.ID = id;
      it.CollectionID = collection;
      it.Data = R"({"t":"draft"})";
      r.ItemOverride = it;
    };
  };
  EXPECT_EQ(Str("{{ data(\"home\").t }}", p, over(home, first)), "draft");
  int64_t list = Collection("list", {F("body", "blocks"), F("t", "text")});
  int64_t l1 = Item(list, R"({"t":"a","body":[{"type":"x"}]})");
  Item(list, R"({"t":"b","body":"not blocks"})");
  auto ov = [&](int64_t id) { return over(list, id); };
  EXPECT_EQ(Str("{% for i in data(\"list\") %}{{ i.t }} {% endfor %}", p, ov(l1)), "draft b ");
  // No stored row has id 999, so the override counts as a new entry and is appended after a and b.
  EXPECT_EQ(Str("{% for i in data(\"list\") %}{{ i.t }} {% endfor %}", p, ov(999)), "a b draft ");

  // In previews the block lists of entries are registered, empty ones too;
  // values of other kinds are not.
  Request req;
  req.Page = p;
  req.Preview = true;
  // The optional has to hold an item before its fields can be set through the arrow. No data is
  // given to this item, so its body field has no value.
  req.ItemOverride = store::Item{};
  req.ItemOverride->ID = 999;
  req.ItemOverride->CollectionID = list;
  ASSERT_TRUE(R().RenderString(req, "{{ data(\"list\") }}"));
  std::set<std::string> keys;
  for (const auto& [id, key] : RequestPrivate::of(req).blockSources) keys.insert(key);
  // The entry with id 999 is registered although it has no body, so an empty list can still be
  // addressed. The second stored entry is missing because its body is text.
  EXPECT_EQ(keys, (std::set<std::string>{"page.blocks", Format("item:list:{}:body", l1), "item:list:999:body"}));
  Request live;
  live.Page = p;
  ASSERT_TRUE(R().RenderString(live, "{{ data(\"list\") }}"));
  EXPECT_TRUE(RequestPrivate::of(live).blockSources.empty());
}

TEST(DataValues, SortOverMixedValuesIsStableAndNeverFaults) {
  // compare is no strict weak order (NaN, numbers against texts): the sort
  // must still finish and keep every element.
  const Value kinds[] = {Value(int64_t{3}), Value("10"), Value(std::nan("")), Value(2.5), Value("a"), Value(),
                         Value(true), Value(tmpl::List{Value(1)}), Value(int64_t{-1})};
  // Stepping through the values by 7 scrambles them, and since 7 shares no factor with 9 or 4 each
  // value still turns up. Field "i" keeps the input position, for checking losses and stability
  // afterwards.
  auto sorted = [](const std::vector<Value>& vs, size_t n) {
    tmpl::List l;
    for (size_t i = 0; i < n; ++i) l.emplace_back(tmpl::Map{{"v", vs[(i * 7) % vs.size()]}, {"i", Value(int64_t(i))}});
    stableSort(l, [](const Value& a, const Value& b) { return compare(a.Attr("v"), b.Attr("v")) < 0; });
    return l;
  };
  // The positions are collected in a set, so 2000 distinct ones prove that no element was lost or
  // duplicated.
  tmpl::List mixed = sorted(std::vector<Value>(std::begin(kinds), std::end(kinds)), 2000);
  std::set<int64_t> seen;
  for (const auto& e : mixed) seen.insert(e.Attr("i").ToInt());
  EXPECT_EQ(seen.size(), 2000u);

  // Where the values do have an order, equal ones keep their input order.
  tmpl::List texts = sorted({Value("b"), Value("a"), Value(), Value("c")}, 500);
  // Start values that any first element passes. Null takes part under its text form "<nil>", which
  // sorts before the letters.
  std::string prevKey;
  int64_t prevI = -1;
  for (const auto& e : texts) {
    std::string k = textForm(e.Attr("v"));
    int64_t i = e.Attr("i").ToInt();
    EXPECT_LE(prevKey, k);
    if (k == prevKey) {
      // Among equal keys the input positions must rise, which is what makes the sort stable.
      EXPECT_LT(prevI, i);
    }
    prevKey = k;
    prevI = i;
  }
  // NaN counts as equal to every number, which is what breaks the order: 1 equals NaN and NaN
  // equals 2, yet 1 is less than 2.
  EXPECT_EQ(compare(Value(std::nan("")), Value(1)), 0);
  // Two numbers compare by value whatever their type. Once one side is text, as on the next line,
  // both compare as text, and there "2" comes after "10".
  EXPECT_EQ(compare(Value(int64_t{2}), Value(10.0)), -1);
  EXPECT_EQ(compare(Value("2"), Value(int64_t{10})), 1);
  EXPECT_EQ(compare(Value(), Value("<nil>")), 0);
}

// A map is compared through its "id", so a resolved reference still matches the id it was stored
// as, and a map without one does not match. Lists match if an element does, at any depth, so an
// empty list matches nothing, not even the empty text.
TEST(DataValues, TextFormsAndEquality) {
  EXPECT_EQ(textForm(Value()), "<nil>");
  EXPECT_EQ(textForm(Value(tmpl::List{Value(1), Value(), Value("x")})), "[1 <nil> x]");
  EXPECT_EQ(textForm(Value(tmpl::Map{{"b", Value(2.5)}, {"a", Value(true)}})), "map[a:true b:2.5]");
  EXPECT_TRUE(valueEquals(Value(tmpl::Map{{"id", Value(int64_t{5})}}), "5"));
  EXPECT_FALSE(valueEquals(Value(tmpl::Map{{"x", Value(int64_t{5})}}), "5"));
  EXPECT_TRUE(valueEquals(Value(tmpl::List{Value("a"), Value(tmpl::List{Value(int64_t{3})})}), "3"));
  EXPECT_FALSE(valueEquals(Value(tmpl::List{}), ""));
  EXPECT_TRUE(valueEquals(Value(false), "false"));
  EXPECT_FALSE(valueEquals(Value("A"), "a"));
}

// Whole numbers up to 2^53 - 1 in either direction become integers. From 2^53 on, a double can no
// longer tell neighbouring whole numbers apart, so 9007199254740992 stays a double. Its text is
// still written out in full, without an exponent, and negative zero loses its sign.
TEST(DataValues, NormalizeKeepsSharedValuesAndStopsAtTwoTo53) {
  struct Case {
    double in;
    bool whole;
    const char* text;
  } cases[] = {
      {3.0, true, "3"},
      {2.5, false, "2.5"},
      {9007199254740991.0, true, "9007199254740991"},
      {-9007199254740991.0, true, "-9007199254740991"},
      {9007199254740992.0, false, "9007199254740992"},
      {1e21, false, "1000000000000000000000"},
      {0.00000015, false, "0.00000015"},
      {-0.0, true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = Normalize(Value(c.in));
    // AsInt gives a null pointer unless the value holds an integer, so this checks the type and
    // not just the printed text.
    EXPECT_EQ(v.AsInt() != nullptr, c.whole);
    EXPECT_EQ(v.String(), c.text);
  }
  // Normalize must return new containers: the result holds integers at both levels while the map
  // and the list passed in keep their doubles.
  Value shared(tmpl::Map{{"n", Value(4.0)}, {"l", Value(tmpl::List{Value(1.0)})}});
  Value out = Normalize(shared);
  EXPECT_NE(out.Attr("n").AsInt(), nullptr);
  EXPECT_NE(out.Attr("l").Attr("0").AsInt(), nullptr);
  EXPECT_NE(shared.Attr("n").AsFloat(), nullptr);
  EXPECT_NE(shared.Attr("l").Attr("0").AsFloat(), nullptr);
}

TEST_F(DataTest, TemplateDataListsWhatTemplatesCanUse) {
  int64_t big = Collection("zz-big", {F("title", "text"), F("ref", "reference", 0)});
  // The first three entries are drafts, so a preview counts 25 and a live request 22, beginning at
  // t3. None of them sets "ref", which is expected to come out as null.
  for (int i = 0; i < 25; ++i) Item(big, Format(R"({{"title":"t{}","n":1.5}})", i), i >= 3);
  Collection("aa-empty", {});
  store::RemoteSource src;
  src.Slug = "weather";
  src.Name = "Weather";
  src.URL = "http://127.0.0.1:1/{city}";
  ASSERT_TRUE(store::CreateRemoteSource(*store_, src));
  store::Page p = AddPage("p", "", 0, [](store::Page& pg) { pg.MetaTitle = "{{ page.title }}!"; });
  AddPage("hidden", "", p.ID, [](store::Page& c) { c.HideInNav = true; });
  AddPage("shown", "", p.ID);

  // On failure an empty object is parsed, so the checks report the error without reading a result
  // that is not there.
  auto json = [&](bool preview) {
    Request req;
    req.Page = p;
    req.Preview = preview;
    auto out = TemplateData(R(), req);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return boost::json::parse(out ? *out : "{}").as_object();
  };
  auto j = json(true);
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  // Comparing as a vector also pins the order of the parts, since the JSON object is walked in the
  // order in which it was written.
  EXPECT_EQ(keys, (std::vector<std::string>{"variables", "nav", "children", "collections", "sources"}));
  const auto& vars = j["variables"].as_object();
  for (const char* k : {"page", "route", "preview", "today", "now", "site"}) EXPECT_TRUE(vars.contains(k)) << k;
  EXPECT_FALSE(vars.contains("data"));
  EXPECT_EQ(vars.at("now").as_string(), "2024-03-09T13:05:07Z");
  EXPECT_EQ(vars.at("page").at("meta_title").as_string(), "p!");
  ASSERT_EQ(j["children"].as_array().size(), 1u);
  EXPECT_EQ(j["children"].as_array()[0].at("slug").as_string(), "shown");
  const auto& cols = j["collections"].as_array();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].at("slug").as_string(), "aa-empty");
  EXPECT_EQ(cols[0].at("fields").as_array().size(), 0u);
  EXPECT_EQ(cols[1].at("count").as_int64(), 25);
  // The count covers all entries, while the entries listed stop at 20.
  ASSERT_EQ(cols[1].at("items").as_array().size(), 20u);
  EXPECT_EQ(cols[1].at("items").as_array()[0].at("title").as_string(), "t0");
  EXPECT_TRUE(cols[1].at("items").as_array()[0].at("ref").is_null());
  EXPECT_EQ(cols[1].at("fields").as_array()[1].at("type").as_string(), "reference");
  EXPECT_EQ(j["sources"].as_array()[0].at("url").as_string(), "http://127.0.0.1:1/{city}");

  auto live = json(false);
  EXPECT_EQ(live["collections"].as_array()[1].at("count").as_int64(), 22);
  EXPECT_EQ(live["collections"].as_array()[1].at("items").as_array()[0].at("title").as_string(), "t3");

  // An unclosed tag in the title makes the whole call fail, with the name of the broken part put
  // before the message.
  Request bad;
  bad.Page = p;
  bad.Page.MetaTitle = "{{";
  auto err = TemplateData(R(), bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("SEO title: ")) << err.error().Message();
}

}  // namespace
}  // namespace kr::render
