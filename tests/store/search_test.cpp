/*
 * Checks the search index, which keeps each document in search_docs and its words in the full-text
 * table search_fts under the same row id. Documents arrive either by replacing a website's set at
 * once or by staging them and swapping later; SearchMatch then ranks them, or lists them by title
 * for an empty query. Many checks look at both tables, since a row left in just one of them would
 * spoil ranking or a later delete. The last tests cover the separate daily statistics of search
 * terms.
 */
#include <gtest/gtest.h>

#include "store/migrations.h"
#include "store/records_accounts.h"
#include "store/search.h"
#include "support/foreign_tokens.h"
#include "support/store_fixture.h"
#include "util/fields.h"
#include "util/json_writer.h"

namespace kr::store {
namespace {

// Derives the section from the path, so a test that compares sections relies on SearchSection as
// well. Everything not set here keeps its default.
SearchDoc doc(const std::string& path, const std::string& title, const std::string& body) {
  SearchDoc d;
  d.Path = path;
  d.Title = title;
  d.Body = body;
  d.Section = SearchSection(path);
  return d;
}

// Keeps the order of the results, so comparing its output checks ranking as well as membership.
std::vector<std::string> paths(const std::vector<SearchDoc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.Path);
  return out;
}

class SearchTest : public StoreTest {
 protected:
  // A failed query is reported and then looks like no matches. Tests that expect a failure call
  // SearchMatch themselves.
  std::vector<std::string> match(int64_t site, const std::string& q, int64_t limit = 100) {
    auto r = store::SearchMatch(*store_, site, q, limit);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? paths(*r) : std::vector<std::string>{};
  }
};

// An older release that ran on the data directory wrote the index with its
// own tokens, which no query of this build matches: the next start notices
// the write and tokenizes the index again, and a later start does not.
TEST_F(SearchTest, AStartMendsAnIndexAnotherBuildWrote) {
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {doc("/kuchen", "Apfelkuchen", "mit Zimt")}));
  ASSERT_EQ(match(1, "apfel"), std::vector<std::string>{"/kuchen"});
  // The store is let go before the file is changed from outside, so Reopen below goes through a
  // real start.
  store_.reset();

  test::TokenizeAsAnotherBuild(dir_.File("korvane.db"), true);
  Reopen({});
  EXPECT_EQ(match(1, "apfel"), std::vector<std::string>{"/kuchen"});
  EXPECT_EQ(match(1, "zimt"), std::vector<std::string>{"/kuchen"});
  EXPECT_EQ(*Q().QueryInt("SELECT tokenizer FROM search_index_state"), kTrigramVersion);

  // Our own writes keep the mark: the next start tokenizes nothing.
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {doc("/torte", "Torte", "mit Sahne")}));
  // If a write of our own cleared the mark, the next start would tokenize the whole index again
  // for nothing.
  EXPECT_EQ(*Q().QueryInt("SELECT tokenizer FROM search_index_state"), kTrigramVersion);
  ASSERT_TRUE(store::DeleteSearchDocsExcept(*store_, {1}));
  EXPECT_EQ(*Q().QueryInt("SELECT tokenizer FROM search_index_state"), kTrigramVersion);
}

// The section is the first path segment with a leading slash, with or without one in the input,
// and a path with no segment belongs to "/".
TEST(SearchSection, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"", "/"}, {"//", "/"}, {"/blog/post", "/blog"}, {"about", "/about"}, {"/shop/", "/shop"},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SearchSection(in), want);
  }
}

