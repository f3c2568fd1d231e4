// The activity log: what an entry says about a request, folding, account
// entries with the client's traits, listing, export and retention.
#include <gtest/gtest.h>

#include <thread>

#include "http/recorder.h"
#include "content/activity.h"
#include "api/client_info.h"
#include "content/content_family.h"
#include "store/activity.h"
#include "store/collections.h"
#include "api/status_recorder.h"
#include "support/store_fixture.h"

namespace kr::content {
namespace {

// The tests reach the log in two ways: through call(), which sends a request to the fixture's
// server, and by driving an ActivityLog of their own with activityStart and activityFinish. Both
// work on the same store_, so entries() shows the result either way.
class ActivityTest : public ContentFamilyTest {
 protected:
  // Reads the stored rows back, newest first. The limit of 500 is well above what the tests using
  // it write, so no row is cut off and the sizes they compare are totals.
  std::vector<store::Activity> entries() {
    store::ActivityFilter f;
    f.Limit = 500;
    return *store::ListActivity(*store_, f);
  }
  // A request the way the router hands it over: method, path values, body.
  static http::Request request(std::string_view method, std::vector<std::pair<std::string, std::string>> values,
                               std::string body = "") {
    // The path /x is a placeholder: activityStart gets the route pattern as its own argument and
    // the values through SetPathValue, so no router is needed to test how a route is read.
    auto r = http::Request::Make(method, "/x", body);
    EXPECT_TRUE(r);
    for (auto& [k, v] : values) r->SetPathValue(k, v);
    if (!body.empty()) r->Header().Set("Content-Type", "application/json");
    return std::move(*r);
  }
};

// Method and pattern together give kind and action. A pattern that ends at the resource takes its
// action from the method (POST created, PUT updated); a word after the id becomes the action
// itself, and with DELETE it gains the suffix _deleted, as in translations_deleted. For
// /collections/{ref}/items the ref names the parent, so the object stays empty, while for
// /collections/{ref} it is news.
TEST_F(ActivityTest, KindsActionsAndObjectsComeFromTheRoutePattern) {
  content::ActivityLog log(*store_, access::TrustedProxies::Default());
  struct Case {
    const char *method, *pattern;
    std::vector<std::pair<std::string, std::string>> values;
    const char *kind, *action, *object;  // kind "" for no entry
  } cases[] = {
      {"POST", "/api/v1/pages", {}, "page", "created", ""},
      {"PUT", "/api/v1/pages/{id}", {{"id", "7"}}, "page", "updated", "7"},
      {"POST", "/api/v1/pages/{id}/move", {{"id", "7"}}, "page", "move", "7"},
      {"DELETE", "/api/v1/pages/{id}/translations", {{"id", "7"}}, "page", "translations_deleted", "7"},
      {"POST", "/api/v1/collections/{ref}/items", {{"ref", "news"}}, "item", "created", ""},
      {"POST", "/api/v1/collections/{ref}/items/reorder", {{"ref", "news"}}, "item", "reorder", ""},
      {"PUT", "/api/v1/collections/{ref}", {{"ref", "news"}}, "collection", "updated", "news"},
      {"PUT", "/api/v1/system/mail", {}, "mail", "mail", ""},
      {"DELETE", "/api/v1/storage/migrate", {}, "storage", "migrate_deleted", ""},
      {"POST", "/api/v1/trash/{id}/restore", {{"id", "3"}}, "trash", "restore", "3"},
      {"POST", "/api/v1/revisions/{id}/restore", {{"id", "3"}}, "revision", "restore", "3"},
      {"POST", "/api/v1/batch", {}, "batch", "created", ""},
      {"PUT", "/api/v1/pens/{uuid}", {{"uuid", "ab-cd"}}, "pen", "updated", "ab-cd"},
      {"POST", "/api/v1/unknown-things", {}, "unknown-things", "created", ""},
      {"GET", "/api/v1/pages", {}, "", "", ""},
      {"POST", "/api/v1/markdown", {}, "", "", ""},
      {"POST", "/api/v1/pages/{id}/preview", {{"id", "7"}}, "", "", ""},
      {"POST", "/api/v1/auth/login", {}, "", "", ""},
      {"POST", "/api/v1/flows/{key}", {{"key", "k"}}, "", "", ""},
      {"POST", "/media/x", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.pattern);
    http::Request r = request(c.method, c.values);
    auto a = log.activityStart(r, c.pattern);
    // An empty kind stands for a request that is passed over: a read, a call such as markdown or
    // preview, a login, a flow, or a path outside /api/v1. There is no entry then, so there are no
    // fields to compare.
    if (!*c.kind) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Kind, c.kind);
    EXPECT_EQ(a->Action, c.action);
    EXPECT_EQ(a->ObjectID, c.object);
  }
}

// bodyFields reduces a body to the details text. Keys inside data are listed beside the top-level
// ones in sorted order, data itself and id are left out, and published also keeps its value. A
// list, or an ops member, is reduced to its length. When no name is left, or the body is no object
// or list, the result is an empty text.
TEST_F(ActivityTest, BodyDetailsNameFieldsButNeverSecrets) {
  // Builds an object with the 41 keys f0 to f40. That is too many to list, and the expected result
  // is an empty text rather than a shortened list.
  std::string many = "{";
  for (int i = 0; i < 41; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":1";
  many += "}";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"title":"x","data":{"preis":1,"name":"n"},"password":"secret","id":3})",
       R"({"fields":["name","preis","title"]})"},
      {R"({"published":true,"token":"t","new":"n","current":"c"})", R"({"fields":["published"],"published":true})"},
      {R"({"ops":[{},{},{}],"idempotency_key":"k","on_behalf_of":"x"})", R"({"count":3})"},
      {R"([1,2,3])", R"({"count":3})"},
      {many, ""},
      {R"({"password":"p"})", ""},
      {"not json", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(content::bodyFields(c.body), c.want);
  }
}

