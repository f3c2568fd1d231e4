// The connector routes over real HTTP: database-service connections with
// their test and table views, and the forms-service connection with its
// lists and the embed script on public pages.
#include <boost/json/parse.hpp>

#include "connectors/conn_fixture.h"

namespace kr::connectors {
namespace {

// Turns a body that isn't JSON into a text holding that body, so a failed comparison prints what
// really came back instead of ending in an exception.
json::value parsed(const Answer& a) {
  boost::system::error_code ec;
  auto v = json::parse(a.body, ec);
  return ec ? json::value("<not JSON: " + a.body + ">") : v;
}

using ServicesTest = ConnTest;

TEST_F(ServicesTest, ConnectionListsAreCheckedWhole) {
  const std::string name65(65, 'a');
  struct Case {
    // The cases run in order against one stored list, and each accepted PUT replaces it whole.
    std::string name, body;
    int status;
    std::string code;    // for a refusal
    // Left empty, the stored list isn't checked. Where a refusal names a list, it is the one from
    // "scheme as typed", the last accepted case, which shows that a refused PUT changed nothing.
    // In "all or nothing" the first element is valid and still isn't saved.
    std::string listed;  // GET afterwards (as JSON)
  } cases[] = {
      {"empty", "[]", 200, "", "[]"},
      {"null", "null", 200, "", "[]"},
      {"trimmed name, suffix dropped", R"([{"name":" main ","url":" http://127.0.0.1:9/api/v1/ "}])", 200, "",
       R"([{"name":"main","url":"http://127.0.0.1:9","has_token":false}])"},
      {"scheme as typed", R"([{"name":"m","url":"HTTPS://db.example.com/x"}])", 200, "",
       R"([{"name":"m","url":"HTTPS://db.example.com/x","has_token":false}])"},
      {"duplicate in another case", R"([{"name":"a","url":"http://127.0.0.1"},{"name":"A","url":"http://127.0.0.1"}])",
       400, "korvanedb.nameDuplicate", R"([{"name":"m","url":"HTTPS://db.example.com/x","has_token":false}])"},
      {"65 characters", R"([{"name":")" + name65 + R"(","url":"http://127.0.0.1"}])", 400, "korvanedb.nameInvalid", ""},
      {"leading point", R"([{"name":".x","url":"http://127.0.0.1"}])", 400, "korvanedb.nameInvalid", ""},
      {"ftp", R"([{"name":"x","url":"ftp://127.0.0.1"}])", 400, "korvanedb.urlInvalid", ""},
      {"no host", R"([{"name":"x","url":"http://"}])", 400, "korvanedb.urlInvalid", ""},
      {"user information", R"([{"name":"x","url":"http://u:p@127.0.0.1"}])", 400, "korvanedb.urlInvalid", ""},
      {"token in clear to another host", R"([{"name":"x","url":"http://db.example.com","token":"t"}])", 400,
       "korvanedb.tokenNeedsHTTPS", ""},
      {"all or nothing", R"([{"name":"ok","url":"http://127.0.0.1"},{"name":"bad name!","url":"http://127.0.0.1"}])",
       400, "korvanedb.nameInvalid", R"([{"name":"m","url":"HTTPS://db.example.com/x","has_token":false}])"},
      {"not a list", R"({"name":"x"})", 400, "common.invalidJSON", ""},
      {"an element not an object", "[1]", 400, "common.invalidJSON", ""},
      {"no JSON", "[", 400, "common.invalidJSON", ""},
      {"wrong type", R"([{"name":1,"url":"http://127.0.0.1"}])", 400, "common.invalidJSON", ""},
  };
  // Addresses are stored without a trailing /api/v1/, because the client adds that prefix to each
  // path itself; kept, it would appear twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send("PUT", "/api/v1/korvanedb", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    } else {
      EXPECT_EQ(parsed(a), json::parse(c.listed));
    }
    if (!c.listed.empty()) {
      // Read back with a second request, because the answer to the PUT alone wouldn't prove that
      // the list was stored.
      EXPECT_EQ(parsed(send("GET", "/api/v1/korvanedb")), json::parse(c.listed));
    }
  }
  // A token over http is fine to this machine, and over https anywhere.
  connect(R"([{"name":"l","url":"http://localhost:9","token":"t"},{"name":"s","url":"https://db.example.com","token":"t"}])");
  // Even without tokens in the answer, the list of connections is closed to a read token. The
  // forms and bookings lists further down are open to it.
  EXPECT_EQ(send("GET", "/api/v1/korvanedb", "", readToken_).status, 403);
}

TEST_F(ServicesTest, TokensAreSealedKeptOnlyForTheSameAddressAndNeverShown) {
  const std::string url = "http://127.0.0.1:9";
  connect(R"([{"name":"main","url":")" + url + R"(","token":"s3cret-token"}])");
  // Looks at the setting as stored: the token must not be there in clear, only sealed under
  // token_enc with the "v1:" mark. conn() then has to give back the original, so the sealing can
  // be undone.
  const std::string stored = setting("korvanedb");
  EXPECT_EQ(stored.find("s3cret-token"), std::string::npos);
  EXPECT_NE(stored.find("\"token_enc\":\"v1:"), std::string::npos);
  EXPECT_EQ(conn().Token, "s3cret-token");
  // Each step edits the list that the step before left behind, so their order matters. A missing
  // or null token means "keep what is stored", and the stored entry is found by old_name or,
  // without one, by name in any case. An empty token removes it.
  struct Step {
    std::string name, body;
    // A changed address loses the token even if the name stays. Otherwise editing the address
    // would send the stored token to another server.
    bool hasToken;
  } steps[] = {
      {"renamed, same address, token null", R"([{"name":"Primary","old_name":"main","url":")" + url + R"(","token":null}])", true},
      {"absent token, found by name", R"([{"name":"primary","url":")" + url + R"("}])", true},
      {"changed address", R"([{"name":"primary","url":"http://127.0.0.1:10"}])", false},
      {"token again", R"([{"name":"primary","url":"http://127.0.0.1:10","token":" t2 "}])", true},
      {"empty token removes it", R"([{"name":"primary","url":"http://127.0.0.1:10","token":""}])", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Answer a = send("PUT", "/api/v1/korvanedb", s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parsed(a).as_array().at(0).as_object().at("has_token"), json::value(s.hasToken));
    // The sealed form must not leave the server either, not only the clear one.
    EXPECT_EQ(a.body.find("token_enc"), std::string::npos);
  }
  EXPECT_EQ(conn("PRIMARY").Token, "");
  EXPECT_FALSE(logged("s3cret-token"));
  // The token was sent as " t2 " with spaces around it; searching for the bare text finds it in
  // the log with or without them.
  EXPECT_FALSE(logged("t2"));

  // The name is trimmed before the lookup, and the message shows the trimmed form. A name of
  // spaces only is a case of its own: no connection was named, as opposed to one that doesn't
  // exist.
  auto unknown = kdb().kdbConn(" nope ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), "korvanedb.connectionUnknown");
  EXPECT_EQ(unknown.error().Message(), "KorvaneDB: no connection \xE2\x80\x9Cnope\xE2\x80\x9D (Settings \xE2\x86\x92 KorvaneDB)");
  auto blank = kdb().kdbConn("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Code(), "korvanedb.noConnection");
}

TEST_F(ServicesTest, TestAndTableRoutesReadTheService) {
  FakeKDB fake;
  connectFake(fake);
  // The name in the path is matched without regard to case: the connection is saved as "main".
  Answer test = send("POST", "/api/v1/korvanedb/MAIN/test");
  ASSERT_EQ(test.status, 200) << test.body;
  // Compared as raw text, so the order of the members and the closing line break are fixed as
  // well.
  EXPECT_EQ(test.body, "{\"ok\":true,\"version\":\"2.4.1\",\"tables\":4}\n");
  EXPECT_EQ(send("POST", "/api/v1/korvanedb/other/test").code(), "korvanedb.connectionUnknown");

  // The list is cached (the test read it fresh); fresh=1 reads past it.
  fake.clear();
  Answer tables = send("GET", "/api/v1/korvanedb/main/tables");
  ASSERT_EQ(tables.status, 200) << tables.body;
  // The first entry is Orders with the ref "Main/Orders", since the name alone would also fit the
  // table in Shop.
  EXPECT_EQ(parsed(tables).as_array().at(0), json::parse(R"({"id":"11","name":"Orders","schema":"public",
      "source":"Main","source_id":"1","ref":"Main/Orders","public_read":false})"));
  EXPECT_EQ(fake.hits("/api/v1/datasources"), 0);
  ASSERT_EQ(send("GET", "/api/v1/korvanedb/main/tables?fresh=1").status, 200);
  // One request for the list of sources and one for each of the two, the same three as in
  // kdb_test.cpp.
  EXPECT_EQ(fake.hits("/api/v1/datasources"), 3);

  // The slash belongs to the ref, so the route has to take the whole rest of the path and not just
  // one segment.
  Answer one = send("GET", "/api/v1/korvanedb/main/tables/Main/people");
  ASSERT_EQ(one.status, 200) << one.body;
  // The ref comes back as "people", the short form, although the request wrote "Main/people". The
  // columns show ui_type as the service gives it, so age is "text" here even though kdbColumnTypes
  // makes it a number.
  EXPECT_EQ(parsed(one), json::parse(R"({"table":{"id":"10","name":"people","schema":"public","source":"Main",
      "source_id":"1","ref":"people","public_read":false},
    "columns":[{"name":"id","ui_type":"number","field_kind":null,"primary_key":true,"nullable":false},
      {"name":"age","ui_type":"text","field_kind":null,"primary_key":false,"nullable":true},
      {"name":"score","ui_type":"decimal","field_kind":null,"primary_key":false,"nullable":false},
      {"name":"active","ui_type":"boolean","field_kind":null,"primary_key":false,"nullable":false},
      {"name":"city","ui_type":"text","field_kind":"plain","primary_key":false,"nullable":false}],
    "views":[{"id":1,"name":"All","type":"grid","default":true}]})"));
  // The views are an extra: if they can't be read, the table is still answered, with an empty
  // list.
  fake.views = "not JSON";
  Answer noViews = send("GET", "/api/v1/korvanedb/main/tables/21");
  ASSERT_EQ(noViews.status, 200) << noViews.body;
  EXPECT_EQ(parsed(noViews).as_object().at("views"), json::array());
  Answer missing = send("GET", "/api/v1/korvanedb/main/tables/nothing");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(send("GET", "/api/v1/korvanedb/main/tables/orders").code(), "korvanedb.tableAmbiguous");
  // Unlike "nothing", this ref is found in the list. It is reading the table itself that ends in
  // not found, and the route passes that on as 404 too.
  Answer noInfo = send("GET", "/api/v1/korvanedb/main/tables/Shop/orders");
  EXPECT_EQ(noInfo.status, 404) << noInfo.body;

  // A PUT empties the connector cache.
  fake.clear();
  ASSERT_EQ(send("GET", "/api/v1/korvanedb/main/tables").status, 200);
  // Shows that the cache is filled before the PUT, so the three requests afterwards can only come
  // from its being emptied.
  EXPECT_EQ(fake.hits("/api/v1/datasources"), 0);
  connectFake(fake);
  ASSERT_EQ(send("GET", "/api/v1/korvanedb/main/tables").status, 200);
  EXPECT_EQ(fake.hits("/api/v1/datasources"), 3);

  // Refusals of the service: 502, its 404 as 404.
  fake.token = "other";
  // Moves past the 60 seconds of the cached list. Without it the cache would answer 200 and the
  // changed token would go unnoticed.
  now_ += std::chrono::seconds(61);
  Answer refused = send("GET", "/api/v1/korvanedb/main/tables");
  // The 401 of the service is about the stored token, not about the caller, so it isn't passed on
  // as a 401, which would read as a failed login here.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "{\"error\":\"KorvaneDB: HTTP 401 invalid token\"}\n");
}

TEST_F(ServicesTest, FormsConnectionListsAndTheirCache) {
  FakeForms forms;
  struct Case {
    // The cases build on each other: the first stores a token, the second sends none and keeps it,
    // and "changed address" loses it. Plain http to another host is refused even without a token.
    // An empty address removes the connection, and the token sent along with it is ignored.
    std::string name, body;
    int status;
    std::string code;
    // Left empty for the refusals, whose stored state isn't read back.
    std::string after;  // GET afterwards
  } cases[] = {
      {"suffix dropped", R"({"url":")" + forms.base() + R"(/api/v1/","token":"ft"})", 200, "",
       R"({"url":")" + forms.base() + R"(","has_token":true})"},
      {"same address keeps the token", R"({"url":")" + forms.base() + R"("})", 200, "",
       R"({"url":")" + forms.base() + R"(","has_token":true})"},
      {"query", R"({"url":"https://f.example.com/?a=1"})", 400, "korvaneforms.urlInvalid", ""},
      {"fragment", R"({"url":"https://f.example.com/#x"})", 400, "korvaneforms.urlInvalid", ""},
      {"user information", R"({"url":"https://u@f.example.com"})", 400, "korvaneforms.urlInvalid", ""},
      {"ftp", R"({"url":"ftp://f.example.com"})", 400, "korvaneforms.urlInvalid", ""},
      {"no host", R"({"url":"https://"})", 400, "korvaneforms.urlInvalid", ""},
      {"plain http elsewhere", R"({"url":"http://f.example.com"})", 400, "korvaneforms.httpsRequired", ""},
      {"not an object", "[]", 400, "common.invalidJSON", ""},
      {"token not a text", R"({"url":"https://f.example.com","token":1})", 400, "common.invalidJSON", ""},
      {"changed address drops the token", R"({"url":"https://f.example.com","token":null})", 200, "",
       R"({"url":"https://f.example.com","has_token":false})"},
      {"empty address removes all", R"({"url":"","token":"x"})", 200, "", R"({"url":"","has_token":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send("PUT", "/api/v1/korvaneforms", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
    if (!c.after.empty()) {
      EXPECT_EQ(parsed(send("GET", "/api/v1/korvaneforms")), json::parse(c.after));
    }
  }
  // Removing the connection leaves an empty setting, not an object with empty members.
  EXPECT_EQ(setting("korvaneforms"), "");
  Answer none = send("GET", "/api/v1/korvaneforms/forms", "", readToken_);
  EXPECT_EQ(none.status, 404);
  // A missing connection is answered with 404 and its own code, apart from the 502 used when the
  // service fails.
  EXPECT_EQ(none.code(), "korvaneforms.noConnection");

  ASSERT_EQ(send("PUT", "/api/v1/korvaneforms", R"({"url":")" + forms.base() + R"(","token":"ft"})").status, 200);
  // The quotation marks are part of the search because two letters alone could turn up by chance
  // in the sealed text.
  EXPECT_EQ(setting("korvaneforms").find("\"ft\""), std::string::npos);
  Answer test = send("POST", "/api/v1/korvaneforms/test");
  EXPECT_EQ(test.body, "{\"ok\":true,\"forms\":1}\n");
  EXPECT_EQ(forms.lastAuth, "Bearer ft");
  // Version 0 is left out of forms, kept for bookings; answered from the
  // cache within 60 s, fresh past it.
  EXPECT_EQ(send("GET", "/api/v1/korvaneforms/forms", "", readToken_).body,
            "[{\"key\":\"contact\",\"name\":\"Contact\",\"version\":2}]\n");
  // One request in total, counting both the connection test and this listing.
  EXPECT_EQ(forms.formsHits.load(), 1);
  EXPECT_EQ(parsed(send("GET", "/api/v1/korvaneforms/bookings", "", readToken_)),
            json::parse(R"([{"key":"visit","name":"Visit","version":0},{"key":"call","name":"Call","version":0}])"));
  // Bookings were first read just before this, so they are now 59 seconds old and still come from
  // the cache.
  now_ += std::chrono::seconds(59);
  ASSERT_EQ(send("GET", "/api/v1/korvaneforms/forms", "", readToken_).status, 200);
  ASSERT_EQ(send("GET", "/api/v1/korvaneforms/bookings", "", readToken_).status, 200);
  EXPECT_EQ(forms.formsHits.load(), 1);
  EXPECT_EQ(forms.bookingsHits.load(), 1);
  ASSERT_EQ(send("GET", "/api/v1/korvaneforms/forms?fresh=1", "", readToken_).status, 200);
  // fresh=1 renews only the list it is asked for: the bookings keep their age and run out two
  // seconds later, at 61.
  EXPECT_EQ(forms.formsHits.load(), 2);
  now_ += std::chrono::seconds(2);
  ASSERT_EQ(send("GET", "/api/v1/korvaneforms/bookings", "", readToken_).status, 200);
  EXPECT_EQ(forms.bookingsHits.load(), 2);

  // Both lists get the same status and body, but the codes differ: forms tell a refused token from
  // other failures, while bookings give noBookings for each of the three error statuses. An entry
  // whose key is a number counts as notJSON, although it parses. A null is an empty list, not an
  // error.
  struct Mode {
    int status;
    std::string body;
    std::string formsCode, bookingsCode;
  } modes[] = {
      {401, "", "korvaneforms.unauthorized", "korvaneforms.noBookings"},
      {403, "", "korvaneforms.unauthorized", "korvaneforms.noBookings"},
      {500, "", "korvaneforms.failed", "korvaneforms.noBookings"},
      {200, "", "korvaneforms.notJSON", "korvaneforms.notJSON"},
      {200, R"([{"key":1}])", "korvaneforms.notJSON", "korvaneforms.notJSON"},
      {200, "null", "", ""},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(std::to_string(m.status) + " " + m.body);
    forms.formsStatus = m.status;
    forms.bookingsStatus = m.status;
    forms.forms = m.body;
    forms.bookings = m.body;
    // fresh=1 is needed in both calls, or the lists cached above would hide the new answers.
    Answer f = send("GET", "/api/v1/korvaneforms/forms?fresh=1", "", readToken_);
    Answer b = send("GET", "/api/v1/korvaneforms/bookings?fresh=1", "", readToken_);
    if (m.formsCode.empty()) {
      EXPECT_EQ(f.body, "[]\n");
      EXPECT_EQ(b.body, "[]\n");
      continue;
    }
    EXPECT_EQ(f.status, 502);
    EXPECT_EQ(f.code(), m.formsCode) << f.body;
    EXPECT_EQ(b.status, 502);
    EXPECT_EQ(b.code(), m.bookingsCode) << b.body;
    // The status is passed on as a parameter, so the text shown can name it.
    if (m.status == 500) {
      EXPECT_NE(f.body.find("\"params\":{\"status\":500}"), std::string::npos) << f.body;
    }
  }
}

TEST_F(ServicesTest, APageThatEmbedsAFormLoadsTheScriptOnce) {
  FakeForms forms;
  const int64_t home = site("Home", "home.test");
  // The text is a piece of JSON with a leading comma, to be put into the page's object. It embeds
  // a form and a booking, two uses of the same script.
  page(home, "contact", R"(,"html":"{{ korvaneforms(\"contact\") }}{{ korvanebooking(\"call\") }}")");
  ASSERT_EQ(send("PUT", "/api/v1/korvaneforms", R"({"url":")" + forms.base() + R"("})").status, 200);
  // The request goes straight to the mux without a socket. The host has to be set by hand because
  // it decides which site answers.
  auto req = http::Request::Make("GET", "/contact");
  ASSERT_TRUE(req);
  req->SetHost("home.test");
  http::Recorder rec;
  mux_->ServeHTTP(rec, *req);
  ASSERT_EQ(rec.Status(), 200) << rec.Body();
  const std::string tag = "<script src=\"" + forms.base() + "/embed.js\" async></script>";
  const std::string& body = rec.Body();
  auto first = body.find(tag);
  ASSERT_NE(first, std::string::npos) << body;
  // The search starts one past the first hit, so a second copy of the tag anywhere later in the
  // page would be found.
  EXPECT_EQ(body.find(tag, first + 1), std::string::npos);
  // Loading the script once must not cost the second embed its own markup.
  EXPECT_NE(body.find("data-korvaneforms-booking=\"call\""), std::string::npos);
}

}  // namespace
}  // namespace kr::connectors