TEST_F(SearchTest, ReplaceKeepsOtherSitesAndPairsRowIDs) {
  SearchDoc item = doc("/blog/post", "Post", "body of the post");
  item.Kind = "item";
  item.PageID = 7;
  item.ItemID = 9;
  item.Collection = "posts";
  item.Lang = "de";
  item.Description = "desc";
  item.ID = 12345;  // ignored
  item.SiteID = 99;  // ignored
  SearchFacet tag;
  tag.Label = "Tags";
  tag.Type = "tags";
  tag.Order = 2;
  tag.Values = {{"red", "Red"}, {"blue", "Blue"}};
  SearchFacet price;
  price.Label = "Price";
  price.Type = "number";
  price.Num = 9.5;
  item.Facets = {{"tags", tag}, {"price", price}};
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {doc("/", "Home", "welcome home"), item}));
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 2, {doc("/", "Other", "another site")}));

  // The join proves that the three documents have a full-text row under their own id; the plain
  // count after it proves that there are no further rows without a document.
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_docs d JOIN search_fts f ON f.rowid = d.id"), 3);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_fts"), 3);
  auto counts = store::SearchDocCount(*store_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{1, 2}, {2, 1}}));

  auto all = store::SearchMatch(*store_, 1, "", 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // An empty query sorts by title, so "Home" is first and "Post" second.
  const SearchDoc& got = (*all)[1];
  EXPECT_EQ(got.Path, "/blog/post");
  EXPECT_NE(got.ID, 12345);
  EXPECT_EQ(got.SiteID, 1);
  EXPECT_EQ(got.Kind, "item");
  EXPECT_EQ(got.PageID, 7);
  EXPECT_EQ(got.ItemID, 9);
  EXPECT_EQ(got.Collection, "posts");
  EXPECT_EQ(got.Lang, "de");
  EXPECT_EQ(got.Section, "/blog");
  EXPECT_EQ(got.Description, "desc");
  EXPECT_EQ(got.Body, "") << "bodies are read separately";
  ASSERT_EQ(got.Facets.size(), 2u);
  EXPECT_EQ(got.Facets.at("tags").Values.size(), 2u);
  EXPECT_EQ(got.Facets.at("tags").Values[1].Label, "Blue");
  EXPECT_EQ(got.Facets.at("tags").Order, 2);
  EXPECT_EQ(*got.Facets.at("price").Num, 9.5);
  std::string stored;
  ASSERT_TRUE(Q().QueryRow("SELECT facets FROM search_docs WHERE id = ?", {got.ID},
                           [&](const Row& r) { stored = r.Text(0); }));
  // Keys come out sorted, so "price" precedes "tags" although it was added second. Members without
  // a value are left out, such as "v" for the price and "n" for the tags, but an order of 0 is
  // written.
  EXPECT_EQ(stored, R"({"price":{"l":"Price","t":"number","o":0,"n":9.5},)"
                    R"("tags":{"l":"Tags","t":"tags","o":2,"v":[{"k":"red","l":"Red"},{"k":"blue","l":"Blue"}]}})");
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_docs WHERE facets = ''"), 2) << "no facets, empty text";

  auto bodies = store::SearchBodies(*store_, {got.ID, 424242});
  ASSERT_TRUE(bodies);
  EXPECT_EQ(*bodies, (std::map<int64_t, std::string>{{got.ID, "body of the post"}})) << "unknown ids are absent";
  EXPECT_TRUE(store::SearchBodies(*store_, {})->empty());

  // Broken on purpose after the write; the document must still be found, just without its facets.
  ASSERT_TRUE(Q().Exec("UPDATE search_docs SET facets = '{broken' WHERE id = ?", {got.ID}));
  auto broken = store::SearchMatch(*store_, 1, "post", 10);
  ASSERT_TRUE(broken) << "undecodable facets do not fail the read";
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_TRUE((*broken)[0].Facets.empty());

  // An empty set removes the website's documents from both tables and leaves the other website's
  // row, which can still be found.
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {}));
  EXPECT_EQ(*store::SearchDocCount(*store_), (std::map<int64_t, int64_t>{{2, 1}}));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_fts"), 1);
  EXPECT_EQ(match(2, "another"), std::vector<std::string>{"/"});
}

