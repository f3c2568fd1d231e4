#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "search/extract.h"
#include "search/terms.h"
#include "util/fold.h"

namespace kr::search {
namespace {

TEST(SearchTerms, SplitTrimFoldAndStop) {
  struct Case {
    std::string q;
    std::vector<std::string> terms;
    bool tooShort;
  };
  const Case cases[] = {
      {"a ab abc", {"abc"}, true},
      {"ab", {}, true},
      {"\u00abÄpfel\u00bb äpfel APFEL", {"Äpfel"}, false},
      {"Straße strasse", {"Straße", "strasse"}, false},
      {"one two three four five six seven eight nine", {"one", "two", "three", "four", "five", "six", "seven", "eight"},
       false},
      {"one two three four five six seven eight ab", {"one", "two", "three", "four", "five", "six", "seven", "eight"},
       false},
      {"\u201e\u201c\u201d\u201a\u2018\u2019\"' \"\"", {}, false},
      {"\u3000 tab\tnl\nnbsp\u00a0end \u2003", {"tab", "nbsp", "end"}, true},
      {"\"Zitat\" 'word'", {"Zitat", "word"}, false},
      {std::string("ok\xFF\xFE" "x"), {"ok\uFFFD\uFFFDx"}, false},  // invalid bytes as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto t = Terms(c.q);
    EXPECT_EQ(t.Terms, c.terms);
    EXPECT_EQ(t.TooShort, c.tooShort);
  }
}

TEST(SearchTerms, MatchExprKeepsEveryTermAPhrase) {
  EXPECT_EQ(MatchExpr({}), "");
  EXPECT_EQ(MatchExpr({"say\"hi"}), "\"say\"\"hi\"");
  EXPECT_EQ(MatchExpr({"one", "two"}), "\"one\" AND \"two\"");
  EXPECT_EQ(MatchExpr({"NEAR(a", "b*", "^c:"}), "\"NEAR(a\" AND \"b*\" AND \"^c:\"");
}

TEST(SearchFold, OneCodePointForEach) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ÄäÉé", "aaee"}, {"Œ", "œ"}, {"ß", "ß"}, {"ø", "ø"}, {"æÆ", "ææ"},
      {"A\u0308", "a\u0308"},  // a combining sequence stays two code points
      {"\U0001D400\U00010400", "\U0001D400\U00010428"},  // outside the BMP: lower case, one each
      {"ǅ", "ǆ"}, {"İ", "i"},
      {std::string("a\xFFz", 3), "a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fold(c.in), c.out);
    EXPECT_EQ(FoldRunes(c.in).size(), FoldRunes(c.out).size());
  }
}

TEST(SearchFold, ConcurrentFirstFoldsAgree) {
  std::vector<std::thread> ts;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = Fold("ÀÉÎÕÜŸĀĒĪŌŪ"); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "aeiouyaeiou");
}

TEST(SearchExcerpt, WindowMarksAndEscapes) {
  const std::string words = [] {
    std::string s;
    while (s.size() < 500) s += "word ";
    return s;
  }();
  // Position 100 holds the hit; a space sits at every position 4 mod 5, so
  // the window starts after the one at 44 and ends before the one at 224.
  std::string hitAt100 = words;
  hitAt100.replace(100, 4, "ZIEL");
  struct Case {
    std::string name, body;
    std::vector<std::string> terms;
    std::string desc, want;
  };
  const Case cases[] = {
      {"description when body blank", " \n ", {"x"}, "Kurz & gut", "Kurz &amp; gut"},
      {"both empty", "", {"x"}, "", ""},
      {"no hit cuts at a space", words, {"zzz"}, "", words.substr(0, 179) + " \u2026"},
      {"hit at 100", hitAt100, {"ziel"}, "",
       "\u2026 " + words.substr(45, 55) + "<mark>ZIEL</mark>" + words.substr(104, 120) + " \u2026"},
      {"uber marks Über", "Das Über-Ich", {"uber"}, "", "Das <mark>Über</mark>-Ich"},
      {"escapes inside marks", "a<b&c\"d'e", {"<b&c"}, "", "a<mark>&lt;b&amp;c</mark>&#34;d&#39;e"},
      {"overlapping terms join", "abcdef", {"abcd", "cdef"}, "", "<mark>abcdef</mark>"},
      {"strasse does not mark Straße", "Straße", {"strasse"}, "", "Straße"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.body, c.terms, c.desc), c.want);
  }
}

