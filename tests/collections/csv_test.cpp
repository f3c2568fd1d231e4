// The CSV routes over the full request path: export bytes, the planned
// import with its dry run and refusals, and a new collection from a file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "collections_fixture.h"

namespace kr::collections {
namespace {

// Runs CSV files through the export and import routes and compares bytes, planned counts, listed
// errors and stored entries. The class wraps a CSV text and its form fields into a multipart body,
// posts it, and reduces the answer's errors to short "row code" strings that the tests compare as
// lists. Rows are counted from the heading, which is row 1, so the first data row is row 2. With
// dry_run=1 the answer holds the plan and nothing is written; without it, errors turn the whole
// import into a refusal.
class CsvTest : public CollectionsTest {
 protected:
  void SetUp() override {
    // The zone is set before the base SetUp, so everything the fixture starts already runs under
    // it. The variable belongs to the process and stays set after the test.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    CollectionsTest::SetUp();
  }
  // A multipart form of the file and text fields.
  static std::string form(const std::string& csv, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // Text fields come first and the file part last. The boundary has to match the one in upload,
    // and values go in unescaped, so none may contain it. The line break before the closing
    // boundary belongs to the delimiter, so the file arrives exactly as given in csv.
    std::string b;
    for (const auto& [k, v] : fields)
      b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
    return b;
  }
  Answer upload(const std::string& target, const std::string& body) {
    return call("POST", target, body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  // The query is appended as it stands and has to bring its own "?".
  Answer import(const std::string& ref, const std::string& csv,
                const std::vector<std::pair<std::string, std::string>>& fields = {}, const std::string& query = "") {
    return upload("/api/v1/collections/" + ref + "/import" + query, form(csv, fields));
  }
  // A wrong status is reported, but the body is still returned, so the caller's comparison shows
  // what came instead.
  std::string exported(const std::string& ref) {
    Answer a = call("GET", "/api/v1/collections/" + ref + "/export");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
  std::string items(const std::string& ref) { return get("/api/v1/collections/" + ref + "/items"); }
  // "row code" of every listed error.
  static std::vector<std::string> errors(const Answer& a) {
    // An answer that is not JSON, or has no errors member, gives an empty list.
    std::vector<std::string> out;
    auto doc = JSONDoc::Parse(a.body);
    if (!doc) return out;
    auto list = doc->Root().Find("errors");
    if (!list) return out;
    for (size_t i = 0; i < list->Size(); ++i) {
      auto e = list->Item(i);
      auto code = e.Find("code");
      // Every error needs a row; a missing code leaves the text after the blank empty, as in "2 ".
      out.push_back(std::to_string(e.Find("row")->AsInt()) + " " + (code ? std::string(code->AsString()) : ""));
    }
    return out;
  }

  // Only title is required, so a row without it is the simplest invalid entry. The blocks field
  // gives the export a column that stays empty in these tests.
  const std::string kFields = R"([{"name":"title","type":"text","required":true},{"name":"price","type":"number"},)"
                              R"({"name":"on","type":"boolean"},{"name":"body","type":"blocks"}])";
};

TEST_F(CsvTest, AnExportIsTheMarkTheHeadingAndGuardedQuotedCells) {
  collection("ev", kFields);
  // The title would be read as a formula by a spreadsheet, so the export puts an apostrophe before
  // it; 2.50 comes out as 2.5.
  const int64_t a = entry("ev", R"({"data":{"title":"=1+1","price":2.50,"on":true}})");
  // A comma, quotes and a line break force a quoted cell with doubled quotes. The price -5 starts
  // with a minus but is a number and gets no apostrophe.
  const int64_t b = entry("ev", R"({"data":{"title":"a, \"b\"\nc","price":-5},"published":false})");
  const int64_t c = entry("ev", R"({"data":{"title":" lead"}})");
  // The apostrophe is part of the data. The export adds a second one, so that an import can take
  // one off and get the same title back.
  const int64_t d = entry("ev", R"({"data":{"title":"'=x"}})");
  const int64_t e = entry("ev", R"({"data":{"title":"\\."}})");
  Answer ans = call("GET", "/api/v1/collections/ev/export");
  ASSERT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.Get("Content-Type"), "text/csv; charset=utf-8");
  // Only the start of the file name is compared: the slug and a dash.
  EXPECT_NE(ans.header.Get("Content-Disposition").find("filename=\"ev-"), std::string::npos);
  const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c), D = std::to_string(d),
                    E = std::to_string(e);
  // The text opens with the UTF-8 byte order mark. An unset number is an empty cell, but an unset
  // boolean is written as false. A leading blank and the cell \. are quoted as well.
  EXPECT_EQ(ans.body, "\xEF\xBB\xBFid,published,title,price,on,body\n" + A + ",true,'=1+1,2.5,true,\n" + B +
                          ",false,\"a, \"\"b\"\"\nc\",-5,false,\n" + C + ",true,\" lead\",,false,\n" + D +
                          ",true,''=x,,false,\n" + E + ",true,\"\\.\",,false,\n");

