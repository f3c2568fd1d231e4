#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace kr::store {
namespace {

using TrigramTest = StoreTest;

// One code point folds to one: ß stays ß (strasse finds only the body that
// spells it so), exactly as a search excerpt marks it.
TEST_F(TrigramTest, FoldsCaseAndDiacriticsAndHighlightsOriginal) {
  auto q = Q();
  ASSERT_TRUE(q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (1, 'Crème Brûlée', 'ein Dessert'),"
                     " (2, 'Straße', 'STRASSE'), (3, 'Apfelkuchen', 'mit Zimt'),"
                     " (4, 'Straße', '')"));
  struct Case {
    const char* match;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"creme", {1}},    {"BRULEE", {1}},   {"rûl", {1}},       {"dessert", {1}},
      {"strasse", {2}},  {"STRAẞE", {2, 4}}, {"apfel", {3}},    {"kuchen zimt", {3}}, {"torte", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    std::vector<int64_t> ids;
    ASSERT_TRUE(q.Query("SELECT rowid FROM search_fts WHERE search_fts MATCH ? ORDER BY rowid", {c.match},
                        [&](const Row& r) { ids.push_back(r.Int(0)); }));
    EXPECT_EQ(ids, c.ids);
  }
  std::string hl;
  ASSERT_TRUE(q.QueryRow("SELECT highlight(search_fts, 0, '[', ']') FROM search_fts WHERE search_fts MATCH 'creme'",
                         {}, [&](const Row& r) { hl = r.Text(0); }));
  EXPECT_EQ(hl, "[Crème] Brûlée");
  ASSERT_TRUE(q.QueryRow("SELECT highlight(search_fts, 0, '[', ']') FROM search_fts WHERE search_fts MATCH 'brulee'",
                         {}, [&](const Row& r) { hl = r.Text(0); }));
  EXPECT_EQ(hl, "Crème [Brûlée]");
}

TEST_F(TrigramTest, DecomposedInputAndInvalidBytes) {
  auto q = Q();
  // "Cre\u0300me": the combining grave is a code point of its own, so the
  // precomposed word does not match it, while the sequence itself does.
  ASSERT_TRUE(q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (1, ?, ''), (2, ?, '')",
                     {"Cre\xCC\x80me", std::string_view("ab\xFF\xFE""cd", 6)}));
  EXPECT_EQ(q.QueryInt("SELECT COUNT(*) FROM search_fts WHERE search_fts MATCH 'creme'").value_or(-1), 0);
  std::string hl;
  ASSERT_TRUE(q.QueryRow("SELECT highlight(search_fts, 0, '[', ']') FROM search_fts WHERE search_fts MATCH ?",
                         {"\"RE\xCC\x80M\""}, [&](const Row& r) { hl = r.Text(0); }));
  EXPECT_EQ(hl, "C[re\xCC\x80m]e");
  EXPECT_TRUE(q.QueryInt("SELECT COUNT(*) FROM search_fts WHERE search_fts MATCH 'abc'"));
}

}  // namespace
}  // namespace kr::store
