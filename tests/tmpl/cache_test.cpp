// Parsed trees shared through a ParseCache: reused only while the texts a
// parse resolved are unchanged, the loader asked as often as without it,
// bounded in bytes, and safe to run from several threads at once.
#include <thread>

#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

// One render in a set of its own over the shared loader and cache, as a
// request makes one.
struct Renders {
  std::shared_ptr<MapLoader> loader = std::make_shared<MapLoader>();
  std::shared_ptr<ParseCache> cache = ParseCache::New(1 << 20);
  std::vector<std::string> banned;

  std::string operator()(std::string_view src, const Map& vars = {}) {
    Options o;
    o.Clock = TestNow;
    o.Cache = cache;
    auto set = Set::New("t", loader, o);
    for (const auto& b : banned) set->BanTag(b);
    auto t = set->FromString(src);
    if (!t) return "error: " + t.error().Message();
    auto out = (*t)->Execute(vars);
    return out ? *out : "error: " + out.error().Message();
  }
};

TEST(ParseCache, AHitParsesNothingButAsksTheLoaderAgain) {
  Renders r;
  r.loader->files = {{"card", "[{{ x }}]"}, {"base", "<{% block b %}base{% endblock %}>"},
                     {"lib", "{% macro m(v) export %}m{{ v }}{% endmacro %}"}};
  const std::string src =
      "{% extends \"base\" %}{% block b %}{% import \"lib\" m %}{% include \"card\" %}{{ m(2) }}"
      "{% with n=\"card\" %}{% include n %}{% endwith %}{% endblock %}";
  Map vars{{"x", Value(int64_t{1})}};
  EXPECT_EQ(r(src, vars), "<[1]m2[1]>");
  const uint64_t parsed = ParseCount();
  const int gets = r.loader->gets;
  EXPECT_EQ(r(src, vars), "<[1]m2[1]>");
  EXPECT_EQ(ParseCount(), parsed);
  EXPECT_EQ(r.loader->gets, 2 * gets);  // base, lib, card and the computed card again
  EXPECT_GT(r.cache->stats().hits, 0u);
}

// An edit of any text a tree was built from shows on the next render, at
// every level and through each way of naming a template.
TEST(ParseCache, AnEditedTextRendersItsNewTreeNextTime) {
  struct Case {
    const char* src;
    const char* file;  // the one edited
    const char* before;
    const char* after;
    const char* want1;
    const char* want2;
  } cases[] = {
      {"{% include \"a\" %}", "a", "one", "two", "one", "two"},
      {"{% include \"a\" %}", "b", "{% include \"b\" %}", "", "b1", "b2"},  // a nested one
      {"{% extends \"a\" %}{% block x %}X{% endblock %}", "a", "1{% block x %}{% endblock %}",
       "2{% block x %}{% endblock %}", "1X", "2X"},
      {"{% import \"a\" m %}{{ m() }}", "a", "{% macro m() export %}1{% endmacro %}",
       "{% macro m() export %}2{% endmacro %}", "1", "2"},
      {"{% with n=\"a\" %}{% include n %}{% endwith %}", "a", "one", "two", "one", "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Renders r;
    if (std::string_view(c.file) == "b") {
      r.loader->files = {{"a", c.before}, {"b", "b1"}};
      EXPECT_EQ(r(c.src), c.want1);
      r.loader->files["b"] = "b2";
    } else {
      r.loader->files = {{"a", c.before}};
      EXPECT_EQ(r(c.src), c.want1);
      r.loader->files["a"] = c.after;
    }
    EXPECT_EQ(r(c.src), c.want2);
    EXPECT_EQ(r(c.src), c.want2);
  }
}

// What a fresh parse would answer when a resolution now fails or the new
// text is wrong; and the tree comes back when the text does.
TEST(ParseCache, AResolutionThatNowFailsIsTheFreshParsesError) {
  Renders r;
  r.loader->files = {{"a", "A"}};
  const char* src = "x{% include \"a\" %}";
  EXPECT_EQ(r(src), "xA");
  r.loader->files.clear();
  EXPECT_NE(r(src).find("unable to resolve template"), std::string::npos);
  r.loader->files = {{"a", "{% if %}"}};
  EXPECT_EQ(r(src).rfind("error: a, line 1", 0), 0u) << r(src);
  r.loader->files = {{"a", "A"}};
  EXPECT_EQ(r(src), "xA");
}

TEST(ParseCache, KeysHoldTheNameAndTheBannedTags) {
  Renders r;
  EXPECT_EQ(r("{% now \"2006\" %}"), "2024");
  r.banned = {"now"};
  EXPECT_NE(r("{% now \"2006\" %}").find("banned"), std::string::npos);
  // A template named otherwise names itself so in its errors.
  r.banned.clear();
  const char* missing = "{% with n=\"zz\" %}{% include n %}{% endwith %}";
  r.loader->files = {{"p", missing}, {"q", missing}};
  std::string p = r("{% include \"p\" %}"), q = r("{% include \"q\" %}");
  EXPECT_NE(p.find("p, line 1"), std::string::npos) << p;
  EXPECT_NE(q.find("q, line 1"), std::string::npos) << q;
}

TEST(ParseCache, StaysWithinItsBytesDroppingTheLeastRecentlyUsed) {
  Renders r;
  r.cache = ParseCache::New(20000);
  const std::string pad(1000, 'p');
  for (int i = 0; i < 40; ++i) EXPECT_EQ(r(pad + std::to_string(i)), pad + std::to_string(i));
  auto st = r.cache->stats();
  EXPECT_LE(st.bytes, 20000u);
  EXPECT_GT(st.entries, 0u);
  EXPECT_LT(st.entries, 40u);
  const uint64_t parsed = ParseCount();
  r(pad + "39");  // the newest stays
  EXPECT_EQ(ParseCount(), parsed);
  r(pad + "0");  // the oldest went
  EXPECT_EQ(ParseCount(), parsed + 1);
  // A text larger than the whole cache is parsed and never kept.
  const std::string big(30000, 'b');
  EXPECT_EQ(r(big), big);
  EXPECT_EQ(r(big), big);
  EXPECT_EQ(ParseCount(), parsed + 3);
  // A text of many small tags makes a tree many times its size, and weighs so.
  Renders dense;
  std::string tags;
  for (int i = 0; i < 1000; ++i) tags += "{{ a }}";
  dense(tags);
  EXPECT_GT(dense.cache->stats().bytes, 10 * tags.size());
}

TEST(ParseCache, OneTreeRunsInManyThreadsAtOnce) {
  Renders r;
  r.loader->files = {{"row", "<li>{{ p.name|lower }}{% if forloop.first %}*{% endif %}</li>"}};
  List rows;
  for (int i = 0; i < 50; ++i) rows.push_back(Value(Map{{"name", Value("N" + std::to_string(i))}}));
  Map vars{{"rows", Value(rows)}};
  const std::string src = "{% for p in rows %}{% include \"row\" %}{% endfor %}";
  const std::string want = r(src, vars);
  ASSERT_EQ(want.substr(0, 15), "<li>n0*</li><li");
  // Loader and stats are per set; the threads share only the cache.
  std::vector<std::thread> ts;
  std::vector<std::string> got(4);
  for (size_t t = 0; t < got.size(); ++t) {
    ts.emplace_back([&, t] {
      Renders mine;
      mine.loader->files = r.loader->files;
      mine.cache = r.cache;
      for (int i = 0; i < 20; ++i) got[t] = mine(src, vars);
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace kr::tmpl::test
