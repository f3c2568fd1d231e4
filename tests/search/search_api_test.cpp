// The search family in the family fixture over the statistics, collection,
// delivery and content families: the index built from rendered pages and
// entries, the search API, template search, steering and term statistics.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collections/collections_api.h"
#include "search/search_api.h"
#include "stats/stats_fixture.h"
#include "store/collections.h"
#include "store/imports.h"
#include "store/pages.h"
#include "store/search.h"
#include "support/foreign_tokens.h"

namespace kr::server {
namespace {

// Puts the search family on top of the statistics fixture and fills the website with pages,
// collections and entries that each stand for one indexing rule. The index starts out unbuilt: a
// test calls rebuild() before it searches, and again after changes it wants to see.
class SearchAPITest : public StatsFamilyBase<SearchAPITest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = statsFamilies();
    all.push_back(api::Entry<collections::CollectionsAPI>());
    all.push_back(api::Entry<search::SearchAPI>());
    return all;
  }
  // Gives nullptr while the family context is not set up yet, so callers have to test the result.
  search::SearchAPI* findIndex() { return ctx_ ? ctx_->Objects.Find<search::SearchAPI>() : nullptr; }
  void renderOptions(render::Renderer::Options& ro) override {
    // The hook gets a lookup instead of a pointer, so the index is searched for at each call and
    // the renderer can hold the hook before the index exists.
    ro.Search = search::SearchAPI::TemplateSearchHook([this] { return findIndex(); });
  }
  // As the server passes the bus's events on to the index, from the start.
  void provide(api::FamilyContext& c) override {
    StatsFamilyBase::provide(c);
    // The flag limits the listener to one registration even if this runs again; a second one would
    // pass each event to the index twice.
    if (indexListens_) return;
    indexListens_ = true;
    bus_.OnEvent([this](const api::Event& ev) {
      if (auto* s = findIndex()) s->onSearchEvent(ev.Name);
    });
  }
  // The order matters: the products' reference field needs the id of the firms collection, and the
  // product entry needs the ids of both firms.
  void SetUp() override {
    StatsFamilyBase::SetUp();
    page(home_, "kuchen", R"(,"html":"<main><h1>Kuchen Rezept</h1><p>Mit \u00c4pfeln backen</p></main>")");
    page(home_, "leer", R"(,"html":"<p>plain xyzword text</p>")");
    // Prints the total, a bar and the path of each hit, for example "1|/kuchen;". As its template
    // searches, the page itself is kept out of the index.
    page(home_, "suche",
         R"(,"html":"{% with s=search() %}{{ s.total }}|{% for h in s.hits %}{{ h.path }};{% endfor %}{% endwith %}")");
    firms_ = collection("firmen", R"([{"name":"name","type":"text"}])", true);
    // The blanks around the name are deliberate test data: the facet label is expected without
    // them.
    firm_ = entry(firms_, R"({"slug":"acme","name":" Acme AG "})");
    // Unpublished, and still referenced by the product below, to show that a draft gives no facet
    // value.
    draftFirm_ = entry(firms_, R"({"slug":"draft","name":"Draft"})", false);
    // The position of a field in this list becomes the order of its facet: price is 1 and bio is
    // 2. Only price has a label of its own.
    products_ = collection("produkte",
                           R"([{"name":"name","type":"text"},{"name":"price","type":"number","label":"Preis"},)"
                           R"({"name":"bio","type":"boolean"},{"name":"datum","type":"date"},)"
                           R"({"name":"hersteller","type":"references","collection":)" + std::to_string(firms_) + "}]",
                           true, "en");
    // The catch-all page takes the last part of the path as the slug, so /produkte/apfel shows the
    // entry "apfel".
    page(home_, "produkte",
         R"(,"catch_all":true,"html":"{% with p=item('produkte', 'slug', route.slug) %}<main><h1>{{ p.name }}</h1>)"
         R"(xyzword</main>{% endwith %}")");
    // The values are odd by intent of the facet expectations: a price with a comma, "yes" for a
    // boolean, a date without a day, and one published and one unpublished firm.
    apple_ = entry(products_, "{\"slug\":\"apfel\",\"name\":\"Apfelsaft\",\"price\":\"1,5\",\"bio\":\"yes\","
                              "\"datum\":\"2024-05\",\"hersteller\":[" +
                                  std::to_string(firm_) + "," + std::to_string(draftFirm_) + "]}");
    // Excluded from search as a collection, although its page contains the word that other tests
    // look for.
    secret_ = collection("geheim", R"([{"name":"name","type":"text"}])", false, "", true);
    entry(secret_, R"({"slug":"x","name":"Secret"})");
    page(home_, "geheim", R"(,"catch_all":true,"html":"{{ item('geheim', 'slug', route.slug) }} xyzword")");
  }

  // Creates the collection through the API and returns its id. The arguments are pasted into the
  // JSON as they are, so slug and lang must need no escaping and fields must be a complete JSON
  // array.
  int64_t collection(const std::string& slug, const std::string& fields, bool publicAPI, const std::string& lang = "",
                     bool exclude = false) {
    Answer a = call("POST", "/api/v1/collections",
                    R"({"name":"N-)" + slug + R"(","slug":")" + slug + R"(","fields":)" + fields +
                        R"(,"public_api":)" + (publicAPI ? "true" : "false") + R"(,"lang":")" + lang +
                        R"(","search_exclude":)" + (exclude ? "true" : "false") + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  // Writes straight to the store instead of through the API, so the data arrives exactly as given.
  // The id is read after CreateItem, which fills it in.
  int64_t entry(int64_t coll, const std::string& data, bool published = true) {
    store::Item it;
    it.CollectionID = coll;
    it.Data = data;
    it.Published = published;
    EXPECT_TRUE(store::CreateItem(*store_, it));
    return it.ID;
  }
  search::SearchAPI& idx() { return family<search::SearchAPI>(); }
  // Runs the whole rebuild on the calling thread, so the index is ready on return. The assertion
  // leaves only this helper; the calling test continues.
  void rebuild() {
    auto r = idx().rebuildSearch(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::string sql(const std::string& q) { return exec(q); }
  // Terms recorded today: "term count misses" lines.
  std::vector<std::string> terms() {
    std::vector<std::string> out;
    // The range is wide enough for the fixture's clock as well as the real date. A store error
    // gives an empty list.
    auto r = store::SearchTerms(*store_, "2000-01-01", "2100-01-01", 0, false, 1000);
    for (const auto& t : r.value_or(std::vector<store::SearchTermStat>{}))
      out.push_back(t.Term + " " + std::to_string(t.Count) + " " + std::to_string(t.Misses));
    return out;
  }

  bool indexListens_ = false;
  int64_t firms_ = 0, firm_ = 0, draftFirm_ = 0, products_ = 0, apple_ = 0, secret_ = 0;
};

TEST_F(SearchAPITest, TheIndexHoldsWhatVisitorsSee) {
  rebuild();
  auto count = [&](const std::string& path) {
    return sql("SELECT COUNT(*) FROM search_docs WHERE site_id = " + std::to_string(home_) + " AND path = '" + path +
               "'");
  };
  EXPECT_EQ(count("/kuchen"), "1");
  EXPECT_EQ(count("/suche"), "0");  // its template searches
  EXPECT_EQ(count("/geheim/x"), "0");  // its collection is excluded
  EXPECT_EQ(count("/produkte/apfel"), "1");
  EXPECT_EQ(sql("SELECT title FROM search_docs WHERE path = '/kuchen'"), "Kuchen Rezept");
  EXPECT_EQ(sql("SELECT title FROM search_docs WHERE path = '/leer'"), "leer");  // no title, no h1
  // Language and collection come from the entry's collection, not from the catch-all page that
  // renders it.
  EXPECT_EQ(sql("SELECT kind || ' ' || lang || ' ' || collection FROM search_docs WHERE path = '/produkte/apfel'"),
            "item en produkte");
  const std::string facets = sql("SELECT facets FROM search_docs WHERE path = '/produkte/apfel'");
  // "yes" is not taken as true, so the entry falls under false. Without a label the field's name
  // is used.
  EXPECT_NE(facets.find(R"("bio":{"l":"bio","t":"term","o":2,"v":[{"k":"false","l":"false"}]})"), std::string::npos)
      << facets;
  // The stored text "1,5" has become the number 1.5.
  EXPECT_NE(facets.find(R"("price":{"l":"Preis","t":"number","o":1,"n":1.5})"), std::string::npos) << facets;
  // "2024-05" has no day, so the date field yields no facet at all.
  EXPECT_EQ(facets.find("datum"), std::string::npos) << facets;
  EXPECT_NE(facets.find(R"("v":[{"k":"acme","l":"Acme AG"}])"), std::string::npos) << facets;  // the draft gives none

  Answer st = call("GET", "/api/v1/search/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(member(st.body, "running"), "false");
  EXPECT_NE(st.body.find("\"site_id\":" + std::to_string(home_) + ",\"title\":\"Home\",\"docs\":"), std::string::npos)
      << st.body;
  // Only the product counts: the firms have no page that shows them and the secret entry is
  // excluded.
  EXPECT_NE(st.body.find("\"items\":1"), std::string::npos) << st.body;
}

TEST_F(SearchAPITest, SearchAPIAnswersForTheWebsite) {
  rebuild();
  // The lower-case query has to find the upper-case letter in the page, and the site parameter has
  // to win over the host other.test.
  Answer a = visit("/api/v1/search?q=%C3%A4pfeln&token=abc&path=/s&site=" + std::to_string(home_), {}, "other.test");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(member(a.body, "total"), "1");
  // The hit links to the website it belongs to, not to the host that was asked.
  EXPECT_NE(a.body.find(R"("url":"http://home.test/kuchen")"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("Mit \\u003cmark\\u003e\u00c4pfeln\\u003c/mark\\u003e backen"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("clear_url":"/s?q=%C3%A4pfeln")"), std::string::npos) << a.body;
  // The path parameter is carried into the links; site and token never are.
  Answer two = visit("/api/v1/search?q=xyzword&token=abc&path=/s&site=" + std::to_string(home_));
  EXPECT_NE(two.body.find(R"("url":"/s?path=%2Fs\u0026q=xyzword\u0026type=page")"), std::string::npos) << two.body;
  for (const Answer* x : {&a, &two}) {
    EXPECT_EQ(x->body.find("token="), std::string::npos);
    EXPECT_EQ(x->body.find("site="), std::string::npos);
  }

  // An entry of a public collection carries its data; the others do not.
  Answer p = visit("/api/v1/search?q=apfelsaft");
  // The entry's id first, then its data in stored order.
  EXPECT_NE(p.body.find("\"item\":{\"id\":" + std::to_string(apple_) +
                        ",\"bio\":\"yes\",\"datum\":\"2024-05\",\"hersteller\":["),
            std::string::npos)
      << p.body;
  EXPECT_NE(p.body.find("],\"name\":\"Apfelsaft\",\"price\":"), std::string::npos) << p.body;
  // The database is changed without a rebuild, so the entry's data can disappear only because the
  // setting is read at search time.
  exec("UPDATE collections SET public_api = 0 WHERE id = " + std::to_string(products_));
  EXPECT_EQ(visit("/api/v1/search?q=apfelsaft").body.find("\"item\""), std::string::npos);
  // Restored first, so that in the next step the missing publication is the only reason for the
  // data to be left out.
  exec("UPDATE collections SET public_api = 1 WHERE id = " + std::to_string(products_));
  exec("UPDATE collection_items SET published = 0 WHERE id = " + std::to_string(apple_));
  Answer stale = visit("/api/v1/search?q=apfelsaft");
  // The index still has the document, so it is counted as a hit, but without the entry's data.
  EXPECT_EQ(member(stale.body, "total"), "1");
  EXPECT_EQ(stale.body.find("\"item\""), std::string::npos) << stale.body;

  const int64_t child = page(home_, "child");
  struct Case {
    std::string target;
    int status;
  };
  // An id must be that of a website: a child page or an unused number gives 404. A host name
  // nobody has falls back to the default website. The last row mixes bytes that are not UTF-8, a
  // quote, an operator and numbers out of range, and still has to answer 200.
  const Case cases[] = {
      {"/api/v1/search?q=kuchen&site=" + std::to_string(child), 404},
      {"/api/v1/search?q=kuchen&site=999999", 404},
      {"/api/v1/search?q=kuchen&site=unknown.test", 200},  // the default website
      {"/api/v1/search?q=kuchen&site=other.test", 200},
      {"/api/v1/search?q=%FF%FE%22NEAR(&page=99999999999999999999&price_min=1e400&price_min=NaN", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer r = visit(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The error must carry neither the open cross-origin header nor the no-store rule of a
    // successful answer.
    if (c.status == 404) {
      EXPECT_EQ(member(r.body, "code"), "\"search.siteNotFound\"") << r.body;
      EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "");
      EXPECT_EQ(r.header.Get("Cache-Control").find("no-store"), std::string::npos);
    }
  }
  // The page about Kuchen belongs to the other website, which shows that the parameter really
  // chose one.
  EXPECT_EQ(member(visit("/api/v1/search?q=kuchen&site=other.test").body, "total"), "0");

  // Behind a proxy that rewrites Host, the forwarded host chooses the
  // website, as it does for the pages themselves.
  EXPECT_EQ(member(visit("/api/v1/search?q=kuchen", {{"X-Forwarded-Host", "other.test"}}, "home.test", "GET", "127.0.0.1:5000").body, "total"),
            "0");
  // Swapping the two names flips the answer, so the Host header alone cannot have decided it.
  EXPECT_NE(member(visit("/api/v1/search?q=kuchen", {{"X-Forwarded-Host", "home.test"}}, "other.test", "GET", "127.0.0.1:5000").body, "total"),
            "0");
}

// While it lives: the most rows that one run of a statement of this thread
// selecting pages' html or head returned.
class BodyReads {
 public:
  // SQLite reports the start of a statement and each row it returns. A connection has one trace
  // callback, so this replaces one set before.
  explicit BodyReads(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &BodyReads::trace, this);
  }
  // Has to unregister, as the callback holds a pointer to this object.
  ~BodyReads() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  int Most() {
    std::lock_guard l(mu_);
    return most_;
  }

 private:
  // For both kinds of event p is the prepared statement.
  static int trace(unsigned what, void* self, void* p, void*) {
    auto* me = static_cast<BodyReads*>(self);
    // Background work on the same connection would spoil the count, so only the thread that
    // created the object is followed.
    if (std::this_thread::get_id() != me->self_) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    std::lock_guard l(me->mu_);
    if (what == SQLITE_TRACE_STMT) {
      const std::string sql = sqlite3_sql(stmt);
      // Each start sets the count back to zero, so rows of separate runs do not add up. Any other
      // statement is removed from the map, because a new statement may get the address of a
      // finished one and would have its rows counted.
      if (sql.find("FROM pages") != std::string::npos &&
          (sql.find("html") != std::string::npos || sql.find("head") != std::string::npos))
        me->rows_[stmt] = 0;
      else
        me->rows_.erase(stmt);
    } else if (auto it = me->rows_.find(stmt); it != me->rows_.end()) {
      // Rows of statements that are not in the map are passed over.
      me->most_ = std::max(me->most_, ++it->second);
    }
    return 0;
  }

  // Borrowed: the connection must stay open longer than this object.
  sqlite3* db_;
  std::thread::id self_ = std::this_thread::get_id();
  // Guards rows_ and most_.
  std::mutex mu_;
  std::map<sqlite3_stmt*, int> rows_;  // rows of the statement's current run
  int most_ = 0;
};

TEST_F(SearchAPITest, ASearchReadsNoPagesHTML) {
  // An imported section: its pages keep their whole HTML and head.
  const int64_t docs = page(home_, "docs", R"(,"html":"<main>xyzword docs</main>","head":"<meta name=x>")");
  // Sets a title that differs from the slug, so finding it in the answer proves that the section
  // is named by the title.
  exec("UPDATE pages SET title = 'Dokumentation' WHERE id = " + std::to_string(docs));
  for (const char* slug : {"a", "b", "c"})
    page(docs, slug, R"(,"html":"<main><p>xyzword )" + std::string(slug) + R"(</p></main>","head":"<meta name=x>")");
  // Marks the section page and its three children as imported, each looked up by path to get its
  // id.
  for (const char* path : {"/docs", "/docs/a", "/docs/b", "/docs/c"}) {
    auto p = store::ResolvePath(*store_, home_, path, false);
    ASSERT_TRUE(p) << path;
    ASSERT_TRUE(store::MarkPageImported(*store_, p->Found.ID, std::string("https://old.example") + path, "h", home_));
  }
  // Built before the tracing starts, since rendering the pages reads their HTML.
  rebuild();
  Answer a;
  int most = 0;
  {
    // The block limits the tracing to this one search; the status and body are examined after it
    // has ended.
    BodyReads reads(store_->RawDB().Handle());
    a = visit("/api/v1/search?q=xyzword&site=" + std::to_string(home_));
    most = reads.Most();
  }
  ASSERT_EQ(a.status, 200) << a.body;
  // One row is allowed per run of a statement. A query fetching the HTML of all sections at once
  // would return several.
  EXPECT_LE(most, 1) << "only the website's own page is read whole";
  // The sections are still named by their pages' titles.
  EXPECT_NE(a.body.find("\"Dokumentation\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"leer\""), std::string::npos) << a.body;
}

TEST_F(SearchAPITest, TemplateSearchRunsOnThePageAndIsCounted) {
  rebuild();
  // Goes through browse() because the search has to count as a visit to appear in the term
  // statistics.
  Answer a = browse("/suche?q=Kuchen");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<body>\n1|/kuchen;\n</body>"), std::string::npos) << a.body;
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  // The term is stored in lower case, asked once and with no miss.
  EXPECT_EQ(terms(), std::vector<std::string>{"kuchen 1 0"});
}

TEST_F(SearchAPITest, TermStatistics) {
  rebuild();
  // Sixty letters in mixed case. The expected term is their first fifty in lower case, so both the
  // cut and the folding show.
  const std::string sixty = "ABCDEFGHIJ" "abcdefghij" "ABCDEFGHIJ" "abcdefghij" "ABCDEFGHIJ" "abcdefghij";
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string q = "/api/v1/search?q=";
  // Left out of the statistics are further result pages, mail addresses, web addresses, strings of
  // digits and searches by a signed-in user. A request with a read token is counted. So four of
  // the ten queries leave a term, and xyzword has a count of one although it was asked for twice.
  const Case cases[] = {
      {q + "xyzword", {}},
      {q + "xyzword&limit=1&page=2", {}},  // a second result page
      {q + "nothingfound", {}},
      {q + "me%40mail.test", {}},
      {q + "see+www.example.test", {}},
      {q + "HTTPS%3A%2F%2Fx", {}},
      {q + "12+34+5", {}},
      {q + sixty, {}},
      {q + "signedin", {cookie()}},
      {q + "withtoken", {bearer(readToken_)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(browse(c.query, c.headers).status, 200);
  }
  EXPECT_EQ(terms(), (std::vector<std::string>{"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij 1 1",
                                               "nothingfound 1 1", "withtoken 1 1", "xyzword 1 0"}));
  EXPECT_EQ(visit(q + "xyzword").status, 200);  // no browser: not a visit
  EXPECT_EQ(terms().back(), "xyzword 1 0");

  // With misses=1 only terms that found nothing are listed, so xyzword drops out. The dates mean
  // that the fixture's clock must stand in March 2024.
  Answer report = call("GET", "/api/v1/stats/search?root_id=all&from=2024-03-01&to=2024-03-31&misses=1");
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.body.find("xyzword"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find(R"({"term":"nothingfound","count":1,"misses":1})"), std::string::npos) << report.body;
}

TEST_F(SearchAPITest, SettingsAndStatus) {
  rebuild();
  // An empty object changes nothing, and the default is on.
  Answer same = call("PUT", "/api/v1/search/settings", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(member(same.body, "stats_enabled"), "true");
  Answer off = call("PUT", "/api/v1/search/settings", R"({"stats_enabled":false})");
  EXPECT_EQ(member(off.body, "stats_enabled"), "false");
  // The stored setting is the reverse of the API's field: turning the statistics off writes 1.
  EXPECT_EQ(exec("SELECT value FROM settings WHERE key = 'search_stats_disabled'"), "1");
  browse("/api/v1/search?q=xyzword");
  EXPECT_TRUE(terms().empty());
  // The body has to be an object; an array is refused.
  EXPECT_EQ(call("PUT", "/api/v1/search/settings", "[1]").status, 400);

  // A website added after the build is listed with zeros instead of being left out.
  const int64_t fresh = site("Fresh", "fresh.test");
  Answer st = call("GET", "/api/v1/search/status");
  EXPECT_NE(st.body.find("{\"site_id\":" + std::to_string(fresh) +
                         ",\"title\":\"Fresh\",\"docs\":0,\"pages\":0,\"items\":0,\"built_at\":0,\"duration_ms\":0,"
                         "\"truncated\":false,\"errors\":[]}"),
            std::string::npos)
      << st.body;
  // The answer comes before the rebuild is done, with an empty body and therefore no content type.
  Answer started = call("POST", "/api/v1/search/rebuild");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "");
  EXPECT_FALSE(started.header.Has("Content-Type"));
}

// Tokens another build wrote without the start noticing: a rebuild that only
// compares texts keeps them, an explicit rebuild writes every document anew.
TEST_F(SearchAPITest, AnExplicitRebuildWritesEveryDocumentAgain) {
  rebuild();
  // Asks the store directly, without the API. An error counts as not found.
  auto found = [&] {
    auto m = store::SearchMatch(*store_, home_, "kuchen", 10);
    return m && !m->empty();
  };
  ASSERT_TRUE(found());
  // Replaces the tokens behind the index's back. The texts stay the same, which is why the plain
  // rebuild below sees nothing to write.
  test::TokenizeAsAnotherBuild(dir_.File("korvane.db"), false);
  ASSERT_FALSE(found());
  rebuild();
  ASSERT_FALSE(found());

  ASSERT_EQ(call("POST", "/api/v1/search/rebuild").status, 202);
  // The request returns at once and the rebuild runs on, so the test polls. The deadline is
  // generous and only reached when the document does not come back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!found() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(found()) << call("GET", "/api/v1/search/status").body;
}

TEST_F(SearchAPITest, BuildErrorsAndFailures) {
  // Seven pages whose template does not parse, two more than the status will list.
  for (int i = 0; i < 7; ++i) page(home_, "broken" + std::to_string(i), R"(,"html":"{{ nope( }}")");
  rebuild();
  Answer st = call("GET", "/api/v1/search/status");
  size_t n = 0;
  // Each listed error starts with the page's path, so counting the path counts the errors.
  for (size_t p = st.body.find("/broken"); p != std::string::npos; p = st.body.find("/broken", p + 1)) ++n;
  EXPECT_EQ(n, 5u) << st.body;
  EXPECT_NE(st.body.find("\"errors\":[\"/broken0: "), std::string::npos) << st.body;

  // A deleted website's documents go with the next complete rebuild.
  EXPECT_NE(sql("SELECT COUNT(*) FROM search_docs WHERE site_id = " + std::to_string(other_)), "0");
  // Deleting the website leaves its documents in the index; the rebuild that follows removes them.
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(other_)).status, 204);
  rebuild();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM search_docs WHERE site_id = " + std::to_string(other_)), "0");

  // A failing store keeps the status of the last complete rebuild.
  const std::string before = call("GET", "/api/v1/search/status").body;
  // Without the table the rebuild must fail, and the status has to stay the same to the byte.
  exec("DROP TABLE search_docs");
  EXPECT_FALSE(idx().rebuildSearch(Context::Background()));
  EXPECT_EQ(call("GET", "/api/v1/search/status").body, before);
}

// A rebuild rewrites only the documents that changed (their full-text rows
// are the costly part), stages changed ones before the swap, and leaves the
// index exactly as a build from nothing would.
TEST_F(SearchAPITest, ARebuildRewritesOnlyWhatChanged) {
  std::vector<int64_t> docs;
  for (int i = 0; i < 30; ++i)  // more pages than the workers render ahead
    docs.push_back(page(home_, "doc" + std::to_string(i), R"(,"html":"<h1>Doc )" + std::to_string(i) +
                                                              R"(</h1><p>common words qqold)" + std::to_string(i) + R"(</p>")"));
  const std::string site = std::to_string(home_);
  // Dumps the website's index as text, one line per document in path order. The row ids are left
  // out because they differ between builds. A document without its full-text row falls out of the
  // join and so changes the dump.
  auto index = [&] {
    return sql("SELECT group_concat(x, char(10)) FROM (SELECT d.path || '|' || d.kind || '|' || d.page_id || '|' ||"
               " d.item_id || '|' || d.collection || '|' || d.lang || '|' || d.section || '|' || d.title || '|' ||"
               " d.description || '|' || d.facets || '|' || f.title || '|' || f.body AS x FROM search_docs d"
               " JOIN search_fts f ON f.rowid = d.id WHERE d.site_id = " + site + " ORDER BY d.path)");
  };
  auto idOf = [&](const std::string& path) {
    return sql("SELECT id FROM search_docs WHERE site_id = " + site + " AND path = '" + path + "'");
  };
  auto hits = [&](const std::string& q) {
    return member(visit("/api/v1/search?q=" + q + "&site=" + site).body, "total");
  };
  rebuild();
  // A row id serves as the sign of rewriting: it stays when the document was kept and changes when
  // it was written anew.
  const std::string kept = idOf("/doc1"), changed = idOf("/doc3"), item = idOf("/produkte/apfel");
  ASSERT_NE(kept, "");
  EXPECT_EQ(hits("qqold3"), "1");

  ASSERT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(docs[3]), R"({"html":"<h1>Doc 3</h1><p>qqnew3</p>"})").status,
            200);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + std::to_string(docs[5])).status, 204);
  page(home_, "fresh", R"(,"html":"<p>qqfresh</p>")");
  // The same HTML under another page title: the text stays, the title goes.
  const std::string leer = sql("SELECT id FROM pages WHERE slug = 'leer'");
  // This page has no heading, so its indexed title comes from the page title and has to follow the
  // change.
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + leer, R"({"title":"Leer neu"})").status, 200);
  search::SearchAPI::Options o;
  o.StageBytes = 1;  // every changed document is staged before the swap
  ServerTestAccess::o(idx()) = o;
  rebuild();
  EXPECT_EQ(idOf("/doc1"), kept);
  EXPECT_EQ(idOf("/produkte/apfel"), item);
  EXPECT_NE(idOf("/doc3"), changed);
  // No row gives an empty string: the deleted page is gone.
  EXPECT_EQ(idOf("/doc5"), "");
  EXPECT_EQ(hits("qqold3"), "0");
  EXPECT_EQ(hits("qqnew3"), "1");
  EXPECT_EQ(hits("qqfresh"), "1");
  // A neighbour of the changed page must still be found, so keeping a row keeps its full-text
  // entry as well.
  EXPECT_EQ(hits("qqold4"), "1");
  EXPECT_EQ(sql("SELECT d.title || '|' || f.body FROM search_docs d JOIN search_fts f ON f.rowid = d.id"
                " WHERE d.path = '/leer'"),
            "Leer neu|plain xyzword text");
  // No row may be left under a negative website id once the swap is through.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM search_docs WHERE site_id < 0"), "0");
  // Equal numbers mean that neither table has rows left over from the replaced documents.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM search_fts"), sql("SELECT COUNT(*) FROM search_docs"));

  // The same index as a build from nothing, staged or not.
  const std::string incremental = index();
  // An empty list clears the website's documents, so the next rebuild starts from nothing, still
  // with staging after every document.
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, home_, {}));
  rebuild();
  EXPECT_EQ(index(), incremental);
  // Back to the default options for the second build from nothing. All three ways must give the
  // same dump.
  ServerTestAccess::o(idx()) = {};
  ASSERT_TRUE(store::ReplaceSearchDocs(*store_, home_, {}));
  rebuild();
  EXPECT_EQ(index(), incremental);
}

