// The CSV exchange of redirects and the 404 log: downloads, and imports
// planned as a whole, previewed, refused row by row or applied.
#include <gtest/gtest.h>

#include "http/recorder.h"
#include "content/content_family.h"
#include "api/csv_download.h"
#include "api/route.h"
#include "content/redirects.h"
#include "content/redirects_csv.h"
#include "store/pages.h"
#include "store/redirects.h"

namespace kr::content {
namespace {

// Checks the CSV exchange in both directions. Exports and the form upload go through the routes,
// while the other import tests parse the text with readCSV and hand the table straight to
// RedirectImport or NotFoundImport. An import is planned for the whole table before anything is
// written: a dry run only reports the plan, one bad row stops the entire import, and otherwise all
// changes are applied. That is why the tests compare both the reply and the rows stored
// afterwards.
class RedirectsCSVTest : public ContentFamilyTest {
 protected:
  void SetUp() override {
    ContentFamilyTest::SetUp();
    // The doubled backslash leaves \n as a JSON escape, so the site gets two domains on separate
    // lines. The first one, example.org, appears in the names of the downloads.
    root_ = site("Site", "example.org\\nwww.example.org");
  }
  // Writes to the store directly and so skips the validation of the routes, which lets a test hold
  // a target such as a spreadsheet formula. Status and type keep their defaults, exported as 301
  // and manuell.
  void redirect(const std::string& source, const std::string& target) {
    store::Redirect r;
    r.RootID = root_;
    r.Source = source;
    r.Target = target;
    ASSERT_TRUE(store::CreateRedirect(*store_, r));
  }
  // The flag extends the import to stored rows that the file does not list: redirects are then
  // deleted and hidden addresses restored. Without it they stay as they are and still count, for
  // example in the loop check. The recorder turns the reply into the same Answer a route call
  // gives.
  Answer import(bool redirects, const std::string& csv, bool dryRun = false, bool flag = false) {
    auto t = readCSV(csv);
    EXPECT_TRUE(t) << t.error().Message();
    http::Recorder rec;
    auto site = *store::GetPage(*store_, root_);
    api::writeReply(rec, redirects ? content::RedirectImport(*store_, site, *t, dryRun, flag)
                                   : content::NotFoundImport(*store_, site, *t, dryRun, flag));
    return {rec.Status(), rec.SentHeader(), rec.Body()};
  }
  // Joins target and status into one text, such as "/anders 302", keyed by source, so a test can
  // compare the complete state without depending on the order of the list.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    auto list = store::ListRedirects(*store_, root_);
    for (const auto& r : *list) out[r.Source] = r.Target + " " + std::to_string(r.Status);
    return out;
  }
  std::string q() { return "?root_id=" + std::to_string(root_); }
  int64_t root_ = 0;
};

TEST_F(RedirectsCSVTest, ExportsOpenAddressesThenRedirects) {
  redirect("/alt", "=HYPERLINK(\"x\")");
  // The referer starts with @, which a spreadsheet could read as a formula just like the = of the
  // target above. Both are expected in the export with an apostrophe in front.
  ASSERT_TRUE(store::LogNotFound(*store_, root_, "/weg", "@evil"));
  ASSERT_TRUE(store::LogNotFound(*store_, root_, "/still", ""));
  ASSERT_TRUE(store::SetNotFoundIgnored(*store_, root_, "/still", true));
  Answer a = call("GET", "/api/v1/redirects/export" + q());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  // The name is compared only up to the dash after the domain; what follows is left open.
  EXPECT_TRUE(a.header.Get("Content-Disposition").starts_with("attachment; filename=\"weiterleitungen-example.org-"));
  // The file starts with the UTF-8 byte order mark. The escape \xBF ends there only because V is
  // no hex digit; a heading starting with A to F would be read as part of it. The open address has
  // neither target nor status, and its time is left out of the comparison.
  ASSERT_TRUE(a.body.starts_with("\xEF\xBB\xBFVon;Nach;Status;Typ;Treffer;Zuletzt;Herkunft\n/weg;;;404;1;"));
  // The target holds double quotes, so the cell is quoted and each inner quote doubled. The
  // apostrophe goes inside the quotes.
  EXPECT_NE(a.body.find(";'@evil\n/alt;\"'=HYPERLINK(\"\"x\"\")\";301;manuell;0;;\n"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("/still"), std::string::npos);

  Answer ign = call("GET", "/api/v1/notfound/export" + q() + "&ignored=1");
  ASSERT_EQ(ign.status, 200);
  EXPECT_NE(ign.header.Get("Content-Disposition").find("404-ignoriert-example.org-"), std::string::npos);
  EXPECT_NE(ign.body.find("Pfad;Treffer;Erstmals;Zuletzt;Herkunft\n/still;1;"), std::string::npos) << ign.body;
  EXPECT_EQ(ign.body.find("/weg"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/v1/notfound/export").code(), "site.rootIDRequired");
}

TEST_F(RedirectsCSVTest, AttachmentNamesAreQuotedSafely) {
  // Quotes and backslashes are escaped, and CR and LF are dropped so that the name stays within
  // one header line. The letter ü is two bytes in UTF-8, hence two underscores in the plain name
  // and %C3%BC in the extended one.
  struct Case {
    const char *name, *want;
  } cases[] = {
      {"a.csv", "attachment; filename=\"a.csv\""},
      {"a\"b\\c.csv", "attachment; filename=\"a\\\"b\\\\c.csv\""},
      {"x\r\nSet-Cookie: y.csv", "attachment; filename=\"xSet-Cookie: y.csv\""},
      {"m\xC3\xBCller.csv", "attachment; filename=\"m__ller.csv\"; filename*=UTF-8''m%C3%BCller.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::attachmentDisposition(c.name), c.want);
  }
  // Zero means that there was no hit yet and gives an empty cell, as in the row of /alt in the
  // export.
  EXPECT_EQ(api::csvTime(0), "");
  EXPECT_EQ(api::csvTime(1772694540).size(), 16u);  // 2026-03-05 07:09 in some zone
}

TEST_F(RedirectsCSVTest, ARedirectImportPlansUpdatesDeletesAndOpenRows) {
  redirect("/same", "/ziel");
  redirect("/change", "/alt");
  redirect("/keep", "/k");
  redirect("/gone", "/g");
  // Row by row: /neu has a target, so it is created with the default 301 although its type says
  // 404. /same changes nothing. /Change/ is normalised to /change, and "302 Found" is read as 302.
  // /offen has no target and no stored redirect, so it only counts as open.
  const std::string csv =
      "Von;Nach;Status;Typ\n"
      "/neu;/n;;404\n"
      "/same;/ziel;301;manuell\n"
      "/Change/;/anders;302 Found;\n"
      "/keep;;;\n"
      "/offen;;;404\n";
  Answer preview = import(true, csv, true, true);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The two deletions are /keep, listed without a target, and /gone, which is missing from the
  // file while the flag is set.
  EXPECT_NE(preview.body.find(R"({"delimiter":";","rows":5,"created":1,"updated":1,"deleted":2,"unchanged":1,"open":1,)"),
            std::string::npos);
  EXPECT_NE(preview.body.find(R"({"action":"update","source":"/change","target":"/anders","status":302,)"
                              R"("old_target":"/alt","old_status":301})"),
            std::string::npos);
  EXPECT_NE(preview.body.find(R"("imported":false})"), std::string::npos);
  EXPECT_EQ(stored().size(), 4u);  // a preview writes nothing

  Answer done = import(true, csv, false, true);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find(R"("imported":true)"), std::string::npos);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{
                          {"/change", "/anders 302"}, {"/neu", "/n 301"}, {"/same", "/ziel 301"}}));
}

TEST_F(RedirectsCSVTest, ARedirectImportWithBadRowsWritesNothing) {
  redirect("/a", "/b");
  std::string csv = "from,to,code\n"
                    ",/x,\n"              // 2 source empty
                    "nopath,/x,\n"        // 3 not a path
                    "/d,/x,\n"            // 4
                    "/D/,/y,\n"           // 5 duplicate of 4
                    "/s,/x,307\n"         // 6 status
                    "/b,/c,\n"            // 7 loops through row 8
                    "/c,/a,\n"            // 8 loops through the stored /a -> /b
                    "/api/x,/y,\n";       // 9 reserved
  Answer a = import(true, csv);
  ASSERT_EQ(a.status, 422) << a.body;
  // Row numbers include the header, so the data starts at row 2. Of the rows 2 to 9 only row 4 is
  // valid, which leaves seven errors.
  EXPECT_NE(a.body.find(R"("error_count":7,"imported":false,"error":"7 errors – nothing imported","code":"csv.errors","params":{"count":7}})"),
            std::string::npos)
      << a.body;
  // Messages name the column “Von” even though this file calls it from. Rows 7 and 8 are both
  // refused because the check sees the planned rows together with the stored one: /a to /b to /c
  // and back to /a. The row 5 text needs the delimiter x, as it contains a closing parenthesis
  // followed by a quote.
  for (const char* want : {R"({"row":2,"message":"“Von” is empty","code":"redirect.csvSourceEmpty"})",
                           R"("row":3,"message":"“nopath” is not a path like /old-page","code":"redirect.csvSourceInvalid","params":{"value":"nopath"})",
                           R"x("row":5,"message":"/d appears twice (also in row 4)","code":"redirect.csvDuplicate","params":{"path":"/d","row":4})x",
                           R"("row":6,"message":"status “307” must be 301 or 302")", R"("row":7,"message":"this redirect would create a loop")",
                           R"("row":8,"message":"this redirect would create a loop")", R"("row":9,"message":"source /api is reserved")"})
    EXPECT_NE(a.body.find(want), std::string::npos) << want;
  // Only the redirect from the start is there; the valid row 4 was not written either.
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(import(true, csv, true).status, 200);  // the preview shows the same errors

  // More than 50 row errors: all counted, 50 listed.
  std::string many = "von,nach\n";
  // None of the sources starts with a slash, so all 60 rows fail. They are the rows 2 to 61, and
  // the 50 listed errors end at row 51.
  for (int i = 0; i < 60; ++i) many += "x" + std::to_string(i) + ",/z\n";
  Answer m = import(true, many);
  EXPECT_NE(m.body.find(R"("error_count":60)"), std::string::npos);
  EXPECT_NE(m.body.find(R"("row":51,)"), std::string::npos);
  EXPECT_EQ(m.body.find(R"("row":52,)"), std::string::npos);

  Answer cols = import(true, "Von;Ziel-URL\n/a;/b\n");
  // A missing column concerns the file as a whole and gives 400, unlike the 422 for bad rows.
  EXPECT_EQ(cols.status, 400);
  EXPECT_EQ(cols.code(), "redirect.csvColumnsMissing");
}

TEST_F(RedirectsCSVTest, ANotFoundImportHidesAddsAndRestores) {
  // /open is logged twice on purpose: its two hits show up in the plan below.
  for (const char* p : {"/open", "/open", "/hidden"}) ASSERT_TRUE(store::LogNotFound(*store_, root_, p, ""));
  ASSERT_TRUE(store::SetNotFoundIgnored(*store_, root_, "/hidden", true));
  ASSERT_TRUE(store::LogNotFound(*store_, root_, "/back", ""));
  ASSERT_TRUE(store::SetNotFoundIgnored(*store_, root_, "/back", true));

  // A one-column file without a header: its first line is row 1.
  Answer a = import(false, "/Open\n/wp-login.php\n/hidden\n/wp-login.php\n", false, true);
  ASSERT_EQ(a.status, 200) << a.body;
  // /Open is matched to the logged /open and hidden, /wp-login.php is new, /hidden stays hidden,
  // and /back is restored because the file lacks it. The second /wp-login.php counts as a row but,
  // unlike a repeated redirect source, is no error. The total is the three addresses hidden
  // afterwards.
  EXPECT_NE(a.body.find(R"({"delimiter":",","rows":4,"added":1,"ignored":1,"restored":1,"unchanged":1,"total":3,)"),
            std::string::npos);
  EXPECT_NE(a.body.find(R"({"action":"ignore","path":"/open","hits":2})"), std::string::npos);
  EXPECT_NE(a.body.find(R"({"action":"restore","path":"/back","hits":1})"), std::string::npos);
  std::map<std::string, bool> state;
  auto log = store::ListNotFound(*store_, root_);
  for (const auto& e : *log) state[e.Path] = e.Ignored;
  EXPECT_EQ(state, (std::map<std::string, bool>{{"/back", false}, {"/hidden", true}, {"/open", true}, {"/wp-login.php", true}}));

  // A lone slash is refused, and with it the valid /ok. The count of 5003 further down confirms
  // that /ok was not stored.
  Answer bad = import(false, "Adresse;Treffer\n/ok\n/\n");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find(R"({"row":3,"message":"“/” is not a path like /wp-login.php")"), std::string::npos) << bad.body;
  // Pfad is recognised as a header and not counted as a row. This is a dry run, so /x does not add
  // to the hidden addresses either.
  Answer header = import(false, "Pfad\n/x\n", true);
  EXPECT_NE(header.body.find(R"("rows":1,"added":1)"), std::string::npos) << header.body;
  EXPECT_EQ(import(false, "Treffer;Zuletzt\n1;2\n").code(), "notfound.csvColumnMissing");

  std::string lots = "pfad\n";
  for (int i = 0; i < 5000; ++i) lots += "/p" + std::to_string(i) + "\n";
  Answer full = import(false, lots);
  EXPECT_EQ(full.status, 422);
  // The limit applies to the result, not to the file: 5000 new addresses plus the three already
  // hidden make 5003.
  EXPECT_NE(full.body.find(R"("code":"notfound.tooManyIgnored","params":{"count":5003,"max":5000})"), std::string::npos)
      << full.body.substr(full.body.size() - 300);
  // A dry run answers 200 even when the import itself would be refused.
  EXPECT_EQ(import(false, lots, true).status, 200);
}

TEST_F(RedirectsCSVTest, ImportRoutesReadTheFileFieldOfAForm) {
  // Builds the form body by hand. The boundary XyZ has to match the one in the content type below,
  // and the lines need CRLF.
  auto form = [](const std::string& name, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"r.csv\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> multipart = {
      {"Content-Type", "multipart/form-data; boundary=XyZ"}};
  // A request that is no form and a form that breaks off get the same code. A complete form
  // without a field called file gets another, and only then is the content itself read.
  struct Case {
    std::string body;
    bool isForm;
    int status;
    std::string code;
  } cases[] = {
      {"x", false, 400, "upload.multipartFileExpected"},
      {"--XyZ\r\nbroken", true, 400, "upload.multipartFileExpected"},
      {form("other", "Von;Nach\n/a;/b\n"), true, 400, "upload.noFile"},
      {form("file", "\xff\xfe"), true, 400, "csv.notUTF8"},
      {form("file", "Von;Nach\n/a;/b\n"), true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/v1/redirects/import" + q() + "&dry_run=1", c.body,
                    c.isForm ? multipart : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code);
    }
  }
  EXPECT_TRUE(stored().empty());  // dry runs write nothing
  // The same form as in the last case, now without dry_run, so this time the redirect is stored.
  Answer done = call("POST", "/api/v1/redirects/import" + q(), form("file", "Von;Nach\n/a;/b\n"), multipart);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace kr::content