TEST_F(SearchTest, FailedReplacementKeepsThePreviousDocuments) {
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {doc("/old", "Old page", "old text")}));
  // Lets "/new" in and stops at "/bad", so the failure comes when part of the work is done. Both
  // the removal of "/old" and the insert of "/new" have to be undone, in the full-text table too.
  ASSERT_TRUE(Q().Exec("CREATE TRIGGER no_bad BEFORE INSERT ON search_docs WHEN NEW.path = '/bad'"
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = store::ReplaceSearchDocs(*store_, 1, {doc("/new", "New page", "new text"), doc("/bad", "Bad", "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(match(1, "old"), std::vector<std::string>{"/old"});
  EXPECT_TRUE(match(1, "new").empty());
}

TEST_F(SearchTest, RankingAndMatching) {
  // The first two documents swap title and body, so only the weight of the title can order them.
  // The tied pair is inserted against path order, so that insertion order cannot pass for sorting
  // by path.
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 
      1, {
             doc("/body", "lorem ipsum", "zebra crossing"),
             doc("/title", "zebra crossing", "lorem ipsum"),
             doc("/tie-b", "unrelated words", "giraffe"),
             doc("/tie-a", "unrelated words", "giraffe"),
             doc("/cafe", "Caf\xc3\xa9 \xc3\x9c" "bersicht", "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e"),
         }));
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 2, {doc("/elsewhere", "zebra", "zebra")}));

  EXPECT_EQ(match(1, "zebra"), (std::vector<std::string>{"/title", "/body"})) << "title weighs 10";
  EXPECT_EQ(match(1, "giraffe"), (std::vector<std::string>{"/tie-a", "/tie-b"})) << "ties by path";
  // The limit cuts after ranking, so the better match is the one that stays.
  EXPECT_EQ(match(1, "zebra", 1), std::vector<std::string>{"/title"});
  EXPECT_EQ(match(2, "zebra"), std::vector<std::string>{"/elsewhere"});

  // Diacritics and case fold on both sides.
  for (const char* q : {"cafe", "CAFÉ", "ubersicht", "creme", "brulee", "Crème"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(match(1, q), std::vector<std::string>{"/cafe"});
  }
  EXPECT_TRUE(match(1, "nothing here").empty());

  auto bad = store::SearchMatch(*store_, 1, "\"unbalanced", 10);
  EXPECT_FALSE(bad) << "the query text is FTS5 syntax, passed on unchanged";
}

// A NUL byte in a document's text reaches the index as a space: the words
// after it are found, and the row can be replaced (deleted) again.
TEST_F(SearchTest, TextWithNULBytesStaysSearchableAndReplaceable) {
  // The lengths are given because a C string would end at the NUL. The title's 14 takes in the
  // literal's closing zero as well, so that text has a NUL in the middle and one at its end.
  const SearchDoc d = doc("/nul", std::string("ab\0cdef title", 14), std::string("lorem\0zebra", 11));
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {d}));
  for (const char* q : {"cdef", "zebra", "lorem"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(match(1, q), std::vector<std::string>{"/nul"});
  }
  auto ids = store::SearchDocIDs(*store_, 1);
  ASSERT_TRUE(ids);
  // The comparison has to treat the given text as the write did; otherwise a document with a NUL
  // would look changed each time.
  auto same = store::SearchDocEquals(*store_, ids->at("/nul"), d);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same) << "compared as written";
  // Removing a full-text row needs the same text that was indexed, so this fails if the stored
  // text and the indexed text differ.
  auto again = store::ReplaceSearchDocs(*store_, 1, {doc("/other", "other", "giraffe")});
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(match(1, "giraffe"), std::vector<std::string>{"/other"});
}

// Staging defers the index's merges; the swap, or the next build's drop of
// what a stopped one staged, sets them back. The staged index ranks as one
// written at once.
TEST_F(SearchTest, StagingDefersMergesUntilTheSwap) {
  // Reads FTS5's own setting: 0 turns automatic merging off and 4 is its default. The -1 stands
  // for a value that could not be read, so it cannot be taken for either.
  auto automerge = [&] {
    return StoreTestAccess::db(*store_).QueryInt("SELECT v FROM search_fts_config WHERE k = 'automerge'").value_or(-1);
  };
  std::vector<SearchDoc> docs;
  // Bodies grow by 7 words per document, "zebra" comes at every second to sixth word, and every
  // seventh title has it too. The scores therefore differ enough for a comparison of the order to
  // mean something.
  for (int i = 0; i < 60; ++i) {
    std::string body;
    for (int w = 0; w < 40 + i * 7; ++w) body += (w % (i % 5 + 2) == 0 ? "zebra " : "word") + std::to_string(w) + " ";
    docs.push_back(doc("/p" + std::to_string(i), i % 7 == 0 ? "zebra page" : "page", body));
  }
  const std::vector<SearchDoc> first(docs.begin(), docs.begin() + 30), second(docs.begin() + 30, docs.end());
  ASSERT_TRUE(store::StageSearchDocs(*store_, 1, first));
  EXPECT_EQ(automerge(), 0);
  // A second stage adds to the first one; the swap then brings in both halves, 60 documents.
  ASSERT_TRUE(store::StageSearchDocs(*store_, 1, second));
  ASSERT_TRUE(store::SwapSearchDocs(*store_, 1, {}, {}));
  EXPECT_EQ(automerge(), 4);
  const auto staged = match(1, "zebra");
  EXPECT_EQ(staged.size(), docs.size());
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, docs));
  // The rank depends on counts over the whole index, so rows left over from staging would show up
  // as a different order.
  EXPECT_EQ(match(1, "zebra"), staged);

  // Staged but never swapped, so dropping the stage has to restore the merge setting by itself.
  ASSERT_TRUE(store::StageSearchDocs(*store_, 1, first));  // a build that stopped
  ASSERT_TRUE(store::DropStagedSearchDocs(*store_, 1));
  EXPECT_EQ(automerge(), 4);
  // FTS5 answers this command with an error if the index does not agree with the text it was built
  // from.
  EXPECT_TRUE(StoreTestAccess::db(*store_).Exec("INSERT INTO search_fts (search_fts) VALUES ('integrity-check')"));
}

