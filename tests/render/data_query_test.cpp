// data() filters, sorts and pages in the database; these tests hold it to
// the in-memory evaluation of the whole list over the same rows.
#include <gtest/gtest.h>

#include "render/data.h"
#include "render/internal/render.h"
#include "render_fixture.h"
#include "store/collections.h"
#include "util/format.h"

namespace kr::render {
namespace {

using DataQueryTest = test::RenderTest;

// Every kind of value in "v" (texts that look like numbers, booleans and
// "<nil>", numbers either side of 2^53, lists, maps, null, absent), texts
// only in "t", numbers only in "n", booleans or nothing in "b", with ties
// in each, some drafts, and keys a JSON path cannot spell plainly.
const char* const kRows[] = {
    R"({"v":"5","t":"b","n":2,"b":true})",
    R"({"v":5,"t":"a","n":2.5,"b":false})",
    R"({"v":5.0,"t":"b","n":-1})",
    R"({"v":"abc","t":"","n":2,"b":true})",
    R"({"v":true,"t":"B","n":1e3})",
    R"({"v":false,"t":"b","n":0.1,"b":false})",
    R"({"v":null,"t":"\u00e9","n":2})",
    R"({"t":"<nil>","n":7})",
    R"({"v":"<nil>","t":"a","n":2.0000000001})",
    R"({"v":[5,"x"],"t":"aa","n":-0.5})",
    R"({"v":{"id":5},"t":"ab","n":100})",
    R"({"v":{"k":1},"t":"b","n":2})",
    R"({"v":9007199254740993,"t":"z","n":3})",
    R"({"v":9007199254740992,"t":"Z","n":3})",
    R"({"v":"","t":"b","n":-7})",
    R"({"v":"10","t":"true","n":10,"odd.key":1,"x y":"1"})",
    R"({"v":12.5,"t":"false","n":12.5,"id":"data id"})",
    R"({"v":"true","t":"a b","n":1,"_created":"x"})",
    R"({"v":[],"t":"b","n":2,"odd.key":"1"})",
    R"({"v":-3,"t":"c","n":-3})",
};

// The schema fields have indexes, so "t", "n" and "b" take the index's
// ranges and order, "v" (lists and maps among its values) the scan.
TEST_F(DataQueryTest, DatabaseQueriesGiveTheInMemoryAnswer) {
  const int64_t c = Collection("things", {F("v", "text"), F("t", "text"), F("n", "number"), F("b", "boolean")});
  int i = 0;
  for (const char* row : kRows) Item(c, row, i++ % 4 != 3);

  const std::vector<KV> filters = {
      {},
      {{"v", "5"}},
      {{"v", "abc"}},
      {{"v", "true"}},
      {{"v", "false"}},
      {{"v", "<nil>"}},
      {{"v", ""}},
      {{"v", "9007199254740992"}},
      {{"v__ne", "5"}},
      {{"v__ne", "<nil>"}},
      {{"v__ne", "true"}},
      {{"v__gt", "5"}},
      {{"v__lt", "m"}},
      {{"v__gte", ""}},
      {{"v__lte", "true"}},
      {{"v__gt", "+4.5"}},
      {{"t", "b"}},
      {{"t__gt", "b"}},
      {{"t__lte", "a"}},
      {{"t__ne", "a"}},
      {{"t", "<nil>"}},
      {{"t__lt", "b"}},
      {{"t__gte", "a b"}},
      {{"n", "abc"}},
      {{"n__lte", "abc"}},
      {{"b__gt", "false"}},
      {{"b__lt", "true"}},
      {{"n", "2"}},
      {{"n", "2.5"}},
      {{"n", "2.0"}},
      {{"n__gte", "2"}},
      {{"n__lt", "1e1"}},
      {{"n__gt", "abc"}},
      {{"n__gt", "inf"}},
      {{"n__lte", "-0"}},
      {{"b", "false"}},
      {{"b__ne", "true"}},
      {{"b", "<nil>"}},
      {{"id", "3"}},
      {{"id__gt", "15"}},
      {{"_created__gte", "0"}},
      {{"odd.key", "1"}},
      {{"x y", "1"}},
      {{"t", "b"}, {"n__gte", "2"}, {"v__ne", "5"}},
  };
  const std::vector<std::string> sorts = {"",  "v",  "-v",  "t",  "-t",       "n",         "-n",      "b",
                                          "-b", "id", "-id", "_created", "-_updated", "missing", "-", "odd.key"};
  const std::vector<KV> pages = {{}, {{"limit", "3"}}, {{"offset", "2"}, {"limit", "2"}}, {{"offset", "30"}},
                                 {{"limit", "0"}}, {{"offset", "-1"}, {"limit", "x"}}};
  for (bool publishedOnly : {true, false}) {
    auto all = store::ListItems(*store_, c, publishedOnly);
    ASSERT_TRUE(all);
    for (const auto& f : filters) {
      for (const auto& s : sorts) {
        for (const auto& p : pages) {
          KV params = f;
          params.insert(p.begin(), p.end());
          if (!s.empty()) params["sort"] = s;
          std::string trace = publishedOnly ? "published:" : "all:";
          for (const auto& [k, v] : params) trace += " " + k + "=" + v;
          SCOPED_TRACE(trace);
          auto got = Data(R(), Context::Background(), "things", params, publishedOnly);
          ASSERT_TRUE(got) << got.error().Message();
          auto want = ValueJSON(tmpl::Value(queryItems(*all, params)));
          auto gotJSON = ValueJSON(*got);
          ASSERT_TRUE(want && gotJSON);
          EXPECT_EQ(*gotJSON, *want);
        }
      }
    }
  }
}

// A row whose data the database cannot read as JSON fails its filters and
// sorts there; data() then reads the whole list as before, where that row
// is an entry without fields.
TEST_F(DataQueryTest, UnreadableDataTakesTheInMemoryWay) {
  const int64_t c = Collection("things", {F("t", "text")});
  Item(c, R"({"t":"b"})");
  const int64_t broken = Item(c, R"({"t":"a"})");
  Item(c, R"({"t":"c"})");
  Exec("UPDATE collection_items SET data = '{\"t\":' WHERE id = " + std::to_string(broken));
  for (const KV& params : {KV{{"sort", "t"}}, KV{{"t__ne", "b"}}, KV{{"limit", "2"}}}) {
    auto all = store::ListItems(*store_, c, true);
    ASSERT_TRUE(all);
    auto got = Data(R(), Context::Background(), "things", params, true);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*ValueJSON(*got), *ValueJSON(tmpl::Value(queryItems(*all, params)))) << params.begin()->first;
  }
}

// item() looks its entry up by a filter of one: the same entry as the first
// match of the whole list, also after a sort, and never through a field
// whose value resolving references changes.
TEST_F(DataQueryTest, ItemLookupFindsTheFirstMatchOfTheWholeList) {
  const int64_t authors = Collection("authors", {F("name", "text")});
  const int64_t ann = Item(authors, R"({"name":"Ann"})");
  const int64_t hidden = Item(authors, R"({"name":"Hid"})", false);
  const int64_t posts = Collection("posts", {F("slug", "text"), F("rank", "number"), F("author", "reference", authors)});
  Item(posts, Format(R"({{"slug":"a","rank":2,"author":{}}})", hidden));
  Item(posts, Format(R"({{"slug":"b","rank":1,"author":{}}})", ann));
  Item(posts, Format(R"({{"slug":"a","rank":1,"author":{}}})", ann));
  store::Page page = AddPage("p", "");
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {R"({{ item("posts", "slug", "a").rank }})", "2"},
      {R"({{ item("posts", "slug", "a", "sort", "rank").rank }})", "1"},
      {R"({{ item("posts", "slug", "a", "rank", "1").author.name }})", "Ann"},
      {R"({{ item("posts", "slug", "a", "limit", "1").rank }})", "2"},
      {R"({{ item("posts", "slug", "b", "limit", "1").rank }})", ""},
      // The hidden author resolves to nothing, so the first post holds no id.
      {"{{ item(\"posts\", \"author\", \"" + std::to_string(hidden) + "\").slug }}", ""},
      {"{{ item(\"posts\", \"author\", \"" + std::to_string(ann) + "\").slug }}", "b"},
      {R"({{ item("posts", "rank__gt", "1").slug }})", ""},
      {R"({{ item("posts", "slug", "zz").slug }})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    test::ExpectRendered(Str(c.tmpl, page), c.want);
  }
  (void)posts;
}

}  // namespace
}  // namespace kr::render