// An excerpt reads a long body only as far as it needs: a hit past what was
// read first, one across the end of a stretch read, a text that ends just
// at or past the window, and a hit that the window's end cuts through.
TEST(SearchExcerpt, ReadsFarEnoughForEveryHit) {
  auto rep = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, body;
    std::string want;
  };
  const Case cases[] = {
      {"hit across a stretch", rep("a", 1022) + "ZIEL" + rep("b", 10),
       "\u2026 " + rep("a", 60) + "<mark>ZIEL</mark>" + rep("b", 10)},
      {"hit far in, two bytes a letter", rep("\u00e4", 5000) + " Ziel " + rep("\u00f6", 300),
       "\u2026 " + rep("\u00e4", 59) + " <mark>Ziel</mark> " + rep("\u00f6", 115) + " \u2026"},
      {"text of the window", rep("x", 180), rep("x", 180)},
      {"text one past the window", rep("x", 181), rep("x", 180) + " \u2026"},
      {"hit cut by the end", rep("a", 100) + "ZIEL" + rep("b", 114) + "ZIEL" + rep("c", 100),
       "\u2026 " + rep("a", 60) + "<mark>ZIEL</mark>" + rep("b", 114) + "<mark>ZI</mark> \u2026"},
      {"no hit in a long body", rep("w ", 3000) + "zweit", rep("w ", 3000).substr(0, 179) + " \u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.body, {"ziel", "zzz"}, ""), c.want);
  }
}

TEST(SearchExtract, RegionsSkipsTitlesAndCut) {
  const std::string big = [] {
    std::string s = "<p>";
    while (s.size() < 150000) s += "äöü€";
    return s + "</p>";
  }();
  struct Case {
    std::string name, html;
    std::string title, desc, body;
  };
  const Case cases[] = {
      {"data-search beats main", "<main>M</main><div data-search>D</div>", "", "", "D"},
      {"nested region once", "<div data-search>A<span data-search>B</span></div>", "", "", "AB"},
      {"blocks and inline", "<body><p>One</p><p>Two</p><b>Hel</b>lo</body>", "", "", "One Two Hello"},
      {"chrome out of body", "<nav>N</nav><header><h1>Head</h1></header><p>Text</p><footer>F</footer><aside>A</aside>",
       "Head", "", "Text"},
      {"chrome kept in main", "<main><nav>N</nav><p>T</p><footer>F</footer></main>", "", "", "N T F"},
      {"empty or hidden h1", "<title>Doc</title><div data-search><h1 hidden>X</h1>a</div><div data-search><h1>Y</h1></div>",
       "Y", "", "a Y"},
      {"empty h1 keeps title", "<title> Doc  Title </title><main><h1> </h1>x</main>", "Doc Title", "", "x"},
      {"meta by name any case", "<meta name=DESCRIPTION content=''><meta name=Description content=' d  1 '>", "", "d 1", ""},
      {"skipped elements",
       "<body><script>s</script><style>c</style><template>t</template><svg><text>v</text></svg><p hidden>h</p>"
       "<p data-nosearch>n</p><p aria-hidden=true>a</p><p aria-hidden=false>shown</p><!-- c --></body>",
       "", "", "shown"},
      {"no attribute text", "<p><img alt=Alt title=T><input value=V>x</p>", "", "", "x"},
      {"decoded references", "<p>a&amp;b&nbsp;c</p>", "", "", "a&b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = Extract(c.html);
    EXPECT_EQ(ex.Title, c.title);
    EXPECT_EQ(ex.Description, c.desc);
    EXPECT_EQ(ex.Body, c.body);
  }
  auto ex = Extract(big);
  EXPECT_LE(ex.Body.size(), kMaxBodyBytes);
  EXPECT_GT(ex.Body.size(), kMaxBodyBytes - 4);
  EXPECT_TRUE(ex.Body.ends_with("ä") || ex.Body.ends_with("ö") || ex.Body.ends_with("ü") || ex.Body.ends_with("€"));
}

// Deep documents: within the bound the walks need no call stack; past it the
// document counts as unparsable instead of costing minutes in the parser.
TEST(SearchExtract, DeepNesting) {
  auto nested = [](int n) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<div><span>";
    return html + "deep";
  };
  EXPECT_EQ(Extract(nested(2000)).Body, "deep");
  EXPECT_EQ(Extract(nested(50000)).Body, "");
  std::string flat;
  for (int i = 0; i < 20000; ++i) flat += "<p>x</p><br>";
  EXPECT_EQ(Extract(flat).Body.size(), 20000u * 2 - 1);

  // End tags that may be left out close where the parser closes them: long
  // lists and tables without them are flat, not deep.
  std::string list = "<!DOCTYPE html><ul>";
  for (int i = 0; i < 4200; ++i) list += "<li>i" + std::to_string(i);
  EXPECT_TRUE(Extract(list).Body.ends_with("i4198 i4199")) << Extract(list).Body.substr(0, 40);
  std::string table = "<!DOCTYPE html><table>";
  for (int i = 0; i < 2100; ++i) table += "<tr><td>r" + std::to_string(i) + "<td>x";
  EXPECT_TRUE(Extract(table).Body.ends_with("r2099 x"));
  // An end tag the parser ignores (a div closed from inside a cell) closes
  // nothing here either.
  std::string cells;
  for (int i = 0; i < 1000; ++i) cells += "<div><table><td></div>";
  EXPECT_EQ(Extract(cells + "deep").Body, "");
}

}  // namespace
}  // namespace kr::search