// The index's segments, as its structure record counts them (after a
// 4-byte cookie, the varints of the number of levels and of segments).
int64_t ftsSegments(Store& st) {
  std::string rec;
  EXPECT_TRUE(StoreTestAccess::db(st).QueryRow("SELECT block FROM search_fts_data WHERE id = 10", {},
                                               [&](const Row& row) { rec = std::string(row.TextView(0)); }));
  size_t i = 4;
  // Reads seven bits a byte, the highest group first, until a byte without the top bit: 0x81 0x05
  // gives 1 * 128 + 5 = 133. At the end of the record it stops, so a missing record yields 0 and
  // fails the comparison with 1.
  auto varint = [&] {
    int64_t v = 0;
    while (i < rec.size()) {
      const auto b = static_cast<unsigned char>(rec[i++]);
      v = (v << 7) | (b & 0x7F);
      if (b < 0x80) break;
    }
    return v;
  };
  // The number of levels comes first and has to be read to get to the segments behind it.
  varint();  // levels
  return varint();
}

// A stage is one segment of the index, however many documents it holds:
// each document's row runs the triggers of search_docs in a statement
// savepoint, which makes the index write out what it holds in memory, so
// writing the two kinds of rows in turns made a segment of every document.
TEST_F(SearchTest, AStageIsOneSegmentOfTheIndex) {
  std::vector<SearchDoc> docs;
  for (int i = 0; i < 30; ++i) docs.push_back(doc("/p" + std::to_string(i), "page", "zebra word" + std::to_string(i)));
  ASSERT_TRUE(store::StageSearchDocs(*store_, 1, docs));
  EXPECT_EQ(ftsSegments(*store_), 1);
  // The last argument adds documents during the swap. The same 30 go in beside the staged 30, so
  // 60 match, which is still below the helper's limit of 100.
  ASSERT_TRUE(store::SwapSearchDocs(*store_, 1, {}, docs));
  EXPECT_EQ(match(1, "zebra").size(), 2 * docs.size());
}

