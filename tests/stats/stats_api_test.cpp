// The statistics routes: the period and website of a request, the figures,
// the CSV export and the deletion.
#include <gtest/gtest.h>

#include "http/recorder.h"
#include "store/sites.h"
#include "stats_fixture.h"

namespace kr::server {
namespace {

class StatsAPITest : public StatsTest {
 protected:
  // Writes events straight into the store, past the visit buffer, so that a test can choose the
  // day, website and hash itself.
  void add(std::vector<store::StatEvent> events) {
    auto r = store::AddStats(*store_, events);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Builds the view of visitor number i. Hash and referrer differ for each i, while the paths
  // repeat after three. The country is made of two letters counted in base 26: 0 gives "AA", 27
  // gives "BB", 59 gives "CH". It stays within A to Z for i below 676. A root of 0 means the home
  // website.
  store::StatEvent view(int i, int64_t root = 0) {
    store::StatEvent e;
    e.Day = "2024-03-10";
    e.RootID = root ? root : home_;
    e.Path = "/p" + std::to_string(i % 3);
    e.Hash = "h" + std::to_string(i);
    e.Referrer = "ref" + std::to_string(i) + ".example";
    e.Browser = "Chrome";
    e.OS = "Linux";
    e.Device = "Desktop";
    e.Country = std::string{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    return e;
  }
  // The number of entries in one dimension. An unparsable body or a missing list also gives 0, so
  // compare it with a positive number.
  size_t listed(const std::string& body, std::string_view dim) {
    auto doc = JSONDoc::Parse(body);
    if (!doc) return 0;
    auto d = doc->Root().Find("dims");
    auto list = d ? d->Find(dim) : std::nullopt;
    return list ? list->Size() : 0;
  }
};

TEST_F(StatsAPITest, TheRangeOfARequest) {
  struct Case {
    const char* name;
    std::string query;
    std::string host;
    int64_t root;  // -1: the home website
    std::string from, to;
  };
  // Without a valid start the period is 30 days long, both ends included: 10 to 29 February 2024
  // are 20 days, and 10 more in March make 30. An invalid start is counted back from the given
  // end, so 2024-03-05 gives 2024-02-05. An invalid end falls back to today.
  const Case cases[] = {
      {"no parameters on a website's host", "", "home.test", -1, "2024-02-10", "2024-03-10"},
      {"all", "root_id=all", "home.test", 0, "2024-02-10", "2024-03-10"},
      {"0", "root_id=0", "home.test", 0, "2024-02-10", "2024-03-10"},
      {"a number is taken as it is", "root_id=987", "home.test", 987, "2024-02-10", "2024-03-10"},
      {"not a number: the host's website", "root_id=x1", "home.test", -1, "2024-02-10", "2024-03-10"},
      {"an unknown host: the default website", "", "nowhere.test", -2, "2024-02-10", "2024-03-10"},
      {"valid days", "from=2024-01-01&to=2024-01-31", "home.test", -1, "2024-01-01", "2024-01-31"},
      {"2024-02-30 is no day", "from=2024-02-30&to=2024-03-05", "home.test", -1, "2024-02-05", "2024-03-05"},
      {"2024-1-5 is not accepted", "to=2024-1-5", "home.test", -1, "2024-02-10", "2024-03-10"},
      {"a leap day", "to=2024-02-29", "home.test", -1, "2024-01-31", "2024-02-29"},
      {"from after to stays", "from=2024-03-09&to=2024-03-01", "home.test", -1, "2024-03-09", "2024-03-01"},
  };
  // Asked from the store, because which website answers for an unknown host isn't fixed by this
  // test. The case marks it with -2.
  auto defaultSite = store::SiteForHost(*store_, "nowhere.test");
  ASSERT_TRUE(defaultSite);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = http::Request::Make("GET", "/api/v1/stats?" + c.query);
    ASSERT_TRUE(req);
    req->SetHost(c.host);
    auto got = statsFamily().statsRange(*req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->RootID, c.root == -1 ? home_ : c.root == -2 ? defaultSite->ID : c.root);
    EXPECT_EQ(got->From, c.from);
    EXPECT_EQ(got->To, c.to);
  }
}

TEST_F(StatsAPITest, FiftyRowsPerDimensionButEveryCountry) {
  std::vector<store::StatEvent> events;
  // Sixty views by sixty visitors, each with a referrer and a country of its own but one browser.
  // The referrers are cut at 50, the countries aren't, and the totals still count all 60.
  for (int i = 0; i < 60; i++) events.push_back(view(i));
  add(events);
  Answer a = call("GET", "/api/v1/stats?root_id=" + std::to_string(home_) + "&from=2024-03-10&to=2024-03-10");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(listed(a.body, "referrer"), 50u);
  EXPECT_EQ(listed(a.body, "country"), 60u);
  EXPECT_EQ(listed(a.body, "browser"), 1u);
  EXPECT_EQ(num(a.body, "views"), 60);
  EXPECT_EQ(num(a.body, "visitors"), 60);
  EXPECT_EQ(member(a.body, "has_data"), "true");
  EXPECT_EQ(member(a.body, "first_day"), "\"2024-03-10\"");

  // An empty period: every list there and empty.
  Answer none = call("GET", "/api/v1/stats?root_id=all&from=2023-01-01&to=2023-01-31");
  // Compared as a whole text, which pins the order of the keys and the final newline. Without data
  // the first and last day repeat the requested period.
  EXPECT_EQ(none.body,
            R"({"views":0,"visitors":0,"days":[],"pages":[],"dims":{"browser":[],"country":[],"device":[],)"
            R"("os":[],"referrer":[]},"downloads":[],"downloads_total":0,"first_day":"2023-01-01",)"
            R"("last_day":"2023-01-31","has_data":false})"
            "\n");
}

TEST_F(StatsAPITest, ViewsBufferedBeforeTheRequestAreInTheAnswer) {
  ASSERT_EQ(browse("/about").status, 200);
  // No flush comes before this request, so the route itself has to write the buffered view before
  // it reads the figures.
  Answer a = serve("GET", "/api/v1/stats?root_id=" + std::to_string(home_), {bearer(readToken_)});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(num(a.body, "views"), 1);
}

TEST_F(StatsAPITest, TheExportIsASpreadsheetFile) {
  // Two visitors with the paths /p0 and /p1 and the countries AA and AB: the total row reads 2;2,
  // each page and country row 1.
  add({view(0), view(1)});
  store::StatEvent dl;
  dl.Day = "2024-03-10";
  dl.RootID = 4242;  // a website that no longer exists
  dl.Path = "/media/a.pdf";
  dl.Hash = "x";
  dl.Download = true;
  add({dl});
  Answer a = call("GET", "/api/v1/stats/export?root_id=all&from=2024-03-10&to=2024-03-10");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(a.header.Get("Content-Disposition").find("statistik-2024-03-10-2024-03-10.csv"), std::string::npos);
  // The file begins with the UTF-8 byte order mark. The literal is split after it because the D of
  // "Datum" is a hex digit and would be read as part of the \xBF escape.
  ASSERT_TRUE(a.body.starts_with("\xEF\xBB\xBF" "Datum;Website;Art;Name;Aufrufe;Besucher\r\n") ||
              a.body.starts_with("\xEF\xBB\xBF" "Datum;Website;Art;Name;Aufrufe;Besucher\n"))
      << a.body;
  // Rows of browser, device and country leave the views column empty, since those are counted per
  // visitor. A website that can't be found is named by its number.
  for (const char* line : {"2024-03-10;Home;Gesamt;;2;2", "2024-03-10;Home;Seite;/p0;1;1",
                           "2024-03-10;Home;Browser;Chrome;;2", "2024-03-10;Home;Ger\xC3\xA4t;Desktop;;2",
                           "2024-03-10;Home;Land;AA;;1", "2024-03-10;Website 4242;Download;/media/a.pdf;1;1"}) {
    EXPECT_NE(a.body.find(line), std::string::npos) << line << "\n" << a.body;
  }
}

TEST_F(StatsAPITest, DeletingAWebsitesStatistics) {
  add({view(0), view(1, other_)});
  struct Case {
    std::string query;
    int status;
  };
  // "all" is refused, so no single request can clear every website. A root_id of 0 is accepted as
  // a number, but the check after the loop shows that the home website keeps its data.
  const Case cases[] = {{"", 400}, {"?root_id=all", 400}, {"?root_id=x", 400}, {"?root_id=0", 204}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("DELETE", "/api/v1/stats" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.code(), "site.rootIDRequired");
      EXPECT_NE(a.body.find("root_id required"), std::string::npos);
    }
  }
  EXPECT_TRUE(figures(home_).HasAnyDay);
  Answer del = call("DELETE", "/api/v1/stats?root_id=" + std::to_string(home_));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  Answer a = call("GET", "/api/v1/stats?root_id=" + std::to_string(home_) + "&from=2024-03-01&to=2024-03-31");
  EXPECT_EQ(member(a.body, "has_data"), "false");
  // The other website's view is still there: the deletion is limited to the one root_id.
  EXPECT_TRUE(figures(other_).HasAnyDay);
  // A read-only token may read but not delete.
  EXPECT_EQ(serve("DELETE", "/api/v1/stats?root_id=1", {bearer(readToken_)}).status, 403);
}

}  // namespace
}  // namespace kr::server