TEST_F(ActivityTest, WritesThroughTheGuardLeaveFoldedEntries) {
  // Creating the website leaves an entry too, which is why the list below has a fourth and oldest
  // row of kind site.
  const int64_t root = site();
  Answer created = call("POST", "/api/v1/pages",
                        R"({"parent_id":)" + std::to_string(root) + R"(,"slug":"p","title":"P","published":true})",
                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = std::to_string(num(created.body, "id"));
  // The two updates set different fields on purpose: the folded entry must then merge two field
  // lists and not just raise its count.
  for (const char* body : {R"({"title":"Eins"})", R"({"description":"d"})"})
    ASSERT_EQ(call("PUT", "/api/v1/pages/" + id, body, {{"Content-Type", "application/json"}}).status, 200);
  // Refused and reading requests leave nothing.
  ASSERT_EQ(call("PUT", "/api/v1/pages/" + id, R"({"title":"x","base_updated_at":1})", {{"Content-Type", "application/json"}}).status,
            409);
  get("/api/v1/pages/" + id);
  ASSERT_EQ(call("DELETE", "/api/v1/pages/" + id).status, 204);

  auto all = entries();
  // The size is asserted before the rows are indexed, so a missing entry ends the test here
  // instead of reading past the end.
  ASSERT_EQ(all.size(), 4u);  // newest first: delete, updates, create, the website
  EXPECT_EQ(all[0].Action, "deleted");
  EXPECT_EQ(all[0].Title, "Eins (/p)");  // looked up before the delete
  EXPECT_EQ(all[1].Action, "updated");
  EXPECT_EQ(all[1].Count, 2);
  EXPECT_EQ(all[1].Details, R"({"fields":["title","description"]})");  // old names first
  EXPECT_EQ(all[2].Action, "created");
  EXPECT_EQ(all[2].ObjectID, id);
  EXPECT_EQ(all[2].Title, "P (/p)");
  EXPECT_EQ(all[2].SiteID, root);
  EXPECT_EQ(all[2].Author, "Token \xE2\x80\x9Ewriter\xE2\x80\x9C");
  EXPECT_EQ(all[3].Kind, "site");
}

// An entry's row names its collection by slug, however the route named it,
// and takes the entry's title; both are read with the row's write.
TEST_F(ActivityTest, EntryRowsNameTheCollectionBySlugAndTheEntryByTitle) {
  store::Collection coll;
  coll.Slug = "news";
  coll.Name = "News";
  store::Field title;
  title.Name = "title";
  title.Type = "text";
  coll.Fields = {title};
  ASSERT_TRUE(store::CreateCollection(*store_, coll));
  store::Item item;
  item.CollectionID = coll.ID;
  // The blanks around Hello are part of the stored title; the row is expected to carry it trimmed.
  item.Data = R"({"title":"  Hello  "})";
  ASSERT_TRUE(store::CreateItem(*store_, item));
  content::ActivityLog log(*store_, access::TrustedProxies::Default());
  // The collection is named by its number, by its slug, and by a slug that does not exist. The
  // first two must both give news; the last has nothing to look up and stays in the row as the
  // route gave it. The title comes from the item's id and is found in each round.
  for (const std::string& ref : {std::to_string(coll.ID), std::string("news"), std::string("gone")}) {
    SCOPED_TRACE(ref);
    http::Request r = request("PUT", {{"ref", ref}, {"id", std::to_string(item.ID)}});
    auto a = log.activityStart(r, "/api/v1/collections/{ref}/items/{id}");
    ASSERT_TRUE(a);
    http::Recorder out;
    api::StatusRecorder rec(out, api::kActivityCapture);
    log.activityFinish(*a, r, rec);
    const store::Activity row = entries().front();
    EXPECT_EQ(row.Kind, "item");
    EXPECT_EQ(row.Collection, ref == "gone" ? "gone" : "news");
    EXPECT_EQ(row.Title, "Hello");
    // Empties the log after each round. Without this the next finish could fold into the row just
    // checked, and the count of 1 expected at the end of the test would be wrong.
    ASSERT_TRUE(store::PruneActivity(*store_, INT64_MAX));
  }
  // The look-ups and the row take one turn at the connection: a read
  // queued behind them sees the row (it used to run between them).
  http::Request r = request("PUT", {{"ref", "news"}, {"id", std::to_string(item.ID)}});
  auto a = log.activityStart(r, "/api/v1/collections/{ref}/items/{id}");
  ASSERT_TRUE(a);
  http::Recorder out;
  api::StatusRecorder rec(out, api::kActivityCapture);
  // The start value of -1 differs from both outcomes of the read: 0 if it ran before the row was
  // written, 1 if after.
  int64_t seen = -1;
  std::thread finishing, reader;
  {
    // Holding the connection makes both threads wait for it, the finish first and the read behind
    // it. The order of the two StartQueued calls is therefore part of the test. Leaving the block
    // lets go of the connection, and the joins have to come after that, since the threads cannot
    // end while it is held.
    store::HeldConnection held(*store_);
    finishing = store::StartQueued([&] { log.activityFinish(*a, r, rec); });
    reader = store::StartQueued([&] { seen = *store::StoreTestAccess::db(*store_).QueryInt("SELECT COUNT(*) FROM activity_log"); });
  }
  finishing.join();
  reader.join();
  EXPECT_EQ(seen, 1);
}

// The fold window counts from the entry's last stamp: 120 s later still
// folds, 121 s later starts a new entry.
TEST_F(ActivityTest, FoldingEndsAfter120Seconds) {
  int64_t now = 1'000'000;
  // Replaces the clock of the server's own log, so the PUT requests below are stamped with now and
  // no real time has to pass.
  ServerTestAccess::now(family<ActivityLog>()) = [&now] { return now; };
  const std::string id = std::to_string(page(site(), "p"));
  // The stamps become 1000000, 1000120 and 1000241. The second update folds and moves the entry's
  // stamp to 1000120; the third is 121 s after that stamp and starts a new entry.
  for (int64_t step : {0, 120, 121}) {
    now += step;
    ASSERT_EQ(call("PUT", "/api/v1/pages/" + id, R"({"title":"T)" + std::to_string(step) + R"("})").status, 200);
  }
  auto all = entries();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Action, "updated");
  EXPECT_EQ(all[0].Count, 1);
  EXPECT_EQ(all[0].At, 1'000'241);
  EXPECT_EQ(all[1].Action, "updated");
  EXPECT_EQ(all[1].Count, 2);
  EXPECT_EQ(all[1].At, 1'000'120);
}