// The match ranks the row ids from a website's first document to its last
// on their own; whatever else lies in that run must not reach the answer,
// which stays the one of the plain statement joining every match to its
// document.
TEST_F(SearchTest, MatchKeepsToTheSiteWhereverItsIdsLie) {
  // Inserted against path order, so that a ranking by row id alone would
  // keep other rows at a cut between equal scores than the order by path.
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1,
                                       {
                                           doc("/tie-c", "otter seal", "otter seal"),
                                           doc("/foreign", "otter", "otter"),
                                           doc("/tie-b", "otter seal", "otter seal"),
                                           doc("/gone-1", "otter", "otter"),
                                           doc("/gone-2", "otter", "otter"),
                                           doc("/tie-a", "otter seal", "otter seal"),
                                           doc("/weak", "walrus", "otter walrus walrus"),
                                       }));
  // The reference answer: it joins first, then filters, sorts and cuts, with the title weighing 10
  // and the body 1. It is slower but has no shortcut that could lose or add a row.
  auto plain = [&](int64_t site, int64_t limit) {
    std::vector<std::string> out;
    EXPECT_TRUE(Q().Query("SELECT d.path FROM search_fts JOIN search_docs d ON d.id = search_fts.rowid"
                          " WHERE search_fts MATCH 'otter' AND d.site_id = ?"
                          " ORDER BY bm25(search_fts, 10.0, 1.0), d.path LIMIT ?",
                          {site, limit}, [&](const Row& r) { out.push_back(r.Text(0)); }));
    return out;
  };
  EXPECT_EQ(match(1, "otter", 2), (std::vector<std::string>{"/foreign", "/gone-1"}));
  // Three equal one-word documents fill the first places, and the fourth falls among equal scores.
  // "/tie-a" was inserted last of its three but wins by path.
  EXPECT_EQ(match(1, "otter", 4), (std::vector<std::string>{"/foreign", "/gone-1", "/gone-2", "/tie-a"}))
      << "a cut between equal scores goes by path";

  // A document of another website amid the run, and full-text rows whose
  // documents are gone, all ranked above the website's own.
  ASSERT_TRUE(Q().Exec("UPDATE search_docs SET site_id = 2 WHERE path = '/foreign'"));
  ASSERT_TRUE(Q().Exec("DELETE FROM search_docs WHERE path LIKE '/gone-%'"));
  // Three rows that no longer belong to the website rank above these two. Cutting at 2 before
  // leaving them out would return nothing.
  EXPECT_EQ(match(1, "otter", 2), (std::vector<std::string>{"/tie-a", "/tie-b"}));
  // Website 3 has no documents, and the limits run from a cut inside the ties to more than there
  // are rows.
  for (int64_t site : {1, 2, 3}) {
    for (int64_t limit : {1, 2, 3, 4, 100}) {
      SCOPED_TRACE(testing::Message() << "site " << site << " limit " << limit);
      EXPECT_EQ(match(site, "otter", limit), plain(site, limit));
    }
  }
  EXPECT_TRUE(match(1, "otter", 0).empty());
  // An early return for a website without documents would hide the syntax error, so the query has
  // to be checked even then.
  EXPECT_FALSE(store::SearchMatch(*store_, 3, "\"unbalanced", 10)) << "a malformed match fails without documents too";
}

