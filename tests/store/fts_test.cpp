#include <gtest/gtest.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <optional>
#include <string>
#include <vector>

#include "store/migrations.h"
#include "support/store_fixture.h"
#include "util/fold.h"
#include "util/utf8.h"

namespace kr::store {
namespace {

using TrigramTest = StoreTest;

// One code point folds to one: ß stays ß (strasse finds only the body that
// spells it so), exactly as a search excerpt marks it.
TEST_F(TrigramTest, FoldsCaseAndDiacriticsAndHighlightsOriginal) {
  auto q = Q();
  ASSERT_TRUE(q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (1, 'Crème Brûlée', 'ein Dessert'),"
                     " (2, 'Straße', 'STRASSE'), (3, 'Apfelkuchen', 'mit Zimt'),"
                     " (4, 'Straße', ''), (5, 'abc bcd', '')"));
  struct Case {
    const char* match;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"creme", {1}},    {"BRULEE", {1}},   {"rûl", {1}},       {"dessert", {1}},
      {"strasse", {2}},  {"STRAẞE", {2, 4}}, {"apfel", {3}},    {"kuchen zimt", {3}}, {"torte", {}},
      // Windows across white space are not indexed, and the gap keeps the
      // words apart: "abcd" is no match for "abc bcd", a phrase over a space is.
      {"abcd", {}},      {"abc", {5}},      {"\"abc bcd\"", {5}},  {"\"mit zim\"", {3}},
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

// FTS5 hands the tokenizer a row's text up to its first NUL when it deletes
// or checks the row: a row that holds one stays deletable and whole.
TEST_F(TrigramTest, RowsWithNULBytesStayWhole) {
  auto q = Q();
  const std::string texts[] = {std::string("Hello, Wo\x81\x07\x32\xab\x00\x00rld! the  QUICK", 30),
                               std::string("abcd\x00", 5), std::string("ab\x00" "cd", 5), std::string("\x00", 1)};
  int64_t id = 10;
  for (const auto& t : texts) {
    ASSERT_TRUE(q.Exec("INSERT INTO search_fts (rowid, title, body) VALUES (?, ?, ?)", {id++, t, t}));
  }
  auto check = q.Exec("INSERT INTO search_fts (search_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(check) << check.error().Message();
  auto del = q.Exec("DELETE FROM search_fts WHERE rowid >= 10");
  EXPECT_TRUE(del) << del.error().Message();
  EXPECT_EQ(q.QueryInt("SELECT COUNT(*) FROM search_fts WHERE search_fts MATCH 'hello'").value_or(-1), 0);
}

// A token as FTS5 receives it: its bytes and the span of the original.
struct Token {
  std::string text;
  int start, end;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Token& t) {
  return o << '"' << t.text << "\" [" << t.start << ", " << t.end << ")";
}

// The tokenizer as the definition says it: every code point decoded and
// folded on its own, every window of three without white space spelled out
// anew with its tag byte, and between two windows that white space parts, one separator " "
// over the white space from the first such code point to the last.
std::vector<Token> referenceTokens(std::string_view s, char32_t (*fold)(char32_t)) {
  struct CP {
    char32_t cp;
    int start, end;
    bool space;
  };
  std::vector<CP> cps;
  s = s.substr(0, s.find('\0'));  // the text ends at a NUL byte
  for (size_t i = 0; i < s.size();) {
    const int start = static_cast<int>(i);
    const char32_t raw = NextCodePoint(s, i);
    cps.push_back({fold(raw), start, static_cast<int>(i), IsUnicodeSpace(raw)});
  }
  std::vector<Token> out;
  std::optional<size_t> last;  // the last code point of the last window
  for (size_t i = 0; i + 3 <= cps.size(); ++i) {
    if (cps[i].space || cps[i + 1].space || cps[i + 2].space) continue;
    if (last) {
      std::optional<size_t> first, final;
      for (size_t k = *last + 1; k < i; ++k) {
        if (!cps[k].space) continue;
        if (!first) first = k;
        final = k;
      }
      if (first) out.push_back({" ", cps[*first].start, cps[*final].end});
    }
    std::string t;
    for (size_t k = i; k < i + 3; ++k) AppendUTF8(t, cps[k].cp);
    t += static_cast<char>(TrigramTag(t));
    out.push_back({t, cps[i].start, cps[i + 2].end});
    last = i + 2;
  }
  return out;
}

// The registered tokenizer on its own, through the FTS5 interface, compared
// with the reference on texts of every kind and in each of its modes.
TEST_F(TrigramTest, TokensAndOffsetsMatchTheReference) {
  sqlite3* h = store_->RawDB().Handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT fts5(?1)", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  ASSERT_NE(api, nullptr);
  void* ud = nullptr;
  fts5_tokenizer tk{};
  ASSERT_EQ(api->xFindTokenizer(api, "trigram", &ud, &tk), SQLITE_OK);

  const std::string texts[] = {
      "",
      "a",
      "ab",
      "abc",
      "Hello, World! 123 the QUICK brown fox",
      "Crème Brûlée à la carte",                // precomposed accents
      "Cre\xCC\x80me bru\xCC\x82le\xCC\x81" "e",  // combining marks, their own code points
      "\xCC\x81\xCC\x81x",                        // marks alone
      "Straße STRASSE \xE1\xBA\x9E",               // ß, and capital sharp s folding to it
      "İstanbul ΣΊΣΥΦΟΣ ǅemal Kelvin \xE2\x84\xAA \xEF\xAC\x81x",  // folds whose full forms change length
      "日本語のテキスト、中文文本",
      "😀👍🏽 emoji 🇩🇪 e\xF0\x9F\x98\x80",
      std::string("abc\0def", 7),                    // a NUL byte ends the text
      "ab\xFF\xFE" "cd",                              // invalid bytes
      "x\xC3",                                        // truncated at the end
      "\xE2\x82y\xF0\x9F\x98",                      // truncated in the middle
      "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80z",          // overlong, surrogate, above U+10FFFF
      "\xC3\xA9\xC3\xA9",                            // two code points, no token
      "ÀÉÎ",
      "  leading and trailing  ",
      "ab cd ef ghi  jk\tlmn\n\r\n op",             // runs too short for a window, runs of white space
      "tab\tnl\nvt\vff\fcr\r\xC2\x85nel \xC2\xA0nbsp\xE3\x80\x80ideo\xE2\x80\x83" "em\xE2\x80\xA8ls",
      "abc bcd",
      "abcé abcdé ABCDEé Abcdefé éabcd xyÄbc ab\xC3\xA9" "cd",  // ASCII runs that end or begin in other code points
      "a\x01\x1F\x7F" "b c\x1C" "d",                             // control bytes that are no white space
  };
  struct Mode {
    const char* args[2];
    char32_t (*fold)(char32_t);
  };
  const Mode modes[] = {
      {{"case_sensitive", "1"}, [](char32_t c) { return c; }},
      {{"remove_diacritics", "0"},
       [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }},
      {{"remove_diacritics", "1"}, FoldRune},
  };
  for (const auto& mode : modes) {
    Fts5Tokenizer* t = nullptr;
    ASSERT_EQ(tk.xCreate(ud, const_cast<const char**>(mode.args), 2, &t), SQLITE_OK);
    for (const auto& text : texts) {
      SCOPED_TRACE(::testing::Message() << mode.args[0] << "=" << mode.args[1] << " on \"" << text << '"');
      std::vector<Token> got;
      auto collect = [](void* ctx, int, const char* p, int n, int start, int end) {
        static_cast<std::vector<Token>*>(ctx)->push_back({std::string(p, static_cast<size_t>(n)), start, end});
        return SQLITE_OK;
      };
      ASSERT_EQ(tk.xTokenize(t, &got, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), collect),
                SQLITE_OK);
      EXPECT_EQ(got, referenceTokens(text, mode.fold));
    }
    // A callback's error ends the walk and is the answer.
    int calls = 0;
    auto fail = [](void* ctx, int, const char*, int, int, int) {
      ++*static_cast<int*>(ctx);
      return SQLITE_NOMEM;
    };
    EXPECT_EQ(tk.xTokenize(t, &calls, FTS5_TOKENIZE_DOCUMENT, "abcdef", 6, fail), SQLITE_NOMEM);
    EXPECT_EQ(calls, 1);
    tk.xDelete(t);
  }
}

}  // namespace
}  // namespace kr::store
