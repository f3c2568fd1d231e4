// Reading spreadsheet CSV files, the formula guard, and writing records.
#include "util/csv.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A cell loses its guard apostrophe before its row is tested for being blank, so the row '\t,'\r,
// is left with white space only and is dropped. Rows are neither padded nor cut to the width of
// the header: below a,b the records 1 and 1,2,3 come back with one and three cells.
TEST(CsvTest, ReadsWhatSpreadsheetsWrite) {
  struct Case {
    std::string name, data;
    // Delimiters are counted outside quotes, and a tie goes to the comma: a,b;c has one of each
    // and splits only at the comma.
    char delim;
    std::vector<std::string> header;
    // CRs right before an LF inside quotes go away with it: x CRLF y CR CRLF z CR reads as x LF y
    // LF z CR, where the last CR stays because no LF follows.
    Rows rows;
  } cases[] = {
      {"comma", "a,b\n1,2\n", ',', {"a", "b"}, {{"1", "2"}}},
      {"semicolon with BOM and CRLF", "\xEF\xBB\xBF Von ;Nach\r\n/x;/y\r\n", ';', {"Von", "Nach"}, {{"/x", "/y"}}},
      {"tab", "a\tb\n1\t2", '\t', {"a", "b"}, {{"1", "2"}}},
      {"tie goes to comma", "a,b;c\n", ',', {"a", "b;c"}, {}},
      {"delimiters inside quotes do not count", "\"a;b;c\",d\n", ',', {"a;b;c", "d"}, {}},
      {"quoted cells", "a;b\n\"x;\"\"y\"\"\";\"two\nlines\"\n", ';', {"a", "b"}, {{"x;\"y\"", "two\nlines"}}},
      {"loose quotes kept as text", "a\nsay \"hi\"\n\"ab\"c\"\n", ',', {"a"}, {{"say \"hi\""}, {"ab\"c"}}},
      {"rows of any length, blank rows dropped", "a,b\n\n , \n1\n1,2,3\n", ',', {"a", "b"}, {{"1"}, {"1", "2", "3"}}},
      {"guard apostrophe removed, others kept", "a\n'=1+2\n'abc\n", ',', {"a"}, {{"=1+2"}, {"'abc"}}},
      {"header only", "\n\nPfad\n", ',', {"Pfad"}, {}},
      {"delimiter from the header, not an empty line before it", "\r\n\na;b,c;d\n1;2\n", ';', {"a", "b,c", "d"},
       {{"1", "2"}}},
      {"a blank first record is the header", "\r\n \nx\n", ',', {""}, {{"x"}}},
      {"trailing delimiter", "a,b,\n", ',', {"a", "b", ""}, {}},
      {"CR is text unless before LF or at the end", "a\nx\ry\r", ',', {"a"}, {{"x\ry"}}},
      {"delimiter from the first line only, even with an open quote", "Vo\"\"q\"ch\n/a\";7acq", ',',
       {"Vo\"\"q\"ch"}, {{"/a\";7acq"}}},
      {"delimiter only within the first 4096 bytes", std::string(4096, 'x') + ";a;b\n", ',',
       {std::string(4096, 'x') + ";a;b"}, {}},
      {"line breaks inside quotes read as LF", "a\n\"x\r\ny\r\r\nz\r\"\n", ',', {"a"}, {{"x\ny\nz\r"}}},
      {"open quote runs to the end", "a\n\"never \"closed,\n", ',', {"a"}, {{"never \"closed,\n"}}},
      {"guarded white space is a blank row", "a\n'\t,'\r,\n", ',', {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = readCSV(c.data);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Delimiter, c.delim);
    EXPECT_EQ(t->Header, c.header);
    EXPECT_EQ(t->Rows, c.rows);
  }
}

// The width of a record counts even if all its cells are empty: kCSVMaxRowCells commas make one
// cell too many, and the file is refused although a blank row would otherwise just be dropped.
TEST(CsvTest, RefusesUnreadableFiles) {
  std::string many = "a\n";
  // The loop also runs for i equal to the limit, which gives one record more than allowed.
  for (size_t i = 0; i <= kCSVMaxRows; ++i) many += "x\n";
  // The x keeps the record from being blank, as blank ones are dropped.
  const std::string wideRow = std::string(kCSVMaxRowCells - 1, ',') + "x\n";  // the most cells a row may hold
  std::string manyCells = "a\n";
  // The division rounds down and <= adds a turn, so the sum always passes the limit: a limit of 10
  // with rows of 4 would give 3 rows and 12 cells.
  for (size_t i = 0; i <= kCSVMaxCells / kCSVMaxRowCells; ++i) manyCells += wideRow;
  std::string doubledQuotes = "a\n\"";
  // Each pair stands for one quote character, so the value of the cell, not just its source text,
  // is one byte over the limit.
  for (size_t i = 0; i <= kCSVMaxCellBytes; ++i) doubledQuotes += "\"\"";
  const std::string bigCell(kCSVMaxCellBytes + 1, 'c');
  struct Case {
    std::string name, data, code;
  } cases[] = {
      {"empty", "", "csv.empty"},
      {"empty lines only", "\n\r\n\n", "csv.empty"},
      {"not UTF-8", "a\n\xFF\xFE\n", "csv.notUTF8"},
      {"too large", std::string(kCSVMaxBytes + 1, 'a'), "csv.tooLarge"},
      {"too many rows", many, "csv.tooManyRows"},
      {"a row of empty cells", "a\n" + std::string(kCSVMaxRowCells, ',') + "\n", "csv.tooManyColumns"},
      {"a wide header", std::string(kCSVMaxRowCells, ';'), "csv.tooManyColumns"},
      {"too many cells in all", manyCells, "csv.tooManyCells"},
      {"a large cell", "a\n" + bigCell, "csv.cellTooLarge"},
      {"a large quoted cell", "a\n\"" + bigCell + "\",x", "csv.cellTooLarge"},
      {"a large header cell", bigCell + "\n", "csv.cellTooLarge"},
      {"a cell of doubled quotes", doubledQuotes, "csv.cellTooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = readCSV(c.data);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Code(), c.code);
  }
  // Exactly the limits (but for the cells in all, which would only cost time).
  many.resize(many.size() - 2);
  // Cutting two bytes took the last x record off many, and substr(1) takes one byte off bigCell,
  // so these inputs sit right at their limits and must still be read.
  for (const std::string& ok : {many, "a\n" + wideRow, "a\n" + bigCell.substr(1),
                                "a\n\"" + bigCell.substr(1) + "\""}) {
    auto t = readCSV(ok);
    ASSERT_TRUE(t) << t.error().Code();
  }
}

// A leading sign is guarded unless the cell is a number, so -x changes and -1e5 does not. Text
// that already looks guarded gets one more apostrophe, '=x becoming ''=x, so that taking one off
// gives back the original; 'abc needs none because the reader leaves it alone.
TEST(CsvTest, GuardsCellsThatReadAsFormulas) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"}, {"@cmd", "'@cmd"},   {"+1+1", "'+1+1"}, {"-x", "'-x"},
      {"\tx", "'\tx"},           {"\rx", "'\rx"},     {"-5", "-5"},      {"+3.5", "+3.5"},
      {"-1e5", "-1e5"},          {"/path", "/path"}, {"", ""},          {"a=b", "a=b"},
      {"'=x", "''=x"},           {"''+x", "'''+x"},  {"'abc", "'abc"},  {"'", "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csvSafe(c.in), c.out);
  }
}

TEST(CsvTest, WriterQuotesOnlyWhereNeededAndRoundTrips) {
  std::string out;
  {
    // The output is checked only after this scope has ended the writer, by when all of it must
    // have reached the callback.
    CsvWriter w([&](std::string_view s) { out += s; }, ';');
    w.Write({"plain", "a;b", "say \"x\"", " lead", "two\nlines", ""});
    w.Write({"x"});
  }
  EXPECT_EQ(out, "plain;\"a;b\";\"say \"\"x\"\"\";\" lead\";\"two\nlines\";\nx\n");
  auto back = readCSV(out);
  ASSERT_TRUE(back);
  // Quotes do not protect outer spaces from the reader, so " lead" comes back as "lead".
  EXPECT_EQ(back->Header, (std::vector<std::string>{"plain", "a;b", "say \"x\"", "lead", "two\nlines", ""}));

  // What the reader made of a file, written out and read again, is the same
  // table (the fuzz target's property, on the inputs it once broke).
  for (const std::string& in : std::vector<std::string>{"Vo\"\"q\"ch\n/a\";7acq", "a;b\n\"x\"y;\"z\n", "h\n'\t\n1\r2\n",
                         "\n\"a\r\r\nb\"c\r\r\nd", "\xEF\xBB\xBF\xEF\xBB\xBFpa\n\rdf,\r\n",
                         " \nx\n", "\r\na;8" + std::string(998, ';'), "\"a;b;c\",d\n1;2;3\n"}) {
    SCOPED_TRACE(in);
    auto t = readCSV(in);
    ASSERT_TRUE(t);
    std::string again = "\xEF\xBB\xBF";  // as downloads begin
    {
      CsvWriter w([&](std::string_view s) { again += s; }, t->Delimiter);
      // The input " \nx\n" has a header of one empty cell. It must not be written as a bare line
      // break, since the reader skips empty lines at the start and would then take x as the
      // header.
      w.Write(t->Header);
      for (const auto& row : t->Rows) w.Write(row);
    }
    auto u = readCSV(again);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Header, t->Header);
    EXPECT_EQ(u->Rows, t->Rows);
  }

  // Large output goes out in pieces, none lost.
  std::string big;
  size_t pieces = 0;
  {
    CsvWriter w(
        [&](std::string_view s) {
          big += s;
          ++pieces;
        },
        ',');
    for (int i = 0; i < 1000; ++i) w.Write({"0123456789"});
  }
  // 1000 records of ten digits and a line feed.
  EXPECT_EQ(big.size(), 11000u);
  EXPECT_GT(pieces, 1u);
}

}  // namespace
}  // namespace kr