  // Without fields or entries the mark and the two fixed columns remain.
  collection("bare", "[]");
  EXPECT_EQ(exported("bare"), "\xEF\xBB\xBFid,published\n");
  const int64_t x = entry("bare", "{}");
  EXPECT_EQ(exported("bare"), "\xEF\xBB\xBFid,published\n" + std::to_string(x) + ",true\n");
  EXPECT_EQ(call("GET", "/api/v1/collections/nope/export").status, 404);
}

TEST_F(CsvTest, AnExportImportedBackByIDLeavesTheCollectionUnchanged) {
  collection("ev", kFields);
  entry("ev", R"({"data":{"title":"=1+1","price":2.5,"on":true}})");
  entry("ev", R"({"data":{"title":"'=x","price":1234.5},"published":false})");
  entry("ev", R"({"data":{"title":"a, \"b\"\nc"}})");
  const std::string before = items("ev");
  // The headings id and published are mapped to the special columns _id and _published. Keyed by
  // _id, each row finds the entry it came from, and the import takes off the apostrophes that the
  // export added.
  Answer a = import("ev", exported("ev"), {{"key", "_id"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "mapping"), R"(["_id","_published","title","price","on","body"])");
  // Rows count as updated even though their data is the same as before.
  EXPECT_EQ(num(a.body, "updated"), 3);
  EXPECT_EQ(num(a.body, "created"), 0);
  EXPECT_EQ(num(a.body, "imported"), 3);
  // Times move on an update; the data and flags do not.
  auto strip = [](std::string s) {
    for (const char* k : {"\"updated_at\":", "\"created_at\":"})
      for (size_t p = s.find(k); p != std::string::npos; p = s.find(k, p + 1)) {
        // Erases from the key up to the next comma or brace and leaves that character in place.
        // Both texts are cut in the same way, so they stay comparable.
        size_t end = s.find_first_of(",}", p);
        s.erase(p, end - p);
      }
    return s;
  };
  EXPECT_EQ(strip(items("ev")), strip(before));
}

TEST_F(CsvTest, RowsAreMatchedByTheirKeyOrRefused) {
  collection("ev", kFields);
  const int64_t other = collection("other", "[]");
  // This id exists, but in another collection, so an import into "ev" must treat it as unknown.
  const int64_t foreign = entry("other", "{}");
  const int64_t one = entry("ev", R"({"data":{"title":"one","price":1}})");
  // Two entries share a title, which makes "twin" ambiguous as a key.
  entry("ev", R"({"data":{"title":"twin","price":2}})");
  entry("ev", R"({"data":{"title":"twin","price":3}})");
  (void)other;
  struct Case {
    std::string name, csv, key, query;
    int status;
    std::vector<std::string> errors;
    int64_t created = 0, updated = 0, deleted = 0;
  };
  const std::string F = std::to_string(foreign), O = std::to_string(one);
  // In the first case row 2 is refused, row 3 updates "one" and row 4, with no id, is a create:
  // errors and planned counts stand side by side. With title as key, "twin" matches two stored
  // entries and the second "one" repeats row 3. A replace deletes the entries that no row matched,
  // here both twins, and only replace=1 switches it on; "true" does not.
  const Case cases[] = {
      {"foreign id", "id,title\n" + F + ",x\n" + O + ",y\n,z\n", "_id", "?dry_run=1", 200, {"2 csv.noSuchEntry"}, 1, 1},
      {"id not a number", "id,title\nabc,x\n0,y\n", "", "?dry_run=1", 200, {"2 csv.notEntryID", "3 csv.notEntryID"}},
      {"key twice in store and file", "title,price\ntwin,5\none,6\none,7\n,8\n", "title", "?dry_run=1", 200,
       {"2 csv.keyNotUnique", "4 csv.keyDuplicate", "5 item.fieldRequired" /* no key: a create, checked as one */},
       0, 1},
      {"replace by key", "title\none\n", "title", "?dry_run=1&replace=1", 200, {}, 0, 1, 2},
      {"replace given as true", "title\none\n", "title", "?dry_run=1&replace=true", 200, {}, 0, 1, 0},
      {"three bad cells", "title,price,on,published\nx,zwölf,vielleicht,kaum\n", "", "?dry_run=1", 200,
       {"2 csv.notNumber", "2 csv.notYesNo", "2 csv.notYesNo"}},
      {"required field", "title,price\n,1\n", "", "?dry_run=1", 200, {"2 item.fieldRequired"}},
      {"errors without dry run", "title,price\nx,zwölf\n", "", "", 400, {"2 csv.notNumber"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    Answer a = import("ev", c.csv, {{"key", c.key}}, c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(errors(a), c.errors) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(num(a.body, "created"), c.created);
      EXPECT_EQ(num(a.body, "updated"), c.updated);
      EXPECT_EQ(num(a.body, "deleted"), c.deleted);
      // The counts above are a plan; imported stays 0 because a dry run writes nothing.
      EXPECT_EQ(num(a.body, "imported"), 0);
    } else {
      EXPECT_EQ(a.code(), "csv.cellError");
    }
    EXPECT_TRUE(announced().empty()) << "nothing written";
  }
  // After all cases, planned replaces included, the three entries are still there.
  EXPECT_EQ(num(get("/api/v1/collections/ev"), "item_count"), 3);
}

// Numbers keep the form they are written in, in the preview and in the
// stored entries.
TEST_F(CsvTest, ImportedNumbersReadAsWritten) {
  collection("ev", kFields);
  // The cell is quoted because its decimal comma is also the separator; it has to be read as 2.5.
  Answer dry = import("ev", "title,price\nx,\"2,5\"\ny,1\n", {}, "?dry_run=1");
  ASSERT_EQ(dry.status, 200) << dry.body;
  const std::string preview = member(dry.body, "preview");
  EXPECT_NE(preview.find(R"("price":2.5)"), std::string::npos) << preview;
  EXPECT_NE(preview.find(R"("price":1)"), std::string::npos) << preview;
  // Catches a number printed with an exponent, such as 2.5E0.
  EXPECT_EQ(preview.find("E0"), std::string::npos) << preview;
  ASSERT_EQ(import("ev", "title,price\nx,2.5\n").status, 200);
  const std::string list = items("ev");
  EXPECT_NE(list.find(R"("price":2.5)"), std::string::npos) << list;
  EXPECT_EQ(list.find("E0"), std::string::npos) << list;
}

TEST_F(CsvTest, ARealImportWritesAllInOneChangeOrNothing) {
  collection("ev", kFields);
  entry("ev", R"({"data":{"title":"old"}})");
  // 51 bad rows: 50 listed, all counted, nothing written.
  std::string bad = "title,price\n";
  // The price cells nan0 to nan50 are not numbers, so each row brings one error.
  for (int i = 0; i < 51; ++i) bad += "x,nan" + std::to_string(i) + "\n";
  Answer many = import("ev", bad);
  EXPECT_TRUE(refused(many, 400, "csv.errors", R"("count":51)")) << many.body;
  // The list stops at 50 errors, while error_count goes on to the true total of 51.
  EXPECT_EQ(errors(many).size(), 50u);
  EXPECT_EQ(num(many.body, "error_count"), 51);
  Answer dry = import("ev", bad, {}, "?dry_run=1");
  // The same errors do not fail a dry run; they are its result.
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(num(dry.body, "error_count"), 51);
  EXPECT_EQ(errors(dry).size(), 50u);

  // One error without a column is a row error.
  Answer row = import("ev", "title,price\n,1\n");
  EXPECT_TRUE(refused(row, 400, "csv.rowError", R"("row":2)")) << row.body;

  clearEvents();
  // The file creates two entries, and replace deletes "old", which no row matches.
  Answer ok = import("ev", "title,published\nnew,ja\nneu,\n", {}, "?replace=1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(num(ok.body, "created"), 2);
  EXPECT_EQ(num(ok.body, "deleted"), 1);
  EXPECT_EQ(num(ok.body, "imported"), 2);
  // The preview is filled only in a dry run.
  EXPECT_EQ(member(ok.body, "preview"), "[]");
  // Two creates and a delete are announced as one event.
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed items imported"}));
  const std::string list = items("ev");
  EXPECT_EQ(list.find("\"old\""), std::string::npos);
  EXPECT_NE(list.find(R"("title":"neu")"), std::string::npos);
  EXPECT_NE(list.find(R"("published":false)"), std::string::npos) << "an empty _published cell is a draft";
}

TEST_F(CsvTest, AReplaceImportPrunesTheTranslationGroupsOfDeletedEntries) {
  collection("ev", kFields);
  const int64_t a = entry("ev", R"({"data":{"title":"a"}})");
  const int64_t b = entry("ev", R"({"data":{"title":"b"}})");
  // The group is written straight into the table, which makes the two entries translations of each
  // other without going through the API.
  exec("UPDATE collection_items SET translation_group = 'g1' WHERE id IN (" + std::to_string(a) + "," +
       std::to_string(b) + ")");
  Answer ok = import("ev", "title\nfresh\n", {}, "?replace=1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(num(ok.body, "deleted"), 2);
  // Reads the table itself, so the result is 0 only if no row there still carries a group.
  auto left = store::StoreTestAccess::db(*store_).QueryInt(
      "SELECT COUNT(*) FROM collection_items WHERE translation_group <> ''");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

TEST_F(CsvTest, TheFormAndTheMappingAreCheckedFirst) {
  collection("ev", kFields);
  // The collection overload with one argument takes the whole body, which allows the singleton
  // member.
  collection(R"({"name":"one","slug":"one","singleton":true,"fields":[]})");
  struct Case {
    std::string name, ref, body;
    int status;
    std::string code, params = "";
  };
  // An empty code expects success. The byte \xE4 alone is not valid UTF-8. A mapping needs one
  // name per column, so one name for two columns is refused with the count 2. A field may be
  // mapped once only, but _published may appear twice. The key has to be among the mapped columns,
  // and its refusal also names _id.
  const Case cases[] = {
      {"singleton", "one", form("a\n1\n"), 400, "csv.singleton"},
      {"not a form", "ev", "title\nx\n", 400, "upload.multipartFileExpected"},
      {"no file", "ev", "--XyZ\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nx\r\n--XyZ--\r\n", 400,
       "upload.noFile"},
      {"not UTF-8", "ev", form("title\n\xE4\n"), 400, "csv.notUTF8"},
      {"empty", "ev", form(""), 400, "csv.empty"},
      {"mapping not JSON", "ev", form("title\nx\n", {{"mapping", "[x"}}), 400, "csv.mappingInvalid"},
      {"collection not JSON", "ev", form("title\nx\n", {{"collection", "{"}}), 400, "csv.collectionInvalid"},
      {"short mapping", "ev", form("title,price\nx,1\n", {{"mapping", R"(["title"])"}}), 400, "csv.mappingLength",
       R"("count":2)"},
      {"unknown field", "ev", form("title\nx\n", {{"mapping", R"(["nope"])"}}), 400, "csv.mappingUnknownField",
       R"("field":"nope")"},
      {"field twice", "ev", form("a,b\nx,y\n", {{"mapping", R"(["title","title"])"}}), 400, "csv.mappingDuplicate"},
      {"published twice", "ev", form("a,b,c\nx,ja,ja\n", {{"mapping", R"(["title","_published","_published"])"}}),
       200, ""},
      {"key not mapped", "ev", form("title\nx\n", {{"key", "price"}}), 400, "csv.keyNotMapped", R"("id":"_id")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dry run keeps the one accepted case from writing an entry.
    Answer a = upload("/api/v1/collections/" + c.ref + "/import?dry_run=1", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (!c.params.empty()) {
      EXPECT_NE(a.body.find(c.params), std::string::npos) << a.body;
    }
  }
}

TEST_F(CsvTest, AFileProposesANewCollectionAndCreatesItWithItsEntries) {
  // Semicolons separate the cells, so the comma in 1.234,50 is a decimal comma and the value is
  // 1234.5. The two rows mix German and ISO dates and both cases of colour digits, and each column
  // still has to get one type. The last cell is empty, which makes the second entry a draft.
  const std::string german =
      "Titel;Preis;Aktiv;Datum;Link;Farbe;Online\n"
      "Hallo;1.234,50;ja;07.03.2024;https://example.org/a;#ff0000;ja\n"
      "Welt;3;nein;2024-03-08;http://example.org/b;#00FF00;\n";
  Answer dry = upload("/api/v1/collections/import?dry_run=1", form(german, {{"name", "Produkte 2024"}}));
  ASSERT_EQ(dry.status, 200) << dry.body;
  const std::string proposal = member(dry.body, "collection");
  // The type comes from the column's values, while the heading is kept as label and lowercased for
  // the name.
  for (const char* field : {R"("name":"titel","label":"Titel","type":"text")", R"("name":"preis","label":"Preis","type":"number")",
                            R"("name":"aktiv","label":"Aktiv","type":"boolean")", R"("name":"datum","label":"Datum","type":"date")",
                            R"("name":"link","label":"Link","type":"url")", R"("name":"farbe","label":"Farbe","type":"color")"}) {
    EXPECT_NE(proposal.find(field), std::string::npos) << field << " in " << proposal;
  }
  EXPECT_NE(proposal.find(R"("slug":"produkte_2024")"), std::string::npos) << proposal;
  // "Online" is taken as the published flag and does not become a field.
  EXPECT_EQ(member(dry.body, "mapping"), R"(["titel","preis","aktiv","datum","link","farbe","_published"])");
  EXPECT_EQ(num(dry.body, "created"), 2);
  // The proposed collection is not stored yet, so it has no id.
  EXPECT_EQ(num(proposal, "id"), 0);
  EXPECT_EQ(call("GET", "/api/v1/collections/produkte_2024").status, 404) << "a dry run writes nothing";

  clearEvents();
  Answer made = upload("/api/v1/collections/import", form(german, {{"name", "Produkte 2024"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_GT(num(member(made.body, "collection"), "id"), 0);
  EXPECT_EQ(num(made.body, "imported"), 2);
  // Creating from a file announces both the new definition and its entries.
  EXPECT_EQ(announced(),
            (std::vector<std::string>{"content.changed items imported", "schema.changed collection created"}));
  const std::string list = items("produkte_2024");
  EXPECT_NE(list.find(R"("preis":1234.5)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("published":false)"), std::string::npos) << list;

  // The same slug again creates nothing.
  Answer taken = upload("/api/v1/collections/import", form(german, {{"name", "Produkte 2024"}}));
  EXPECT_EQ(taken.status, 409) << taken.body;
  // Two entries, not four: the refused import added none to the existing collection.
  EXPECT_EQ(num(get("/api/v1/collections/produkte_2024"), "item_count"), 2);

  // Headings become names by their rules.
  Answer names = upload("/api/v1/collections/import?dry_run=1", form("Title,Title,,1. Preis,Größe,ID\na,b,c,d,e,7\n"));
  ASSERT_EQ(names.status, 200) << names.body;
  // A repeated heading gets a number, and an empty one is named by its position. A name cannot
  // start with a digit, so "1. Preis" gets the prefix f_. "Größe" is spelled out as groesse, and
  // the ID column maps to "", so it is left out.
  EXPECT_EQ(member(names.body, "mapping"), R"(["title","title_2","column_3","f_1_preis","groesse",""])");
  EXPECT_NE(member(names.body, "collection").find(R"("label":"Column 3")"), std::string::npos);
  // With no name given in the form, the slug falls back to "import".
  EXPECT_NE(member(names.body, "collection").find(R"("slug":"import")"), std::string::npos);

  // A singleton definition takes one row, not two.
  const std::string single = R"({"name":"S","slug":"s","singleton":true,"fields":[{"name":"t","type":"text"}]})";
  // A definition sent in the collection field is used in place of a proposed one. Two rows break
  // its singleton rule, and the refusal must not leave the empty collection behind.
  EXPECT_TRUE(refused(upload("/api/v1/collections/import", form("t\na\nb\n", {{"collection", single}})), 400,
                      "csv.singleton"));
  EXPECT_EQ(call("GET", "/api/v1/collections/s").status, 404);
  // The same definition with one row passes, so the number of rows was the reason for the refusal.
  EXPECT_EQ(upload("/api/v1/collections/import", form("t\na\n", {{"collection", single}})).status, 201);
}

}  // namespace
}  // namespace kr::collections