// Addresses lose the part that singles out a host: IPv4 its last number, IPv6 everything after the
// first 48 bits. An IPv4 address written in IPv6 form is shortened as IPv4, and text that is no
// address gives an empty result.
TEST(ClientInfoTest, AddressesAndAgentsAreReducedToTraits) {
  struct IP {
    const char *in, *out;
  } ips[] = {{"203.0.113.57", "203.0.113.x"},  {"::ffff:192.0.2.7", "192.0.2.x"},
             {"2001:db8:1:2::5", "2001:db8:1::/48"}, {"::1", "::/48"},
             {"nonsense", ""},                  {"", ""}};
  for (const IP& c : ips) EXPECT_EQ(api::shortIP(c.in), c.out) << c.in;

  // Agent strings name several browsers at once, so the more special name has to win: Edg, OPR and
  // SamsungBrowser over Chrome, and Chrome over Safari. Android without the word Mobile counts as
  // a tablet, and an iPad is iOS although its text contains Mac OS X. An unknown agent falls back
  // to Andere on a Desktop.
  struct UA {
    const char *ua, *browser, *system, *device;
  } uas[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Edge",
       "Windows", "Desktop"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 OPR/105.0",
       "Opera", "macOS", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 SamsungBrowser/23.0 Chrome/115.0 Mobile "
       "Safari/537.36",
       "Samsung Internet", "Android", "Smartphone"},
      {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", "Chrome", "Android",
       "Tablet"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Safari/604.1", "Safari", "iOS",
       "Tablet"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", "Chrome",
       "ChromeOS", "Desktop"},
      {"curl/8.0", "Andere", "Andere", "Desktop"},
  };
  for (const UA& c : uas) {
    SCOPED_TRACE(c.ua);
    api::UserAgent got = api::parseUA(c.ua);
    EXPECT_EQ(got.Browser, c.browser);
    EXPECT_EQ(got.System, c.system);
    EXPECT_EQ(got.Device, c.device);
  }
}