// The facets text is read on a fast path for the form the store writes; any
// text must come out as the field decoder reads it.
TEST_F(SearchTest, FacetsReadAsTheFieldDecoderReadsThem) {
  // Between them the facets have quotes, a line break, a backslash, letters beyond ASCII, a
  // negative order, an empty label, a very large number and a date, so the written form needs
  // escapes and several number formats.
  SearchFacet size{"Gr\xc3\xb6\xc3\x9f" "e \"XL\"\n", "term", -3, {{"xl", "Extra \\ large"}, {"s", ""}}, {}, ""};
  SearchFacet price{"Preis", "number", 1, {}, 19.99, ""};
  SearchFacet big{"Big", "number", 2, {}, 1.2345678901234567e300, ""};
  SearchFacet date{"Datum", "date", 0, {}, {}, "2024-05-01"};
  const std::string written = [&] {
    JSONWriter w;
    fields::encodeValue(w, std::map<std::string, SearchFacet>{{"size", size}, {"price", price}, {"big", big},
                                                              {"date", date}, {"\xc3\xa4", SearchFacet{}}});
    return w.Take();
  }();
  // Besides the written form these are texts in other shapes: keys in capitals, nulls, unknown and
  // repeated keys, added spaces, numbers that are fractions or quoted, escapes, bytes that are not
  // valid UTF-8, and JSON that breaks off or goes on too long. None has a fixed expected result;
  // the field decoder decides, including what is left after a failure.
  const std::string texts[] = {
      written,
      R"({"a":{"n":12345678901234567890,"o":7},"b":{"n":-0.5,"t":"number"}})",
      R"({"a":{"L":"upper","T":"term","V":[{"K":"x","L":"X"}]}})",
      R"({"a":null,"b":{"l":"x"}})",
      R"({"a":{"l":null,"n":null,"v":null,"d":null}})",
      R"({"a":{"x":1,"l":"unknown key"}})",
      R"({"a":{"o":1.0}})",
      R"({"a":{"o":"3"}})",
      R"({"a":{"v":[null,{"k":"x"}]}})",
      R"({"a":{"v":[{"k":"x","z":1}]}})",
      R"({"a":{"l":"first","l":"second"},"a":{"t":"again"}})",
      " {\"a\" : {\"l\" : \"spaced\"}} ",
      "{\"a\":{\"l\":\"\xff\"}}",
      R"({"a\u00e4\/":{"l":"\u003cb\u003e \u2028 \"q\" \\ \b\f\n\r\t \u0000","v":[{},{"l":"only label"}],"o":-0})",
      R"({"a":{"l":"\ud83d\ude00 pair"}})",
      R"({"a":{"l":"\ud83d lone"}})",
      R"({"a":{"l":"\u00E4\u00g4"}})",
      "{\"a\":{\"l\":\"\xc0\x80 overlong\"}}",
      "{\"a\":{\"l\":\"\xed\xa0\x80 surrogate\"}}",
      "{\"a\":{\"l\":\"\xf0\x9f\x98\x80 \x01 raw control\"}}",
      R"({"":{"o":-123456789012345678,"n":999999999999999999},"b":{"o":1234567890123456789,"n":-0}})",
      R"({"a":{"o":05}})",
      R"({"a":{"o":1e2,"n":1e2}})",
      R"({"a":{"n":-7,"t":"number"},"b":{"n":1E-7},"c":{"n":0.1e1},"d":{"n":1.},"e":{"n":-}})",
      R"({"a":{"v":[{"k":"x","k":"y"}]}})",
      R"({"a":{"l":"x"})",
      R"({"a":{}}x)",
      R"({"a":{"l":"x",}})",
      "null",
      "[]",
      "{}",
      "{broken",
      "",
  };
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 1, {doc("/f", "facet holder", "")}));
  auto encode = [](const std::map<std::string, SearchFacet>& m) {
    JSONWriter w;
    fields::encodeValue(w, m);
    return w.Take();
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(Q().Exec("UPDATE search_docs SET facets = ?", {text}));
    // Declared inside the loop, so nothing decoded from one text carries over to the next.
    std::map<std::string, SearchFacet> want;
    fields::decodeColumnText(text, want);
    // A match and the listing for an empty query are both tried, so neither way of reading can
    // treat the text differently.
    for (const char* q : {"facet", ""}) {
      auto got = store::SearchMatch(*store_, 1, q, 10);
      ASSERT_TRUE(got && got->size() == 1u);
      EXPECT_EQ(encode((*got)[0].Facets), encode(want));
    }
  }
  // Compares with the original values once more, because the loop would also pass if both decoders
  // lost the same thing.
  ASSERT_TRUE(Q().Exec("UPDATE search_docs SET facets = ?", {written}));
  auto back = store::SearchMatch(*store_, 1, "", 10);
  ASSERT_TRUE(back && back->size() == 1u);
  EXPECT_EQ((*back)[0].Facets.at("size").Label, size.Label);
  EXPECT_EQ((*back)[0].Facets.at("size").Values[0].Label, "Extra \\ large");
  EXPECT_EQ((*back)[0].Facets.at("price").Num, 19.99);
  EXPECT_EQ((*back)[0].Facets.at("date").Date, "2024-05-01");
}

TEST_F(SearchTest, EmptyQueryListsByTitleIgnoringCase) {
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, 
      1, {doc("/c", "charlie", ""), doc("/b2", "Bravo", ""), doc("/a", "alpha", ""), doc("/b1", "bravo", "")}));
  // "Bravo" and "bravo" are equal without case, so the path decides and "/b1" comes first. Sorting
  // by bytes would put the capital, "/b2", ahead of everything.
  EXPECT_EQ(match(1, ""), (std::vector<std::string>{"/a", "/b1", "/b2", "/c"}));
  EXPECT_EQ(match(1, "", 2), (std::vector<std::string>{"/a", "/b1"}));
  EXPECT_TRUE(match(3, "").empty());
}

TEST_F(SearchTest, DeleteDocsOfVanishedSites) {
  for (int64_t site : {1, 2, 3}) ASSERT_TRUE(store::ReplaceSearchDocs(*store_, site, {doc("/", "home", "text")}));
  ASSERT_TRUE(store::DeleteSearchDocsExcept(*store_, {1, 3}));
  EXPECT_EQ(*store::SearchDocCount(*store_), (std::map<int64_t, int64_t>{{1, 1}, {3, 1}}));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_fts"), 2);
  // An empty list of websites to keep means that none is kept, not that there is nothing to do.
  ASSERT_TRUE(store::DeleteSearchDocsExcept(*store_, {}));
  EXPECT_TRUE(store::SearchDocCount(*store_)->empty());
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM search_fts"), 0);
}