// Staged documents are found by no search; the swap makes them the site's,
// a replace or a later build drops those an aborted build left behind.
TEST_F(SearchAPITest, StagedDocumentsStayUnseenUntilTheSwap) {
  rebuild();
  // Belongs to no page, so a rebuild has no source for it and will not bring it back.
  store::SearchDoc d;
  d.Path = "/staged";
  d.Kind = "page";
  d.Title = "Staged";
  d.Body = "qqstaged";
  auto hits = [&] { return member(visit("/api/v1/search?q=qqstaged&site=" + std::to_string(home_)).body, "total"); };
  ASSERT_TRUE(store::StageSearchDocs(*store_, home_, {d}));
  EXPECT_EQ(hits(), "0");
  auto ids = store::SearchDocIDs(*store_, home_);
  ASSERT_TRUE(ids);
  // All present ids are passed as kept and no new documents are given, so the hit after the swap
  // can come only from the staged row.
  std::vector<int64_t> keep;
  for (const auto& [path, id] : *ids) keep.push_back(id);
  ASSERT_TRUE(store::SwapSearchDocs(*store_, home_, keep, {}));
  EXPECT_EQ(hits(), "1");

  ASSERT_TRUE(store::StageSearchDocs(*store_, home_, {d}));  // as a build that stopped half-way
  rebuild();
  // Covers both copies: the one that the swap made live and the one staged again afterwards.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM search_docs WHERE path = '/staged'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM search_fts"), sql("SELECT COUNT(*) FROM search_docs"));
}