TEST_F(ActivityTest, ListingPagesFiltersAndExports) {
  EXPECT_EQ(call("GET", "/api/v1/activity").body, "{\"entries\":[]}\n");
  Answer empty = call("GET", "/api/v1/activity/export");
  ASSERT_EQ(empty.status, 200);
  // The export starts with a UTF-8 byte order mark and keeps its heading row of twelve columns
  // even when there is nothing to list.
  EXPECT_EQ(empty.body, "\xEF\xBB\xBFZeit;Wer;Aktion;Art;Objekt;Titel;Collection;Anzahl;Details;IP;Land;Browser\n");
  EXPECT_TRUE(empty.header.Get("Content-Disposition").starts_with("attachment; filename=\"aktivitaet-"));

  // Even numbers belong to =cmd and odd ones to anna, 60 each, and the first three are
  // login_blocked. AddActivity writes straight to the store, and the differing ObjectIDs keep the
  // rows apart.
  for (int i = 0; i < 120; ++i) {
    store::Activity a;
    a.At = 1000 + i;
    a.Author = i % 2 ? "anna" : "=cmd";
    a.Action = i < 3 ? "login_blocked" : "created";
    a.Kind = "page";
    a.ObjectID = std::to_string(i);
    ASSERT_TRUE(store::AddActivity(*store_, a));
  }
  auto count = [](const std::string& body) {
    auto doc = JSONDoc::Parse(body);
    return doc ? doc->Root().Find("entries")->Size() : 0;
  };
  // 120 rows are stored, so 100 shows the upper bound a larger limit is cut to.
  EXPECT_EQ(count(get("/api/v1/activity?limit=1000")), 100u);
  EXPECT_EQ(count(get("/api/v1/activity?limit=7")), 7u);
  EXPECT_EQ(count(get("/api/v1/activity?action=logins")), 0u);
  EXPECT_EQ(count(get("/api/v1/activity?author=anna")), 60u);
  // The page holds one row, the newest, which is by anna. That both authors are listed shows that
  // the facets cover more than the rows returned.
  std::string facets = get("/api/v1/activity?facets=1&limit=1");
  EXPECT_NE(facets.find(R"("authors":["=cmd","anna"],"kinds":["page"]})"), std::string::npos) << facets;

  Answer csv = call("GET", "/api/v1/activity/export?author=%3Dcmd");
  ASSERT_EQ(csv.status, 200);
  // 60 rows of =cmd and the heading make 61 line ends.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 61);
  // The apostrophe before =cmd keeps a spreadsheet from running the cell as a formula. The row is
  // number 118, the newest even one; its time is left out of the comparison.
  EXPECT_NE(csv.body.find(";'=cmd;created;page;118;;;1;;;;\n"), std::string::npos);
}

TEST_F(ActivityTest, RetentionKeepsHalfAYear) {
  content::ActivityLog log(*store_, access::TrustedProxies::Default());
  const int64_t now = 1780000000;
  // The ages lie on both sides of the limit: 200 days goes, 179 days and one minute stay. The
  // braces around each number give the list one type, which the loop needs.
  for (int64_t age : {int64_t{200} * 86400, int64_t{179} * 86400, int64_t{60}}) {
    store::Activity a;
    a.At = now - age;
    a.Author = "a";
    a.Action = "created";
    a.Kind = "page";
    ASSERT_TRUE(store::AddActivity(*store_, a));
  }
  ASSERT_TRUE(log.activityNightly(now));
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace kr::content