TEST_F(SearchTest, TermLimitPerSiteAndDay) {
  // Puts in 499 terms, t1 to t499, one short of the limit, without 499 separate calls.
  ASSERT_TRUE(Q().Exec(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 499)"
      " INSERT INTO stats_search (day, root_id, term, count, misses) SELECT '2024-05-01', 1, 't' || i, 1, 0 FROM c"));
  // This is the 500th term and still gets its own row. The next two are counted together in the
  // row "(…)", so the day ends with 501 rows, while "t7" is known and simply goes up to 2.
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 1, "five hundred", false));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 1, "one too many", true));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 1, "another", false));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 1, "t7", false)) << "a known term keeps its name";
  // Another website and another day have counts of their own, so both terms are stored by name
  // although the first day is full.
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-01", 2, "other site", false));
  ASSERT_TRUE(store::AddSearchTerm(*store_, "2024-05-02", 1, "next day", false));

  auto day = [&](const char* d, int64_t site) {
    return *Q().QueryInt("SELECT COUNT(*) FROM stats_search WHERE day = ? AND root_id = ?", {d, site});
  };
  EXPECT_EQ(day("2024-05-01", 1), 501);
  // Packs two numbers into one: 2 searches, one of them without a result, give 2 * 10 + 1 = 21.
  EXPECT_EQ(*Q().QueryInt("SELECT count * 10 + misses FROM stats_search WHERE term = '(\u2026)'"), 21);
  EXPECT_EQ(*Q().QueryInt("SELECT count FROM stats_search WHERE term = 't7'"), 2);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_search WHERE term IN ('one too many', 'another')"), 0);
  EXPECT_EQ(day("2024-05-01", 2), 1);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM stats_search WHERE term = 'next day'"), 1);
}

TEST_F(SearchTest, TermStatistics) {
  struct Add {
    const char* day;
    int64_t site;
    const char* term;
    bool miss;
  };
  // "bags" on May 3 and "socks" on April 30 lie just outside the range asked for first, and "hats"
  // also occurs on website 2, so a wrong date limit or a mixed-up website changes the sums.
  const Add adds[] = {
      {"2024-05-01", 1, "shoes", false}, {"2024-05-01", 1, "shoes", false}, {"2024-05-02", 1, "shoes", true},
      {"2024-05-01", 1, "hats", true},   {"2024-05-01", 1, "hats", true},   {"2024-05-01", 2, "hats", false},
      {"2024-05-01", 1, "bags", false},  {"2024-05-03", 1, "bags", false},  {"2024-04-30", 1, "socks", true},
  };
  for (const auto& a : adds) ASSERT_TRUE(store::AddSearchTerm(*store_, a.day, a.site, a.term, a.miss));

  auto show = [](const Result<std::vector<SearchTermStat>>& r) {
    std::string s;
    for (const auto& t : *r) s += t.Term + ":" + std::to_string(t.Count) + "/" + std::to_string(t.Misses) + " ";
    return s;
  };
  // Both end days are included, as the third "shoes" is from May 2. "bags" counts 1, since its
  // other search came a day later.
  EXPECT_EQ(show(store::SearchTerms(*store_, "2024-05-01", "2024-05-02", 1, false, 100)),
            "shoes:3/1 hats:2/2 bags:1/0 ");
  // Website 0 adds up all websites. That brings "hats" to 3, level with "shoes", and equal counts
  // are ordered by term.
  EXPECT_EQ(show(store::SearchTerms(*store_, "2024-05-01", "2024-05-02", 0, false, 100)),
            "hats:3/2 shoes:3/1 bags:1/0 ");
  // With this flag the misses decide: "bags" has none and drops out, and "hats" with 2 comes
  // before "shoes" with 1, although "shoes" was searched more often.
  EXPECT_EQ(show(store::SearchTerms(*store_, "2024-05-01", "2024-05-02", 1, true, 100)), "hats:2/2 shoes:3/1 ");
  // Over the wider range "bags" and "hats" both have 2, so the term decides who takes the second
  // and last place.
  EXPECT_EQ(show(store::SearchTerms(*store_, "2024-04-01", "2024-05-31", 1, false, 2)), "shoes:3/1 bags:2/0 ");
  EXPECT_EQ(show(store::SearchTerms(*store_, "2025-01-01", "2025-12-31", 0, false, 100)), "");
  auto one = store::SearchTerms(*store_, "2024-04-30", "2024-04-30", 1, true, 10);
  EXPECT_EQ(ToJSON(*one), R"([{"term":"socks","count":1,"misses":1}])");
}

}  // namespace
}  // namespace kr::store