TEST_F(SearchAPITest, IndexerWaitsForChangesToSettle) {
  using namespace std::chrono_literals;
  search::SearchAPI::Options o;
  o.Delay = 200ms;
  ServerTestAccess::o(idx()) = o;
  // The counter may already have moved, so the expectations below use the difference from this
  // value.
  const int64_t start = ServerTestAccess::rebuilds(idx()).load();
  // Returns the number of rebuilds so far, also when the deadline passes, so a failing comparison
  // shows how many there were.
  auto waitFor = [&](int64_t n) {
    // A loaded machine may take seconds for a rebuild: wait for the count.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ServerTestAccess::rebuilds(idx()).load() < start + n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return ServerTestAccess::rebuilds(idx()).load() - start;
  };
  Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { idx().Indexer(ctx); });
  EXPECT_EQ(waitFor(1), 1);  // the rebuild at start
  // Taken before the changes are sent, so the time measured can only be longer than the indexer's
  // own wait.
  const auto first = std::chrono::steady_clock::now();
  // Ten changes in quick succession must lead to a single rebuild, no earlier than the delay of
  // 200 ms.
  for (int i = 0; i < 10; ++i) bus_.notifyContent(Context::Background(), {api::Change{"page", "updated", 1, "", "", ""}});
  EXPECT_EQ(waitFor(2), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 200ms);
  // A batch without changes must not start a rebuild.
  bus_.batchApplied(Context::Background(), "", {});
  std::this_thread::sleep_for(400ms);  // two delays: nothing more follows
  EXPECT_EQ(ServerTestAccess::rebuilds(idx()).load() - start, 2);
  // Indexer() runs until its context ends, so the cancel has to come before the join, and both
  // before ctx goes out of scope.
  ctx.Cancel();
  loop.join();

  // A rebuild asked for while one runs marks the index for exactly one more.
  ServerTestAccess::takeDirty(idx());
  // Pretends that a rebuild is under way. Both calls then return success without building and only
  // leave the mark.
  ServerTestAccess::setRunning(idx(), true);
  EXPECT_TRUE(idx().rebuildSearch(Context::Background()));
  EXPECT_TRUE(idx().rebuildSearch(Context::Background()));
  ServerTestAccess::setRunning(idx(), false);
  // Two requests leave one mark: taking it gives true the first time and false the second.
  EXPECT_TRUE(ServerTestAccess::takeDirty(idx()));
  EXPECT_FALSE(ServerTestAccess::takeDirty(idx()));
}

}  // namespace
}  // namespace kr::server
