// The cell converters of the CSV import, the heading rules and the export
// text of stored values.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "collections/csv_values.h"
#include "collections_fixture.h"
#include "store/collections.h"
#include "store/files.h"
#include "util/csv.h"

namespace kr::collections {
namespace {

namespace json = boost::json;

// Runs tables of cell texts through the converters and compares each result with the expected one,
// where an empty optional means the text is not taken. The tests on plain functions come first and
// need no store; the CsvConvertTest ones seed entries and a file, because references and files are
// resolved against stored rows. The loops put the row's input or type into SCOPED_TRACE, so a
// failure names its row. The two export tests cover the way back: what is written has to be
// readable by the import again.
TEST(CsvValues, NumbersAreReadInGermanAndEnglishForms) {
  struct Case {
    std::string in;
    std::optional<double> out;
  };
  // When both separators occur, the later one is the decimal sign: "1.234,56" and "1,234.56" both
  // give 1234.56. A single separator is decimal as well, so "1.234" is 1.234 and not a thousand. A
  // repeated dot groups digits, as in "1.234.567", but "1,2,3" is no number. "1e400" exceeds the
  // range of a double and gives nothing rather than infinity.
  const Case cases[] = {
      {"-0.5", -0.5},       {"007", 7},           {"1e3", 1000},          {"1.234,56", 1234.56},
      {"1,234.56", 1234.56}, {"1,234", 1.234},    {"1.234", 1.234},       {"1.234.567", 1234567},
      {"3,5", 3.5},         {"+2", 2},            {"0x10", std::nullopt}, {"NaN", std::nullopt},
      {"Inf", std::nullopt}, {"1e400", std::nullopt}, {" 5", std::nullopt}, {"", std::nullopt},
      {"1,2,3", std::nullopt}, {"--1", std::nullopt}, {"12 345", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseNumber(c.in), c.out);
  }
}

TEST(CsvValues, YesNoWordsAreComparedInAnyCaseButNotTrimmed) {
  struct Case {
    std::string in;
    std::optional<bool> out;
  };
  // An unknown word such as "nope" gives no result, which keeps it apart from a real false. The
  // empty text counts as false here, although convertValue leaves an empty boolean cell without a
  // value.
  const Case cases[] = {{"JA", true},    {"Yes", true},  {"X", true},      {"wahr", true},         {"", false},
                        {"Nein", false}, {"0", false},   {"falsch", false}, {"nope", std::nullopt},
                        {" yes", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseBool(c.in), c.out);
  }
}

TEST(CsvValues, DatesAreTakenAsWrittenInEachForm) {
  // The zone is fixed so that a shift into local time would show: 23:30 at -05:00 is already 05:30
  // on 8 March in Berlin, yet the expected date stays the 7th. tzset makes the C library take up
  // the changed variable. The setting outlasts this test.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string d = "2024-03-07";
  // The time part is dropped but must still be valid, so "2024-03-07 25:00" is refused. The day
  // must exist in its month: 29 February passes for 2024 and fails for 2023. Two-digit years need
  // two-digit days and months, so "07.03.24" passes and "7.3.24" does not; 24 becomes 2024 and 69
  // becomes 1969.
  const Case cases[] = {
      {"2024-03-07", d},
      {"2024-03-07T14:30:00+01:00", d},
      {"2024-03-07T23:30:00-05:00", d},
      {"2024-03-07T14:30:00Z", d},
      {"2024-03-07T14:30:00", d},
      {"2024-03-07 14:30:00", d},
      {"2024-03-07 14:30", d},
      {"07.03.2024", d},
      {"7.3.2024", d},
      {"07.03.24", d},
      {"07.03.2024 14:30", d},
      {"07.03.2024 14:30:00,5", d},
      {"Thu Mar 07 2024 14:30:00 GMT+0100 (Central European Standard Time)", d},
      {"Thu, 07 Mar 2024 14:30:00 GMT", d},
      {"thu, 07 mar 2024 14:30:00 +0100", d},
      {"March 7, 2024", d},
      {"Mar 7, 2024", d},
      {"2024/03/07", d},
      {"01.01.69", "1969-01-01"},
      {"29.02.2024", "2024-02-29"},
      {"31.02.2024", std::nullopt},
      {"29.02.2023", std::nullopt},
      {"03/07/2024", std::nullopt},
      {"7.3.24", std::nullopt},
      {"2024-03-07 25:00", std::nullopt},
      {"2024-3-7", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseDate(c.in), c.out);
  }
}

TEST(CsvValues, HeadingsNormaliseAndNameFields) {
  EXPECT_EQ(normName("Published On"), "publishedon");
  // An umlaut becomes two letters instead of being dropped, so the heading matches its "oe"
  // spelling.
  EXPECT_EQ(normName("Veröffentlicht"), "veroeffentlicht");
  EXPECT_EQ(normName("first_name"), "firstname");
  struct Status {
    std::string heading;
    std::optional<std::string> target;
  };
  // Three outcomes must stay distinct: no result means the heading is no status column, an empty
  // target means it is recognised but fills nothing, and a name starting with an underscore says
  // which state it sets.
  const Status status[] = {{"Item ID", ""},           {"ID", ""},        {"Archived", "_draft"}, {"Entwurf", "_draft"},
                           {"Online", "_published"}, {"Veröffentlicht", "_published"}, {"Title", std::nullopt}};
  for (const Status& s : status) {
    SCOPED_TRACE(s.heading);
    EXPECT_EQ(statusTarget(s.heading), s.target);
  }
  // The test never inserts into this set; suggestFieldName has to record the names it hands out.
  // The order of the rows therefore matters: the second "Title" becomes title_2 only because the
  // first took title. "id" gets its underscore even though the set does not hold it.
  std::set<std::string> taken;
  const std::pair<std::string, std::string> names[] = {
      {"Title", "title"},   {"Title", "title_2"}, {"Title", "title_3"}, {"1. Preis", "f_1_preis"},
      {"Größe", "groesse"}, {"Column 3", "column_3"}, {"id", "id_"},    {"!!", "feld"}, {"__a b__", "a_b"},
  };
  for (const auto& [in, out] : names) {
    SCOPED_TRACE(in);
    EXPECT_EQ(suggestFieldName(in, taken), out);
  }
}

TEST(CsvValues, ColumnTypesFollowTheirSamples) {
  using V = std::vector<std::string>;
  // The order of the checks shows in samples that fit several types: "0" and "1" could be yes/no
  // words but give number. Leading zeros make a column text, although parseNumber would read them,
  // because a number would lose the zero of "01234". A markup sample decides for html even beside
  // a long plain one.
  const std::pair<V, std::string> cases[] = {
      {{}, "text"},
      {{"0", "1"}, "number"},
      {{"x", "ja"}, "boolean"},
      {{"1.234,50", "3"}, "number"},
      {{"01234", "80331"}, "text"},
      {{"07.03.2024", "2024-03-07"}, "date"},
      {{"https://a.example/x"}, "url"},
      {{"https://a.example/x y"}, "text"},
      {{"#ff0000"}, "color"},
      {{"#f00"}, "text"},
      {{std::string(200, 'a'), "<P>hi</p>"}, "html"},
      {{"<pre>x</pre>"}, "text"},
      {{"a\nb"}, "textarea"},
  };
  for (const auto& [samples, type] : cases) {
    // back() on an empty vector is undefined, and the first row has no samples.
    SCOPED_TRACE(samples.empty() ? "" : samples.back());
    EXPECT_EQ(inferType(samples), type);
  }
}

TEST(CsvValues, StoredValuesAreWrittenAsTheImportReadsThem) {
  // A text starting with =, +, - or @ gets an apostrophe in front, unless it is a plain signed
  // number such as "-5". A text that already reads "'=x" gets a second one, so that taking one off
  // restores it; "'abc" needs none, since nothing would be taken off. Objects come out with sorted
  // keys.
  const std::pair<std::string, std::string> cases[] = {
      {"2.50", "2.5"},  {"1e21", "1000000000000000000000"}, {"0.001", "0.001"}, {"42", "42"},
      {"true", "true"}, {"[3,5]", "3, 5"},                  {"null", ""},       {R"({"b":1,"a":"<&>"})", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {R"("=1+1")", "'=1+1"}, {R"("-5")", "-5"}, {R"("+3.25")", "+3.25"}, {R"("-abc")", "'-abc"},
      {R"("+49 30 1234")", "'+49 30 1234"}, {R"("@home")", "'@home"}, {R"("#tag")", "#tag"},
      {R"("'=x")", "''=x"}, {R"("'abc")", "'abc"},
  };
  for (const auto& [stored, text] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(csvValue(json::parse(stored)), text);
  }
}

TEST(CsvValues, GuardedTextsReadBackAsTheyWere) {
  for (std::string text : {"=x", "'=x", "''=x", "'", "'abc", "-5", "@home", "'\tx"}) {
    SCOPED_TRACE(text);
    // The "h" line serves as the heading row, so the guarded text is the first entry of Rows.
    auto t = readCSV("h\n" + csvSafe(text) + "\n");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Rows.size(), 1u);
    EXPECT_EQ(t->Rows[0][0], text);
  }
}

using CsvConvertTest = CollectionsTest;

// Builds a field in memory without storing it; linked is the id of the collection a reference
// looks in and stays 0 for other types.
store::Field field(std::string name, std::string type, int64_t linked = 0) {
  store::Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Collection = linked;
  return f;
}

TEST_F(CsvConvertTest, ReferencesAndFilesAreFoundOrWarned) {
  const int64_t linked = collection("tags", R"([{"name":"title","type":"text"},{"name":"slug","type":"text"}])");
  const int64_t alpha = entry("tags", R"({"data":{"title":"Zeta","slug":"alpha"}})");
  // This title equals the other entry's slug apart from case, so the cell "ALPHA" fits both
  // entries and shows which match wins.
  const int64_t four = entry("tags", R"({"data":{"title":"Alpha"}})");
  // The id is set by hand so that a cell that looks like a year has an entry to find by id.
  exec("INSERT INTO collection_items (id, collection_id, data, sort, published, created_at, updated_at) VALUES (2024, " + std::to_string(linked) +
       R"(, '{"title":"x"}', 9, 1, 0, 0))");
  entry("tags", R"({"data":{"title":"3000"}})");
  store::File f;
  f.Name = "a.png";
  f.Path = "a.png";
  f.SourceURL = "https://img.example/a.png";
  ASSERT_TRUE(store::CreateFile(*store_, f));

  const store::Field ref = field("r", "reference", linked), refs = field("rs", "references", linked),
                     file = field("f", "file");
  const std::string a = std::to_string(alpha), b = std::to_string(four), fid = std::to_string(f.ID);
  struct Case {
    const store::Field* field;
    std::string text;
    std::string value;    // JSON, "" for none
    std::string warning;  // code
  };
  // A list cell splits at commas and semicolons alike. The parts that are found are kept in order
  // and the missing one only warns, so a value and a warning can come together; with no part found
  // there is no value, not an empty list.
  const Case cases[] = {
      {&ref, a, a, ""},
      {&ref, "#" + b, b, ""},
      {&ref, "ALPHA", a, "" /* the slug beats the other entry's title */},
      {&ref, "zeta", a, ""},
      {&ref, "2024", "2024", ""},
      {&ref, "3000", "", "csv.noLinkedEntry" /* a number is only an id */},
      {&ref, "0" + a, "", "csv.noLinkedEntry"},
      {&refs, "alpha; #" + b + ", 9999", "[" + a + "," + b + "]", "csv.noLinkedEntry"},
      {&refs, "nope", "", "csv.noLinkedEntry"},
      {&file, fid, fid, ""},
      {&file, "999", "", "csv.fileMissing"},
      {&file, "https://img.example/a.png", fid, ""},
      {&file, "https://img.example/b.png", "", "csv.noFileFor"},
  };
  // One lookup is shared by these rows and the call after the loop, so a result must not depend on
  // what was looked up before.
  RefLookup lookup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field->Name + " " + c.text);
    Converted v = convertValue(*store_, c.text, lookup, *c.field);
    EXPECT_FALSE(v.Failure);
    EXPECT_EQ(v.Value ? json::serialize(*v.Value) : "", c.value);
    EXPECT_EQ(v.Warning ? v.Warning->Code() : "", c.warning);
  }
  // The message names the part that was not found, not the whole cell.
  Converted part = convertValue(*store_, "alpha, 9999", lookup, refs);
  ASSERT_TRUE(part.Warning);
  EXPECT_EQ(part.Warning->Message(), "no linked entry for \"9999\"");
}

TEST_F(CsvConvertTest, BadCellsOfTypedFieldsAreErrors) {
  struct Case {
    std::string type, text, code;
  };
  // Unlike a missing reference, which warns, a text that does not fit these types sets Failure.
  const Case cases[] = {{"date", "31.02.2024", "csv.notDate"},
                        {"number", "12 Euro", "csv.notNumber"},
                        {"boolean", "vielleicht", "csv.notYesNo"},
                        {"color", "blue", "csv.notColor"}};
  RefLookup lookup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const store::Field f = field("x", c.type);
    Converted v = convertValue(*store_, c.text, lookup, f);
    ASSERT_TRUE(v.Failure);
    EXPECT_EQ(v.Failure->Code(), c.code);
    EXPECT_EQ(v.Failure->ParamsMap().at("value"), "\"" + c.text + "\"");
    EXPECT_FALSE(convertValue(*store_, "", lookup, f).Value) << "an empty cell is no value";
  }
}

}  // namespace
}  // namespace kr::collections
